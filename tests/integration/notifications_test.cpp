// The notification service over D-Bus against a stand-in service on a private session bus: what it is
// asked to show, replace and close, what its clicks and buttons come back as, and a service that goes.
#include "calls/call_notice.hpp"
#include "calls/calls_plugin.hpp"
#include "calls/notify.hpp"
#include "calls/notify_center.hpp"
#include "calls/push.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/texts.hpp"
#include "platform/notifications.hpp"
#include "support/app_log.hpp"
#include "support/invoke_capture.hpp"
#include "support/notification_daemon.hpp"
#include "support/temp_home.hpp"
#include "support/threads.hpp"
#include "support/waits.hpp"

#include <gio/gio.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using platform::notifications::NotificationPost;
using test_support::FakeNotificationDaemon;
using test_support::PrivateBus;

// What the service reported back, in order.
class Reports {
public:
    platform::notifications::ServiceEvents events() {
        return {.action = [this](const std::string& id, const std::string& action) { add(id + " " + action); },
                .closed = [this](const std::string& id) { add("closed " + id); },
                .log = [this](const std::string& line) { add(line); }};
    }
    void add(std::string line) {
        {
            std::scoped_lock hold(m_lock);
            m_lines.push_back(std::move(line));
        }
        m_changed.notify_all();
    }
    // Waits until `line` was reported; all lines so far.
    std::vector<std::string> wait_for(const std::string& line) {
        std::unique_lock hold(m_lock);
        m_changed.wait_for(hold, test_support::wait_limit, [&] { return std::ranges::count(m_lines, line) > 0; });
        return m_lines;
    }

private:
    std::mutex m_lock;
    std::condition_variable m_changed;
    std::vector<std::string> m_lines;
};

// What became of one show, as its replies told; any thread.
class ShowWatch {
public:
    platform::notifications::ShowReplies replies() {
        return {.answered =
                    [state = m_state](std::expected<void, std::string> result) {
                        std::scoped_lock hold(state->lock);
                        state->answered = std::move(result);
                        state->changed.notify_all();
                    },
                .settled =
                    [state = m_state](bool on_screen) {
                        std::scoped_lock hold(state->lock);
                        state->settled = on_screen;
                        state->changed.notify_all();
                    }};
    }
    // Waits (up to the wait limit) for the poster's answer.
    std::expected<void, std::string> answered() {
        std::unique_lock hold(m_state->lock);
        m_state->changed.wait_for(hold, test_support::wait_limit, [&] { return m_state->answered.has_value(); });
        return m_state->answered.value_or(std::unexpected(std::string("no answer")));
    }
    // Waits for the end of the show: whether its notification is on the screen.
    std::optional<bool> settled() {
        std::unique_lock hold(m_state->lock);
        m_state->changed.wait_for(hold, test_support::wait_limit, [&] { return m_state->settled.has_value(); });
        return m_state->settled;
    }
    bool has_answered() {
        std::scoped_lock hold(m_state->lock);
        return m_state->answered.has_value();
    }

private:
    struct State {
        std::mutex lock;
        std::condition_variable changed;
        std::optional<std::expected<void, std::string>> answered;
        std::optional<bool> settled;
    };
    std::shared_ptr<State> m_state = std::make_shared<State>();
};

// Shows `post` and waits for the service's answer.
std::expected<void, std::string> shown(platform::notifications::NotificationCenter& center,
                                       const NotificationPost& post) {
    ShowWatch watch;
    center.show(post, watch.replies());
    return watch.answered();
}

class Notifications : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_bus.address().empty()) << "dbus-daemon did not start";
        m_daemon.emplace(m_bus.address());
        ASSERT_TRUE(m_daemon->owns_name());
        auto connected =
            platform::notifications::connect_session("app.murmurly.mac", m_reports.events(), m_bus.address());
        ASSERT_TRUE(connected) << connected.error();
        m_center = *connected;
        m_center->set_categories(calls_plugin::categories());
    }

    test_support::TempHome m_home;
    PrivateBus m_bus{m_home.path() / "bus.txt"};
    std::optional<FakeNotificationDaemon> m_daemon;
    Reports m_reports;
    std::shared_ptr<platform::notifications::NotificationCenter> m_center;
};

