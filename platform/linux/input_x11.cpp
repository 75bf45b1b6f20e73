/*
 * Turns key, mouse and scroll events into fake input on the X server through the XTest extension.
 * The first post opens the connection and later ones reuse it, all under one mutex. Virtual key
 * codes pass through a compile-time table to a keysym, then through the server's map to a keycode,
 * while scroll distances become clicks of the wheel buttons. An empty result means that nothing
 * failed, and a string carries the failure.
 */
#include "platform/input.hpp"
#include "platform/linux/x_server_end.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace platform::input {

namespace {

constexpr std::string_view unavailable = "Quartz event unavailable";

// The X keysym of each virtual key code; 0 where the code names no key. The keysym's keycode on the
// server's own map is the key pressed, so the physical key of each code holds on a US layout.
constexpr std::array<KeySym, 127> keysyms = [] {
    // Zero-filled first, so codes missing from the list, such as 52 and 63, stay 0. The highest
    // code, 126, sets the size of 127.
    std::array<KeySym, 127> table{};
    const std::pair<int, KeySym> pairs[] = {
        {0, XK_a},
        {1, XK_s},
        {2, XK_d},
        {3, XK_f},
        {4, XK_h},
        {5, XK_g},
        {6, XK_z},
        {7, XK_x},
        {8, XK_c},
        {9, XK_v},
        {10, XK_less},
        {11, XK_b},
        {12, XK_q},
        {13, XK_w},
        {14, XK_e},
        {15, XK_r},
        {16, XK_y},
        {17, XK_t},
        {18, XK_1},
        {19, XK_2},
        {20, XK_3},
        {21, XK_4},
        {22, XK_6},
        {23, XK_5},
        {24, XK_equal},
        {25, XK_9},
        {26, XK_7},
        {27, XK_minus},
        {28, XK_8},
        {29, XK_0},
        {30, XK_bracketright},
        {31, XK_o},
        {32, XK_u},
        {33, XK_bracketleft},
        {34, XK_i},
        {35, XK_p},
        {36, XK_Return},
        {37, XK_l},
        {38, XK_j},
        {39, XK_apostrophe},
        {40, XK_k},
        {41, XK_semicolon},
        {42, XK_backslash},
        {43, XK_comma},
        {44, XK_slash},
        {45, XK_n},
        {46, XK_m},
        {47, XK_period},
        {48, XK_Tab},
        {49, XK_space},
        {50, XK_grave},
        {51, XK_BackSpace},
        {53, XK_Escape},
        {54, XK_Super_R},
        {55, XK_Super_L},
        {56, XK_Shift_L},
        {57, XK_Caps_Lock},
        {58, XK_Alt_L},
        {59, XK_Control_L},
        {60, XK_Shift_R},
        {61, XK_Alt_R},
        {62, XK_Control_R},
        {65, XK_KP_Decimal},
        {67, XK_KP_Multiply},
        {69, XK_KP_Add},
        {71, XK_Num_Lock},
        {75, XK_KP_Divide},
        {76, XK_KP_Enter},
        {78, XK_KP_Subtract},
        {81, XK_KP_Equal},
        {82, XK_KP_0},
        {83, XK_KP_1},
        {84, XK_KP_2},
        {85, XK_KP_3},
        {86, XK_KP_4},
        {87, XK_KP_5},
        {88, XK_KP_6},
        {89, XK_KP_7},
        {91, XK_KP_8},
        {92, XK_KP_9},
        {96, XK_F5},
        {97, XK_F6},
        {98, XK_F7},
        {99, XK_F3},
        {100, XK_F8},
        {101, XK_F9},
        {103, XK_F11},
        {109, XK_F10},
        {111, XK_F12},
        {114, XK_Insert},
        {115, XK_Home},
        {116, XK_Page_Up},
        {117, XK_Delete},
        {118, XK_F4},
        {119, XK_End},
        {120, XK_F2},
        {121, XK_Page_Down},
        {122, XK_F1},
        {123, XK_Left},
        {124, XK_Right},
        {125, XK_Down},
        {126, XK_Up},
    };
    // This runs at compile time, so a code past the table's end stops the build.
    for (const auto& [code, keysym] : pairs) table[static_cast<size_t>(code)] = keysym;
    return table;
}();

// Injected buttons 0 left, 1 right, 2 center are X's 1, 3 and 2.
unsigned x_button(uint32_t button) { return button == 1 ? 3 : button == 2 ? 2 : 1; }

// X wheels turn in notches: one per started 40 pixels.
int notches(int32_t pixels) { return (std::abs(pixels) + 39) / 40; }

class X11Injector final : public InputInjector {
public:
    ~X11Injector() override {
        if (m_display) XCloseDisplay(m_display);
    }

