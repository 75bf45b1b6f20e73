#pragma once
// The web engine's end at the program's exit, once its views are gone: the program goes only once the
// engine's processes have ended, so that what the pages stored is on disk and the website data is let go
// before anyone else (a backup, the session's end, the next launch) can meet it. Private to the GTK shell.
// Main thread.

#include <functional>

namespace shell::engine_end {

// Releases `web_context` (the engine's web context, a GObject that this call owns from now on) and turns the
// main context's loop until the engine's processes have ended by themselves, within a bound whatever they do;
// what is still running then is killed, and gone, before this returns. Once `hurried` holds (whoever makes it
// hold wakes the loop) nothing more is waited for: what runs is killed at once.
void end(void* web_context, const std::function<bool()>& hurried);

}  // namespace shell::engine_end
