/*
 * Follows a push from its raw JSON payload to a posted notification and on to the page that takes
 * its click. An injected source hands payloads in, and a recording center keeps the resulting
 * posts or refuses them, so a test can compare both ends. The page's side runs through dispatched
 * commands, which answer null to a window other than "main". The push state outlives a single
 * test, so the fixture resets it before and after each one.
 */
#include "calls/push.hpp"

#include "calls/notify_center.hpp"
#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"

#include <glib.h>

#include <mutex>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using push::PushOpen;
using Instant = std::chrono::steady_clock::time_point;

// Records each post it accepts; while a refusal is set, it records nothing and answers with that
// text.
class Posts : public notify_center::NotificationCenter {
public:
    void show(const notify_center::NotificationPost& post, platform::notifications::ShowReplies replies) override {
        std::optional<std::string> refused;
        {
            std::scoped_lock hold(lock);
            refused = refusal;
            if (!refused) shown.push_back(post);
        }
        // Both replies go out after the lock is released, so a callback that comes back to this
        // center cannot deadlock on the non-recursive mutex. The first says whether the post was
        // shown, the second carries the result.
        replies.settled(!refused);
        if (refused) replies.answered(std::unexpected(*refused));
        else replies.answered({});
    }
    void close(std::string_view) override {}
    bool present() override { return true; }
    void set_categories(std::map<std::string, std::vector<platform::notifications::NotificationAction>>) override {}
    void set_launcher_count(unsigned) override {}

    std::mutex lock;
    std::optional<std::string> refusal;
    std::vector<notify_center::NotificationPost> shown;
};

// A push service stand-in: the test hands payloads in.
class InjectedPushes : public push::PushSource {
public:
    std::optional<std::string> token() override { return token_text; }
    // Keeps the callback for later payloads. Until this has run the callback is empty, and handing
    // in a payload would throw std::bad_function_call.
    void start(std::function<void(std::string)> deliver) override { m_deliver = std::move(deliver); }
    void deliver(const json& payload) { m_deliver(payload.dump()); }

    std::optional<std::string> token_text;

private:
    std::function<void(std::string)> m_deliver;
};

// Builds a payload with a fixed title. The JSON library turns a braced list into an object when
// each element is a pair that starts with a string, which is how the nested braces become objects
// here.
json payload(json data, std::string body = "hello") {
    return {{"aps", {{"alert", {{"title", "Ann"}, {"body", body}}}}}, {"data", std::move(data)}};
}

// Installs the center and the source before a test hands anything in. The clock given to the
// commands reads the fixture's own instant, so a live ping is stamped 1000 s and later moments are
// plain sums.
class Push : public ::testing::Test {
protected:
    Push() {
        push::reset();
        notify_center::install(posts);
        push::install_source(source);
        push::register_page_commands([this] { return now; });
    }
    ~Push() override {
        push::reset();
        notify_center::install(nullptr);
    }

    std::shared_ptr<test_support::Answer> call(const std::string& command, json args = json::object(),
                                               const std::string& label = "main") {
        // Without a label the command comes from "main"; tests pass "call-1" to act as another
        // window.
        auto [invoke, answer] = test_support::make_invoke(command, std::move(args), label);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke))) << command;
        return answer;
    }

    lib::AppContext ctx;
    std::shared_ptr<Posts> posts = std::make_shared<Posts>();
    std::shared_ptr<InjectedPushes> source = std::make_shared<InjectedPushes>();
    Instant now{1000s};
};

