// Notifications through org.freedesktop.Notifications over GDBus. The protocol numbers notifications
// itself and lists none of them, so the center keeps the map from our identifiers to the service's
// numbers; a service that goes away takes its notifications with it, and the map is emptied then.
#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

#include <fmt/format.h>

namespace platform::notifications {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// A call the service does not answer in this time fails; the page gets the error.
constexpr int call_timeout_ms = 5000;

// GVariant takes only valid UTF-8; a malformed sequence becomes U+FFFD.
std::string valid_utf8(std::string_view text) {
    gchar* made = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    std::string valid(made);
    g_free(made);
    return valid;
}

// The body as text for a service that reads markup in it.
std::string escaped(const std::string& text) {
    gchar* made = g_markup_escape_text(text.c_str(), -1);
    std::string result(made);
    g_free(made);
    return result;
}

std::string error_text(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    if (error != nullptr) g_error_free(error);
    return text;
}

class DbusCenter final : public NotificationCenter {
public:
    DbusCenter(GDBusConnection* bus, std::string application_id, ServiceEvents events)
        : m_bus(bus),
          m_application_id(std::move(application_id)),
          m_events(std::move(events)),
          m_context(g_main_context_new()),
          m_loop(g_main_loop_new(m_context, FALSE)) {
        std::unique_lock hold(m_lock);
        m_thread = std::thread([this, context = g_main_context_ref(m_context), loop = g_main_loop_ref(m_loop)] {
            pthread_setname_np(pthread_self(), "notify-dbus");
            g_main_context_push_thread_default(context);
            subscribe();
            g_main_loop_run(loop);
            // Nothing of this object from here on: it may be gone (see the destructor).
            g_main_context_pop_thread_default(context);
            g_main_loop_unref(loop);
            g_main_context_unref(context);
        });
        m_ready_signal.wait(hold, [this] { return m_ready; });
    }

    ~DbusCenter() override {
        if (std::this_thread::get_id() == m_thread.get_id()) {
            // The last owner let go inside one of this center's own callbacks, on its thread: the thread cannot
            // wait for itself. Its loop ends once that callback returns, and the thread with it.
            unsubscribe();
            m_thread.detach();
        } else {
            // The subscriptions are dropped on their own thread, so no callback runs after this.
            GSource* stop = g_idle_source_new();
            g_source_set_callback(
                stop,
                [](gpointer self) -> gboolean {
                    static_cast<DbusCenter*>(self)->unsubscribe();
                    return G_SOURCE_REMOVE;
                },
                this, nullptr);
            g_source_attach(stop, m_context);
            g_source_unref(stop);
            m_thread.join();
        }
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }

    std::expected<void, std::string> show(const NotificationPost& post) override {
        uint32_t replaces = 0;
        std::vector<NotificationAction> actions;
        {
            std::scoped_lock hold(m_lock);
            if (auto known = m_ids.find(post.identifier); known != m_ids.end()) replaces = known->second;
            if (post.category)
                if (auto category = m_categories.find(*post.category); category != m_categories.end())
                    actions = category->second;
        }
        std::string body = valid_utf8(post.body);
        if (body_markup()) body = escaped(body);

        GVariantBuilder action_list;
        g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
        // A click on the body reports the default action, which the service offers only when it is listed.
        g_variant_builder_add(&action_list, "s", std::string(default_action).c_str());
        g_variant_builder_add(&action_list, "s", "");
        for (const NotificationAction& action : actions) {
            g_variant_builder_add(&action_list, "s", valid_utf8(action.identifier).c_str());
            g_variant_builder_add(&action_list, "s", valid_utf8(action.title).c_str());
        }
        GVariantBuilder hints;
        g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(m_application_id.c_str()));
        if (post.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
        if (post.category) {
            g_variant_builder_add(&hints, "{sv}", "x-murmurly-category",
                                  g_variant_new_string(valid_utf8(*post.category).c_str()));
            // An incoming call stays until it is answered or taken away.
            if (!actions.empty()) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
        }
        if (post.thread)
            g_variant_builder_add(&hints, "{sv}", "x-murmurly-thread",
                                  g_variant_new_string(valid_utf8(*post.thread).c_str()));

        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            m_bus, service_name, service_path, service_interface, "Notify",
            g_variant_new("(susssasa{sv}i)", m_application_id.c_str(), replaces, "", valid_utf8(post.title).c_str(),
                          body.c_str(), &action_list, &hints, -1),
            G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, &error);
        if (reply == nullptr) return std::unexpected(error_text(error));
        uint32_t number = 0;
        g_variant_get(reply, "(u)", &number);
        g_variant_unref(reply);
        std::vector<Early> early;
        {
            std::scoped_lock hold(m_lock);
            if (replaces != 0 && replaces != number) m_names.erase(replaces);
            m_ids[post.identifier] = number;
            m_names[number] = post.identifier;
            auto ours =
                std::ranges::partition(m_early, [number](const Early& event) { return event.number != number; });
            early.assign(ours.begin(), ours.end());
            m_early.erase(ours.begin(), ours.end());
        }
        // What the service said of this notification before its number came back to us.
        for (const Early& event : early) {
            if (!event.closed) {
                if (m_events.action) m_events.action(post.identifier, event.action);
            } else if (name_of(number, true) && m_events.closed) {
                m_events.closed(post.identifier);
            }
        }
        return {};
    }

