#pragma once
// A disk that fails part-way through a file. The code under test runs on a thread of its own whose reads
// of one file deliver the file's first bytes and then fail with EIO, as they do over a bad block. The
// kernel's seccomp notifications answer those reads, so the code makes its real system calls.

#include <cstddef>
#include <filesystem>
#include <functional>

namespace test_support {

enum class ReadFault { ran, unavailable };

// Runs `body` on a new thread and waits for it. On that thread, reads of `file` (through any descriptor)
// give at most its first `good_bytes` and then EIO; every other read goes through unchanged. Gives
// unavailable, and runs nothing, where the kernel refuses the filter.
ReadFault run_with_failing_reads(const std::filesystem::path& file, size_t good_bytes,
                                 const std::function<void()>& body);

}  // namespace test_support
