/*
 * Runs openbox on a test display and reads window state through Xlib. The manager counts as ready
 * once its check property appears on the root window. The window queries read properties through
 * one shared helper and ignore X errors meanwhile, as a window may vanish between being listed and
 * being asked about.
 */
#include "support/window_manager.hpp"

#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <X11/Xatom.h>

#include <chrono>
#include <thread>

namespace test_support {
namespace {

using namespace std::chrono_literals;

int ignore_errors(Display*, XErrorEvent*) { return 0; }

}  // namespace

std::vector<unsigned long> long_property(Display* x, ::Window window, const char* name, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> items;
    // Reads at most 4096 items of 32 bits. A property of another type comes back with a count of
    // zero, so the result is empty.
    if (XGetWindowProperty(x, window, XInternAtom(x, name, False), 0, 4096, False, type, &actual, &format, &count,
                           &left, &data) == Success &&
        data != nullptr) {
        // Xlib stores items as longs only for format 32; 8 or 16 bit data would be misread through
        // this cast.
        if (format == 32) {
            auto* values = reinterpret_cast<unsigned long*>(data);
            items.assign(values, values + count);
        }
        XFree(data);
    }
    return items;
}

Openbox::Openbox(const std::string& display, const std::filesystem::path& home) {
    m_pid = spawn_process({"/usr/bin/openbox", "--sm-disable"},
                          {"DISPLAY=" + display, "HOME=" + home.string(), "PATH=/usr/bin:/bin"},
                          home / "openbox-output.txt");
    Display* x = XOpenDisplay(display.c_str());
    // Without a connection `m_managing` stays false, and the destructor still stops the process.
    if (x == nullptr) return;
    for (auto deadline = std::chrono::steady_clock::now() + wait_limit;
         !m_managing && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
        m_managing = !long_property(x, DefaultRootWindow(x), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty();
    XCloseDisplay(x);
}

Openbox::~Openbox() { stop_process(m_pid); }

std::vector<ShownWindow> managed_windows(Display* x) {
    // Xlib's default handler ends the process on a protocol error such as BadWindow. The handler
    // is global to the process, so the previous one is put back below.
    XErrorHandler previous = XSetErrorHandler(ignore_errors);
    std::vector<ShownWindow> out;
    ::Window root = DefaultRootWindow(x);
    for (unsigned long client : long_property(x, root, "_NET_CLIENT_LIST", XA_WINDOW)) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, client, &attributes) || attributes.map_state != IsViewable) continue;
        std::string title = window_title(x, client);
        if (title.empty()) continue;
        int at_x = 0, at_y = 0;
        ::Window child = 0;
        // The attributes give a position relative to the parent, here the frame, so the client's
        // own corner (0, 0) is translated to root coordinates.
        if (!XTranslateCoordinates(x, client, root, 0, 0, &at_x, &at_y, &child)) continue;
        out.push_back({client, title, at_x, at_y, attributes.width, attributes.height});
    }
    // Errors still on their way arrive here, while they are ignored, and not after the previous
    // handler is back.
    XSync(x, False);
    XSetErrorHandler(previous);
    return out;
}

std::optional<ShownWindow> managed_window(Display* x, const std::string& title) {
    std::optional<ShownWindow> found;
    // When several windows share the title, the last one listed wins.
    for (ShownWindow& window : managed_windows(x))
        if (window.title == title) found = std::move(window);
    return found;
}

bool is_maximized(Display* x, ::Window window) {
    XErrorHandler previous = XSetErrorHandler(ignore_errors);
    std::vector<unsigned long> states = long_property(x, window, "_NET_WM_STATE", XA_ATOM);
    XSync(x, False);
    XSetErrorHandler(previous);
    bool vertical = false, horizontal = false;
    for (unsigned long state : states) {
        vertical = vertical || state == XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_VERT", False);
        horizontal = horizontal || state == XInternAtom(x, "_NET_WM_STATE_MAXIMIZED_HORZ", False);
    }
    return vertical && horizontal;
}

std::optional<std::string> primary_selection(Display* x) {
    ::Window root = DefaultRootWindow(x);
    ::Window asker = XCreateSimpleWindow(x, root, 0, 0, 1, 1, 0, 0, 0);
    const Atom utf8 = XInternAtom(x, "UTF8_STRING", False), into = XInternAtom(x, "MURMURLY_TEST_PRIMARY", False);
    std::optional<std::string> text;
    if (XGetSelectionOwner(x, XA_PRIMARY) != None) {
        // The owner is asked to write the text into property `into` on the `asker` window; a
        // SelectionNotify event then tells that window the outcome.
        XConvertSelection(x, XA_PRIMARY, utf8, into, asker, CurrentTime);
        XFlush(x);
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            XEvent event;
            if (!XCheckTypedWindowEvent(x, asker, SelectionNotify, &event)) {
                std::this_thread::sleep_for(10ms);
                continue;
            }
            // None means that the owner could not give the selection as UTF-8.
            if (event.xselection.property == None) break;
            Atom type = None;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            // The length counts 4-byte units, so up to 65536 * 4 = 262144 bytes are read. True
            // deletes the property once it is read to its end.
            if (XGetWindowProperty(x, asker, into, 0, 1 << 16, True, AnyPropertyType, &type, &format, &count, &left,
                                   &data) == Success &&
                data != nullptr) {
                text = std::string(reinterpret_cast<char*>(data), count);
                XFree(data);
            }
            break;
        }
    }
    XDestroyWindow(x, asker);
    XSync(x, False);
    return text;
}

}  // namespace test_support
