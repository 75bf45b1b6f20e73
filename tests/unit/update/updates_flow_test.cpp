/*
 * Tests the rules around an update check: how the state drives the menu item and the title bar
 * button, when the next check is due, how an asked check answers, and how the app's folder is
 * found, judged and swept. The state tests set a state, move the fixture's clock and read what the
 * sinks or since_ready tell. The loop tests run run_update_loop with a ScriptedHost, whose sleep
 * moves that same clock, so hours pass at once and the recorded order of events is the result. The
 * bundle and preference tests work on files in a temporary home.
 */
#include "update/updates_ask.hpp"
#include "update/updates_flow.hpp"
#include "update/updates_swap.hpp"
#include "unit/update/update_fixture.hpp"

#include "lib/config.hpp"
#include "lib/texts.hpp"
#include "lib/preferences.hpp"
#include "support/waits.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using update_test::UpdateTest;
using updates_flow::UpdateState;
namespace fs = std::filesystem;

using UpdatesState = UpdateTest;

TEST_F(UpdatesState, ReadyInstantsAndAsksFollowTheVersion) {
    // The second argument of set_state is the ask. since_ready keeps two things for a version, the
    // instant it became ready and whether it was asked for; both carry over to Installed, and a
    // later false does not take the ask back.
    updates_flow::set_state(UpdateState::ready("2.0"), false);
    m_clock.awake(100s);
    updates_flow::set_state(UpdateState::ready("2.0"), false);
    EXPECT_EQ(updates_flow::since_ready().elapsed, 100s) << "the same version keeps its first instant";
    EXPECT_FALSE(updates_flow::since_ready().asked);

    updates_flow::set_state(UpdateState::installed("2.0"), true);
    EXPECT_EQ(updates_flow::since_ready().elapsed, 100s) << "Installed of the same version keeps the instant";
    EXPECT_TRUE(updates_flow::since_ready().asked);
    updates_flow::set_state(UpdateState::ready("2.0"), false);
    EXPECT_TRUE(updates_flow::since_ready().asked) << "an ask once made stays";

    updates_flow::set_state(UpdateState::ready("2.1"), false);
    EXPECT_EQ(updates_flow::since_ready().elapsed, 0s) << "a new version starts anew";
    // Without these 5 s the next line would prove nothing, as an instant that was kept would read
    // 0 s too.
    m_clock.awake(5s);
    updates_flow::set_state(UpdateState::failed("2.2", 1), false);
    EXPECT_EQ(updates_flow::since_ready().elapsed, 0s) << "Failed clears the instant";
    EXPECT_FALSE(updates_flow::since_ready().asked);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::failed("2.2", 1));
}

TEST_F(UpdatesState, DebugForms) {
    // The log lines of failed updates contain these forms, so a change here changes the log as
    // well. Quotes and backslashes in a version are escaped: a"b\c gives Ready("a\"b\\c").
    struct Case {
        UpdateState state;
        std::string text;
    } cases[] = {
        {UpdateState::idle(), "Idle"},
        {UpdateState::downloading("2.0"), "Downloading(\"2.0\")"},
        {UpdateState::ready("2.0"), "Ready(\"2.0\")"},
        {UpdateState::held("2.0"), "Held(\"2.0\")"},
        {UpdateState::installed("2.0"), "Installed(\"2.0\")"},
        {UpdateState::failed("2.0", 2), "Failed { version: \"2.0\", tries: 2 }"},
        {UpdateState::ready("a\"b\\c"), "Ready(\"a\\\"b\\\\c\")"},
    };
    for (const auto& c : cases) EXPECT_EQ(updates_flow::debug_text(c.state), c.text);
}

