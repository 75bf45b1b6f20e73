#pragma once
// The X server that ends under the program (the X session's end, a crashed server): by Xlib's default, and
// GTK's, the first connection that meets the loss ends the process at once (status 1), with its web engine,
// what the pages stored and the children it started left as they are. Here the loss is told once and the
// program ends the ordinary way: every connection of the program stays, dead, and calls on it do nothing.
// Any thread.

#include <functional>
#include <string>

typedef struct _XDisplay Display;

namespace platform::x_server_end {

// Replaces the process's handler of a lost X connection (call it once GTK has set its own). `lost` hears the
// lost display's name once, on the thread that met the loss, inside Xlib: it only hands the end on.
void watch(std::function<void(const std::string& display)> lost);

// `display` (a connection of the program's) outlives its server's end as a dead connection instead of ending
// the process; its descriptor never wakes a loop again.
void survive(Display* display);

}  // namespace platform::x_server_end