TEST_F(Notifications, ShowReplaceAndClose) {
    ASSERT_TRUE(shown(*m_center, {.identifier = "c12.1", .title = "Ann", .body = "hi <b>", .thread = "c12"}));
    ASSERT_TRUE(shown(*m_center, {.identifier = "c12.2", .title = "Bob", .body = "yo", .silent = true}));
    // The same identifier again replaces its notification.
    ASSERT_TRUE(shown(*m_center, {.identifier = "c12.1", .title = "Ann", .body = "again"}));
    auto got = m_daemon->wait_for(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].app_name, "app.murmurly.mac");
    EXPECT_EQ(got[0].summary, "Ann");
    EXPECT_EQ(got[0].body, "hi <b>");  // a service without markup gets the text as it is
    EXPECT_EQ(got[0].replaces, 0u);
    EXPECT_EQ(got[0].expire_timeout, -1);  // as long as the service keeps notifications
    EXPECT_EQ(got[0].actions, (std::vector<std::string>{"default", ""}));
    EXPECT_EQ(got[0].hints["desktop-entry"], "'app.murmurly.mac'");
    EXPECT_EQ(got[0].hints["x-murmurly-thread"], "'c12'");
    EXPECT_EQ(got[0].hints.count("suppress-sound"), 0u);
    EXPECT_EQ(got[1].hints["suppress-sound"], "true");
    EXPECT_EQ(got[2].replaces, got[0].number);
    EXPECT_EQ(got[2].number, got[0].number);

    m_center->close("c12.1");
    m_center->close("never-shown");
    EXPECT_EQ(m_daemon->wait_for_closes(1), (std::vector<uint32_t>{got[0].number}));
    // Our own close is no news to us; the map forgets it at once.
    m_center->close("c12.1");
    EXPECT_EQ(m_daemon->on_screen(), (std::vector<uint32_t>{got[1].number}));
}

TEST_F(Notifications, CallCardsCarryTheirButtons) {
    ASSERT_TRUE(shown(*m_center, {.identifier = "call-native-123",
                                .title = "Ann calls",
                                .body = "",
                                .thread = "call-native-123",
                                .category = "incoming-call",
                                .silent = true}));
    auto got = m_daemon->wait_for(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].actions,
              (std::vector<std::string>{"default", "", "call-accept", std::string(lib::tr("call.accept")),
                                        "call-decline", std::string(lib::tr("call.decline"))}));
    EXPECT_EQ(got[0].hints["urgency"], "0x02");
    EXPECT_EQ(got[0].hints["x-murmurly-category"], "'incoming-call'");
}

