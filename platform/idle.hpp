#pragma once
// How long the person has not touched the keyboard or the pointer. Any thread.

#include <chrono>
#include <optional>

namespace platform::idle {

// From the X server's screen-saver extension (XScreenSaver) on $DISPLAY; none without a display or the
// extension.
std::optional<std::chrono::milliseconds> idle_time();

}  // namespace platform::idle
