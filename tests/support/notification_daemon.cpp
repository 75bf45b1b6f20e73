/*
 * Runs a dbus-daemon for one test and puts a notification service on it, either a real desktop one
 * as a child process or one inside the test program that the test steers. The bus has to be up
 * first, since both services connect by its address. The inner service handles D-Bus calls on its
 * own thread with a GLib main loop, while the test's thread reads and changes the shared State
 * under its lock and sleeps on its condition variable. A Notify call is recorded first and then
 * becomes an Answer, given at once, after a delay, or when the test releases it.
 */
#include "support/notification_daemon.hpp"

#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <thread>
#include <utility>

namespace test_support {

// Blocks until the daemon has printed its address into the pipe. If the pipe cannot be made, or
// the daemon ends without writing, the address stays empty.
PrivateBus::PrivateBus(const std::filesystem::path& log) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    // What the bus starts on demand (the accessibility bus that a page's process asks for) lives in the
    // HOME of the test that the log lies in: without one it would take the person's from the user database.
    m_pid = spawn_process({"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=3"},
                          {"HOME=" + log.parent_path().string(), "PATH=/usr/bin:/bin"}, log, fds[1]);
    ::close(fds[1]);
    // The daemon writes its address once it accepts connections.
    std::string address;
    // Our copy of the write end is closed by now, so a daemon that dies makes read return 0 and
    // ends the loop instead of leaving it blocked.
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') address += c;
    ::close(fds[0]);
    m_address = address;
}

PrivateBus::~PrivateBus() { stop_process(m_pid); }

namespace {

// GDBus checks incoming calls against this description and rejects unknown methods and wrong
// argument types itself, so on_call can unpack its parameters without checking them. A method
// added here needs a branch there, or it falls into the last one.
constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* path = "/org/freedesktop/Notifications";
constexpr const char* interface = "org.freedesktop.Notifications";

}  // namespace

// A started process is not yet a usable service, so this waits until the bus reports an owner for
// the notification name. Each early return leaves m_owns_name false.
DesktopNotificationDaemon::DesktopNotificationDaemon(const std::string& address, const std::string& display,
                                                     const std::filesystem::path& log) {
    if (address.empty() || display.empty()) return;
    // No accessibility bus and no settings daemon: the test's session has neither.
    m_pid = spawn_process({program},
                          {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + address,
                           "HOME=" + log.parent_path().string(), "PATH=/usr/bin:/bin", "NO_AT_BRIDGE=1",
                           "GSETTINGS_BACKEND=memory"},
                          log);
    if (m_pid < 0) return;
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus == nullptr) return;
    // Asks about every 50 ms until the name has an owner or the wait limit passes. A failed call
    // gives a null reply and counts as "not yet".
    for (auto deadline = std::chrono::steady_clock::now() + wait_limit;
         !m_owns_name && std::chrono::steady_clock::now() < deadline;) {
        GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", "NameHasOwner",
                                                      g_variant_new("(s)", interface), G_VARIANT_TYPE("(b)"),
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        if (reply != nullptr) {
            gboolean owned = FALSE;
            g_variant_get(reply, "(b)", &owned);
            g_variant_unref(reply);
            m_owns_name = owned;
        }
        if (!m_owns_name) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // This connection only asked the question; the daemon holds the name through its own, so
    // closing ours does not affect it.
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
}

DesktopNotificationDaemon::~DesktopNotificationDaemon() { stop_process(m_pid); }

// What the test's thread and the service's thread share. The bus, context and loop are set before
// the thread starts and released after it is joined; the members from `ready` down, and `owner`,
// are read and written under `lock` while the thread runs.
struct FakeNotificationDaemon::State {
    // A Notify call's answer: the notification is on screen from then on.
    struct Answer {
        State* state;
        // Owned until a reply is returned on it, which consumes the reference; an Answer dropped
        // without a reply must unref it.
        GDBusMethodInvocation* invocation;
        uint32_t number;
        // False when the call replaces a notification on screen, whose number is in `shown`
        // already and would otherwise be listed twice.
        bool adds;
        std::optional<std::string> press;

        // Tells the timer's cleanup whether the invocation has been consumed, so that it is not
        // unreferenced a second time.
        bool given = false;