TEST_F(UpdatesState, MenuItemFollowsTheState) {
    struct Case {
        UpdateState state;
        std::string key;
        bool enabled;
        std::string version;
    } cases[] = {
        {UpdateState::idle(), "updates", true, ""},
        {UpdateState::failed("2.0", 3), "updates", true, ""},
        {UpdateState::downloading("2.0"), "updates.downloading", false, ""},
        {UpdateState::ready("2.0"), "updates.relaunch", true, "2.0"},
        {UpdateState::installed("2.0"), "updates.relaunch", true, "2.0"},
        {UpdateState::held("2.0"), "updates.installPassword", true, "2.0"},
    };
    std::vector<updates_flow::MenuItemView> seen;
    // The sink writes to a local vector; the fixture's reset takes it out before it sets a state
    // again.
    updates_flow::set_menu_sink([&](const updates_flow::MenuItemView& view) { seen.push_back(view); });
    for (const auto& c : cases) {
        SCOPED_TRACE(updates_flow::debug_text(c.state));
        updates_flow::set_state(c.state, false);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back().key, c.key);
        EXPECT_EQ(seen.back().enabled, c.enabled);
        // The expected text is built from the row's key, so new wording in a translation does not
        // break the test, while a placeholder left unfilled does.
        EXPECT_EQ(seen.back().text, updates_flow::fill(std::string(lib::tr(c.key)), "version", c.version));
        EXPECT_EQ(seen.back().text.find("{version}"), std::string::npos);
    }
    EXPECT_EQ(updates_flow::menu_item_view(UpdateState::ready("2.0")).text,
              updates_flow::fill(std::string(lib::tr_in("updates.relaunch", lib::ui_language())), "version", "2.0"));
}

TEST_F(UpdatesState, TitleBarButtonShowsOnAskHeldOrAfterTwentyHours) {
    // Collects each call of the sink and not just the last value, so a repeated call for an
    // unchanged button shows up as an extra entry.
    std::vector<bool> changes;
    updates_flow::set_button_sink([&](bool shown, const std::string&) { changes.push_back(shown); });
    updates_flow::set_state(UpdateState::ready("2.0"), false);
    EXPECT_TRUE(changes.empty()) << "a quiet Ready waits";
    // Twenty hours are 72,000 s, so this is one second short. The clock calls nobody when it
    // moves; the button can only appear at the next refresh.
    m_clock.awake(71999s);
    updates_flow::refresh_update_ui();
    EXPECT_TRUE(changes.empty());
    m_clock.awake(1s);
    updates_flow::refresh_update_ui();
    updates_flow::refresh_update_ui();
    EXPECT_EQ(changes, (std::vector<bool>{true})) << "72,000 s of uptime show it, once";
    updates_flow::set_state(UpdateState::idle(), false);
    EXPECT_EQ(changes, (std::vector<bool>{true, false}));
    updates_flow::set_state(UpdateState::held("2.1"), false);
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true})) << "Held shows at once";
    updates_flow::set_state(UpdateState::idle(), false);
    updates_flow::set_state(UpdateState::ready("2.2"), true);
    EXPECT_EQ(changes, (std::vector<bool>{true, false, true, false, true})) << "an asked Ready shows at once";
}

TEST_F(UpdatesState, ANewTitleBarLayoutGetsAShownButtonAgain) {
    std::vector<bool> changes;
    updates_flow::set_button_sink([&](bool shown, const std::string&) { changes.push_back(shown); });
    updates_flow::button_layout_changed();
    EXPECT_TRUE(changes.empty()) << "no button, nothing to make again";
    updates_flow::set_state(UpdateState::ready("2.0"), true);
    ASSERT_EQ(changes, (std::vector<bool>{true}));
    // The state is the same as before, so a plain refresh would stay silent; a changed layout has
    // to tell the sink true once more, each time.
    updates_flow::button_layout_changed();
    updates_flow::button_layout_changed();
    EXPECT_EQ(changes, (std::vector<bool>{true, true, true})) << "each new layout makes the shown button again";
    updates_flow::refresh_update_ui();
    EXPECT_EQ(changes.size(), 3u) << "and it counts as shown afterwards";
}

