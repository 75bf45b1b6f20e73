#pragma once
// What a test's allocations hold, as the allocator in use can tell it. Under AddressSanitizer (the tests'
// sanitized build) the sanitizer's allocator takes the place of glibc's, whose counts then stay still.

#include <cstddef>

namespace test_support {

// The bytes the program's live allocations hold now: glibc's blocks in use, small and mapped, or the
// sanitizer's count of what it handed out and has not had back.
size_t heap_in_use();

}  // namespace test_support
