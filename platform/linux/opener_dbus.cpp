/*
 * Asks a running file manager over the session bus to show one path, blocking the caller and
 * turning every failure into false.
 */
#include "platform/opener.hpp"

#include <gio/gio.h>

namespace platform::opener {

bool show_items(const std::filesystem::path& path, std::chrono::milliseconds limit) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        g_clear_error(&error);
        return false;
    }
    // Null for a relative path, so the call is skipped and the result stays false.
    gchar* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
    bool shown = false;
    if (uri) {
        GVariantBuilder items;
        g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
        g_variant_builder_add(&items, "s", uri);
        // Without auto-start this fails when nothing owns the name. The limit bounds this call
        // alone, not the bus connection above; the floating argument tuple is consumed here.
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
            "ShowItems", g_variant_new("(ass)", &items, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
            static_cast<int>(limit.count()), nullptr, &error);
        shown = reply != nullptr;
        if (reply) g_variant_unref(reply);
        g_clear_error(&error);
        g_free(uri);
    }
    g_object_unref(bus);
    return shown;
}

}  // namespace platform::opener