TEST_F(UpdatesState, BusyMarkAndTheRelaunchRecord) {
    EXPECT_TRUE(updates_flow::take_busy());
    EXPECT_FALSE(updates_flow::take_busy());
    // The record limits how long the mark can be held against a new caller. Its instant is uptime:
    // after 10 s take_busy still refuses, after 10.001 s it gives the mark to the caller and
    // clears the record.
    updates_flow::set_relaunch_record(updates_flow::RelaunchRecord{"2.0", m_clock.steady_now()});
    m_clock.awake(10s);
    EXPECT_FALSE(updates_flow::take_busy()) << "exactly 10 s still holds";
    m_clock.awake(1ms);
    EXPECT_TRUE(updates_flow::take_busy()) << "an older record lets go of the mark";
    EXPECT_FALSE(updates_flow::relaunch_record());
}

TEST_F(UpdatesState, StagedReleaseIsTakenByItsVersionOnly) {
    updater::Release release;
    release.version = "2.0";
    updates_flow::put_staged(release, "bytes");
    // The version is matched as text, though compare_versions counts 2.0 and 2.0.0 as equal. A
    // refused take leaves the release in place; a successful one empties the slot, so the archive
    // is handed out once.
    EXPECT_FALSE(updates_flow::take_staged("2.0.0"));
    EXPECT_FALSE(updates_flow::take_staged("2"));
    auto taken = updates_flow::take_staged("2.0");
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->archive, "bytes");
    EXPECT_FALSE(updates_flow::take_staged("2.0"));
}

// ---- the schedule ----

TEST(UpdatesSchedule, WaitAfterACheck) {
    // The wait after a failure starts at 600 s and doubles with each try up to an hour: 600, 1200,
    // 2400, then 3600 instead of 4800. No tries count like one. The row with 4,000,000,000 tries
    // shows that the doubling must be capped before it can overflow.
    struct Case {
        UpdateState state;
        int64_t seconds;
    } cases[] = {
        {UpdateState::idle(), 3600},           {UpdateState::ready("2.0"), 3600},
        {UpdateState::failed("2.0", 0), 600},  {UpdateState::failed("2.0", 1), 600},
        {UpdateState::failed("2.0", 2), 1200}, {UpdateState::failed("2.0", 3), 2400},
        {UpdateState::failed("2.0", 4), 3600}, {UpdateState::failed("2.0", 4000000000u), 3600},
    };
    for (const auto& c : cases) EXPECT_EQ(updates_flow::wait_span(c.state).count(), c.seconds) << c.state.tries;
}

TEST(UpdatesSchedule, DueRules) {
    // wall and uptime are the times since the last check. A check is due when either reaches the
    // wait, or when wall is more than 60 s ahead of uptime: 661 - 600 = 61 is enough, 660 - 600 =
    // 60 is not. A negative wall time neither brings the check nearer nor holds it back.
    struct Case {
        std::chrono::seconds wall;
        std::chrono::seconds uptime;
        std::chrono::seconds wait;
        bool due;
        const char* why;
    } cases[] = {
        {600s, 600s, 600s, true, "the awake time reached the wait"},
        {599s, 599s, 600s, false, "not yet"},
        {3000s, 3000s, 3600s, false, "an hour's wait, 50 min awake"},
        {3600s, 3000s, 3600s, true, "an hour of wall time"},
        {660s, 600s, 3600s, false, "60 s ahead is not a sleep"},
        {661s, 600s, 3600s, true, "more than 60 s ahead: the machine slept"},
        {-5000s, 600s, 3600s, false, "a wall clock set back counts as no time"},
    };
    for (const auto& c : cases) EXPECT_EQ(updates_flow::due(c.wall, c.uptime, c.wait), c.due) << c.why;
}