    void close(std::string_view identifier) override {
        uint32_t number = 0;
        {
            std::scoped_lock hold(m_lock);
            auto known = m_ids.find(std::string(identifier));
            if (known == m_ids.end()) return;
            number = known->second;
            m_ids.erase(known);
            m_names.erase(number);
        }
        // A notification already gone is no error; nothing waits for the answer.
        g_dbus_connection_call(m_bus, service_name, service_path, service_interface, "CloseNotification",
                               g_variant_new("(u)", number), nullptr, G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr,
                               nullptr, nullptr);
    }

    void set_categories(std::map<std::string, std::vector<NotificationAction>> categories) override {
        std::scoped_lock hold(m_lock);
        m_categories = std::move(categories);
    }

    void set_launcher_count(unsigned count) override {
        GVariantBuilder properties;
        g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(count));
        g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(count > 0));
        std::string uri = fmt::format("application://{}.desktop", m_application_id);
        std::string path = fmt::format("/com/canonical/unity/launcherentry/{}", g_str_hash(uri.c_str()));
        g_dbus_connection_emit_signal(m_bus, nullptr, path.c_str(), "com.canonical.Unity.LauncherEntry", "Update",
                                      g_variant_new("(sa{sv})", uri.c_str(), &properties), nullptr);
    }

