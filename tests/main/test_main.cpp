// The test programs' main: GoogleTest's, and the stack of a crash printed before the process dies, since a
// test process killed by a signal leaves CTest only its name ("SEGFAULT") and a CI log only its tail. Under
// AddressSanitizer the sanitizer's own report does this, symbolized.
#include <execinfo.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/crash_signals.hpp"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool sanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool sanitized = true;
#else
constexpr bool sanitized = false;
#endif
#else
constexpr bool sanitized = false;
#endif

void print_stack(int signal) {
    static const char header[] = "\ntest process: crashed by a signal; the crashing thread's stack:\n";
    (void)!::write(STDERR_FILENO, header, sizeof header - 1);
    void* frames[64];
    const int count = ::backtrace(frames, 64);
    ::backtrace_symbols_fd(frames, count, STDERR_FILENO);
    // The handler was reset as it started: the signal again ends the process as it would have (and dumps core).
    ::raise(signal);
}

}  // namespace

int main(int argc, char** argv) {
    if (!sanitized) crash_signals::handle(print_stack);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