// A loop host that advances the split clock on each sleep and stops after a number of sleeps.
class ScriptedHost final : public updates_flow::LoopHost {
public:
    ScriptedHost(update_test::SplitClock& clock, int sleeps) : m_clock(clock), m_sleeps_left(sleeps) {}
    bool sleep(std::chrono::seconds span) override {
        // The count is looked at first, so the call that ends the loop moves no clock and leaves
        // no event. With 3 sleeps allowed, the fourth call returns false.
        if (m_sleeps_left-- <= 0) return false;
        events.push_back("sleep " + std::to_string(span.count()));
        // asleep_on_sleep counts from 0, which is the first wait of 60 s, and -1 matches no sleep.
        // On the chosen one uptime gains half the span and the wall 61 s more than that: 300 s and
        // 361 s for a span of 600 s.
        if (asleep_on_sleep == static_cast<int>(sleeps)) {
            m_clock.awake(span / 2);
            m_clock.asleep(61s);
        } else {
            m_clock.awake(span);
        }
        ++sleeps;
        return true;
    }
    void sweep() override { events.push_back("sweep"); }
    bool auto_update_disabled() override { return disabled; }
    void quiet_check() override {
        events.push_back("check");
        // Plays a check that fails for one version and counts the tries up, because the loop takes
        // its next wait from this state.
        if (fail_checks) {
            auto now = updates_flow::state_snapshot();
            updates_flow::set_state(
                UpdateState::failed("2.0", now.kind == UpdateState::Kind::Failed ? now.tries + 1 : 1), false);
        }
    }
    void offer_and_refresh() override { events.push_back("offer"); }

    std::vector<std::string> events;
    bool disabled = false;
    bool fail_checks = false;
    int asleep_on_sleep = -1;
    size_t sleeps = 0;

private:
    update_test::SplitClock& m_clock;
    int m_sleeps_left;
};

int checks_in(const std::vector<std::string>& events) {
    return static_cast<int>(std::count(events.begin(), events.end(), "check"));
}

TEST_F(UpdatesState, LoopChecksHourlyAndOffersEveryTenMinutes) {
    // One first wait of 60 s, six ticks up to the second check and six more after it.
    ScriptedHost host(m_clock, 1 + 6 + 6);
    updates_flow::run_update_loop(host);
    std::vector<std::string> first(host.events.begin(), host.events.begin() + 15);
    EXPECT_EQ(first, (std::vector<std::string>{"sleep 60", "sweep", "check", "offer", "sleep 600", "offer", "sleep 600",
                                               "offer", "sleep 600", "offer", "sleep 600", "offer", "sleep 600",
                                               "offer", "sleep 600"}));
    // The offer is made at the tick itself, before the check that falls due there. The sixth tick
    // ends 6 × 600 = 3600 s after the first check, the wait for Idle.
    EXPECT_EQ(host.events[15], "offer");
    EXPECT_EQ(host.events[16], "check") << "six ticks make the hour";
}

TEST_F(UpdatesState, LoopRetriesFailuresSoonerEachTimeLonger) {
    // After the first wait come 1, 2 and 4 ticks, for the waits of 600, 1200 and 2400 s after one,
    // two and three failures. The fourth check falls on the last sleep, so the wait after it is
    // not measured.
    ScriptedHost host(m_clock, 1 + 1 + 2 + 4);
    host.fail_checks = true;
    updates_flow::run_update_loop(host);
    // Sleeps between checks: 600 s, then 1200 s, then 2400 s, then 3600 s.
    std::vector<int> ticks;
    // -1 stands for no check yet, so that the first check starts the count without storing one.
    int count = -1;
    for (const auto& event : host.events) {
        if (event == "check") {
            if (count >= 0) ticks.push_back(count);
            count = 0;
        } else if (event == "sleep 600") {
            ++count;
        }
    }
    EXPECT_EQ(ticks, (std::vector<int>{1, 2, 4}));
    EXPECT_EQ(checks_in(host.events), 4);
}

TEST_F(UpdatesState, LoopChecksAtTheTickAfterTheMachineSlept) {
    ScriptedHost host(m_clock, 1 + 2);
    host.asleep_on_sleep = 1;  // the first 600 s tick: 300 s awake, then 61 s asleep
    // At that tick the wall is 361 s on and uptime 300 s; the 61 s between them make the check due
    // long before the hour. The times then count from the new check, so the next tick sees no gap
    // and only offers.
    updates_flow::run_update_loop(host);
    EXPECT_EQ(host.events, (std::vector<std::string>{"sleep 60", "sweep", "check", "offer", "sleep 600", "offer",
                                                     "check", "offer", "sleep 600", "offer"}));
}

