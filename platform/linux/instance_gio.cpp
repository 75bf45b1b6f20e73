#include "platform/instance.hpp"

#include "platform/failures.hpp"

#include <gio/gio.h>

namespace platform::instance {
namespace {

void on_activate(GApplication*, gpointer data) {
    try {
        (*static_cast<std::function<void()>*>(data))();
    } catch (...) {
        // A reopen that failed leaves the running program as it was.
        platform::failures::report_current("instance: the reopen failed");
    }
}

void free_reopen(gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

Claim claim(const std::string& identifier, std::function<void()> on_reopen) {
    if (!g_application_id_is_valid(identifier.c_str())) return Claim::alone;
    GApplication* application = g_application_new(identifier.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(application, nullptr, &error)) {
        g_clear_error(&error);
        g_object_unref(application);
        return Claim::alone;
    }
    if (g_application_get_is_remote(application)) {
        g_application_activate(application);
        // The request is on its way only once the bus has it: this process ends right after.
        if (GDBusConnection* bus = g_application_get_dbus_connection(application))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(application);
        return Claim::handed_over;
    }
    g_signal_connect_data(application, "activate", G_CALLBACK(on_activate),
                          new std::function<void()>(std::move(on_reopen)), free_reopen, GConnectFlags(0));
    // Kept for the life of the process: its name on the bus is the claim.
    static GApplication* held = application;
    (void)held;
    return Claim::first;
}

}  // namespace platform::instance