    std::optional<std::string> post(const Event& event) override {
        // Held for the whole event, so that another thread's event cannot come between a move and
        // its click, or between a notch's press and release.
        std::lock_guard lock(m_mutex);
        // A failed connection is not remembered: the next post tries again.
        if (!connected()) return std::string(unavailable);
        bool sent = true;
        if (const auto* key = std::get_if<KeyEvent>(&event)) {
            // The server tracks modifiers from the keys it holds; the event's flags add nothing here.
            const KeySym keysym = key->code < keysyms.size() ? keysyms[key->code] : 0;
            // The size check before this keeps larger codes out of the table. XKeysymToKeycode
            // gives 0 for a keysym that no key carries.
            const KeyCode keycode = keysym ? XKeysymToKeycode(m_display, keysym) : 0;
            if (keycode == 0) return std::nullopt;  // a key this server's map lacks is left alone
            sent = XTestFakeKeyEvent(m_display, keycode, key->down ? True : False, CurrentTime);
        } else if (const auto* mouse = std::get_if<MouseEvent>(&event)) {
            // The pointer moves first, so that a press or release lands at the event's position;
            // -1 keeps the screen the pointer is on. Coordinates round to whole pixels: 10.5
            // becomes 11.
            sent = XTestFakeMotionEvent(m_display, -1, static_cast<int>(std::lround(mouse->x)),
                                        static_cast<int>(std::lround(mouse->y)), CurrentTime);
            // The type only tells press from release, and the event's button field picks the
            // button: type 25 with button 2 presses X button 2. Types in neither list just move
            // the pointer.
            const bool press = mouse->type == 1 || mouse->type == 3 || mouse->type == 25;
            const bool release = mouse->type == 2 || mouse->type == 4 || mouse->type == 26;
            if (sent && (press || release))
                sent = XTestFakeButtonEvent(m_display, x_button(mouse->button), press ? True : False, CurrentTime);
        } else {
            const auto& scroll = std::get<ScrollEvent>(event);
            // Positive vertical pixels scroll up (X button 4), positive horizontal ones left (button 6).
            const unsigned vertical = scroll.vertical > 0 ? 4 : 5;
            const unsigned horizontal = scroll.horizontal > 0 ? 6 : 7;
            // A notch is a press and a release. 100 pixels give (100 + 39) / 40 = 3 notches and 1
            // pixel gives one; 0 gives none, so the direction chosen above for 0 goes unused.
            for (int at = 0; sent && at < notches(scroll.vertical); ++at)
                sent = XTestFakeButtonEvent(m_display, vertical, True, CurrentTime) &&
                       XTestFakeButtonEvent(m_display, vertical, False, CurrentTime);
            for (int at = 0; sent && at < notches(scroll.horizontal); ++at)
                sent = XTestFakeButtonEvent(m_display, horizontal, True, CurrentTime) &&
                       XTestFakeButtonEvent(m_display, horizontal, False, CurrentTime);
        }
        // Xlib buffers requests, and nothing here waits for a reply that would push them out:
        // without the flush the input could sit unsent. After a failure it still sends what was
        // queued before.
        XFlush(m_display);
        if (!sent) return std::string(unavailable);
        return std::nullopt;
    }

    double double_click_interval() override {
        // X11 keeps no interval of its own; toolkits default to 400 ms.
        return 0.4;
    }

private:
    // Called with m_mutex held, as it may set m_display.
    bool connected() {
        if (m_display) return true;
        m_display = XOpenDisplay(nullptr);
        platform::x_server_end::survive(m_display);
        if (!m_display) return false;
        int event = 0, error = 0, major = 0, minor = 0;
        // A connection without XTest is closed and forgotten, so that a display kept from an
        // earlier call is known to have the extension.
        if (!XTestQueryExtension(m_display, &event, &error, &major, &minor)) {
            XCloseDisplay(m_display);
            m_display = nullptr;
            return false;
        }
        return true;
    }

    std::mutex m_mutex;
    // Owned here: opened by connected() and closed by the destructor, which takes no lock, so no
    // post may still be running then.
    Display* m_display = nullptr;
};

}  // namespace

// Succeeds without an X server too, as the connection waits for the first post.
std::unique_ptr<InputInjector> x11_injector() { return std::make_unique<X11Injector>(); }

}  // namespace platform::input