TEST_F(UpdatesState, AutoUpdateDisabledSweepsLogsAndStops) {
    // Far more sleeps are allowed than are used, so it is the loop that ends itself and not the
    // host. Old copies are swept even with the checks turned off.
    ScriptedHost host(m_clock, 100);
    host.disabled = true;
    updates_flow::run_update_loop(host);
    EXPECT_EQ(host.events, (std::vector<std::string>{"sleep 60", "sweep"}));
    EXPECT_NE(log().find("updates: AutoUpdateDisabled, no quiet checks\n"), std::string::npos) << log();
}

// ---- the asked check ----

TEST_F(UpdatesState, TheExitEndsTheUpdateThreadsWaitAndJoinsIt) {
    // A first wait far longer than the test's limit: only the stop can end it in time.
    lib::AppContext context = lib::app_context();
    context.updater.first_check_s = 24 * 3600;
    lib::set_app_context(context);
    // The context has to be set before the thread starts, so that its first wait is the long one.
    updates_flow::start_update_thread();
    EXPECT_TRUE(updates_flow::stop_update_thread(test_support::wait_limit));
    EXPECT_TRUE(offers().empty()) << "the loop ended before its first check";
}

TEST_F(UpdatesState, AskedCheckAnswersByState) {
    // These states are answered without a server, and the fixture sets no check env. Downloading,
    // and Ready during a call, get a panel; Held and Installed get the offer, with true because it
    // was asked for. Idle and Failed are not in the table.
    struct Case {
        UpdateState state;
        bool in_call;
        std::string panel;  // the key of the panel's title, or empty
        bool offered;
    } cases[] = {
        {UpdateState::downloading("2.0"), false, "updates.downloading", false},
        {UpdateState::ready("2.0"), true, "updates.afterCall", false},
        {UpdateState::held("2.0"), false, "", true},
        {UpdateState::installed("2.0"), false, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(updates_flow::debug_text(c.state));
        m_panels.clear();
        m_offers.clear();
        updates_flow::set_state(c.state, false);
        // The probe refers to the row of this round, so it is replaced in each round and cleared
        // after the loop, before the table goes away.
        updates_ask::set_call_probe([&] { return c.in_call; });
        updates_ask::run_asked_check();
        if (c.panel.empty()) EXPECT_TRUE(panel_titles().empty());
        else EXPECT_EQ(panel_titles(), std::vector<std::string>{updates_flow::tr_page_language(c.panel)});
        EXPECT_EQ(offers(), c.offered ? std::vector<bool>{true} : std::vector<bool>{});
    }
    updates_ask::set_call_probe({});
}

TEST_F(UpdatesState, CheckNowWhileACheckRunsAnswersAlreadyChecking) {
    ASSERT_TRUE(updates_flow::take_busy());  // a check asking the endpoint
    updates_ask::check_now();
    // check_now may answer from another thread, so the test polls for the panel. The limit uses
    // the real steady clock, as m_clock moves only when the test moves it and would never reach
    // it.
    auto limit = std::chrono::steady_clock::now() + test_support::wait_limit;
    while (panel_titles().empty() && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(panel_titles(), std::vector<std::string>{updates_flow::tr_page_language("updates.checking")});
    EXPECT_TRUE(updates_flow::busy()) << "the mark stays the running check's";
}

// ---- the bundle ----

TEST(UpdatesBundle, BundleOfAnExecutable) {
    test_support::TempHome home;
    // A bundle is the folder above bin/ if it holds share/murmurly/bundle. The marker is an empty
    // file here, so its presence is enough. The space in the folder's name has to come through
    // unchanged.
    fs::path bundle = home.path() / "Murmurly app";
    home.write("Murmurly app/share/murmurly/bundle", "");
    home.write("Murmurly app/bin/murmurly", "");
    home.write("plain/bin/murmurly", "");
    EXPECT_EQ(updates_swap::bundle_of(bundle / "bin/murmurly"), bundle);
    EXPECT_FALSE(updates_swap::bundle_of(home.path() / "plain/bin/murmurly")) << "no marker: a shared prefix";
    EXPECT_FALSE(updates_swap::bundle_of(bundle / "murmurly")) << "not in bin/";
    EXPECT_FALSE(updates_swap::bundle_of("/bin/murmurly"));
    EXPECT_FALSE(updates_swap::bundle_of("murmurly"));
}

TEST(UpdatesBundle, SiblingNames) {
    // The name is a dot, the folder's own name, a dot, the tag, a hyphen and the number, in the
    // same parent folder. sweep_old_copies looks for the names with the tag old, so the two have
    // to agree.
    EXPECT_EQ(updates_swap::sibling_path("/opt/Murmurly app", "update", 4242),
              fs::path("/opt/.Murmurly app.update-4242"));
    EXPECT_EQ(updates_swap::sibling_path("/opt/murmurly", "old", 7), fs::path("/opt/.murmurly.old-7"));
}

TEST(UpdatesBundle, SweepRemovesOldCopyFoldersAndLinksOnly) {
    test_support::TempHome home;
    fs::path bundle = home.path() / "Murmurly app";
    home.write("Murmurly app/bin/murmurly", "");
    // Only folders and links named after this very bundle with the tag old may go. The plain file
    // old-2, the update-4 folder and old-5, which belongs to a bundle of another name, have to
    // stay.
    home.write(".Murmurly app.old-1/bin/murmurly", "");
    home.write(".Murmurly app.old-2", "a plain file");
    home.write("kept/file", "");
    fs::create_directory_symlink(home.path() / "kept", home.path() / ".Murmurly app.old-3");
    home.write(".Murmurly app.update-4/bin/murmurly", "");
    home.write(".Murmurly.old-5/x", "");
    updates_swap::sweep_old_copies(bundle);
    EXPECT_FALSE(fs::exists(home.path() / ".Murmurly app.old-1"));
    EXPECT_TRUE(fs::exists(home.path() / ".Murmurly app.old-2"));
    // symlink_status looks at the link itself. A plain exists follows it, and would also be false
    // if the link were still there and its target gone.
    EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / ".Murmurly app.old-3")));
    EXPECT_TRUE(fs::exists(home.path() / "kept/file")) << "a link goes, not what it points to";
    EXPECT_TRUE(fs::exists(home.path() / ".Murmurly app.update-4"));
    EXPECT_TRUE(fs::exists(home.path() / ".Murmurly.old-5"));
    EXPECT_TRUE(fs::exists(bundle / "bin/murmurly"));
}

