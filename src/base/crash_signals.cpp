/*
 * Readies the alternate stack and the unwinder before it installs the handlers, so the first crash
 * caught finds both in place.
 */
#include "base/crash_signals.hpp"

#include <execinfo.h>

namespace crash_signals {

void handle(void (*handler)(int), struct sigaction* previous) {
    // Static, since the kernel keeps this address for handlers that run after the function
    // returns.
    static char alternate_stack[64 * 1024];
    stack_t stack{};
    stack.ss_sp = alternate_stack;
    stack.ss_size = sizeof alternate_stack;
    ::sigaltstack(&stack, nullptr);
    void* warm[2];
    ::backtrace(warm, 2);
    for (size_t i = 0; i < count; ++i) {
        struct sigaction action {};
        action.sa_handler = handler;
        action.sa_flags = SA_ONSTACK | SA_RESETHAND;
        sigemptyset(&action.sa_mask);
        ::sigaction(signals[i], &action, previous ? &previous[i] : nullptr);
    }
}

}  // namespace crash_signals
