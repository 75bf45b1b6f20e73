// Notifications through org.freedesktop.Notifications over GDBus. The protocol numbers notifications
// itself and lists none of them, so the center keeps the map from our identifiers to the service's
// numbers; a service that goes away takes its notifications with it, and the map is emptied then.
// Every call that waits for the service is made on the center's own thread, asynchronously, and its answer
// comes back there: a slow service keeps no thread of the program waiting, and its poster hears what it
// answered, however late within the call's limit.
// A notification with a lifetime of its own is shown for that long; closing it also takes it off the screen
// on notification-daemon, which answers CloseNotification and yet keeps the card to the end of its timeout:
// it is shown once more in its own place with a timeout that ends at once, then closed.
#include "platform/notifications.hpp"

#include <gio/gio.h>
#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include <fmt/format.h>

namespace platform::notifications {
namespace {

constexpr const char* service_name = "org.freedesktop.Notifications";
constexpr const char* service_path = "/org/freedesktop/Notifications";
constexpr const char* service_interface = "org.freedesktop.Notifications";
// The bus's own limit for the answer of a call whose answer nobody waits for.
constexpr int close_ms = static_cast<int>(answer_limit.count());
// How long a new center waits for the bus to say whether the service is there.
constexpr std::chrono::seconds presence_wait{5};
// The protocol's timeout for "as long as the service keeps notifications".
constexpr int32_t service_lifetime = -1;
// The timeout of a withdrawal's last show: over at once, yet not 0, which is "never" to the service.
constexpr int32_t over_at_once = 1;
// How long a center that closes waits for its last calls to be written to the bus.
constexpr std::chrono::milliseconds flush_limit{2'000};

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

class Service;

// A notification as it went to the service: what a withdrawal shows once more.
struct Sent {
    NotificationPost post;
    std::vector<NotificationAction> actions;
    bool markup = false;
};

// The arguments of Notify.
GVariant* notify_arguments(const std::string& application_id, uint32_t replaces, const Sent& sent, int32_t timeout) {
    const NotificationPost& post = sent.post;
    std::string body = valid_utf8(post.body);
    if (sent.markup) body = escaped(body);

    GVariantBuilder action_list;
    g_variant_builder_init(&action_list, G_VARIANT_TYPE("as"));
    // A click on the body reports the default action, which the service offers only when it is listed.
    g_variant_builder_add(&action_list, "s", std::string(default_action).c_str());
    g_variant_builder_add(&action_list, "s", "");
    for (const NotificationAction& action : sent.actions) {
        g_variant_builder_add(&action_list, "s", valid_utf8(action.identifier).c_str());
        g_variant_builder_add(&action_list, "s", valid_utf8(action.title).c_str());
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&hints, "{sv}", "desktop-entry", g_variant_new_string(application_id.c_str()));
    if (post.silent) g_variant_builder_add(&hints, "{sv}", "suppress-sound", g_variant_new_boolean(TRUE));
    if (post.category) {
        g_variant_builder_add(&hints, "{sv}", "x-murmurly-category",
                              g_variant_new_string(valid_utf8(*post.category).c_str()));
        // An incoming call stays until it is answered or taken away, where the service keeps critical ones.
        if (!sent.actions.empty()) g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    }
    if (post.thread)
        g_variant_builder_add(&hints, "{sv}", "x-murmurly-thread",
                              g_variant_new_string(valid_utf8(*post.thread).c_str()));
    return g_variant_new("(susssasa{sv}i)", application_id.c_str(), replaces, "", valid_utf8(post.title).c_str(),
                         body.c_str(), &action_list, &hints, timeout);
}

// The protocol's timeout for a post: its lifetime in milliseconds, at least 1 (0 is "never").
int32_t timeout_of(const NotificationPost& post) {
    if (!post.lifetime) return service_lifetime;
    return static_cast<int32_t>(std::clamp<int64_t>(post.lifetime->count(), 1, INT32_MAX));
}

// One show on its way to the service: its capabilities first (whether bodies are markup), then Notify.
struct Flight {
    Service* service;
    uint64_t serial;
    NotificationPost post;
    ShowReplies replies;
    std::chrono::steady_clock::time_point until{};  // the end of the show's limit; the center's thread only
    bool closed = false;                            // closed while on its way; under the service's lock
    std::shared_ptr<const Sent> sent = nullptr;     // once Notify went; the center's thread only
};

// One notification with a lifetime on its way off the screen.
struct Withdrawal {
    Service* service;
    uint32_t number;
    std::shared_ptr<const Sent> sent;
};

// The center's state and its thread's work. It lives while its thread runs, which is until it was stopped and
// every show on its way has ended, so no answer of the bus finds it gone.
class Service {
public:
    Service(GDBusConnection* bus, std::string application_id, ServiceEvents events, std::chrono::milliseconds limit)
        : m_bus(bus),
          m_application_id(std::move(application_id)),
          m_events(std::move(events)),
          m_limit(limit),
          m_context(g_main_context_new()),
          m_loop(g_main_loop_new(m_context, FALSE)),
          m_cancellable(g_cancellable_new()) {}

    ~Service() {
        g_object_unref(m_cancellable);
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
        g_dbus_connection_close_sync(m_bus, nullptr, nullptr);
        g_object_unref(m_bus);
    }

    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The thread's body: serves until stopped and drained.
    static void run(std::shared_ptr<Service> self) {
        pthread_setname_np(pthread_self(), "notify-dbus");
        g_main_context_push_thread_default(self->m_context);
        self->subscribe();
        g_main_loop_run(self->m_loop);
        g_main_context_pop_thread_default(self->m_context);
    }

    // Until the thread has subscribed and the bus has said whether the service is there, so that the first
    // permission asked is already true.
    void wait_ready() {
        std::unique_lock hold(m_lock);
        m_changed.wait(hold, [this] { return m_ready; });
        m_changed.wait_for(hold, presence_wait, [this] { return m_watched; });
    }

    // Any thread: no show is taken from now on.
    void begin_stop() {
        std::scoped_lock hold(m_lock);
        m_stopping = true;
    }

    // The center's thread: no signal reaches the events any more, the shows on their way end, and the loop
    // ends once they have.
    void finish_stop() {
        g_dbus_connection_signal_unsubscribe(m_bus, m_action_subscription);
        g_dbus_connection_signal_unsubscribe(m_bus, m_closed_subscription);
        g_bus_unwatch_name(m_watch);
        g_cancellable_cancel(m_cancellable);
        quit_when_drained();
    }

    // Any thread: `finish_stop` on the center's thread.
    void post_finish_stop() {
        GSource* stop = g_idle_source_new();
        g_source_set_callback(
            stop,
            [](gpointer self) -> gboolean {
                static_cast<Service*>(self)->finish_stop();
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(stop, m_context);
        g_source_unref(stop);
    }

    void show(const NotificationPost& post, ShowReplies replies) {
        Flight* flight = nullptr;
        {
            std::scoped_lock hold(m_lock);
            if (!m_stopping) {
                uint64_t serial = ++m_serials;
                auto made = std::make_unique<Flight>(Flight{this, serial, post, std::move(replies)});
                flight = made.get();
                m_flights.emplace(serial, std::move(made));
            }
        }
        if (flight == nullptr) {
            if (replies.answered) replies.answered(std::unexpected(std::string("the notification center has closed")));
            if (replies.settled) replies.settled(false);
            return;
        }
        GSource* start = g_idle_source_new();
        g_source_set_callback(
            start,
            [](gpointer data) -> gboolean {
                auto* flight = static_cast<Flight*>(data);
                flight->service->start(*flight);
                return G_SOURCE_REMOVE;
            },
            flight, nullptr);
        g_source_attach(start, m_context);
        g_source_unref(start);
    }

    void close(std::string_view identifier) {
        std::optional<Shown> shown;
        {
            std::scoped_lock hold(m_lock);
            for (auto& [serial, flight] : m_flights)
                if (flight->post.identifier == identifier) flight->closed = true;
            if (auto known = m_ids.find(std::string(identifier)); known != m_ids.end()) {
                m_names.erase(known->second.number);
                shown = std::move(known->second);
                m_ids.erase(known);
            }
        }
        if (shown) take_off(shown->number, std::move(shown->sent));
    }

    bool present() {
        std::scoped_lock hold(m_lock);
        return m_present;
    }

    void set_categories(std::map<std::string, std::vector<NotificationAction>> categories) {
        std::scoped_lock hold(m_lock);
        m_categories = std::move(categories);
    }

    void set_launcher_count(unsigned count) {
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
    // A notification the service numbered, and the show that put it there.
    struct Shown {
        uint32_t number = 0;
        uint64_t serial = 0;
        std::shared_ptr<const Sent> sent;
    };

    // A signal of a notification whose number has not come back to its show yet: a quick click, or a service
    // that closes at once. Kept briefly, for the show to hand on.
    struct Early {
        uint32_t number = 0;
        bool closed = false;
        std::string action;
    };
    static constexpr size_t kept_early = 16;

    // On the center's thread, its context the thread's default: the callbacks run there.
    void subscribe() {
        m_action_subscription = g_dbus_connection_signal_subscribe(
            m_bus, service_name, service_interface, "ActionInvoked", service_path, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
            &Service::on_action, this, nullptr);
        m_closed_subscription = g_dbus_connection_signal_subscribe(
            m_bus, service_name, service_interface, "NotificationClosed", service_path, nullptr,
            G_DBUS_SIGNAL_FLAGS_NONE, &Service::on_closed, this, nullptr);
        m_watch = g_bus_watch_name_on_connection(m_bus, service_name, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                                 &Service::on_appeared, &Service::on_vanished, this, nullptr);
        {
            std::scoped_lock hold(m_lock);
            m_ready = true;
        }
        m_changed.notify_all();
    }

    // The center's thread: once stopping and drained, the calls made last are written out, for closing the
    // connection drops what it still queues (a card's close at the exit among them); then the loop ends.
    void quit_when_drained() {
        {
            std::scoped_lock hold(m_lock);
            if (!m_stopping || !m_flights.empty() || m_withdrawals != 0 || m_flushing) return;
            m_flushing = true;
        }
        g_dbus_connection_flush(
            m_bus, nullptr,
            [](GObject* bus, GAsyncResult* result, gpointer self) {
                (void)g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
                g_main_loop_quit(static_cast<Service*>(self)->m_loop);
            },
            this);
        // A bus that takes nothing more keeps no exit waiting.
        GSource* limit = g_timeout_source_new(static_cast<guint>(flush_limit.count()));
        g_source_set_callback(
            limit,
            [](gpointer self) -> gboolean {
                g_main_loop_quit(static_cast<Service*>(self)->m_loop);
                return G_SOURCE_REMOVE;
            },
            this, nullptr);
        g_source_attach(limit, m_context);
        g_source_unref(limit);
    }

    // A notification already gone is no error; nothing waits for the answer.
    void close_number(uint32_t number) {
        g_dbus_connection_call(m_bus, service_name, service_path, service_interface, "CloseNotification",
                               g_variant_new("(u)", number), nullptr, G_DBUS_CALL_FLAGS_NONE, close_ms, nullptr,
                               nullptr, nullptr);
    }

    // Any thread: takes notification `number` off the screen; `sent`, when it had a lifetime, is withdrawn.
    void take_off(uint32_t number, std::shared_ptr<const Sent> sent) {
        if (!sent || !sent->post.lifetime) return close_number(number);
        {
            std::scoped_lock hold(m_lock);
            // A center on its way out makes no more calls that wait for an answer.
            if (m_stopping) sent.reset();
            else ++m_withdrawals;
        }
        if (!sent) return close_number(number);
        auto* withdrawal = new Withdrawal{this, number, std::move(sent)};
        GSource* start = g_idle_source_new();
        g_source_set_callback(
            start,
            [](gpointer data) -> gboolean {
                auto* withdrawal = static_cast<Withdrawal*>(data);
                withdrawal->service->withdraw(withdrawal);
                return G_SOURCE_REMOVE;
            },
            withdrawal, nullptr);
        g_source_attach(start, m_context);
        g_source_unref(start);
    }

    // The center's thread: the notification shown once more in its own place, over at once.
    void withdraw(Withdrawal* withdrawal) {
        g_dbus_connection_call(m_bus, service_name, service_path, service_interface, "Notify",
                               notify_arguments(m_application_id, withdrawal->number, *withdrawal->sent, over_at_once),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, close_ms, m_cancellable,
                               &Service::on_withdrawn, withdrawal);
    }

    // Closed as well, for a service that keeps to no timeout; a service that showed it anew (the first one
    // had gone meanwhile) has that one closed too.
    static void on_withdrawn(GObject* bus, GAsyncResult* result, gpointer data) {
        std::unique_ptr<Withdrawal> withdrawal(static_cast<Withdrawal*>(data));
        Service& self = *withdrawal->service;
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        uint32_t shown = withdrawal->number;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &shown);
            g_variant_unref(reply);
        } else {
            g_error_free(error);
        }
        self.close_number(shown);
        if (shown != withdrawal->number) self.close_number(withdrawal->number);
        {
            std::scoped_lock hold(self.m_lock);
            --self.m_withdrawals;
        }
        self.quit_when_drained();
    }

    // The steps of one show, on the center's thread.
    void start(Flight& flight) {
        bool stopping = false;
        {
            std::scoped_lock hold(m_lock);
            stopping = m_stopping;
        }
        if (stopping) return end(flight, std::unexpected(std::string("the notification center has closed")), false);
        flight.until = std::chrono::steady_clock::now() + m_limit;
        // Whether the service reads markup in bodies is asked at each show: a service that replaced another
        // may answer differently, and the bus says so only later.
        g_dbus_connection_call(m_bus, service_name, service_path, service_interface, "GetCapabilities", nullptr,
                               G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, left_ms(flight), m_cancellable,
                               &Service::on_capabilities, &flight);
    }

    // What is left of the show's limit, for its next call; at least a millisecond, as 0 is no limit to the bus.
    static int left_ms(const Flight& flight) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(flight.until - std::chrono::steady_clock::now());
        return static_cast<int>(std::clamp<int64_t>(left.count(), 1, INT32_MAX));
    }

    // The bus's own words for a call it gave up on are no help to the poster.
    static std::string call_failure(GError* error) {
        if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)) {
            g_error_free(error);
            return std::string(not_answered);
        }
        return error_text(error);
    }

