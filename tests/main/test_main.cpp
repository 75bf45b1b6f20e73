// The test programs' main: GoogleTest's, and the stack of a crash printed before the process dies, since a
// test process killed by a signal leaves CTest only its name ("SEGFAULT") and a CI log only its tail. Under
// AddressSanitizer the sanitizer's own report does this, symbolized.
#include <execinfo.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    // The handler was reset as it ran: the signal again ends the process as it would have (and dumps core).
    ::raise(signal);
}

void print_stacks_of_crashes() {
    // A stack that overflowed leaves none to print on: the handler runs on a stack of its own.
    static char alternate[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate;
    stack.ss_size = sizeof alternate;
    ::sigaltstack(&stack, nullptr);
    // backtrace() loads the unwinder on its first call, which allocates: done here, not in the handler.
    void* warm[1];
    ::backtrace(warm, 1);
    struct sigaction action {};
    action.sa_handler = print_stack;
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT}) ::sigaction(signal, &action, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (!sanitized) print_stacks_of_crashes();
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
