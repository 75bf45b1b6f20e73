#include "platform/instance.hpp"

#include "platform/failures.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <string_view>
#include <system_error>

#include <gio/gio.h>

namespace platform::instance {
namespace {

// The one method of the running program: a later launch asks it to show itself again, and learns whether it
// did (false: it is ending, and the launch starts a program of its own).
constexpr const char* interface_xml = R"(<node>
  <interface name='org.murmurly.Instance'>
    <method name='Reopen'><arg type='b' name='taken' direction='out'/></method>
  </interface>
</node>)";
constexpr const char* interface_name = "org.murmurly.Instance";
constexpr const char* object_path = "/org/murmurly/Instance";

// A launch that found the name held asks again only after its holder let go of it; each round ends with one
// more process having done so, so this many rounds are never met but by a storm of launches.
constexpr int claim_rounds = 64;

struct Held {
    GDBusConnection* bus = nullptr;
    std::string name;
    std::function<void()> on_reopen;
    bool ending = false;
};

Held& held() {
    static auto* state = new Held;  // the process's claim: kept until it ends
    return *state;
}

void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
                    GDBusMethodInvocation* invocation, gpointer) {
    if (std::string_view(method) != "Reopen") {
        g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
        return;
    }
    Held& state = held();
    const bool taken = !state.ending;
    if (taken && state.on_reopen) {
        try {
            state.on_reopen();
        } catch (...) {
            // A reopen that failed leaves the running program as it was.
            platform::failures::report_current("instance: the reopen failed");
        }
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", taken));
}

const GDBusInterfaceVTable vtable = {on_method_call, nullptr, nullptr, {}};

// DBUS_NAME_FLAG_DO_NOT_QUEUE; the answers: 1 the name is ours, 3 another holds it.
constexpr guint32 do_not_queue = 4;
constexpr guint32 primary_owner = 1;
constexpr guint32 exists = 3;

std::optional<guint32> request_name(GDBusConnection* bus, const std::string& name) {
    GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", name.c_str(), do_not_queue),
                                                  G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    if (reply == nullptr) return std::nullopt;
    guint32 answer = 0;
    g_variant_get(reply, "(u)", &answer);
    g_variant_unref(reply);
    return answer;
}

enum class Asked { taken, ending, late };

// Asks the holder of `name` to show itself. An error that says nobody holds it any more counts as its end;
// any other (a holder too busy to answer in time) leaves the request with it, as it always did.
Asked ask_to_reopen(GDBusConnection* bus, const std::string& name) {
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, name.c_str(), object_path, interface_name, "Reopen", nullptr,
                                                  G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr,
                                                  &error);
    if (reply == nullptr) {
        const bool gone = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER) ||
                          g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN);
        g_clear_error(&error);
        return gone ? Asked::ending : Asked::late;
    }
    gboolean taken = FALSE;
    g_variant_get(reply, "(b)", &taken);
    g_variant_unref(reply);
    return taken ? Asked::taken : Asked::ending;
}

// Locks the web stores' lock file for the life of the process, waiting while a program that ends still has
// it. Its descriptor is never closed, and no child inherits it: the lock goes when this process does.
void lock_data_folders(const std::string& identifier) {
    const std::filesystem::path file = platform::paths::web_data_lock_file(platform::paths::home_folder(), identifier);
    std::error_code ignored;
    std::filesystem::create_directories(file.parent_path(), ignored);
    const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        platform::failures::report(std::string("instance: the data folders' lock cannot be opened: ") +
                                   std::generic_category().message(errno));
        return;
    }
    while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
    }
}

}  // namespace

Claim claim(const std::string& identifier, std::function<void()> on_reopen) {
    if (!g_dbus_is_name(identifier.c_str()) || g_dbus_is_unique_name(identifier.c_str())) return Claim::alone;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus == nullptr) return Claim::alone;
    Held& state = held();
    state.on_reopen = std::move(on_reopen);
    // The object is there before the name: a launch that finds the name finds the method too.
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(interface_xml, nullptr);
    const guint registered =
        g_dbus_connection_register_object(bus, object_path, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    if (registered == 0) {
        g_object_unref(bus);
        return Claim::alone;
    }
    for (int round = 0; round < claim_rounds; ++round) {
        const std::optional<guint32> answer = request_name(bus, identifier);
        if (!answer || (*answer != primary_owner && *answer != exists)) break;
        if (*answer == primary_owner) {
            state.bus = bus;
            state.name = identifier;
            lock_data_folders(identifier);
            return Claim::first;
        }
        // The holder answers that it ends only after it gave up the name, on the same connection: the bus
        // has taken the name back by the time the answer arrives here.
        if (ask_to_reopen(bus, identifier) != Asked::ending) {
            g_dbus_connection_unregister_object(bus, registered);
            // The request is on its way only once the bus has it: this process ends right after.
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
            g_object_unref(bus);
            return Claim::handed_over;
        }
    }
    g_dbus_connection_unregister_object(bus, registered);
    g_object_unref(bus);
    return Claim::alone;
}

void let_go() {
    Held& state = held();
    if (state.bus == nullptr || state.ending) return;
    state.ending = true;
    g_dbus_connection_call(state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", state.name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                           -1, nullptr, nullptr, nullptr);
}

}  // namespace platform::instance
