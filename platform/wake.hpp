#pragma once
// Telling when the machine wakes from sleep (NSWorkspaceDidWakeNotification's stand-in: logind's
// PrepareForSleep(false) on the system bus). Register on the main thread; the callback runs there.

#include <functional>

namespace platform::wake {

// Calls `on_wake` each time the machine has woken; the observer is never removed. False when the
// system's signal cannot be watched (no system bus).
bool observe(std::function<void()> on_wake);

}  // namespace platform::wake