TEST_F(Push, RoutingDataFromPayloads) {
    struct Case {
        const char* name;
        std::string payload;
        std::optional<PushOpen> open;
    };
    // A bad reason loses the whole routing data, while a bad id loses only itself: 21 digits, a
    // JSON number or a letter leave that id unset and the reason stands. Text that does not parse
    // gives no routing data either.
    const Case cases[] = {
        {"all ids",
         payload({{"reason", "message"},
                  {"channel_id", "1"},
                  {"message_id", "2"},
                  {"workspace_id", "3"},
                  {"call_id", "4"},
                  {"task_id", "5"}})
             .dump(),
         PushOpen{"message", "1", "2", "3", "4", "5"}},
        {"21-digit call id", payload({{"reason", "call"}, {"call_id", std::string(21, '1')}}).dump(),
         PushOpen{.reason = "call"}},
        {"number channel", payload({{"reason", "m"}, {"channel_id", 12}}).dump(), PushOpen{.reason = "m"}},
        {"letters", payload({{"reason", "m"}, {"message_id", "12a"}}).dump(), PushOpen{.reason = "m"}},
        {"blank in reason", payload({{"reason", "a b"}, {"channel_id", "1"}}).dump(), std::nullopt},
        {"long reason", payload({{"reason", std::string(101, 'r')}}).dump(), std::nullopt},
        {"no data", json({{"aps", json::object()}}).dump(), std::nullopt},
        {"not json", "{", std::nullopt},
        {"invalid UTF-8", "{\"data\":{\"reason\":\"\xff\"}}", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(push::push_from(c.payload).open, c.open);
    }
    // Comparing the dumped text also holds the key order and the null for each absent id.
    EXPECT_EQ(push::open_json(PushOpen{.reason = "r", .call_id = "4"}).dump(),
              R"({"reason":"r","channel_id":null,"message_id":null,"workspace_id":null,"call_id":"4","task_id":null})");
}

TEST_F(Push, QuietWhileThePageIsLive) {
    auto away = push::push_from(payload({{"reason", "m"}, {"message_id", "1"}}).dump());
    auto task = push::push_from(payload({{"reason", "t"}, {"task_id", "9"}}).dump());
    auto bare = push::push_from(json({{"aps", json::object()}}).dump());
    EXPECT_EQ(push::will_present(away, now), push::Presentation::shown);
    EXPECT_EQ(push::will_present(bare, now), push::Presentation::shown);

    EXPECT_EQ(call("push_live", {{"live", true}})->payload, "null");
    struct Case {
        const char* name;
        std::chrono::seconds later;
        const push::Push& push;
        push::Presentation presentation;
    };
    // The ping is stamped at the fixture's instant. After 100 s the page still counts as live and
    // pushes stay quiet, except one with a task id, which is shown; after 200 s the mark has run
    // out.
    const Case cases[] = {
        {"100 s after the ping", 100s, away, push::Presentation::quiet},
        {"without routing data", 100s, bare, push::Presentation::quiet},
        {"a task while live", 100s, task, push::Presentation::shown},
        {"200 s after the ping", 200s, away, push::Presentation::shown},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(push::will_present(c.push, now + c.later), c.presentation);
    }
    // A ping from another window changes nothing; a wake or the page's false clears the mark.
    EXPECT_EQ(call("push_live", {{"live", false}}, "call-1")->payload, "null");
    EXPECT_EQ(push::will_present(away, now), push::Presentation::quiet);
    push::set_live(false, now);
    EXPECT_EQ(push::will_present(away, now), push::Presentation::shown);
}

TEST_F(Push, AMessageIsShownOnceAndOnlyOnceShown) {
    auto message = payload({{"reason", "m"}, {"message_id", "77"}});
    // A refused show does not silence the next push of the same message.
    posts->refusal = "notifications are off";
    // Three deliveries of message 77: the first is refused and leaves it unseen, the second posts
    // and marks it seen, the third is dropped. One post remains.
    source->deliver(message);
    EXPECT_FALSE(push::seen_message("77"));
    posts->refusal.reset();
    source->deliver(message);
    source->deliver(message);
    ASSERT_EQ(posts->shown.size(), 1u);
    EXPECT_EQ(posts->shown[0].title, "Ann");
    EXPECT_EQ(posts->shown[0].body, "hello");
    EXPECT_TRUE(push::seen_message("77"));
}

TEST_F(Push, AClickIsTakenOnceByThePage) {
    source->deliver(payload({{"reason", "message"}, {"channel_id", "5"}}));
    // An alert may also be a bare string, which becomes the body.
    source->deliver(json({{"aps", {{"alert", "plain"}}}}));
    ASSERT_EQ(posts->shown.size(), 2u);
    EXPECT_EQ(posts->shown[1].body, "plain");
    int nudged = 0;
    auto nudge = [&] { ++nudged; };
    // False means the identifier is not a push's own, so the click is left to others.
    EXPECT_FALSE(push::clicked("c12.1", nudge));
    // Without routing data the click does nothing.
    EXPECT_TRUE(push::clicked(posts->shown[1].identifier, nudge));
    EXPECT_EQ(call("push_take")->payload, "null");

    EXPECT_TRUE(push::clicked(posts->shown[0].identifier, nudge));
    // The nudge may arrive through the GLib main loop, so the loop is turned by hand. Passing
    // FALSE keeps an iteration from blocking, which lets the one-minute deadline end the wait.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         nudged == 0 && std::chrono::steady_clock::now() < deadline;)
        g_main_context_iteration(nullptr, FALSE);
    EXPECT_EQ(nudged, 1);
    // Another window gets null and must not use up the click: the main window's take still finds
    // it, and a second take gets null.
    EXPECT_EQ(call("push_take", json::object(), "call-1")->payload, "null");
    EXPECT_EQ(
        call("push_take")->payload,
        R"({"reason":"message","channel_id":"5","message_id":null,"workspace_id":null,"call_id":null,"task_id":null})");
    EXPECT_EQ(call("push_take")->payload, "null");
}

TEST_F(Push, TokenOnlyFromASourceThatHasOne) {
    // A source without a token answers null as a whole, not an object with an empty token.
    EXPECT_EQ(call("push_token")->payload, "null");
    source->token_text = "0a1b";
    EXPECT_EQ(call("push_token")->payload,
              R"({"token":"0a1b","bundle_id":"app.murmurly.mac","environment":"production"})");
    EXPECT_EQ(call("push_token", json::object(), "call-1")->payload, "null");
    // Linux has no push service: without a source there is never a token.
    push::install_source(nullptr);
    EXPECT_EQ(call("push_token")->payload, "null");
}

}  // namespace