        // Must be called without the lock, which it takes itself and which emit takes again;
        // std::mutex is not recursive. The steps are ordered: on screen, then the early press if
        // there is one, then the reply, then the record that wakes wait_for_answers.
        static void give(Answer* answer) {
            answer->given = true;
            State* self = answer->state;
            {
                std::scoped_lock hold(self->lock);
                if (answer->adds) self->shown.push_back(answer->number);
            }
            // Sent before the reply, so the client hears of a press on a number it has not been
            // told yet.
            if (answer->press) self->emit("ActionInvoked", g_variant_new("(us)", answer->number, answer->press->c_str()));
            g_dbus_method_invocation_return_value(answer->invocation, g_variant_new("(u)", answer->number));
            {
                std::scoped_lock hold(self->lock);
                self->answered.push_back(answer->number);
            }
            self->changed.notify_all();
        }
    };

    bool markup = false;
    GDBusConnection* bus = nullptr;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    std::thread thread;
    guint registration = 0;
    bool owner = false;

    std::mutex lock;
    std::condition_variable changed;
    bool ready = false;
    // Set by quit, or from the start when the connection failed. In that case `bus` is null, and
    // this flag is what keeps emit and quit from using it.
    bool gone = false;
    // The next fresh number. It starts at 1 because 0 in a Notify call means that nothing is
    // replaced.
    uint32_t next = 1;
    std::vector<ReceivedNotification> received;
    std::vector<uint32_t> closes;
    std::vector<uint32_t> shown;
    std::optional<std::string> press_first;
    std::chrono::milliseconds delay{0};
    bool holding = false;
    std::vector<Answer*> held;
    std::vector<uint32_t> answered;

    // Sends a signal from either thread and takes over `parameters`. Checking `gone` under the
    // lock means that no signal is begun once quit has set it.
    void emit(const char* signal, GVariant* parameters) {
        std::scoped_lock hold(lock);
        if (gone) {
            // A new GVariant is floating, and no call will take it here, so it is sunk and
            // released by hand.
            g_variant_unref(g_variant_ref_sink(parameters));
            return;
        }
        g_dbus_connection_emit_signal(bus, nullptr, path, interface, signal, parameters, nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }

    // Announces a closing only for a number that was on screen, so closing one twice, or one still
    // waiting to be shown, sends no second or stray signal.
    void take_away(uint32_t number, uint32_t reason) {
        {
            std::scoped_lock hold(lock);
            if (std::erase(shown, number) == 0) return;
        }
        emit("NotificationClosed", g_variant_new("(uu)", number, reason));
    }

    // Runs on the service's thread, because the object is registered while State's context is that
    // thread's default.
    static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<State*>(data);
        std::string_view name(method);
        if (name == "Notify") {
            ReceivedNotification note;
            const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
            GVariantIter* actions = nullptr;
            GVariantIter* hints = nullptr;
            gint32 timeout = 0;
            // The "&s" strings point into `parameters` and are copied into the note below; the two
            // iterators are ours to free.
            g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &note.replaces, &icon, &summary, &body, &actions,
                          &hints, &timeout);
            note.app_name = app;
            note.expire_timeout = timeout;
            note.summary = summary;
            note.body = body;
            const gchar* action = nullptr;
            while (g_variant_iter_loop(actions, "&s", &action)) note.actions.emplace_back(action);
            const gchar* key = nullptr;
            GVariant* value = nullptr;
            // The loop releases `value` on each further turn, so leaving it early would leak one.
            // Values are printed without type annotations: a true boolean becomes true, while a
            // string keeps its quotes.
            while (g_variant_iter_loop(hints, "{&sv}", &key, &value)) {
                gchar* printed = g_variant_print(value, FALSE);
                note.hints[key] = printed;
                g_free(printed);
            }
            g_variant_iter_free(actions);
            g_variant_iter_free(hints);
            auto answer = std::make_unique<Answer>(Answer{self, invocation, 0, false, std::nullopt, false});
            std::chrono::milliseconds delay{0};
            bool held = false;
            {
                std::scoped_lock hold(self->lock);
                // Taken out by the first Notify to arrive, so one request presses one
                // notification, even if that call is then held.
                answer->press = std::exchange(self->press_first, std::nullopt);
                // A number is kept only while it is on screen. The first call gets 1; a second
                // with replaces 1 gets 1 again and `next` stays 2; had 1 been closed in between,
                // it would get 2. A notification still delayed or held is not in `shown`, so it
                // cannot be replaced.
                bool replacing = note.replaces != 0 && std::ranges::count(self->shown, note.replaces) > 0;
                note.number = replacing ? note.replaces : self->next++;
                answer->number = note.number;
                answer->adds = !replacing;
                self->received.push_back(note);
                delay = self->delay;
                held = self->holding;
            }
            self->changed.notify_all();
            // Holding wins over a delay. The release runs on this same thread, so it cannot empty
            // the list between the check above and this push.
            if (held) {
                std::scoped_lock hold(self->lock);
                self->held.push_back(answer.release());
                return;
            }
            if (delay.count() == 0) return Answer::give(answer.get());
            // Answered later from the service's own loop, which serves other calls meanwhile.
            GSource* later = g_timeout_source_new(static_cast<guint>(delay.count()));
            g_source_set_callback(
                later,
                [](gpointer data) -> gboolean {
                    Answer::give(static_cast<Answer*>(data));
                    return G_SOURCE_REMOVE;
                },
                answer.release(), [](gpointer data) {
                    // A daemon that ends first never answers.
                    auto* answer = static_cast<Answer*>(data);
                    // Reached with `given` false when the context is destroyed while the timer is
                    // pending; the reference is then still ours.
                    if (!answer->given) g_object_unref(answer->invocation);
                    delete answer;
                });
            g_source_attach(later, self->context);
            g_source_unref(later);
        } else if (name == "CloseNotification") {
            uint32_t number = 0;
            g_variant_get(parameters, "(u)", &number);
            // Off the screen before anyone hears of the call.
            self->take_away(number, 3);
            {
                std::scoped_lock hold(self->lock);
                // Records the call even when the number was not on screen, so closed_by_client
                // counts requests rather than notifications that went away.
                self->closes.push_back(number);
            }
            self->changed.notify_all();
            g_dbus_method_invocation_return_value(invocation, nullptr);
        } else if (name == "GetCapabilities") {
            GVariantBuilder capabilities;
            g_variant_builder_init(&capabilities, G_VARIANT_TYPE("as"));
            g_variant_builder_add(&capabilities, "s", "actions");
            g_variant_builder_add(&capabilities, "s", "body");
            if (self->markup) g_variant_builder_add(&capabilities, "s", "body-markup");
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &capabilities));
        } else {
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "fake", "test", "1", "1.2"));
        }
    }
};

