/*
 * Drives the incoming-call notice through the commands a page sends, and checks what belongs to a
 * notice: the live call id, the ring and the card on the desktop. A command is answered before
 * dispatch returns, but the ring and the card may follow later, from the GLib main loop or another
 * thread, so tests pump the loop until a condition holds. Time is a value the tests move, which
 * lets deadlines pass without waiting. Serials tell one notice's ring from the next one's.
 */
#include "calls/call_notice.hpp"

#include "calls/call_sound.hpp"
#include "calls/notify.hpp"
#include "calls/notify_center.hpp"
#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <glib.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::make_invoke;

using test_support::frontend;

class CallNotice : public ::testing::Test {
protected:
    // The sink is named before any test starts a ring. With sync=true the fake sink keeps to the
    // pipeline's clock, so a tone lasts its real length instead of being swallowed at once.
    CallNotice() {
        ctx.frontend_url = frontend;
        // The ring plays into a sink that plays nothing.
        setenv("MURMURLY_AUDIO_SINK", "fakesink sync=true", 1);
        // As the notification plugin's setup does in the program.
        call_notice::register_page_commands();
        notify::register_page_commands();
    }

    lib::AppContext ctx;

    // Sends one command and returns its answer. The defaults are the main window on the app's own
    // page, so a test names a label or an address only to be a wrong caller. Nothing here waits: a
    // command that answered after dispatch returned would fail the second check.
    std::shared_ptr<test_support::Answer> call(const std::string& command, json args, const std::string& label = "main",
                                               const std::string& url = frontend) {
        auto [invoke, answer] = make_invoke(command, std::move(args), label, url);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke))) << command;
        EXPECT_TRUE(answer->given) << command;
        return answer;
    }
};

TEST_F(CallNotice, ArgumentsAreCheckedInOrder) {
    const json good = {{"id", "1"},       {"title", "t"},         {"body", "b"},
                       {"audible", true}, {"remainingMs", 30000}, {"sound", nullptr}};
    EXPECT_EQ(call("call_notice_start", good)->payload, "null");
    // A sound left out is taken like a null one, while a missing id or title is refused further
    // down.
    json no_sound = good;
    no_sound.erase("sound");
    EXPECT_EQ(call("call_notice_start", no_sound)->payload, "null");

    struct Case {
        const char* name;
        const char* key;
        json value;
        const char* refusal_begins;
    };
    const Case cases[] = {
        {"id number", "id", 1, "invalid args `id`"},
        {"audible text", "audible", "yes", "invalid args `audible`"},
        {"negative ms", "remainingMs", -1, "invalid args `remainingMs`"},
        {"fractional ms", "remainingMs", 1.5, "invalid args `remainingMs`"},
        {"sound number", "sound", 3, "invalid args `sound`"},
    };
    // Each case spoils one key of a set that was just accepted, so the refusal can only be about
    // that key.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json args = good;
        args[c.key] = c.value;
        auto answer = call("call_notice_start", args);
        EXPECT_FALSE(answer->ok);
        EXPECT_TRUE(answer->payload.starts_with(c.refusal_begins)) << answer->payload;
    }
    // An argument error wins over the caller check: the first missing key is reported.
    auto missing = call("call_notice_start", {{"id", "1"}}, "call-1", "https://evil.example/");
    // With id given, title is the first key missing, and it is the one named although body,
    // audible and remainingMs are missing too.
    EXPECT_TRUE(missing->payload.starts_with("invalid args `title`")) << missing->payload;
    // A wrong window or a wrong address is enough by itself: each of these two calls has only one
    // of them wrong.
    EXPECT_EQ(call("call_notice_start", good, "call-1")->payload, "not this page's call");
    EXPECT_EQ(call("call_notice_start", good, "main", "https://evil.example/")->payload, "not this page's call");

    EXPECT_EQ(call("call_notice_stop", {{"id", "1"}})->payload, "null");
    // Stopping is answered with null even for an empty id from another window, where starting
    // would be refused. The argument check still applies there, as the last call shows.
    EXPECT_EQ(call("call_notice_stop", {{"id", ""}}, "call-1")->payload, "null");
    EXPECT_TRUE(call("call_notice_stop", json::object())->payload.starts_with("invalid args `id`"));
    EXPECT_TRUE(call("call_notice_stop", json::object(), "call-1")->payload.starts_with("invalid args `id`"));
}

