#pragma once
// The watchdog: every 200 ms it ends a grant whose lease ran out, whose input may no longer be injected,
// or whose display went away or moved. One per process, from the plugin's setup to the exit.

#include "platform/screen.hpp"
#include "screen/remote_control_state.hpp"

#include <memory>

namespace remote_control_lease {

// The session's display is still active, of positive size and at the same place.
bool display_unchanged(platform::screen::Platform& platform, uint32_t display_id,
                       const remote_control_state::Bounds& bounds);

// Input may still be injected into the same display.
bool still_usable(platform::screen::Platform& platform, uint32_t display_id,
                  const remote_control_state::Bounds& bounds);

// One pass: ends control when it must, then brings the dialog and panel in line; true when it ended.
bool watchdog_pass(platform::screen::Platform& platform);

// Starts the watchdog thread; a second start does nothing.
void start_watchdog(std::shared_ptr<platform::screen::Platform> platform);
// Stops and joins it (at exit).
void stop_watchdog();

}  // namespace remote_control_lease
