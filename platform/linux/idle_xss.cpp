/*
 * Reads the idle time from the X server's screen saver extension over a connection opened and
 * closed within each call; without a display, the extension or a successful query the result is
 * nullopt.
 */
#include "platform/idle.hpp"
#include "platform/linux/x_server_end.hpp"

#include <X11/Xlib.h>
#include <X11/extensions/scrnsaver.h>

namespace platform::idle {

std::optional<std::chrono::milliseconds> idle_time() {
    Display* display = XOpenDisplay(nullptr);
    platform::x_server_end::survive(display);
    if (display == nullptr) return std::nullopt;
    std::optional<std::chrono::milliseconds> idle;
    int event_base = 0;
    int error_base = 0;
    if (XScreenSaverQueryExtension(display, &event_base, &error_base)) {
        XScreenSaverInfo* info = XScreenSaverAllocInfo();
        if (info != nullptr && XScreenSaverQueryInfo(display, DefaultRootWindow(display), info) != 0)
            idle = std::chrono::milliseconds(info->idle);
        // Xlib allocated it, so XFree releases it, also after a failed query.
        if (info != nullptr) XFree(info);
    }
    XCloseDisplay(display);
    return idle;
}

}  // namespace platform::idle
