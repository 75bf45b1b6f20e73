#pragma once
// A window manager on a test's X server (openbox), and what a test reads of the windows it manages: a
// managed window is its frame's child, so its place and state come from the manager's own lists and
// properties. Also the PRIMARY selection, which tells what a person selected in a program's window.
// Include it after the test framework: Xlib's macros (Bool, None, Status) would rename the framework's names.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/x_windows.hpp"

namespace test_support {

// openbox on `display`, with the configuration files of `home` (none: its defaults). Stopped with the object.
class Openbox {
public:
    Openbox(const std::string& display, const std::filesystem::path& home);
    ~Openbox();
    Openbox(const Openbox&) = delete;
    Openbox& operator=(const Openbox&) = delete;
    // Whether it came to manage the screen (it names itself on the root window) within the wait limit.
    bool managing() const { return m_managing; }

private:
    pid_t m_pid = -1;
    bool m_managing = false;
};

// A window property of 32-bit items (Xlib hands them as longs) as numbers; empty when it has none.
std::vector<unsigned long> long_property(Display* x, ::Window window, const char* name, Atom type);

// The windows the manager lists (_NET_CLIENT_LIST), mapped and titled, each where its own window lies on
// the root window.
std::vector<ShownWindow> managed_windows(Display* x);
std::optional<ShownWindow> managed_window(Display* x, const std::string& title);

// Whether the window's _NET_WM_STATE holds both maximized states.
bool is_maximized(Display* x, ::Window window);

// The text of the PRIMARY selection as its owner gives it (UTF-8); nothing when no one owns it or it does
// not answer within a few seconds.
std::optional<std::string> primary_selection(Display* x);

}  // namespace test_support
