/*
 * Posts mouse, wheel and key events through the X11 injector and checks what an ordinary client of
 * the same X server receives. The client's window covers the whole screen and holds the focus, so
 * pointer and key events both reach it. Events are read back in the order they were posted, and
 * whatever a wait skips is lost to later waits. The first test points DISPLAY at its own Xvfb
 * before it makes the injector; the second removes the variable and expects an error from its
 * posts.
 */
#include "platform/input.hpp"

#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>
#include <poll.h>

// After gtest: Xlib defines None and other plain names as macros.
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <chrono>
#include <cstdlib>

namespace {

using platform::input::KeyEvent;
using platform::input::MouseEvent;
using platform::input::ScrollEvent;

// A client of the test: one window over the whole screen, focused, that listens to keys and the pointer.
class Client {
public:
    explicit Client(const std::string& name) : m_display(XOpenDisplay(name.c_str())) {
        // Without a display the object stays unusable: check open() before next or keycode, which
        // hand the pointer to Xlib as it is.
        if (!m_display) return;
        const int screen = DefaultScreen(m_display);
        m_window = XCreateSimpleWindow(m_display, RootWindow(m_display, screen), 0, 0,
                                       static_cast<unsigned>(DisplayWidth(m_display, screen)),
                                       static_cast<unsigned>(DisplayHeight(m_display, screen)), 0, 0, 0);
        XSelectInput(m_display, m_window,
                     KeyPressMask | KeyReleaseMask | ButtonPressMask | ButtonReleaseMask | PointerMotionMask |
                         StructureNotifyMask);
        XMapWindow(m_display, m_window);
        // The X server refuses the focus to a window that is not viewable yet, so the focus waits
        // for MapNotify, which StructureNotifyMask asks for.
        next([](const XEvent& event) { return event.type == MapNotify; });
        XSetInputFocus(m_display, m_window, RevertToParent, CurrentTime);
        // A round trip: the server has handled the focus request once this returns, so keys posted
        // later over another connection find the window focused.
        XSync(m_display, False);
    }
    ~Client() {
        if (m_display) XCloseDisplay(m_display);
    }
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
    bool open() const { return m_display != nullptr; }
    KeyCode keycode(KeySym keysym) const { return XKeysymToKeycode(m_display, keysym); }

    // The first event that `wanted` accepts, skipping others; type 0 when none came within the wait limit.
    template <class Wanted>
    XEvent next(Wanted wanted) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            // Drains Xlib's own queue before polling: events that Xlib has already read no longer
            // show on the socket, and poll would sleep on them.
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (wanted(event)) return event;
            }
            // Sleeps 100 ms at most, so the deadline is looked at again even when nothing arrives.
            pollfd fd{ConnectionNumber(m_display), POLLIN, 0};
            ::poll(&fd, 1, 100);
        }
        XEvent none{};
        return none;
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
};

TEST(InputX11, AnXClientSeesThePointerButtonsWheelAndKeys) {
    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Client client(xvfb.display());
    ASSERT_TRUE(client.open());
    auto injector = platform::input::x11_injector();

    ASSERT_EQ(injector->post(MouseEvent{5, 0, 321, 123, 0, 0}), std::nullopt);
    // The match on 321 passes over motion to other places; if none comes, the zeroed event fails
    // the check of y below.
    XEvent event = client.next([](const XEvent& e) { return e.type == MotionNotify && e.xmotion.x_root == 321; });
    EXPECT_EQ(event.xmotion.y_root, 123);

    struct Press {
        platform::input::Event posted;
        int type;
        unsigned button;
    };
    // X numbers the left, middle and right buttons 1, 2 and 3, so a second field of 0, 1 or 2
    // arrives as button 1, 3 or 2. The wheel arrives as buttons 4 to 7, picked by axis and sign:
    // -3 in the first field gives button 5, and 3 gives button 4.
    const Press presses[] = {
        {MouseEvent{1, 0, 40, 50, 1, 0}, ButtonPress, 1},
        {MouseEvent{2, 0, 40, 50, 1, 0}, ButtonRelease, 1},
        {MouseEvent{3, 1, 40, 50, 1, 0}, ButtonPress, 3},
        {MouseEvent{4, 1, 40, 50, 1, 0}, ButtonRelease, 3},
        {MouseEvent{25, 2, 40, 50, 1, 0}, ButtonPress, 2},
        {MouseEvent{26, 2, 40, 50, 1, 0}, ButtonRelease, 2},
        {ScrollEvent{-3, 0, 0}, ButtonPress, 5},
        {ScrollEvent{3, 0, 0}, ButtonPress, 4},
        {ScrollEvent{0, 2, 0}, ButtonPress, 6},
        {ScrollEvent{0, -2, 0}, ButtonPress, 7},
    };
    for (const Press& press : presses) {
        ASSERT_EQ(injector->post(press.posted), std::nullopt);
        // Takes the next press or release of any button, so a stray one fails the row. A scroll of
        // -3 must thus be a single notch: a second press of 5 would meet the next row, which
        // expects 4.
        event = client.next([](const XEvent& e) { return e.type == ButtonPress || e.type == ButtonRelease; });
        EXPECT_EQ(event.type, press.type) << press.button;
        EXPECT_EQ(event.xbutton.button, press.button);
        EXPECT_EQ(event.xbutton.x_root, 40);
        EXPECT_EQ(event.xbutton.y_root, 50);
        if (press.posted.index() == 2) {  // a notch is a press and a release
            // The release has to be read here, or the next row would take it for its own event.
            event = client.next([](const XEvent& e) { return e.type == ButtonRelease; });
            EXPECT_EQ(event.xbutton.button, press.button);
        }
    }

    // Virtual codes 56 (left shift) and 0 (A): the A arrives with shift down.
    const KeyEvent keys[] = {{56, true, platform::input::flag_shift},
                             {0, true, platform::input::flag_shift},
                             {0, false, platform::input::flag_shift},
                             {56, false, 0}};
    for (const KeyEvent& key : keys) ASSERT_EQ(injector->post(key), std::nullopt);
    event = client.next([](const XEvent& e) { return e.type == KeyPress; });
    // The expected codes are looked up in the server's own keyboard map, so the test does not
    // depend on fixed key codes.
    EXPECT_EQ(event.xkey.keycode, client.keycode(XK_Shift_L));
    event = client.next([](const XEvent& e) { return e.type == KeyPress; });
    EXPECT_EQ(event.xkey.keycode, client.keycode(XK_a));
    // The state in a key event holds the modifiers from just before it, so shift shows here
    // because its press came first.
    EXPECT_TRUE(event.xkey.state & ShiftMask);
    event = client.next([](const XEvent& e) { return e.type == KeyRelease; });
    EXPECT_EQ(event.xkey.keycode, client.keycode(XK_a));
    event = client.next([](const XEvent& e) { return e.type == KeyRelease; });
    EXPECT_EQ(event.xkey.keycode, client.keycode(XK_Shift_L));
}

TEST(InputX11, WithoutAnXServerEveryPostFails) {
    ::unsetenv("DISPLAY");
    // The injector can still be made without a display; the failure comes from post, with the same
    // text for a key and for the mouse.
    auto injector = platform::input::x11_injector();
    EXPECT_EQ(injector->post(KeyEvent{0, true, 0}), "Quartz event unavailable");
    EXPECT_EQ(injector->post(MouseEvent{5, 0, 1, 1, 0, 0}), "Quartz event unavailable");
}

}  // namespace
