#include "calls/notify.hpp"
#include "calls/notify_center.hpp"
#include "calls/push.hpp"

#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"
#include "support/waits.hpp"

#include <fmt/format.h>
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using notify_center::NotificationPost;
using test_support::make_invoke;

// A notification service that keeps what it was asked, and can refuse.
class RecordingCenter : public notify_center::NotificationCenter {
public:
    void show(const NotificationPost& post, platform::notifications::ShowReplies replies) override {
        if (refusal) {
            replies.settled(false);
            replies.answered(std::unexpected(*refusal));
            return;
        }
        shown.push_back(post);
        replies.settled(true);
        replies.answered({});
    }
    void close(std::string_view identifier) override { closed.emplace_back(identifier); }
    bool present() override { return on_bus; }
    void set_categories(std::map<std::string, std::vector<platform::notifications::NotificationAction>>) override {}
    void set_launcher_count(unsigned count) override { launcher_counts.push_back(count); }

    std::optional<std::string> refusal;
    bool on_bus = true;
    std::vector<NotificationPost> shown;
    std::vector<std::string> closed;
    std::vector<unsigned> launcher_counts;
};

// A service that answers only when the test says.
class HeldCenter : public RecordingCenter {
public:
    void show(const NotificationPost& post, platform::notifications::ShowReplies replies) override {
        held.emplace_back(post.identifier, std::move(replies));
    }
    std::vector<std::pair<std::string, platform::notifications::ShowReplies>> held;
};

class NotifyCommands : public ::testing::Test {
protected:
    NotifyCommands() {
        notify_center::install(center);
        notify::register_page_commands([this] { return now; });
        notify::set_dock_badge(0);
        push::forget_messages();
    }
    ~NotifyCommands() override { notify_center::install(nullptr); }

    std::shared_ptr<test_support::Answer> call(const std::string& command, json args,
                                               const std::string& label = "main") {
        auto [invoke, answer] = make_invoke(command, std::move(args), label);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke))) << command;
        EXPECT_TRUE(answer->given) << command;
        return answer;
    }

    std::shared_ptr<test_support::Answer> show(const std::string& id, json extra = json::object(),
                                               const std::string& label = "main") {
        json args = {{"id", id},       {"title", "T"},    {"body", "B"},
                     {"tag", nullptr}, {"silent", false}, {"message", nullptr}};
        args.update(extra);
        return call("notify_show", args, label);
    }

    lib::AppContext ctx;
    std::shared_ptr<RecordingCenter> center = std::make_shared<RecordingCenter>();
    notify::RateWindow::Instant now{1000s};
};

TEST_F(NotifyCommands, ShowRefusals) {
    struct Case {
        const char* name;
        std::string id;
        std::string label;
        std::string error;
    };
    const Case cases[] = {
        {"101 bytes", std::string(101, 'a'), "main", "not this page's"},
        {"empty", "", "main", "not this page's"},
        {"a space", "c 1", "main", "not this page's"},
        {"another window", "c.1", "call-1", "not this page's"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = show(c.id, json::object(), c.label);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->payload, c.error);
    }
    EXPECT_TRUE(center->shown.empty());
    // A mistyped argument is the shell's error, before any of ours.
    auto mistyped = show("c.1", {{"silent", "yes"}});
    EXPECT_FALSE(mistyped->ok);
    EXPECT_NE(mistyped->payload, "not this page's");
}

TEST_F(NotifyCommands, ShowPostsCutTitlesAndTokenTags) {
    std::string title;
    for (int i = 0; i < 300; ++i) title += "\xd0\x96";
    EXPECT_TRUE(
        show("c12.1", {{"title", title}, {"body", std::string(2000, 'b')}, {"tag", "c12"}, {"silent", true}})->ok);
    EXPECT_TRUE(show("n-1", {{"tag", "a/b"}})->ok);
    ASSERT_EQ(center->shown.size(), 2u);
    EXPECT_EQ(center->shown[0].title, title.substr(0, 512));
    EXPECT_EQ(center->shown[0].body.size(), 1024u);
    EXPECT_EQ(center->shown[0].thread, "c12");
    EXPECT_TRUE(center->shown[0].silent);
    EXPECT_EQ(center->shown[0].category, std::nullopt);
    // A tag that is no token is dropped without an error.
    EXPECT_EQ(center->shown[1].thread, std::nullopt);
    EXPECT_EQ(notify_center::delivered(), (std::vector<std::string>{"c12.1", "n-1"}));
}