using namespace std::chrono_literals;

// A notification service that keeps what it was asked; the card task posts from another thread.
class Cards : public notify_center::NotificationCenter {
public:
    // The post is recorded under the lock, but both replies are given after it is released, so a
    // reply that comes back into this object does not block on it.
    void show(const notify_center::NotificationPost& post, platform::notifications::ShowReplies replies) override {
        {
            std::scoped_lock hold(m_lock);
            m_shown.push_back(post);
        }
        replies.settled(true);
        replies.answered({});
    }
    bool present() override { return true; }
    void close(std::string_view identifier) override {
        std::scoped_lock hold(m_lock);
        m_closed.emplace_back(identifier);
    }
    void set_categories(std::map<std::string, std::vector<platform::notifications::NotificationAction>>) override {}
    void set_launcher_count(unsigned) override {}
    // Returns a copy made under the lock, since the card task may add a post while a test is still
    // reading.
    std::vector<notify_center::NotificationPost> shown() {
        std::scoped_lock hold(m_lock);
        return m_shown;
    }
    // Each card closed, once: the card task closes a card again when its notice ended while it posted.
    std::vector<std::string> closed() {
        std::scoped_lock hold(m_lock);
        // Each id keeps the place of its first closing, so a test can compare the whole list with
        // the order it expects.
        std::vector<std::string> once;
        for (const std::string& id : m_closed)
            if (std::ranges::count(once, id) == 0) once.push_back(id);
        return once;
    }

private:
    std::mutex m_lock;
    std::vector<notify_center::NotificationPost> m_shown;
    std::vector<std::string> m_closed;
};

// Runs the main loop's queued closures until `done` holds (up to the wait limit).
bool pump_until(const std::function<bool()>& done) {
    // An iteration does not block, so the condition and the time are looked at again even when
    // nothing is queued. A condition that already holds returns without running the loop at all.
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (!done() && std::chrono::steady_clock::now() < deadline) g_main_context_iteration(nullptr, FALSE);
    // Asked once more because the loop also ends at the limit, and the last iteration may just
    // have made the condition true.
    return done();
}

// The notice with a service, a clock the test moves, and the ring played into a sink that plays nothing.
class CallRing : public CallNotice {
protected:
    // The base class has already registered the commands without a clock of the test's;
    // registering them again puts that clock in. The members are ready before this body runs, so
    // the closure can read the time at once.
    CallRing() {
        notify_center::install(cards);
        call_notice::register_page_commands([this] { return std::chrono::steady_clock::time_point(now.load()); });
    }
    ~CallRing() override {
        // The order matters. The notice ends first, whatever its id, and the ring is pumped out
        // while the loop still has its closures to run. Only then is the module shut down and the
        // service taken away. The clock closure points into this fixture, so no notice may be left
        // to read it once the members are gone.
        call_notice::stop(std::nullopt, std::nullopt);
        pump_until([] { return !call_sound::ringing(); });
        call_notice::shut_down();
        notify_center::install(nullptr);
    }

    std::shared_ptr<test_support::Answer> start(const std::string& id, json extra = json::object()) {
        json args = {{"id", id},        {"title", "Ann calls"}, {"body", "Video call"},
                     {"audible", true}, {"remainingMs", 30000}, {"sound", nullptr}};
        // Keys in extra replace the defaults of the same name, so {"remainingMs", 0} takes the
        // place of 30000 and the rest stays.
        args.update(extra);
        return call("call_notice_start", args);
    }
    // Counts the cards posted since the test began. The list never shrinks, so waiting for a
    // test's second card takes a count of 2 even when the first is closed.
    bool card_posted(size_t count) {
        return pump_until([&] { return cards->shown().size() >= count; });
    }

