/*
 * Answers questions about the X screen: whether the extensions for capture and synthetic input are
 * present, and which monitors are active. Each question that needs the server takes the lock,
 * opens the display if none is held yet, and then makes its Xlib calls while still holding the
 * lock. The yes-or-no questions share one helper for this, while the monitor list repeats those
 * steps because it returns more than a bool. Without a display, they answer false or an empty
 * list.
 */
#include "platform/screen.hpp"
#include "platform/linux/x_server_end.hpp"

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

    // Constant, so it is true even when no display can be opened; only capture_available() shows
    // whether the server can be reached.
    bool capture_allowed() override { return true; }

    bool main_display_usable() override {
        return ask([](Display* display) {
            int count = 0;
            XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
            if (monitors == nullptr) return false;
            // The first monitor stands in when none is flagged primary; with a count of 0 this
            // stays null and the answer is false.
            const XRRMonitorInfo* main = count > 0 ? &monitors[0] : nullptr;
            for (int at = 0; at < count; ++at)
                if (monitors[at].primary) main = &monitors[at];
            const bool usable = main != nullptr && main->width > 0 && main->height > 0;
            XRRFreeMonitors(monitors);
            return usable;
        });
    }

    std::vector<screen::ActiveDisplay> displays() override {
        std::vector<screen::ActiveDisplay> found;
        std::lock_guard hold(m_lock);
        if (m_display == nullptr) platform::x_server_end::survive(m_display = XOpenDisplay(nullptr));
        if (m_display == nullptr) return found;
        const Window root = DefaultRootWindow(m_display);
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(m_display, root, True, &count);
        if (monitors == nullptr) return found;
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(m_display, root);
        for (int at = 0; at < count; ++at) {
            const XRRMonitorInfo& monitor = monitors[at];
            // The output check also guards the reads of outputs[0] below.
            if (monitor.noutput < 1 || monitor.width <= 0 || monitor.height <= 0) continue;
            screen::ActiveDisplay display;
            display.id = static_cast<uint32_t>(monitor.outputs[0]);
            // Without the resources a monitor is still listed, only with its name left as it was.
            if (resources != nullptr) {
                if (XRROutputInfo* output = XRRGetOutputInfo(m_display, resources, monitor.outputs[0])) {
                    display.name.assign(output->name, static_cast<size_t>(output->nameLen));
                    XRRFreeOutputInfo(output);
                }
            }
            display.x = monitor.x;
            display.y = monitor.y;
            display.width = static_cast<uint32_t>(monitor.width);
            display.height = static_cast<uint32_t>(monitor.height);
            // The primary goes to the front and the rest keep their order: A, B (primary), C comes
            // out as B, A, C.
            if (monitor.primary) found.insert(found.begin(), std::move(display));
            else found.push_back(std::move(display));
        }
        if (resources != nullptr) XRRFreeScreenResources(resources);
        XRRFreeMonitors(monitors);
        return found;
    }

private:
    // The question runs under m_lock, which is not recursive, so it must not call back into this
    // object's locking methods. A failed open leaves m_display null, and the next call tries
    // again.
    bool ask(const std::function<bool(Display*)>& question) {
        std::lock_guard hold(m_lock);
        if (m_display == nullptr) platform::x_server_end::survive(m_display = XOpenDisplay(nullptr));
        if (m_display == nullptr) return false;
        return question(m_display);
    }

    std::mutex m_lock;
    Display* m_display = nullptr;
};

}  // namespace

// Each call makes a separate object with its own connection, opened at its first question and
// closed when the last shared_ptr goes.
std::shared_ptr<Platform> system_platform() { return std::make_shared<X11Platform>(); }

}  // namespace platform::screen