TEST_F(NotifyCommands, ServiceRefusalsAndNoService) {
    center->refusal = "notifications are off";
    auto refused = show("c.1");
    EXPECT_EQ(refused->payload, "notifications are off");
    // Nothing the service refused counts as delivered.
    EXPECT_TRUE(notify_center::delivered().empty());

    notify_center::install(nullptr);
    EXPECT_EQ(show("c.2")->payload, "outside the app's bundle");
    EXPECT_EQ(call("notify_permission", {{"request", true}})->payload, "\"denied\"");
    EXPECT_TRUE(call("notify_close", {{"id", "c.2"}})->ok);
    EXPECT_TRUE(call("notify_clear", {{"tag", nullptr}})->ok);
}

TEST_F(NotifyCommands, Permission) {
    EXPECT_EQ(call("notify_permission", {{"request", false}})->payload, "\"granted\"");
    EXPECT_EQ(call("notify_permission", {{"request", true}})->payload, "\"granted\"");
    EXPECT_EQ(call("notify_permission", {{"request", true}}, "call-1")->payload, "\"denied\"");
    EXPECT_FALSE(call("notify_permission", {{"request", "yes"}})->ok);
}

TEST_F(NotifyCommands, RateWindow) {
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(show("n-" + std::to_string(i))->ok) << i;
    auto refused = show("n-20");
    EXPECT_EQ(refused->payload, "too many notifications");
    EXPECT_EQ(center->shown.size(), 20u);
    now += 10s;
    EXPECT_TRUE(show("n-21")->ok);
}

TEST_F(NotifyCommands, AMessageShowsOnce) {
    ASSERT_TRUE(push::note_message("77"));
    EXPECT_EQ(show("n-1", {{"message", "77"}})->payload, "null");
    EXPECT_TRUE(center->shown.empty());

    // Only a shown message is remembered: a refused show leaves the next one free to post.
    center->refusal = "notifications are off";
    EXPECT_FALSE(show("n-2", {{"message", "78"}})->ok);
    center->refusal.reset();
    EXPECT_TRUE(show("n-3", {{"message", "78"}})->ok);
    EXPECT_TRUE(show("n-4", {{"message", "78"}})->ok);
    // Ids that are not all digits are no message ids.
    EXPECT_TRUE(show("n-5", {{"message", "7a"}})->ok);
    EXPECT_TRUE(show("n-6", {{"message", "7a"}})->ok);
    ASSERT_EQ(center->shown.size(), 3u);
    EXPECT_EQ(center->shown[0].identifier, "n-3");
    EXPECT_EQ(center->shown[1].identifier, "n-5");
    EXPECT_TRUE(push::seen_message("78"));
    EXPECT_FALSE(push::seen_message("7a"));
}

// Shows of one new message on their way at once post one notification: the message is taken when the first
// post begins. A post that fails, and a show the rate refuses, give it back for a later show.
TEST_F(NotifyCommands, ShowsOfOneMessageOnTheirWayAtOncePostOne) {
    auto slow = std::make_shared<HeldCenter>();
    notify_center::install(slow);
    auto start = [&](const std::string& id) {
        auto [invoke, answer] = make_invoke("notify_show", {{"id", id},
                                                            {"title", "T"},
                                                            {"body", "B"},
                                                            {"tag", nullptr},
                                                            {"silent", false},
                                                            {"message", "93"}});
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        return answer;
    };
    auto first = start("n-1");
    auto second = start("n-2");
    EXPECT_FALSE(first->given);
    ASSERT_EQ(slow->held.size(), 1u) << "the second show of the message posted too";
    EXPECT_EQ(second->payload, "null");

    // The first post fails: the message is free again, and the next show posts it.
    slow->held[0].second.settled(false);
    slow->held[0].second.answered(std::unexpected(std::string("notifications are off")));
    EXPECT_EQ(first->payload, "notifications are off");
    EXPECT_FALSE(push::seen_message("93"));
    auto third = start("n-3");
    auto fourth = start("n-4");
    ASSERT_EQ(slow->held.size(), 2u);
    EXPECT_EQ(fourth->payload, "null");
    slow->held[1].second.settled(true);
    slow->held[1].second.answered({});
    EXPECT_EQ(third->payload, "null");
    EXPECT_TRUE(push::seen_message("93"));

    // A show the rate window refuses posts nothing and keeps nothing.
    notify_center::install(center);
    // Two shows of the message were admitted above.
    for (int i = 0; i < 18; ++i) ASSERT_TRUE(show(fmt::format("r-{}", i))->ok) << i;
    EXPECT_EQ(show("r-full", {{"message", "94"}})->payload, "too many notifications");
    EXPECT_FALSE(push::seen_message("94"));
    now += 10s;
    EXPECT_TRUE(show("r-later", {{"message", "94"}})->ok);
    EXPECT_EQ(center->shown.back().identifier, "r-later");
    EXPECT_TRUE(push::seen_message("94"));
}