// A notification with a lifetime of its own asks the service to keep it that long. Closed, it is shown once
// more in its own place, over at once, and then closed: notification-daemon keeps a card that it was asked to
// close to the end of its timeout. So is one closed while on its way. One without a lifetime is only closed.
// A center let go while a withdrawal waits for the service ends all the same, and still closes it.
TEST_F(Notifications, ALifetimeIsTheServicesTimeoutAndTheCloseWithdrawsIt) {
    const NotificationPost card{.identifier = "call-native-5",
                                .title = "Bob calls",
                                .body = "Video call",
                                .thread = "call-native-5",
                                .category = "incoming-call",
                                .silent = true,
                                .lifetime = 45s};
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.1", .title = "Ann", .body = "hi"}));
    ASSERT_TRUE(shown(*m_center, card));
    auto got = m_daemon->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].expire_timeout, -1);
    EXPECT_EQ(got[1].expire_timeout, 45000);

    m_center->close("c.1");
    m_center->close("call-native-5");
    EXPECT_EQ(m_daemon->wait_for_closes(2), (std::vector<uint32_t>{got[0].number, got[1].number}));
    got = m_daemon->received();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[2].replaces, got[1].number);
    EXPECT_EQ(got[2].expire_timeout, 1);
    EXPECT_EQ(got[2].summary, "Bob calls");
    EXPECT_EQ(got[2].body, "Video call");
    EXPECT_EQ(got[2].actions, got[1].actions);
    EXPECT_EQ(got[2].hints, got[1].hints);
    EXPECT_TRUE(m_daemon->on_screen().empty());

    // Closed before the service answered its show.
    m_daemon->hold_answers();
    ShowWatch late;
    m_center->show(card, late.replies());
    ASSERT_EQ(m_daemon->wait_for(4).size(), 4u);
    m_center->close("call-native-5");
    m_daemon->release_answers();
    EXPECT_EQ(late.settled(), false);
    auto closes = m_daemon->wait_for_closes(3);
    got = m_daemon->received();
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[4].replaces, got[3].number);
    EXPECT_EQ(got[4].expire_timeout, 1);
    EXPECT_EQ(closes.back(), got[3].number);
    EXPECT_TRUE(m_daemon->on_screen().empty());

    // Let go while the service holds the withdrawal's show.
    ASSERT_TRUE(shown(*m_center, card));
    const uint32_t last = m_daemon->wait_for(6).at(5).number;
    m_daemon->hold_answers();
    m_center->close("call-native-5");
    ASSERT_EQ(m_daemon->wait_for(7).size(), 7u);
    m_center.reset();
    EXPECT_EQ(m_daemon->wait_for_closes(4).back(), last);
}

TEST_F(Notifications, ClicksButtonsAndClosesComeBackByOurIdentifier) {
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.1", .title = "a", .body = "b"}));
    ASSERT_TRUE(
        shown(*m_center, {.identifier = "call-native-9", .title = "a", .body = "b", .category = "incoming-call"}));
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.3", .title = "a", .body = "b"}));
    auto got = m_daemon->wait_for(3);
    m_daemon->invoke(got[0].number, "default");
    m_daemon->invoke(got[1].number, "call-decline");
    m_daemon->expire(got[2].number);
    auto lines = m_reports.wait_for("closed c.3");
    EXPECT_EQ(lines, (std::vector<std::string>{"c.1 default", "closed c.1", "call-native-9 call-decline",
                                               "closed call-native-9", "closed c.3"}));
    // A taken-away notification is shown anew, not replaced.
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.3", .title = "a", .body = "b"}));
    EXPECT_EQ(m_daemon->wait_for(4)[3].replaces, 0u);
}

