/*
 * Looks at and drives other programs' windows through plain Xlib requests, either listing the root
 * window's children or climbing from one window to its parents. Those windows belong to other
 * clients and may vanish between two requests, so the functions that walk the tree swap the error
 * handler first and take a failed call as a window that has gone. The functions that send input
 * end with a sync: on return the server has processed the events, but the program may not have
 * reacted yet.
 */
#include "support/x_windows.hpp"

#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace test_support {
namespace {

// A window may go between the listing and the questions about it. Xlib's default handler ends the whole
// test process on that BadWindow, before any destructor has stopped the program or the X server; while a
// trap is set, errors are only counted. Tests read windows from the thread that runs them.
int trapped_errors = 0;
int count_error(Display*, XErrorEvent*) {
    ++trapped_errors;
    return 0;
}

// Xlib keeps one error handler per process, not per display, so the trap remembers the one it
// replaced and puts it back at the end of its scope; nested traps unwind in order.
class ErrorTrap {
public:
    explicit ErrorTrap(Display* x) : m_x(x), m_previous(XSetErrorHandler(count_error)) {}
    ErrorTrap(const ErrorTrap&) = delete;
    ErrorTrap& operator=(const ErrorTrap&) = delete;
    ~ErrorTrap() {
        // Errors arrive asynchronously: without this round trip, one caused by a request inside
        // the scope could reach the restored handler.
        XSync(m_x, False);
        XSetErrorHandler(m_previous);
    }

private:
    Display* m_x;
    XErrorHandler m_previous;
};

}  // namespace

std::string window_title(Display* x, ::Window window) {
    Atom utf8 = XInternAtom(x, "UTF8_STRING", False), name = XInternAtom(x, "_NET_WM_NAME", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, left = 0;
    unsigned char* data = nullptr;
    std::string title;
    // The length counts 32-bit units, so at most 4096 bytes are read. A property of another type
    // than UTF8_STRING yields zero items, which leaves the title empty.
    if (XGetWindowProperty(x, window, name, 0, 1024, False, utf8, &type, &format, &count, &left, &data) == Success &&
        data != nullptr) {
        title.assign(reinterpret_cast<char*>(data), count);
        XFree(data);
    }
    return title;
}

std::vector<ShownWindow> shown_windows(Display* x, bool popups) {
    ErrorTrap trap(x);
    ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<ShownWindow> out;
    if (!XQueryTree(x, root, &root, &parent, &children, &count)) return out;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable || bool(attributes.override_redirect) != popups) continue;
        std::string title = window_title(x, children[i]);
        if (title.empty() && !popups) continue;
        out.push_back({children[i], title, attributes.x, attributes.y, attributes.width, attributes.height});
    }
    if (children) XFree(children);
    return out;
}

std::optional<ShownWindow> shown_window(Display* x, const std::string& title) {
    std::optional<ShownWindow> found;
    // The list runs from lowest to topmost, so a later match replaces an earlier one.
    for (ShownWindow& window : shown_windows(x))
        if (window.title == title) found = std::move(window);
    return found;
}

::Window window_at(Display* x, int at_x, int at_y) {
    ErrorTrap trap(x);
    ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr, found = 0;
    unsigned count = 0;
    if (!XQueryTree(x, root, &root, &parent, &children, &count)) return 0;
    // Lowest first: the last one that holds the point is on top.
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(x, children[i], &a) || a.map_state != IsViewable) continue;
        // The right and bottom edges are exclusive: a window at x 10 with width 100 holds 10 to
        // 109.
        if (at_x >= a.x && at_x < a.x + a.width && at_y >= a.y && at_y < a.y + a.height) found = children[i];
    }
    if (children) XFree(children);
    return found;
}

void ask_to_close(Display* x, ::Window window) {
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    // With an empty event mask the server delivers to the client that created the window, whatever
    // events it selected.
    XSendEvent(x, window, False, NoEventMask, &close);
    XSync(x, False);
}

void press_key(Display* x, KeySym key, bool control) {
    const KeyCode control_key = XKeysymToKeycode(x, XK_Control_L);
    if (control) XTestFakeKeyEvent(x, control_key, True, CurrentTime);
    // Only a key code is sent and Shift is never pressed, so XK_A and XK_a press the same key. The
    // last argument is a delay; CurrentTime is 0, so there is none.
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
    if (control) XTestFakeKeyEvent(x, control_key, False, CurrentTime);
    XSync(x, False);
}

bool has_keyboard_focus(Display* x, ::Window window) {
    ::Window at = 0;
    int revert = 0;
    XGetInputFocus(x, &at, &revert);
    // The focus may be on a window that goes while it is looked at.
    XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
    bool inside = false;
    while (!inside && at != None && at != PointerRoot && at != DefaultRootWindow(x)) {
        // Compared before the parent is asked for, so a match stands even when that query fails.
        inside = at == window;
        ::Window top = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        if (!XQueryTree(x, at, &top, &parent, &children, &count)) break;
        if (children != nullptr) XFree(children);
        at = parent;
    }
    XSync(x, False);
    XSetErrorHandler(previous);
    return inside;
}

}  // namespace test_support