TEST(PushRecentMessages, KeepsTheLastTwoHundred) {
    push::forget_messages();
    for (int i = 0; i < 201; ++i) ASSERT_TRUE(push::note_message(std::to_string(i)));
    EXPECT_FALSE(push::note_message("200"));
    EXPECT_FALSE(push::seen_message("0"));
    EXPECT_TRUE(push::seen_message("1"));
    EXPECT_TRUE(push::seen_message("200"));
    push::forget_messages();
}

TEST_F(NotifyCommands, CloseAndClearByTag) {
    for (const char* id : {"c12", "c12.3", "c123", "d.1"}) ASSERT_TRUE(show(id)->ok);
    EXPECT_TRUE(call("notify_clear", {{"tag", "c12"}})->ok);
    EXPECT_EQ(center->closed, (std::vector<std::string>{"c12", "c12.3"}));
    // Malformed ids and tags and other windows change nothing, and still answer null.
    EXPECT_EQ(call("notify_clear", {{"tag", "c 1"}})->payload, "null");
    EXPECT_EQ(call("notify_close", {{"id", "d 1"}})->payload, "null");
    EXPECT_EQ(call("notify_close", {{"id", "d.1"}}, "call-1")->payload, "null");
    EXPECT_EQ(center->closed.size(), 2u);
    EXPECT_EQ(call("notify_close", {{"id", "d.1"}})->payload, "null");
    EXPECT_EQ(notify_center::delivered(), (std::vector<std::string>{"c123"}));
    EXPECT_EQ(call("notify_clear", {{"tag", nullptr}})->payload, "null");
    EXPECT_EQ(center->closed, (std::vector<std::string>{"c12", "c12.3", "d.1", "c123"}));
    EXPECT_TRUE(notify_center::delivered().empty());
}

// A service that answers only when the test says: the page's promise waits, the command does not, and a
// notification on its way is already the page's to clear.
TEST_F(NotifyCommands, AShowOnItsWayIsStillReachedByClears) {
    auto slow = std::make_shared<HeldCenter>();
    notify_center::install(slow);
    auto [invoke, answer] = make_invoke("notify_show", {{"id", "c12.1"},
                                                        {"title", "T"},
                                                        {"body", "B"},
                                                        {"tag", "c12"},
                                                        {"silent", false},
                                                        {"message", "91"}});
    EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
    EXPECT_FALSE(answer->given);
    ASSERT_EQ(slow->held.size(), 1u);
    // Cleared while on its way: the center is told, and closes it when the service has shown it.
    EXPECT_TRUE(call("notify_clear", {{"tag", "c12"}})->ok);
    EXPECT_EQ(slow->closed, std::vector<std::string>{"c12.1"});
    // The service did not answer in time: the page hears so, and the message is not taken as shown.
    slow->held[0].second.answered(std::unexpected(std::string(platform::notifications::not_answered)));
    EXPECT_EQ(answer->payload, platform::notifications::not_answered);
    EXPECT_FALSE(push::seen_message("91"));
    slow->held[0].second.settled(false);
    EXPECT_TRUE(notify_center::delivered().empty());

    // One the service shows late is delivered, and the tag's clear takes it.
    auto [late, late_answer] = make_invoke("notify_show", {{"id", "c12.2"},
                                                           {"title", "T"},
                                                           {"body", "B"},
                                                           {"tag", "c12"},
                                                           {"silent", false},
                                                           {"message", nullptr}});
    EXPECT_TRUE(lib::dispatch(ctx, std::move(late)));
    ASSERT_EQ(slow->held.size(), 2u);
    slow->held[1].second.answered(std::unexpected(std::string(platform::notifications::not_answered)));
    EXPECT_FALSE(late_answer->ok);
    slow->held[1].second.settled(true);
    EXPECT_EQ(notify_center::delivered(), std::vector<std::string>{"c12.2"});
    EXPECT_TRUE(call("notify_clear", {{"tag", "c12"}})->ok);
    EXPECT_EQ(slow->closed, (std::vector<std::string>{"c12.1", "c12.2"}));
    EXPECT_TRUE(notify_center::delivered().empty());
    notify_center::install(nullptr);
}