// Returns once the service thread has asked for the name, whether or not it got it; owns_name
// tells which. Without a connection no thread is started, and the queries give empty results.
FakeNotificationDaemon::FakeNotificationDaemon(const std::string& address, bool markup) : m_state(new State) {
    State& state = *m_state;
    state.markup = markup;
    state.context = g_main_context_new();
    state.loop = g_main_loop_new(state.context, FALSE);
    state.bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (state.bus == nullptr) {
        state.gone = true;
        return;
    }
    g_dbus_connection_set_exit_on_close(state.bus, FALSE);
    state.thread = std::thread([&state] {
        // Must precede the registration, since GDBus delivers an object's calls to the context
        // that is the thread's default at that moment.
        g_main_context_push_thread_default(state.context);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(introspection, nullptr);
        static const GDBusInterfaceVTable table{&State::on_call, nullptr, nullptr, {}};
        // Registered before the name is requested, so a client that sees the name owned finds the
        // object behind it.
        state.registration =
            g_dbus_connection_register_object(state.bus, path, node->interfaces[0], &table, &state, nullptr, nullptr);
        g_dbus_node_info_unref(node);
        GVariant* reply = g_dbus_connection_call_sync(
            state.bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", interface, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
        uint32_t answer = 0;
        if (reply != nullptr) {
            g_variant_get(reply, "(u)", &answer);
            g_variant_unref(reply);
        }
        {
            std::scoped_lock hold(state.lock);
            // A failed request leaves `answer` at 0 and so `owner` false, but `ready` is set
            // either way, or the constructor would wait forever.
            state.owner = answer == 1;
            state.ready = true;
        }
        state.changed.notify_all();
        g_main_loop_run(state.loop);
        g_dbus_connection_unregister_object(state.bus, state.registration);
        g_main_context_pop_thread_default(state.context);
    });
    std::unique_lock hold(state.lock);
    state.changed.wait(hold, [&] { return state.ready; });
}

// Leaves the bus, then stops and joins the thread, and only then frees what the thread used.
// Dropping the context destroys timers still pending, whose cleanup frees their Answers.
FakeNotificationDaemon::~FakeNotificationDaemon() {
    quit();
    if (m_state->thread.joinable()) {
        g_main_loop_quit(m_state->loop);
        m_state->thread.join();
    }
    for (State::Answer* answer : m_state->held) {
        g_object_unref(answer->invocation);
        delete answer;
    }
    if (m_state->bus != nullptr) g_object_unref(m_state->bus);
    g_main_loop_unref(m_state->loop);
    g_main_context_unref(m_state->context);
    delete m_state;
}

bool FakeNotificationDaemon::owns_name() {
    std::scoped_lock hold(m_state->lock);
    return m_state->owner;
}

std::vector<ReceivedNotification> FakeNotificationDaemon::received() {
    std::scoped_lock hold(m_state->lock);
    return m_state->received;
}

std::vector<uint32_t> FakeNotificationDaemon::closed_by_client() {
    std::scoped_lock hold(m_state->lock);
    return m_state->closes;
}

std::vector<uint32_t> FakeNotificationDaemon::on_screen() {
    std::scoped_lock hold(m_state->lock);
    return m_state->shown;
}

// Returns what has arrived even when the limit passes first, so the caller has to check the size.
// A notification counts on arrival, possibly before its number is answered.
std::vector<ReceivedNotification> FakeNotificationDaemon::wait_for(size_t count) {
    std::unique_lock hold(m_state->lock);
    m_state->changed.wait_for(hold, wait_limit, [&] { return m_state->received.size() >= count; });
    return m_state->received;
}

std::vector<uint32_t> FakeNotificationDaemon::wait_for_closes(size_t count) {
    std::unique_lock hold(m_state->lock);
    m_state->changed.wait_for(hold, wait_limit, [&] { return m_state->closes.size() >= count; });
    return m_state->closes;
}

// The press is signalled before the closing, and it is sent even if `number` is not on screen;
// only the closing depends on that.
void FakeNotificationDaemon::invoke(uint32_t number, const std::string& action) {
    m_state->emit("ActionInvoked", g_variant_new("(us)", number, action.c_str()));
    m_state->take_away(number, 2);
}

void FakeNotificationDaemon::press_before_answering(const std::string& action) {
    std::scoped_lock hold(m_state->lock);
    m_state->press_first = action;
}

void FakeNotificationDaemon::expire(uint32_t number) { m_state->take_away(number, 1); }

void FakeNotificationDaemon::answer_after(std::chrono::milliseconds delay) {
    std::scoped_lock hold(m_state->lock);
    m_state->delay = delay;
}

void FakeNotificationDaemon::hold_answers() {
    std::scoped_lock hold(m_state->lock);
    m_state->holding = true;
}

// Only schedules the work and returns before the answers go out; wait_for_answers tells when they
// have.
void FakeNotificationDaemon::release_answers() {
    // Given on the service's own thread, where its calls are answered.
    GSource* release = g_idle_source_new();
    g_source_set_callback(
        release,
        [](gpointer data) -> gboolean {
            auto* state = static_cast<State*>(data);
            std::vector<State::Answer*> held;
            {
                std::scoped_lock hold(state->lock);
                state->holding = false;
                // The list is moved out under the lock and answered after it is dropped, because
                // give takes the lock itself.
                held = std::exchange(state->held, {});
            }
            for (State::Answer* answer : held) {
                State::Answer::give(answer);
                delete answer;
            }
            return G_SOURCE_REMOVE;
        },
        m_state, nullptr);
    g_source_attach(release, m_state->context);
    g_source_unref(release);
}

std::vector<uint32_t> FakeNotificationDaemon::answered() {
    std::scoped_lock hold(m_state->lock);
    return m_state->answered;
}

std::vector<uint32_t> FakeNotificationDaemon::wait_for_answers(size_t count) {
    std::unique_lock hold(m_state->lock);
    m_state->changed.wait_for(hold, wait_limit, [&] { return m_state->answered.size() >= count; });
    return m_state->answered;
}

// Can be called repeatedly; the destructor calls it again. The flag is set under the lock, but the
// connection is closed outside it, so the service's thread is not kept waiting meanwhile.
void FakeNotificationDaemon::quit() {
    {
        std::scoped_lock hold(m_state->lock);
        if (m_state->gone) return;
        m_state->gone = true;
    }
    g_dbus_connection_close_sync(m_state->bus, nullptr, nullptr);
}

}  // namespace test_support
