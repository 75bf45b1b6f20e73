/*
 * Runs a hook after the system wakes from sleep, by subscribing to logind's signal on the system
 * bus and passing the hook to the handler as its data.
 */
#include "platform/wake.hpp"

#include "platform/failures.hpp"

#include <gio/gio.h>

#include <memory>

namespace platform::wake {
namespace {

void on_prepare_for_sleep(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
    gboolean going_to_sleep = TRUE;
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)"))) return;
    g_variant_get(parameters, "(b)", &going_to_sleep);
    // logind sends the signal twice, with true before the sleep and with false after it; only the
    // second is a wake.
    if (going_to_sleep) return;
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        // A C callback: nothing may escape it.
        platform::failures::report_current("wake: the wake hook failed");
    }
}

}  // namespace

bool observe(std::function<void()> on_wake) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) {
        if (error) g_error_free(error);
        return false;
    }
    // Kept for the life of the process, as the subscription is.
    auto* callback = new std::function<void()>(std::move(on_wake));
    // The handler runs in the main context that is the calling thread's default here, so that
    // context's loop must be running for the hook to be called.
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.login1", "org.freedesktop.login1.Manager",
                                       "PrepareForSleep", "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
                                       on_prepare_for_sleep, callback, nullptr);
    return true;
}

}  // namespace platform::wake