TEST_F(NotifyCommands, PermissionFollowsTheServiceOnTheBus) {
    center->on_bus = false;
    EXPECT_EQ(call("notify_permission", {{"request", false}})->payload, "\"denied\"");
    EXPECT_EQ(call("notify_permission", {{"request", true}})->payload, "\"denied\"");
    center->on_bus = true;
    EXPECT_EQ(call("notify_permission", {{"request", false}})->payload, "\"granted\"");
}

// Arguments the shell could not read name the argument at fault, whichever the command reads first.
TEST_F(NotifyCommands, ALoneSurrogateNamesItsArgument) {
    struct Case {
        const char* name;
        const char* arguments;
        const char* key;
    };
    const Case cases[] = {
        {"in the title", R"({"id":"c.1","title":"a\ud800b","body":"B","tag":null,"silent":false,"message":null})",
         "title"},
        {"in the body", R"({"id":"c.1","title":"T","body":"\udc00","tag":null,"silent":false,"message":null})", "body"},
        {"in the id", R"({"id":"c\ud800","title":"T","body":"B","tag":null,"silent":false,"message":null})", "id"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto read = shell::read_bridge_message(std::string("https://app.murmurly.chat/\njson\n{\"cmd\":\"notify_show\"}\n") +
                                               c.arguments);
        ASSERT_TRUE(read.has_value()) << read.error();
        auto [invoke, answer] = make_invoke("notify_show", json::object());
        invoke.payload = read->payload;
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_TRUE(answer->payload.starts_with(fmt::format("invalid args `{}` for command `notify_show`: not JSON", c.key)))
            << answer->payload;
    }
    EXPECT_TRUE(center->shown.empty());
}

TEST_F(NotifyCommands, Badge) {
    struct Case {
        const char* name;
        json args;
        unsigned badge;
    };
    const Case cases[] = {
        {"count capped", {{"count", 12000}}, 9999},
        {"count from the title", {{"title", "(5) Inbox"}}, 5},
        {"title without a count", {{"title", "Inbox"}}, 0},
        {"the count wins", {{"title", "(5) Inbox"}, {"count", 2}}, 2},
        {"nothing", json::object(), 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        notify::set_dock_badge(77);
        EXPECT_EQ(call("notify_badge", c.args)->payload, "null");
        EXPECT_EQ(notify::dock_badge(), c.badge);
        // A dock that shows launcher counts hears the same.
        ASSERT_FALSE(center->launcher_counts.empty());
        EXPECT_EQ(center->launcher_counts.back(), c.badge);
    }
    notify::set_dock_badge(7);
    EXPECT_EQ(call("notify_badge", {{"count", 1}}, "call-1")->payload, "null");
    EXPECT_EQ(notify::dock_badge(), 7u);
    EXPECT_FALSE(call("notify_badge", {{"count", -1}})->ok);
    EXPECT_FALSE(call("notify_badge", {{"count", 1.5}})->ok);
}

// Runs the main loop's queued closures until `done` holds (up to the wait limit).
bool pump_main_loop_until(const std::function<bool()>& done) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    return done();
}

TEST_F(NotifyCommands, CallAttentionIsKeptForTheLatestCallOnly) {
    notify::register_page_commands([this] { return now; }, std::chrono::milliseconds(200));
    // A message asks for attention but keeps nothing; a call keeps its id.
    ASSERT_TRUE(show("msg-1")->ok);
    ASSERT_TRUE(show("call-1")->ok);
    ASSERT_TRUE(pump_main_loop_until([] { return notify::kept_attention() == "call-1"; }));
    // The second call replaces the first; a close of the first leaves the second alone.
    ASSERT_TRUE(show("call-2")->ok);
    ASSERT_TRUE(pump_main_loop_until([] { return notify::kept_attention() == "call-2"; }));
    notify::cancel_attention(std::string_view("call-1"));
    EXPECT_EQ(notify::kept_attention(), "call-2");
    // The span ends the kept attention.
    EXPECT_TRUE(pump_main_loop_until([] { return !notify::kept_attention(); }));

    notify::register_page_commands([this] { return now; }, std::chrono::minutes(1));
    ASSERT_TRUE(show("call-3")->ok);
    ASSERT_TRUE(pump_main_loop_until([] { return notify::kept_attention() == "call-3"; }));
    EXPECT_TRUE(call("notify_clear", {{"tag", "call-3"}})->ok);
    EXPECT_TRUE(pump_main_loop_until([] { return !notify::kept_attention(); }));
    notify::stop_attention_timer();
}

TEST_F(NotifyCommands, TheSweepTakesStaleCallCardsOnly) {
    for (const char* id : {"call-native-1", "call-native-2", "c.1"}) {
        std::optional<std::expected<void, std::string>> posted;
        notify_center::post({.identifier = id, .title = "t", .body = "b"},
                            [&](std::expected<void, std::string> result) { posted = result; });
        ASSERT_TRUE(posted && *posted);
    }
    notify_center::sweep_call_cards("2");
    EXPECT_EQ(center->closed, std::vector<std::string>{"call-native-1"});
    notify_center::sweep_call_cards(std::nullopt);
    EXPECT_EQ(center->closed, (std::vector<std::string>{"call-native-1", "call-native-2"}));
    EXPECT_EQ(notify_center::delivered(), std::vector<std::string>{"c.1"});
}

// A center that is replaced ends outside the lock that guards the installed one: the D-Bus center's end
// waits for its service thread, and that thread may be in a callback that asks for the installed center.
TEST(NotifyCenter, AReplacedCenterEndsWhileItsServiceThreadAsksForTheInstalledOne) {
    struct Meeting {
        std::mutex lock;
        std::condition_variable changed;
        bool ending = false;
        bool callback_done = false;
        bool waited_for_callback = false;
    };
    // Its end waits for the service thread's callback, as ending a thread joins it.
    class EndingCenter : public RecordingCenter {
    public:
        explicit EndingCenter(std::shared_ptr<Meeting> meeting) : m_meeting(std::move(meeting)) {}
        ~EndingCenter() override {
            std::unique_lock hold(m_meeting->lock);
            m_meeting->ending = true;
            m_meeting->changed.notify_all();
            m_meeting->waited_for_callback = m_meeting->changed.wait_for(hold, test_support::wait_limit,
                                                                         [this] { return m_meeting->callback_done; });
        }

    private:
        std::shared_ptr<Meeting> m_meeting;
    };
    auto meeting = std::make_shared<Meeting>();
    notify_center::install(std::make_shared<EndingCenter>(meeting));
    std::thread service([meeting] {
        {
            std::unique_lock hold(meeting->lock);
            meeting->changed.wait_for(hold, test_support::wait_limit, [&] { return meeting->ending; });
        }
        // A card's answer takes the card away through the installed center.
        notify_center::remove_notification("call-native-1");
        std::scoped_lock hold(meeting->lock);
        meeting->callback_done = true;
        meeting->changed.notify_all();
    });
    notify_center::install(nullptr);
    service.join();
    EXPECT_TRUE(meeting->waited_for_callback);
}

TEST(NotifyClick, ScriptForTokensOnly) {
    EXPECT_EQ(notify::click_script("c12.3"), "window.__murmurlyNotify && window.__murmurlyNotify.click(\"c12.3\")");
    EXPECT_EQ(notify::click_script("a\");alert(1);(\""), std::nullopt);
    EXPECT_EQ(notify::click_script(std::string(101, 'a')), std::nullopt);
}

}  // namespace