    static void on_capabilities(GObject* bus, GAsyncResult* result, gpointer data) {
        auto& flight = *static_cast<Flight*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply == nullptr && (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) ||
                                 g_error_matches(error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT)))
            return flight.service->end(flight, std::unexpected(call_failure(error)), false);
        // A service that does not say reads none; the Notify call says whether it is there at all.
        if (error != nullptr) g_error_free(error);
        bool markup = false;
        if (reply != nullptr) {
            GVariantIter* capabilities = nullptr;
            const gchar* capability = nullptr;
            g_variant_get(reply, "(as)", &capabilities);
            while (g_variant_iter_loop(capabilities, "&s", &capability))
                if (std::string_view(capability) == "body-markup") markup = true;
            g_variant_iter_free(capabilities);
            g_variant_unref(reply);
        }
        flight.service->notify(flight, markup);
    }

    void notify(Flight& flight, bool markup) {
        const NotificationPost& post = flight.post;
        uint32_t replaces = 0;
        auto sent = std::make_shared<Sent>(Sent{post, {}, markup});
        {
            std::scoped_lock hold(m_lock);
            if (auto known = m_ids.find(post.identifier); known != m_ids.end()) replaces = known->second.number;
            if (post.category)
                if (auto category = m_categories.find(*post.category); category != m_categories.end())
                    sent->actions = category->second;
        }
        flight.sent = sent;
        g_dbus_connection_call(m_bus, service_name, service_path, service_interface, "Notify",
                               notify_arguments(m_application_id, replaces, *sent, timeout_of(post)),
                               G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, left_ms(flight), m_cancellable,
                               &Service::on_notified, &flight);
    }

    static void on_notified(GObject* bus, GAsyncResult* result, gpointer data) {
        auto& flight = *static_cast<Flight*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
        if (reply == nullptr) return flight.service->end(flight, std::unexpected(call_failure(error)), false);
        uint32_t number = 0;
        g_variant_get(reply, "(u)", &number);
        g_variant_unref(reply);
        flight.service->took(flight, number);
    }

    // The service showed the flight's notification as `number`, in time or late.
    void took(Flight& flight, uint32_t number) {
        const std::string& identifier = flight.post.identifier;
        std::vector<Early> early;
        std::vector<Shown> to_close;
        bool on_screen = false;
        {
            std::scoped_lock hold(m_lock);
            auto known = m_ids.find(identifier);
            if (flight.closed || m_stopping || (known != m_ids.end() && known->second.serial > flight.serial)) {
                // Closed while on its way, or a later show of the identifier is on the screen already: this one
                // is not to stay.
                if (known == m_ids.end() || known->second.number != number)
                    to_close.push_back(Shown{number, flight.serial, flight.sent});
                std::erase_if(m_early, [number](const Early& event) { return event.number == number; });
            } else {
                // An earlier show of the identifier that the service numbered apart (it was still on its way
                // when this one went out) gives way to this one.
                if (known != m_ids.end() && known->second.number != number) {
                    to_close.push_back(known->second);
                    m_names.erase(known->second.number);
                }
                m_ids[identifier] = Shown{number, flight.serial, flight.sent};
                m_names[number] = identifier;
                auto ours =
                    std::ranges::partition(m_early, [number](const Early& event) { return event.number != number; });
                early.assign(ours.begin(), ours.end());
                m_early.erase(ours.begin(), ours.end());
                if (std::ranges::any_of(early, [](const Early& event) { return !event.closed; }))
                    m_ids[identifier].sent.reset();
                on_screen = true;
            }
        }
        for (Shown& gone : to_close) take_off(gone.number, std::move(gone.sent));
        // What the service said of this notification before its number came back to us.
        for (const Early& event : early) {
            if (!event.closed) {
                if (m_events.action) m_events.action(identifier, event.action);
            } else if (name_of(number, true)) {
                on_screen = false;
                if (m_events.closed) m_events.closed(identifier);
            }
        }
        end(flight, {}, on_screen);
    }

    void end(Flight& flight, std::expected<void, std::string> result, bool on_screen) {
        std::unique_ptr<Flight> ended;
        {
            std::scoped_lock hold(m_lock);
            auto found = m_flights.find(flight.serial);
            ended = std::move(found->second);
            m_flights.erase(found);
        }
        // The bookkeeping first: once the poster hears of a shown notification, it is the center's to close.
        if (ended->replies.settled) ended->replies.settled(on_screen);
        if (ended->replies.answered) ended->replies.answered(std::move(result));
        ended.reset();
        quit_when_drained();
    }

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

    // A notification the person pressed leaves the screen by the service's own hand: its close is no
    // withdrawal, which would show it anew where the service has let its number go.
    void pressed(const std::string& identifier) {
        std::scoped_lock hold(m_lock);
        if (auto known = m_ids.find(identifier); known != m_ids.end()) known->second.sent.reset();
    }

    static void on_action(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<Service*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(us)"))) return;
        uint32_t number = 0;
        const gchar* action = nullptr;
        g_variant_get(parameters, "(u&s)", &number, &action);
        std::optional<std::string> identifier = self->name_of(number, false, Early{number, false, action});
        if (identifier) self->pressed(*identifier);
        if (identifier && self->m_events.action) self->m_events.action(*identifier, action);
    }

    static void on_closed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                          GVariant* parameters, gpointer data) {
        auto* self = static_cast<Service*>(data);
        if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(uu)"))) return;
        uint32_t number = 0;
        uint32_t reason = 0;
        g_variant_get(parameters, "(uu)", &number, &reason);
        std::optional<std::string> identifier = self->name_of(number, true, Early{number, true, {}});
        if (identifier && self->m_events.closed) self->m_events.closed(*identifier);
    }

    static void on_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
        auto* self = static_cast<Service*>(data);
        bool was_gone = false;
        bool seen_before = false;
        {
            std::scoped_lock hold(self->m_lock);
            was_gone = self->m_gone;
            seen_before = self->m_seen;
            self->m_gone = false;
            self->m_seen = true;
            self->m_present = true;
            self->m_watched = true;
        }
        self->m_changed.notify_all();
        if (was_gone && self->m_events.log)
            self->m_events.log(seen_before ? "notify: the notification service is back"
                                           : "notify: the notification service is on the session bus now");
    }

    static void on_vanished(GDBusConnection*, const gchar*, gpointer data) {
        auto* self = static_cast<Service*>(data);
        std::vector<std::string> gone;
        bool seen_before = false;
        {
            std::scoped_lock hold(self->m_lock);
            seen_before = self->m_seen;
            self->m_gone = true;
            self->m_present = false;
            self->m_watched = true;
            for (auto& [identifier, shown] : self->m_ids) gone.push_back(identifier);
            self->m_ids.clear();
            self->m_names.clear();
            self->m_early.clear();
        }
        self->m_changed.notify_all();
        const ServiceEvents& events = self->m_events;
        if (events.log)
            events.log(seen_before ? "notify: the notification service went away"
                                   : "notify: no notification service on the session bus yet");
        if (events.closed)
            for (const std::string& identifier : gone) events.closed(identifier);
    }

    GDBusConnection* m_bus;
    std::string m_application_id;
    ServiceEvents m_events;
    std::chrono::milliseconds m_limit;
    GMainContext* m_context;
    GMainLoop* m_loop;
    GCancellable* m_cancellable;
    guint m_action_subscription = 0;
    guint m_closed_subscription = 0;
    guint m_watch = 0;

    std::mutex m_lock;
    std::condition_variable m_changed;
    bool m_ready = false;
    bool m_watched = false;  // the bus has said once whether the service is there
    bool m_present = false;
    bool m_seen = false;  // the service was there at some time
    bool m_gone = false;
    bool m_stopping = false;
    size_t m_withdrawals = 0;  // withdrawals on their way; the loop ends once none is left
    bool m_flushing = false;   // the last calls are being written out
    uint64_t m_serials = 0;
    std::map<std::string, Shown> m_ids;
    std::map<uint32_t, std::string> m_names;
    std::vector<Early> m_early;
    std::map<std::string, std::vector<NotificationAction>> m_categories;
    std::map<uint64_t, std::unique_ptr<Flight>> m_flights;
};

