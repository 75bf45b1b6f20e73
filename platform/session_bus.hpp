#pragma once
// The person's session bus, as the program's libraries find it. Any thread but one whose stop signals must
// stay blocked for it: see find_from_clear_mask.

namespace platform::session_bus {

// With no session bus address in the environment, the first library that asks for the bus starts one for the
// X display (GLib's autolaunch), from whatever thread asks; the bus, and the keyring and accessibility
// services that it starts in turn, inherit that thread's blocked signals and would outlive the X session's
// end and a SIGTERM. Asked here first, from a thread of its own that blocks none of the stop signals; later
// askers find the same bus. Call it once the process handles the stop signals itself. Blocks until answered.
void find_from_clear_mask();

}  // namespace platform::session_bus