private:
    // On the center's thread, its context the thread's default: the callbacks run there.
    void subscribe() {
        m_action_subscription = g_dbus_connection_signal_subscribe(
            m_bus, service_name, service_interface, "ActionInvoked", service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &DbusCenter::on_action, this, nullptr);
        m_closed_subscription = g_dbus_connection_signal_subscribe(
            m_bus, service_name, service_interface, "NotificationClosed", service_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &DbusCenter::on_closed, this, nullptr);
        m_watch = g_bus_watch_name_on_connection(m_bus, service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &DbusCenter::on_appeared, &DbusCenter::on_vanished, this, nullptr);
        {
            std::scoped_lock hold(m_lock);
            m_ready = true;
        }
        m_ready_signal.notify_all();
    }

    void unsubscribe() {
        g_dbus_connection_signal_unsubscribe(m_bus, m_action_subscription);
        g_dbus_connection_signal_unsubscribe(m_bus, m_closed_subscription);
        g_bus_unwatch_name(m_watch);
        g_main_loop_quit(m_loop);
    }

    // A signal of a notification whose number has not come back to `show` yet: a quick click, or a service
    // that closes at once. Kept briefly, for `show` to hand on.
    struct Early {
        uint32_t number = 0;
        bool closed = false;
        std::string action;
    };
    static constexpr size_t kept_early = 16;

    std::optional<std::string> name_of(uint32_t number, bool forget, std::optional<Early> keep_early = std::nullopt) {
        std::scoped_lock hold(m_lock);
        auto known = m_names.find(number);
        if (known == m_names.end()) {
            if (keep_early) {
                m_early.push_back(std::move(*keep_early));
                if (m_early.size() > kept_early) m_early.erase(m_early.begin());
            }
            return std::nullopt;
        }
        std::string identifier = known->second;
        if (forget) {
            m_names.erase(known);
            m_ids.erase(identifier);
        }
        return identifier;
    }

    // Whether the service reads markup in bodies. Asked at each show: a service that replaced another
    // may answer differently, and the bus says so only later.
    bool body_markup() {
        GVariant* reply = g_dbus_connection_call_sync(m_bus, service_name, service_path, service_interface,
                                                      "GetCapabilities", nullptr, G_VARIANT_TYPE("(as)"),
                                                      G_DBUS_CALL_FLAGS_NONE, call_timeout_ms, nullptr, nullptr);
        if (reply == nullptr) return false;
        bool markup = false;
        GVariantIter* capabilities = nullptr;
        const gchar* capability = nullptr;
        g_variant_get(reply, "(as)", &capabilities);
        while (g_variant_iter_loop(capabilities, "&s", &capability))
            if (std::string_view(capability) == "body-markup") markup = true;
        g_variant_iter_free(capabilities);
        g_variant_unref(reply);
        return markup;
    }

    static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<DbusCenter*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        uint32_t number = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &number, &action);
        std::optional<std::string> identifier = self->name_of(number, false, Early{number, false, action});
        // A copy: the handler may let go of the center, and with it of the center's own handler.
        auto handler = self->m_events.action;
        if (identifier && handler) handler(*identifier, action);
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<DbusCenter*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        uint32_t number = 0;
        uint32_t reason = 0;
        g_variant_get(parameters, "(uu)", &number, &reason);
        std::optional<std::string> identifier = self->name_of(number, true, Early{number, true, {}});
        auto handler = self->m_events.closed;
        if (identifier && handler) handler(*identifier);
    }

    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<DbusCenter*>(data);
        bool was_gone = false;
        {
            std::scoped_lock hold(self->m_lock);
            was_gone = self->m_gone;
            self->m_gone = false;
        }
        auto log = self->m_events.log;
        if (was_gone && log) log("notify: the notification service is back");
    }

    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<DbusCenter*>(data);
        std::vector<std::string> gone;
        bool first = false;
        {
            std::scoped_lock hold(self->m_lock);
            first = !self->m_vanished_once;
            self->m_vanished_once = true;
            self->m_gone = true;
            for (auto& [identifier, number] : self->m_ids) gone.push_back(identifier);
            self->m_ids.clear();
            self->m_names.clear();
            self->m_early.clear();
        }
        ServiceEvents events = self->m_events;
        if (events.log)
            events.log(first && gone.empty() ? "notify: no notification service on the session bus yet"
                                             : "notify: the notification service went away");
        if (events.closed)
            for (const std::string& identifier : gone) events.closed(identifier);
    }

    GDBusConnection* m_bus;
    std::string m_application_id;
    ServiceEvents m_events;
    GMainContext* m_context;
    GMainLoop* m_loop;
    std::thread m_thread;
    guint m_action_subscription = 0;
    guint m_closed_subscription = 0;
    guint m_watch = 0;

    std::mutex m_lock;
    std::condition_variable m_ready_signal;
    bool m_ready = false;
    bool m_gone = false;
    bool m_vanished_once = false;
    std::map<std::string, uint32_t> m_ids;
    std::map<uint32_t, std::string> m_names;
    std::vector<Early> m_early;
    std::map<std::string, std::vector<NotificationAction>> m_categories;
};

}  // namespace

std::expected<std::shared_ptr<NotificationCenter>, std::string> connect_session(std::string application_id,
                                                                                ServiceEvents events,
                                                                                const std::string& bus_address) {
    GError* error = nullptr;
    std::string address = bus_address;
    if (address.empty()) {
        gchar* found = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        if (found == nullptr) return std::unexpected(error_text(error));
        address = found;
        g_free(found);
    }
    // A connection of our own: closed with the center, and never the process-wide one that others share.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) return std::unexpected(error_text(error));
    g_dbus_connection_set_exit_on_close(bus, FALSE);
    return std::make_shared<DbusCenter>(bus, std::move(application_id), std::move(events));
}

}  // namespace platform::notifications