// The owner may let go of the center inside a click's callback, on the center's own thread (the call
// card's answer does, while the program swaps or drops its center): the center ends without waiting for
// itself, and its thread ends once the callback returns.
TEST_F(Notifications, ACenterLetGoInsideItsOwnCallbackEnds) {
    m_center.reset();
    ASSERT_FALSE(test_support::thread_running("notify-dbus"));
    std::shared_ptr<platform::notifications::NotificationCenter> center;
    std::atomic<bool> let_go = false;
    platform::notifications::ServiceEvents events{.action = [&](const std::string& id, const std::string&) {
        if (id != "c.1") return;
        center.reset();
        let_go = true;
    }};
    auto connected = platform::notifications::connect_session("app.murmurly.mac", events, m_bus.address());
    ASSERT_TRUE(connected) << connected.error();
    center = std::move(*connected);
    ASSERT_TRUE(shown(*center, {.identifier = "c.1", .title = "a", .body = "b"}));
    m_daemon->invoke(m_daemon->wait_for(1).at(0).number, "default");
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while ((!let_go || test_support::thread_running("notify-dbus")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(let_go);
    EXPECT_FALSE(test_support::thread_running("notify-dbus"));
}

TEST_F(Notifications, APressBeforeTheNumberCameBackIsNotLost) {
    m_daemon->press_before_answering("call-accept");
    ASSERT_TRUE(
        shown(*m_center, {.identifier = "call-native-4", .title = "a", .body = "b", .category = "incoming-call"}));
    EXPECT_EQ(m_reports.wait_for("call-native-4 call-accept"), std::vector<std::string>{"call-native-4 call-accept"});
}

TEST_F(Notifications, HostileTextIsShownSafely) {
    // Malformed UTF-8 becomes replacement characters; a huge title travels whole; a markup service gets
    // the body escaped.
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.1", .title = "bad \xff\xfe end", .body = "x"}));
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.2", .title = std::string(100 * 1024, 't'), .body = "y"}));
    auto got = m_daemon->wait_for(2);
    EXPECT_EQ(got[0].summary, "bad \xef\xbf\xbd\xef\xbf\xbd end");
    EXPECT_EQ(got[1].summary.size(), 100u * 1024u);

    m_daemon.reset();
    FakeNotificationDaemon markup(m_bus.address(), true);
    ASSERT_TRUE(markup.owns_name());
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.3", .title = "t", .body = "<a href='x'>&"}));
    EXPECT_EQ(markup.wait_for(1)[0].body, "&lt;a href=&apos;x&apos;&gt;&amp;");
}

TEST_F(Notifications, AServiceThatGoesAndComesBack) {
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.1", .title = "a", .body = "b"}));
    m_daemon->wait_for(1);
    m_daemon->quit();
    // What it showed is gone with it.
    m_reports.wait_for("notify: the notification service went away");
    m_reports.wait_for("closed c.1");
    auto failed = shown(*m_center, {.identifier = "c.2", .title = "a", .body = "b"});
    EXPECT_FALSE(failed);
    if (!failed) return;
    EXPECT_NE(failed.error(), "");

    m_daemon.emplace(m_bus.address());
    ASSERT_TRUE(m_daemon->owns_name());
    m_reports.wait_for("notify: the notification service is back");
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.1", .title = "a", .body = "b"}));
    EXPECT_EQ(m_daemon->wait_for(1)[0].replaces, 0u);
}

// A service that goes while nothing of ours is on the screen has gone: it is no service that is not there yet.
TEST_F(Notifications, AServiceThatGoesWithNothingShownHasGone) {
    m_daemon->quit();
    auto lines = m_reports.wait_for("notify: the notification service went away");
    EXPECT_EQ(std::ranges::count(lines, "notify: the notification service went away"), 1);
    EXPECT_EQ(std::ranges::count(lines, "notify: no notification service on the session bus yet"), 0);
}

// A desktop that takes seconds to show a notification: its poster hears that it was shown, whenever the
// service answers, and a notification closed while on its way goes as soon as the service has shown it. Only
// a service that does not answer within the center's limit is reported as not answering.
TEST_F(Notifications, ASlowServicesAnswerIsThePosters) {
    m_daemon->hold_answers();
    ShowWatch slow;
    ShowWatch closed_on_its_way;
    m_center->show({.identifier = "c.1", .title = "slow", .body = "b"}, slow.replies());
    m_center->show({.identifier = "c.2", .title = "closed", .body = "b"}, closed_on_its_way.replies());
    auto got = m_daemon->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    auto number_of = [&](const std::string& summary) {
        return std::ranges::find(got, summary, &test_support::ReceivedNotification::summary)->number;
    };
    m_center->close("c.2");
    // Longer than the desktops seen to be slow take (some seconds): the posters still wait for the answer.
    std::this_thread::sleep_for(6s);
    EXPECT_FALSE(slow.has_answered());
    EXPECT_FALSE(closed_on_its_way.has_answered());
    m_daemon->release_answers();
    EXPECT_TRUE(slow.answered().has_value());
    EXPECT_EQ(slow.settled(), true);
    EXPECT_EQ(closed_on_its_way.settled(), false);
    EXPECT_EQ(m_daemon->wait_for_closes(1), std::vector<uint32_t>{number_of("closed")});

    // The slow one is replaced by the next show of its identifier, and closed by its identifier.
    ASSERT_TRUE(shown(*m_center, {.identifier = "c.1", .title = "again", .body = "b"}));
    EXPECT_EQ(m_daemon->wait_for(3).at(2).replaces, number_of("slow"));
    m_center->close("c.1");
    EXPECT_EQ(m_daemon->wait_for_closes(2), (std::vector<uint32_t>{number_of("closed"), number_of("slow")}));
    EXPECT_TRUE(m_daemon->on_screen().empty());

    // A service that never answers: the poster hears so when the limit (short here) has passed.
    auto connected =
        platform::notifications::connect_session("app.murmurly.mac", m_reports.events(), m_bus.address(), 100ms);
    ASSERT_TRUE(connected) << connected.error();
    m_daemon->hold_answers();
    ShowWatch stuck;
    (*connected)->show({.identifier = "c.3", .title = "stuck", .body = "b"}, stuck.replies());
    EXPECT_EQ(stuck.answered(), std::unexpected(std::string(platform::notifications::not_answered)));
    EXPECT_EQ(stuck.settled(), false);
    m_daemon->release_answers();
}

// Two shows of one identifier on their way at once: one notification stays, the later one's.
TEST_F(Notifications, TwoShowsOfOneIdentifierOnTheirWayLeaveOne) {
    m_daemon->hold_answers();
    ShowWatch first;
    ShowWatch second;
    m_center->show({.identifier = "c.1", .title = "first", .body = "b"}, first.replies());
    m_center->show({.identifier = "c.1", .title = "second", .body = "b"}, second.replies());
    auto got = m_daemon->wait_for(2);
    ASSERT_EQ(got.size(), 2u);
    m_daemon->release_answers();
    EXPECT_TRUE(first.answered());
    EXPECT_TRUE(second.answered());
    first.settled();
    second.settled();
    auto number_of = [&](const std::string& summary) {
        return std::ranges::find(got, summary, &test_support::ReceivedNotification::summary)->number;
    };
    EXPECT_EQ(m_daemon->wait_for_closes(1), std::vector<uint32_t>{number_of("first")});
    EXPECT_EQ(m_daemon->on_screen(), std::vector<uint32_t>{number_of("second")});
    m_center->close("c.1");
    EXPECT_EQ(m_daemon->wait_for_closes(2).size(), 2u);
    EXPECT_TRUE(m_daemon->on_screen().empty());
}

TEST_F(Notifications, LauncherCountIsSignalled) {
    // A dock's view: the signal on the session bus.
    GDBusConnection* dock = g_dbus_connection_new_for_address_sync(
        m_bus.address().c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    ASSERT_NE(dock, nullptr);
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    std::vector<std::string> heard;
    guint subscription = g_dbus_connection_signal_subscribe(
        dock, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
           gpointer data) {
            gchar* printed = g_variant_print(parameters, FALSE);
            static_cast<std::vector<std::string>*>(data)->emplace_back(printed);
            g_free(printed);
        },
        &heard, nullptr);
    // The subscription is in place once the bus has answered a call made after it.
    g_dbus_connection_call_sync(dock, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                                nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    m_center->set_launcher_count(5);
    m_center->set_launcher_count(0);
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (heard.size() < 2 && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(context, TRUE);
    EXPECT_EQ(heard,
              (std::vector<std::string>{
                  "('application://app.murmurly.mac.desktop', {'count': <int64 5>, 'count-visible': <true>})",
                  "('application://app.murmurly.mac.desktop', {'count': <int64 0>, 'count-visible': <false>})"}));
    g_dbus_connection_signal_unsubscribe(dock, subscription);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
    g_dbus_connection_close_sync(dock, nullptr, nullptr);
    g_object_unref(dock);
}

// The page commands over the real service: the rate window and what the page's show becomes.
class NotifyOverDbus : public Notifications {
protected:
    void SetUp() override {
        Notifications::SetUp();
        notify_center::install(m_center);
        notify::register_page_commands([this] { return m_now; });
    }
    void TearDown() override { notify_center::install(nullptr); }

    std::shared_ptr<test_support::Answer> show(const std::string& id, json extra = json::object()) {
        json args = {{"id", id},       {"title", "T"},    {"body", "B"},
                     {"tag", nullptr}, {"silent", false}, {"message", nullptr}};
        args.update(extra);
        auto [invoke, answer] = test_support::make_invoke("notify_show", std::move(args), "main");
        EXPECT_TRUE(lib::dispatch(m_context, std::move(invoke)));
        // The service answers on its own thread.
        answer->wait();
        return answer;
    }

    lib::AppContext m_context;
    notify::RateWindow::Instant m_now{1000s};
};

TEST_F(NotifyOverDbus, TwentyOneShowsInTenSeconds) {
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(show("n-" + std::to_string(i))->ok) << i;
    EXPECT_EQ(show("n-20")->payload, "too many notifications");
    EXPECT_EQ(m_daemon->received().size(), 20u);
    m_now += 10s;
    EXPECT_TRUE(show("n-21")->ok);
    EXPECT_EQ(m_daemon->received().size(), 21u);
}

TEST_F(NotifyOverDbus, ClosedByTheServiceIsNoLongerDelivered) {
    ASSERT_TRUE(show("c12.1")->ok);
    ASSERT_TRUE(show("c12.2")->ok);
    EXPECT_EQ(notify_center::delivered(), (std::vector<std::string>{"c12.1", "c12.2"}));
    auto got = m_daemon->wait_for(2);
    // Tear the installed center's events off the test's reports: connect the installed one for real.
    notify_center::install(nullptr);
    notify_center::connect(calls_plugin::categories(), m_bus.address());
    ASSERT_TRUE(notify_center::available());
    ASSERT_TRUE(show("c12.3")->ok);
    auto third = m_daemon->wait_for(3)[2];
    m_daemon->expire(third.number);
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (!notify_center::delivered().empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(notify_center::delivered().empty());
}

// The page's show with a slow service: the page hears when the service has answered, and the tag's clear
// reaches the notification the service shows after it, whether the clear comes before it is shown or after.
TEST_F(NotifyOverDbus, ASlowNotificationIsClearedByItsTag) {
    auto clear = [&] {
        auto [invoke, answer] = test_support::make_invoke("notify_clear", {{"tag", "late"}}, "main");
        EXPECT_TRUE(lib::dispatch(m_context, std::move(invoke)));
        EXPECT_EQ(answer->payload, "null");
    };
    auto start = [&](const std::string& id) {
        auto [invoke, answer] = test_support::make_invoke(
            "notify_show",
            {{"id", id}, {"title", "T"}, {"body", "B"}, {"tag", "late"}, {"silent", false}, {"message", nullptr}},
            "main");
        EXPECT_TRUE(lib::dispatch(m_context, std::move(invoke)));
        return answer;
    };
    m_daemon->hold_answers();
    auto first_shown = start("late.1");
    m_daemon->wait_for(1);
    clear();
    m_daemon->release_answers();
    EXPECT_TRUE(first_shown->wait().ok) << first_shown->payload;
    auto first = m_daemon->wait_for_answers(1).at(0);
    EXPECT_EQ(m_daemon->wait_for_closes(1), std::vector<uint32_t>{first});

    m_daemon->hold_answers();
    auto second_shown = start("late.2");
    m_daemon->wait_for(2);
    m_daemon->release_answers();
    EXPECT_TRUE(second_shown->wait().ok) << second_shown->payload;
    auto second = m_daemon->wait_for_answers(2).at(1);
    EXPECT_EQ(notify_center::delivered(), std::vector<std::string>{"late.2"});
    clear();
    EXPECT_EQ(m_daemon->wait_for_closes(2), (std::vector<uint32_t>{first, second}));
    EXPECT_TRUE(m_daemon->on_screen().empty());
}

// Two shows of one new message on their way at once post one notification, and both settle for the page.
TEST_F(NotifyOverDbus, ShowsOfOneMessageOnTheirWayAtOncePostOne) {
    push::forget_messages();
    auto start = [&](const std::string& id) {
        auto [invoke, answer] = test_support::make_invoke(
            "notify_show",
            {{"id", id}, {"title", "T"}, {"body", "B"}, {"tag", nullptr}, {"silent", false}, {"message", "501"}},
            "main");
        EXPECT_TRUE(lib::dispatch(m_context, std::move(invoke)));
        return answer;
    };
    m_daemon->hold_answers();
    auto first = start("n-1");
    auto second = start("n-2");
    EXPECT_TRUE(second->wait().ok);
    m_daemon->wait_for(1);
    m_daemon->release_answers();
    EXPECT_TRUE(first->wait().ok) << first->payload;
    m_daemon->wait_for_answers(1);
    EXPECT_EQ(m_daemon->received().size(), 1u);
    EXPECT_EQ(notify_center::delivered(), std::vector<std::string>{"n-1"});
    EXPECT_TRUE(push::seen_message("501"));
    push::forget_messages();
}

// Notifications are allowed while the service is on the bus, and denied while none is, from the first ask.
TEST_F(NotifyOverDbus, PermissionFollowsTheServiceOnTheBus) {
    auto permission = [&] {
        auto [invoke, answer] = test_support::make_invoke("notify_permission", {{"request", false}}, "main");
        EXPECT_TRUE(lib::dispatch(m_context, std::move(invoke)));
        return answer->payload;
    };
    EXPECT_EQ(permission(), "\"granted\"");
    m_daemon->quit();
    m_reports.wait_for("notify: the notification service went away");
    EXPECT_EQ(permission(), "\"denied\"");

    Reports reports;
    auto connected = platform::notifications::connect_session("app.murmurly.mac", reports.events(), m_bus.address());
    ASSERT_TRUE(connected) << connected.error();
    notify_center::install(*connected);
    EXPECT_EQ(permission(), "\"denied\"");
    reports.wait_for("notify: no notification service on the session bus yet");
    m_daemon.emplace(m_bus.address());
    ASSERT_TRUE(m_daemon->owns_name());
    reports.wait_for("notify: the notification service is on the session bus now");
    EXPECT_EQ(permission(), "\"granted\"");
}

TEST_F(NotifyOverDbus, HugeTitlesAreCut) {
    ASSERT_TRUE(show("n-1", {{"title", std::string(100 * 1024, 't')}, {"body", std::string(100 * 1024, 'b')}})->ok);
    auto got = m_daemon->wait_for(1);
    EXPECT_EQ(got[0].summary, std::string(256, 't'));
    EXPECT_EQ(got[0].body, std::string(1024, 'b'));
}

// A call's card over the service: its buttons reach the page's pulse, and a card whose notice runs out
// goes from the screen.
class CallCardOverDbus : public NotifyOverDbus {
protected:
    void SetUp() override {
        NotifyOverDbus::SetUp();
        setenv("MURMURLY_AUDIO_SINK", "fakesink sync=true", 1);
        m_context.frontend_url = "https://app.murmurly.chat/";
        call_notice::register_page_commands();
        // As the plugin's setup wires the buttons.
        notify_center::set_delegate(
            {.click = {},
             .action = [](const std::string& identifier,
                          const std::string& action) { return call_notice::card_answer(identifier, action, {}); },
             .push_click = {}});
        notify_center::install(nullptr);
        notify_center::connect(calls_plugin::categories(), m_bus.address());
        ASSERT_TRUE(notify_center::available());
    }
    void TearDown() override {
        call_notice::stop(std::nullopt, std::nullopt);
        call_notice::shut_down();
        NotifyOverDbus::TearDown();
    }

    std::shared_ptr<test_support::Answer> command(const std::string& name, json args) {
        auto [invoke, answer] = test_support::make_invoke(name, std::move(args), "main");
        EXPECT_TRUE(lib::dispatch(m_context, std::move(invoke)));
        return answer;
    }
    std::shared_ptr<test_support::Answer> start(const std::string& id, uint64_t remaining_ms) {
        return command("call_notice_start", {{"id", id},
                                             {"title", "Bob calls"},
                                             {"body", "Video call"},
                                             {"audible", false},
                                             {"remainingMs", remaining_ms}});
    }
};

TEST_F(CallCardOverDbus, AcceptedOnTheCard) {
    ASSERT_EQ(start("32", 60000)->payload, "null");
    auto card = m_daemon->wait_for(1).at(0);
    EXPECT_EQ(card.summary, "Bob calls");
    EXPECT_EQ(card.hints["x-murmurly-category"], "'incoming-call'");
    // The card lasts what is left of the ring.
    EXPECT_GT(card.expire_timeout, 0);
    EXPECT_LE(card.expire_timeout, 60000);
    m_daemon->invoke(card.number, "call-accept");
    std::string pulse = "null";
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (pulse == "null" && std::chrono::steady_clock::now() < deadline) {
        pulse = command("call_notice_pulse", {{"id", "32"}, {"audible", true}})->payload;
        if (pulse == "null") std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pulse, R"({"id":"32","accept":true})");
    EXPECT_FALSE(call_notice::live_call_id());
    // The service takes a pressed card away itself: the card is closed, not shown again to be withdrawn.
    EXPECT_EQ(m_daemon->wait_for_closes(1), std::vector<uint32_t>{card.number});
    EXPECT_EQ(m_daemon->received().size(), 1u);
}

// A desktop that takes seconds to show the card: the card is no failure, and its Accept reaches the page.
TEST_F(CallCardOverDbus, ACardTheServiceShowsLateIsNoFailure) {
    const std::filesystem::path log = test_support::app_log(m_home.path());
    (void)test_support::open_app_log(m_home.path());
    m_daemon->answer_after(6s);
    ASSERT_EQ(start("33", 120000)->payload, "null");
    auto card = m_daemon->wait_for(1).at(0);
    m_daemon->wait_for_answers(1);
    m_daemon->invoke(card.number, "call-accept");
    std::string pulse = "null";
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (pulse == "null" && std::chrono::steady_clock::now() < deadline) {
        pulse = command("call_notice_pulse", {{"id", "33"}, {"audible", true}})->payload;
        if (pulse == "null") std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(pulse, R"({"id":"33","accept":true})");
    EXPECT_EQ(test_support::read_file(log).find("no system card"), std::string::npos) << test_support::read_file(log);
}

// The page takes the call away (declined elsewhere, or the call ended): the card is withdrawn and closed.
TEST_F(CallCardOverDbus, StoppedByThePage) {
    ASSERT_EQ(start("34", 60000)->payload, "null");
    auto card = m_daemon->wait_for(1).at(0);
    m_daemon->wait_for_answers(1);
    EXPECT_EQ(command("call_notice_stop", {{"id", "34"}})->payload, "null");
    EXPECT_EQ(m_daemon->wait_for_closes(1), std::vector<uint32_t>{card.number});
    auto got = m_daemon->received();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[1].replaces, card.number);
    EXPECT_EQ(got[1].expire_timeout, 1);
    EXPECT_TRUE(m_daemon->on_screen().empty());
    EXPECT_FALSE(call_notice::live_call_id());
}

TEST_F(CallCardOverDbus, TimesOut) {
    ASSERT_EQ(start("31", 1000)->payload, "null");
    auto card = m_daemon->wait_for(1).at(0);
    EXPECT_GT(card.expire_timeout, 0);
    EXPECT_LE(card.expire_timeout, 1000);
    // The deadline watch ends the notice, and the card leaves the screen, on a service that keeps to no
    // timeout too.
    EXPECT_EQ(m_daemon->wait_for_closes(1), std::vector<uint32_t>{card.number});
    EXPECT_TRUE(m_daemon->on_screen().empty());
    EXPECT_FALSE(call_notice::live_call_id());
    EXPECT_EQ(command("call_notice_pulse", {{"id", "31"}, {"audible", true}})->payload, "null");
}

TEST(NotifyWithoutSession, TheRunGoesOnAndSaysSo) {
    notify_center::install(nullptr);
    test_support::TempHome home;
    notify_center::connect(calls_plugin::categories(), "disabled:");
    EXPECT_FALSE(notify_center::available());
    auto connected = platform::notifications::connect_session("app.murmurly.mac", {}, "disabled:");
    ASSERT_FALSE(connected);
    EXPECT_NE(connected.error(), "");
}

}  // namespace