TEST(UpdatesBundle, Places) {
    test_support::TempHome home;
    fs::path bundle = home.path() / "murmurly";
    home.write("murmurly/share/murmurly/bundle", "");
    // No bundle counts as ReadOnly, and so does one whose parent folder does not exist. The middle
    // case is a bundle in a folder the test can write to.
    EXPECT_EQ(updates_swap::place_of(std::nullopt), updates_flow::AppPlace::ReadOnly);
    EXPECT_EQ(updates_swap::place_of(bundle), updates_flow::AppPlace::InPlace);
    EXPECT_EQ(updates_swap::place_of(home.path() / "missing/murmurly"), updates_flow::AppPlace::ReadOnly);
}

}  // namespace

namespace {

TEST(UpdatesPreferences, AutoUpdateDisabledIsReadFromThePersonsPreferences) {
    test_support::TempHome home;
    // One host serves all the values below, so it has to read the preference again at each call
    // and not keep its first answer.
    auto host = updates_flow::program_loop_host();
    EXPECT_FALSE(host->auto_update_disabled()) << "no preferences";
    // The first element names its type, and the other braces convert to it. Both spellings of true
    // and of false are accepted, and a present key with a false value does not turn the checks
    // off.
    for (auto [value, disabled] : {std::pair{"true", true}, {"1", true}, {"false", false}, {"0", false}}) {
        ASSERT_TRUE(lib::write_preferences(home.path(), "app.murmurly.mac", {{"AutoUpdateDisabled", value}},
                                           lib::load_preferences(home.path(), "app.murmurly.mac")));
        EXPECT_EQ(host->auto_update_disabled(), disabled) << value;
    }
}

}  // namespace