    test_support::TempHome home;
    std::shared_ptr<Cards> cards = std::make_shared<Cards>();
    // The time since the clock's epoch, which the closure turns into a time point. It is atomic so
    // that a read from another thread while a test moves it is well defined.
    std::atomic<std::chrono::steady_clock::duration> now{std::chrono::hours(1)};
};

TEST_F(CallRing, CallIdRules) {
    struct Case {
        std::string id;
        bool valid;
    };
    // The limits show in pairs: 20 digits pass and 21 do not, and after the dot 64 characters pass
    // and 65 do not. A dot needs something on both sides and may come only once.
    const Case cases[] = {
        {"123", true},
        {"123.abc-DEF", true},
        {"12345678901234567890", true},
        {"1." + std::string(64, 'a'), true},
        {"12a", false},
        {"123.", false},
        {"123.a.b", false},
        {"123456789012345678901", false},
        {"1." + std::string(65, 'a'), false},
        {"", false},
        {".a", false},
        {"1 2", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(call_notice::valid_call_id(c.id), c.valid);
        // The command has to agree with the check, and it refuses a bad id in the same words as a
        // foreign caller. With audible false the accepted ids ask for no ring.
        auto answer = start(c.id, {{"audible", false}});
        EXPECT_EQ(answer->payload, c.valid ? "null" : "not this page's call");
    }
}

TEST_F(CallRing, RingsAndCardsUntilTheDeadline) {
    ASSERT_EQ(start("5", {{"remainingMs", 500000}})->payload, "null");
    // A ring carries the serial of the notice that started it, so comparing the two shows that
    // this notice is the one ringing.
    auto serial = call_notice::live_serial();
    ASSERT_TRUE(serial);
    EXPECT_TRUE(pump_until([&] { return call_sound::ringing() == serial; }));
    EXPECT_TRUE(call_sound::ringing_built_in());
    ASSERT_TRUE(card_posted(1));
    auto card = cards->shown()[0];
    EXPECT_EQ(card.identifier, "call-native-5");
    EXPECT_EQ(card.thread, "call-native-5");
    EXPECT_EQ(card.category, "incoming-call");
    // The ring is played apart from the card, so a card with a sound of its own would be heard
    // over it.
    EXPECT_TRUE(card.silent);
    EXPECT_EQ(card.title, "Ann calls");

    // 500000 ms rings for 60 s at most.
    now = now.load() + 59s;
    EXPECT_EQ(call_notice::live_call_id(), "5");
    // This second reaches the cap exactly: 59 s left the notice live, 60 s ends it, long before
    // the 500 s that were asked for.
    now = now.load() + 1s;
    EXPECT_TRUE(pump_until([] { return !call_notice::live_call_id() && !call_sound::ringing(); }));
    EXPECT_EQ(cards->closed(), std::vector<std::string>{"call-native-5"});
}

// A second run in the same process ends the first one's notices and sets its commands up again: its
// notices still end at their deadline.
TEST_F(CallRing, ALaterRunWatchesItsDeadlinesAgain) {
    call_notice::shut_down();
    call_notice::register_page_commands([this] { return std::chrono::steady_clock::time_point(now.load()); });
    ASSERT_EQ(start("17", {{"remainingMs", 1000}})->payload, "null");
    EXPECT_EQ(call_notice::live_call_id(), "17");
    // The deadline is one second ahead and the clock moves two. If the watch were not set up
    // again, the notice would stay live until the pump gave up.
    now = now.load() + 2s;
    EXPECT_TRUE(pump_until([] { return !call_notice::live_call_id() && !call_sound::ringing(); }));
}

TEST_F(CallRing, NoTimeLeftNeitherRingsNorPosts) {
    // Zero is an accepted argument, unlike a negative number: the command succeeds, but the notice
    // does not last.
    ASSERT_EQ(start("6", {{"remainingMs", 0}})->payload, "null");
    EXPECT_TRUE(pump_until([] { return !call_notice::live_call_id(); }));
    EXPECT_FALSE(call_sound::ringing());
    // The card task has run by the time a later card is posted.
    ASSERT_EQ(start("7")->payload, "null");
    ASSERT_TRUE(card_posted(1));
    // The first card recorded belongs to 7, which shows that 6 posted none.
    EXPECT_EQ(cards->shown()[0].identifier, "call-native-7");
}

TEST_F(CallRing, ASecondNoticeEndsTheFirst) {
    ASSERT_EQ(start("1")->payload, "null");
    auto first = call_notice::live_serial();
    // The first card has to be up before the second start. Otherwise its notice could end before
    // it posted, and the second card would not be at index 1 below.
    ASSERT_TRUE(card_posted(1));
    ASSERT_EQ(start("2")->payload, "null");
    auto second = call_notice::live_serial();
    EXPECT_NE(first, second);
    EXPECT_TRUE(pump_until([&] { return call_sound::ringing() == second; }));
    EXPECT_EQ(cards->closed(), std::vector<std::string>{"call-native-1"});
    ASSERT_TRUE(card_posted(2));
    EXPECT_EQ(cards->shown()[1].identifier, "call-native-2");
}

TEST_F(CallRing, AnOldStopNeverSilencesANewerRing) {
    // 41 and 42 play the part of two notices' serials. The second play takes the ring over, so the
    // stop for 41 no longer matches what is ringing and must leave it alone, while the stop for 42
    // silences it without any pumping.
    call_sound::play(std::nullopt, 41);
    call_sound::play(std::nullopt, 42);
    call_sound::stop(41);
    EXPECT_TRUE(pump_until([] { return call_sound::ringing() == 42u; }));
    call_sound::stop(42);
    EXPECT_FALSE(call_sound::ringing());
}

TEST_F(CallRing, CardButtons) {
    // The count runs on through the whole test: still 0 after the decline, 1 after the accept, 2
    // after the late accept and 3 after the click on the card's body.
    int shown_main = 0;
    auto show_main = [&] { ++shown_main; };
    // An identifier without the call-native- prefix is not a card of this module, and false says
    // the click was not taken.
    EXPECT_FALSE(call_notice::card_answer("c12.1", "call-accept", show_main));

    // Decline: the ring and the card end, the main window stays where it is, the answer is taken once.
    ASSERT_EQ(start("8")->payload, "null");
    ASSERT_TRUE(card_posted(1));
    EXPECT_TRUE(call_notice::card_answer("call-native-8", "call-decline", show_main));
    EXPECT_TRUE(pump_until([] { return !call_sound::ringing(); }));
    EXPECT_FALSE(call_notice::live_call_id());
    EXPECT_EQ(cards->closed(), std::vector<std::string>{"call-native-8"});
    // The page learns of the click from its next pulse. Handing the answer over uses it up, so the
    // same pulse sent again gets null.
    EXPECT_EQ(call("call_notice_pulse", {{"id", "8"}, {"audible", true}})->payload, R"({"id":"8","accept":false})");
    EXPECT_EQ(call("call_notice_pulse", {{"id", "8"}, {"audible", true}})->payload, "null");
    pump_until([] { return true; });
    EXPECT_EQ(shown_main, 0);

    // Accept: kept, and the main window comes forward; other windows hear nothing.
    ASSERT_EQ(start("9")->payload, "null");
    EXPECT_TRUE(call_notice::card_answer("call-native-9", "call-accept", show_main));
    // The pulse from call-1 gets null and does not use the answer up: the main window still
    // receives it right after.
    EXPECT_EQ(call("call_notice_pulse", {{"id", "9"}, {"audible", true}}, "call-1")->payload, "null");
    EXPECT_EQ(call("call_notice_pulse", {{"id", "9"}, {"audible", true}})->payload, R"({"id":"9","accept":true})");
    EXPECT_TRUE(pump_until([&] { return shown_main == 1; }));

    // Accept after the deadline keeps nothing, and still brings the window forward.
    ASSERT_EQ(start("10", {{"remainingMs", 1000}})->payload, "null");
    // Nothing pumps the loop between this step and the click, so the click has to be judged by the
    // clock and not by whether the watch has already ended the notice.
    now = now.load() + 2s;
    EXPECT_TRUE(call_notice::card_answer("call-native-10", "call-accept", show_main));
    EXPECT_EQ(call("call_notice_pulse", {{"id", "10"}, {"audible", true}})->payload, "null");
    EXPECT_TRUE(pump_until([&] { return shown_main == 2; }));

    // A click on the card's body only shows the main window.
    EXPECT_TRUE(call_notice::card_answer("call-native-11", "default", show_main));
    // Call 11 was never started, so a click is taken on the strength of the prefix, with no live
    // notice needed.
    EXPECT_TRUE(pump_until([&] { return shown_main == 3; }));
}

TEST_F(CallRing, PulseSilencesButKeepsTheNotice) {
    ASSERT_EQ(start("12")->payload, "null");
    auto serial = call_notice::live_serial();
    EXPECT_TRUE(pump_until([&] { return call_sound::ringing() == serial; }));
    EXPECT_EQ(call("call_notice_pulse", {{"id", "12"}, {"audible", false}})->payload, "null");
    // The ring has ended by the time the pulse is answered, with no pumping in between. The call
    // id and the card stay, so the call can still be answered from the card.
    EXPECT_FALSE(call_sound::ringing());
    EXPECT_EQ(call_notice::live_call_id(), "12");
    EXPECT_TRUE(cards->closed().empty());
}

TEST_F(CallRing, KeptRingtoneOrTheBuiltInOne) {
    // A named ringtone whose file is missing rings the built-in one.
    ASSERT_EQ(start("13", {{"sound", "555"}})->payload, "null");
    EXPECT_TRUE(pump_until([] { return call_sound::ringing().has_value(); }));
    EXPECT_TRUE(call_sound::ringing_built_in());

    // A kept file that is no sound gives way to the built-in one once it fails to decode.
    auto folder = call_sound::sounds_dir();
    ASSERT_TRUE(folder);
    std::filesystem::create_directories(*folder);
    // The stream is a temporary that closes at the end of the statement, so the file is complete
    // before the notice starts.
    std::ofstream(*folder / "556.m4a") << "not a sound at all";
    ASSERT_EQ(start("14", {{"sound", "556"}})->payload, "null");
    auto serial = call_notice::live_serial();
    // Both halves are needed. Notice 13 also rang the built-in tone, which the serial rules out,
    // and while the bad file is still being tried the serial may match before the tone has
    // changed.
    EXPECT_TRUE(pump_until([&] { return call_sound::ringing() == serial && call_sound::ringing_built_in(); }));

    // The kept ringtone plays when it is a sound: here the built-in one, kept as a file.
    std::ofstream(*folder / "557.m4a", std::ios::binary) << call_sound::built_in_tone();
    ASSERT_EQ(start("15", {{"sound", "557"}})->payload, "null");
    serial = call_notice::live_serial();
    EXPECT_TRUE(pump_until([&] { return call_sound::ringing() == serial; }));
    // The bytes are those of the built-in tone, yet this is false: it tells where the sound came
    // from, not what it sounds like.
    EXPECT_FALSE(call_sound::ringing_built_in());
}

TEST_F(CallRing, NotifyClearWithoutTagEndsTheRing) {
    ASSERT_EQ(start("16")->payload, "null");
    EXPECT_TRUE(pump_until([] { return call_sound::ringing().has_value(); }));
    EXPECT_EQ(call("notify_clear", {{"tag", nullptr}})->payload, "null");
    // A null tag names no single card, so the live call is cleared too. Both the id and the ring
    // are gone before the answer, without pumping.
    EXPECT_FALSE(call_notice::live_call_id());
    EXPECT_FALSE(call_sound::ringing());
}

}  // namespace
