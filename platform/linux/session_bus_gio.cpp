#include "platform/session_bus.hpp"

#include <gio/gio.h>
#include <pthread.h>
#include <signal.h>

#include <cstdlib>
#include <system_error>
#include <thread>

namespace platform::session_bus {

void find_from_clear_mask() {
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") != nullptr) return;
    try {
        std::thread([] {
            ::pthread_setname_np(::pthread_self(), "session-bus");
            sigset_t stops;
            sigemptyset(&stops);
            for (int signal : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stops, signal);
            ::pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
            GError* error = nullptr;
            g_free(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error));
            // No bus to be had (no X display either): whoever asks later hears so then.
            g_clear_error(&error);
        }).join();
    } catch (const std::system_error&) {
        // No thread: the bus is started by whoever asks first.
    }
}

}  // namespace platform::session_bus
