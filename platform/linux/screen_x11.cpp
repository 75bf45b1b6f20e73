#include "platform/screen.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <functional>
#include <mutex>

namespace platform::screen {

namespace {

// One connection, kept: an X server resets when its last client leaves, and a connection opened during
// the reset is refused, so opening one per question would make the answers flicker.
class X11Platform final : public Platform {
public:
    ~X11Platform() override {
        if (m_display != nullptr) XCloseDisplay(m_display);
    }

    bool capture_available() override {
        return ask([](Display* display) { return XShmQueryExtension(display) == True; });
    }

    bool input_trusted() override {
        return ask([](Display* display) {
            int event = 0, error = 0, major = 0, minor = 0;
            return XTestQueryExtension(display, &event, &error, &major, &minor) == True;
        });
    }

    bool capture_allowed() override { return true; }

    bool main_display_usable() override {
        return ask([](Display* display) {
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
            if (monitors == nullptr) return false;
            const XRRMonitorInfo* main = count > 0 ? &monitors[0] : nullptr;
            for (int at = 0; at < count; ++at)
                if (monitors[at].primary) main = &monitors[at];
            const bool usable = main != nullptr && main->width > 0 && main->height > 0;
            XRRFreeMonitors(monitors);
            return usable;
        });
    }

private:
    bool ask(const std::function<bool(Display*)>& question) {
        std::lock_guard hold(m_lock);
        if (m_display == nullptr) m_display = XOpenDisplay(nullptr);
        if (m_display == nullptr) return false;
        return question(m_display);
    }

    std::mutex m_lock;
    Display* m_display = nullptr;
};

}  // namespace

std::shared_ptr<Platform> system_platform() { return std::make_shared<X11Platform>(); }

}  // namespace platform::screen