class DbusCenter final : public NotificationCenter {
public:
    explicit DbusCenter(std::shared_ptr<Service> service)
        : m_service(std::move(service)), m_thread(&Service::run, m_service) {
        m_service->wait_ready();
    }

    ~DbusCenter() override {
        m_service->begin_stop();
        if (std::this_thread::get_id() == m_thread.get_id()) {
            // The last owner let go inside one of this center's own callbacks, on its thread: the thread cannot
            // wait for itself. Its loop ends once that callback has returned and the shows on their way have
            // ended, and the thread with it; the service it holds lives until then.
            m_service->finish_stop();
            m_thread.detach();
        } else {
            m_service->post_finish_stop();
            m_thread.join();
        }
    }

    void show(const NotificationPost& post, ShowReplies replies) override { m_service->show(post, std::move(replies)); }
    void close(std::string_view identifier) override { m_service->close(identifier); }
    bool present() override { return m_service->present(); }
    void set_categories(std::map<std::string, std::vector<NotificationAction>> categories) override {
        m_service->set_categories(std::move(categories));
    }
    void set_launcher_count(unsigned count) override { m_service->set_launcher_count(count); }

private:
    std::shared_ptr<Service> m_service;
    std::thread m_thread;
};

}  // namespace

std::expected<std::shared_ptr<NotificationCenter>, std::string> connect_session(std::string application_id,
                                                                                ServiceEvents events,
                                                                                const std::string& bus_address,
                                                                                std::chrono::milliseconds limit) {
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
    return std::make_shared<DbusCenter>(std::make_shared<Service>(bus, std::move(application_id), std::move(events), limit));
}

}  // namespace platform::notifications
