#pragma once
// The environment the real program runs in under an end-to-end test: none of the person's desktop, the
// test's own HOME and display, and the stand-in backend as its frontend.

#include "support/messenger_backend.hpp"
#include "support/temp_home.hpp"

#include <string>
#include <vector>

namespace test_support {

// This process's environment without the person's desktop and the program's own settings (HOME, DISPLAY,
// XDG_*, Wayland, the session bus, the GTK theme, MURMURLY_* and QUELLORY_*); then HOME = `home`,
// DISPLAY = `display` over X11, no session bus and no accessibility bus, `frontend` as the frontend; last
// `extra` ("NAME=value"), each of which replaces a variable of the same name.
std::vector<std::string> program_env(const TempHome& home, const std::string& display, const MessengerBackend& frontend,
                                     std::vector<std::string> extra = {});

// The session bus entry for `extra`: this process's own bus (a private one of dbus-run-session) when `keep`
// and there is one, else none.
std::string session_bus(bool keep);

// Puts a system opener that writes what it is handed to $HOME/opened.txt into `home`, so that no test starts
// a browser; returns the PATH entry for `extra` that finds it first.
std::string fake_opener(const TempHome& home);

}  // namespace test_support
