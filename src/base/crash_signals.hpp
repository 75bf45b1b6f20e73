#pragma once
// The signals a crash raises, and handlers for them that may print the crashing thread's stack.

#include <signal.h>

#include <iterator>

namespace crash_signals {

inline constexpr int signals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
inline constexpr size_t count = std::size(signals);

// Installs `handler` for every crash signal, once: the action is reset as the handler starts, so that a
// raise() at its end ends the process as the signal would have. The handler runs on a stack of its own (an
// overflowed stack leaves none to run on) and may call backtrace(), whose unwinder is loaded here, since
// loading it allocates. `previous`, when given, receives the replaced actions in the order of
// `signals` (`count` of them).
void handle(void (*handler)(int), struct sigaction* previous = nullptr);

}  // namespace crash_signals
