#include "platform/screen.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>

#include <functional>

namespace platform::screen {

namespace {

// Each question opens its own connection, so no X state is shared between threads.
bool ask(const std::function<bool(Display*)>& question) {
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) return false;
    const bool answer = question(display);
    XCloseDisplay(display);
    return answer;
}

class X11Platform final : public Platform {
public:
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
};

}  // namespace

std::shared_ptr<Platform> system_platform() { return std::make_shared<X11Platform>(); }

}  // namespace platform::screen
