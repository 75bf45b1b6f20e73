/*
 * Asks whichever allocator the build uses: the sanitizer's when MURMURLY_SANITIZED is defined,
 * glibc's through mallinfo2 otherwise.
 */
#include "support/heap_use.hpp"

#include <malloc.h>

#if defined(MURMURLY_SANITIZED)
#include <sanitizer/allocator_interface.h>
#endif

namespace test_support {

size_t heap_in_use() {
#if defined(MURMURLY_SANITIZED)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = ::mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

}  // namespace test_support
