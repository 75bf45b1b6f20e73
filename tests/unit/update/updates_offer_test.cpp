/*
 * Runs the update offer against a fake host, so that each test decides what the person seems to be
 * doing and then reads back which panel came up or whether termination was asked. Most tests set
 * the flow's state and the host's fields, make an offer, and check the host's records, the log or
 * the busy mark. The offer and the flow keep their state behind free functions, so the fixture
 * resets the offer around each test and the tables reset it again for each row. The remaining
 * tests cover the texts, the cleaning of release notes and the two installs that need more than a
 * swap: through an administrator's runner and of a held release.
 */
#include "update/updates_offer.hpp"
#include "update/updates_swap.hpp"
#include "unit/update/update_fixture.hpp"

#include "support/release_server.hpp"
#include "support/waits.hpp"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using test_support::ArchiveEntry;
using updates_flow::UpdateState;
namespace fs = std::filesystem;

// Answers from plain public fields and records what it is asked to do. The defaults describe a
// person at a visible, active window with no call and no running turn, the one situation in which
// a quiet panel is expected, so a test changes just what it is about.
class FakeHost final : public updates_offer::Host {
public:
    // A minimized window counts as not shown, though `shown` itself stays true; the "minimized"
    // row of the quiet table rests on this.
    bool main_window_shown() override { return shown && !minimized; }
    bool main_window_full_screen() override { return full_screen; }
    std::optional<std::chrono::milliseconds> idle() override { return idle_for; }
    size_t running_turns() override { return turns; }
    bool call_in_progress() override { return in_call; }
    // The answer is returned within the same call, so a test must set `modal_answer` before it
    // makes the offer.
    updates_flow::PanelAnswer show_modal(const updates_flow::PanelContent& content) override {
        modal.push_back(content);
        return modal_answer;
    }
    // The callback is kept rather than called: the panel counts as open until a test calls
    // `quiet_answer` itself. While another application is active nothing is recorded, and false
    // tells the offer that no panel came up.
    bool show_quiet(const updates_flow::PanelContent& content, std::function<void(bool, size_t)> answer) override {
        if (!active) return false;
        quiet.push_back(content);
        quiet_answer = std::move(answer);
        return true;
    }
    void raise_quiet() override { ++raised; }
    void terminate_soon() override { ++terminated; }

    bool shown = true, minimized = false, full_screen = false, in_call = false, active = true;
    size_t turns = 0;
    std::optional<std::chrono::milliseconds> idle_for = 0ms;
    std::vector<updates_flow::PanelContent> modal, quiet;
    updates_flow::PanelAnswer modal_answer;
    // Empty until a quiet panel has been accepted, and calling an empty std::function throws. In a
    // table it still holds an earlier row's callback, so it may be called only after a row that
    // showed a panel.
    std::function<void(bool, size_t)> quiet_answer;
    int raised = 0, terminated = 0;
};

class UpdatesOffer : public update_test::UpdateTest {
protected:
    // The variable is removed in case the shell that runs the tests has it set: it would turn a
    // plain offer into a relaunch.
    void SetUp() override {
        UpdateTest::SetUp();
        updates_offer::reset();
        updates_offer::set_host(m_host);
        ::unsetenv("MURMURLY_UPDATE_YES");
    }
    // The host goes before the state is reset, and the base fixture last. The variable is cleared
    // here because the first test sets it without unsetting it, and a failed ASSERT can leave a
    // test body early.
    void TearDown() override {
        updates_offer::set_host(nullptr);
        updates_offer::reset();
        ::unsetenv("MURMURLY_UPDATE_YES");
        UpdateTest::TearDown();
    }
    std::shared_ptr<FakeHost> m_host = std::make_shared<FakeHost>();
};

// With the variable set the relaunch does not wait: no time has passed and the person's idle time
// is 0 ms, yet termination is asked. The new copy then opens as usual, neither in the background
// nor hidden.
TEST_F(UpdatesOffer, RelaunchByItselfWithTheVariable) {
    ::setenv("MURMURLY_UPDATE_YES", "1", 1);
    updates_flow::set_state(UpdateState::ready("2.0.0"), false);
    updates_offer::offer(false);
    EXPECT_EQ(m_host->terminated, 1);
    EXPECT_FALSE(updates_offer::open_in_background());
    EXPECT_FALSE(updates_offer::open_hidden());
    size_t by_itself = log().find("update relaunch by itself (waited 0 min)\n");
    ASSERT_NE(by_itself, std::string::npos) << log();
    // The search starts where the first line was found, so this checks the order of the two lines
    // as well as their presence.
    EXPECT_NE(log().find("update relaunch asked\n", by_itself), std::string::npos) << log();
    ASSERT_TRUE(updates_flow::relaunch_record());
    EXPECT_EQ(updates_flow::relaunch_record()->version, "2.0.0");
    // A second offer within 10 s does not ask again.
    updates_offer::offer(false);
    EXPECT_EQ(m_host->terminated, 1);
}

// Each row after the first differs from it in one value, so a failing row names the condition that
// broke. Both bounds are inclusive: three days are 3 * 86400 = 259200 s and 259199 s is too short;
// ten minutes are 600 s and 599999 ms is too short.
TEST_F(UpdatesOffer, RelaunchByItselfAfterThreeDaysAwakeAndTenMinutesIdle) {
    struct Case {
        const char* what;
        UpdateState state;
        std::chrono::seconds waited;
        std::optional<std::chrono::milliseconds> idle;
        bool full_screen, shown, in_call;
        size_t turns;
        bool relaunch;
    } cases[] = {
        {"all met", UpdateState::ready("2.0.0"), 259200s, 600s, false, true, false, 0, true},
        {"window hidden", UpdateState::ready("2.0.0"), 259200s, 600s, false, false, false, 0, true},
        {"Installed", UpdateState::installed("2.0.0"), 259200s, 600s, false, true, false, 0, true},
        {"Held never", UpdateState::held("2.0.0"), 259200s, 600s, false, true, false, 0, false},
        {"not three days", UpdateState::ready("2.0.0"), 259199s, 600s, false, true, false, 0, false},
        {"idle 599 s", UpdateState::ready("2.0.0"), 259200s, 599999ms, false, true, false, 0, false},
        {"idle unknown", UpdateState::ready("2.0.0"), 259200s, std::nullopt, false, true, false, 0, false},
        {"full screen", UpdateState::ready("2.0.0"), 259200s, 600s, true, true, false, 0, false},
        {"in a call", UpdateState::ready("2.0.0"), 259200s, 600s, false, true, true, 0, false},
        {"a turn runs", UpdateState::ready("2.0.0"), 259200s, 600s, false, true, false, 1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the flow's state as well as the offer's, so that a relaunch asked in one row,
        // with its record and busy mark, does not decide the next.
        reset();
        updates_offer::reset();
        m_host->terminated = 0;
        m_host->idle_for = c.idle;
        m_host->full_screen = c.full_screen;
        m_host->shown = c.shown;
        m_host->in_call = c.in_call;
        m_host->turns = c.turns;
        updates_flow::set_state(c.state, false);
        // The time passes after the state was set, so all of it counts as waiting; 259200 s are
        // the 4320 min that the log line must give.
        m_clock.awake(c.waited);
        updates_offer::offer(false);
        EXPECT_EQ(m_host->terminated, c.relaunch ? 1 : 0);
        if (c.relaunch) {
            EXPECT_TRUE(updates_offer::open_in_background());
            // A window that was hidden stays hidden after the relaunch; one that was shown comes
            // back, but behind the person's other windows.
            EXPECT_EQ(updates_offer::open_hidden(), !c.shown);
            EXPECT_NE(log().find("update relaunch by itself (waited 4320 min)"), std::string::npos);
        } else {
            EXPECT_FALSE(updates_flow::busy()) << "no relaunch keeps no busy mark";
        }
    }
}

// The first row meets every condition and each other row breaks one. The idle time stays at 0 ms
// and no waiting time is added, so the relaunch by itself does not come into play.
TEST_F(UpdatesOffer, QuietPanelOncePerVersionWhenNothingImportantGoesOn) {
    struct Case {
        const char* what;
        bool shown, minimized, full_screen, in_call, active;
        size_t turns;
        bool panel;
    } cases[] = {
        {"looking at the window", true, false, false, false, true, 0, true},
        {"minimized", true, true, false, false, true, 0, false},
        {"full screen", true, false, true, false, true, 0, false},
        {"in a call", true, false, false, true, true, 0, false},
        {"a turn runs", true, false, false, false, true, 2, false},
        {"another application has the keyboard", true, false, false, false, false, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Forgets the offered version. Without this the later rows would show no panel merely
        // because 2.0.0 had been offered in the first.
        updates_offer::reset();
        m_host->quiet.clear();
        m_host->shown = c.shown;
        m_host->minimized = c.minimized;
        m_host->full_screen = c.full_screen;
        m_host->in_call = c.in_call;
        m_host->active = c.active;
        m_host->turns = c.turns;
        updates_flow::set_state(UpdateState::ready("2.0.0"), false);
        updates_offer::offer(false);
        EXPECT_EQ(m_host->quiet.size(), c.panel ? 1u : 0u);
        // An offer that was held back must not count as made, or the version would not be offered
        // quietly once the person is free.
        EXPECT_EQ(updates_offer::offered_version().has_value(), c.panel);
        if (c.panel) m_host->quiet_answer(false, 0);  // closed: the mark clears on its thread
    }
}

TEST_F(UpdatesOffer, LaterOnTheQuietPanelIsNotOfferedQuietlyAgainButAskedStill) {
    updater::Release release;
    release.version = "2.0.0";
    // Holds a direction override, a CRLF, a bell character and blanks at the end. The override and
    // the bell go, the CRLF becomes one newline and the end is trimmed; the two blanks before the
    // bullet stay, as they lie inside the text.
    release.notes = "\u202Eout\r\n  \u2022 fixed\u0007 things  ";
    updates_flow::put_staged(release, "bytes");
    updates_flow::set_state(UpdateState::ready("2.0.0"), false);
    updates_offer::offer(false);
    ASSERT_EQ(m_host->quiet.size(), 1u);
    EXPECT_EQ(m_host->quiet[0].notes, "out\n  \u2022 fixed things");
    EXPECT_EQ(m_host->quiet[0].buttons.size(), 2u);
    m_host->quiet_answer(true, 1);  // "Later"
    // Taken from the real clock, not the fixture's, because the answer is handled on a real
    // thread.
    auto limit = std::chrono::steady_clock::now() + test_support::wait_limit;
    // The answer runs on a thread of its own; a second quiet offer finds the version offered either way.
    updates_offer::offer(false);
    EXPECT_EQ(m_host->quiet.size(), 1u);
    // The asked offer shows the modal panel once the quiet one's answer has let go of the panel.
    while (m_host->modal.empty() && std::chrono::steady_clock::now() < limit) {
        // As long as the quiet panel's answer still holds the panel, an asked offer shows no modal
        // one, so the offer is repeated every 5 ms until one is recorded or the limit passes.
        updates_offer::offer(true);
        if (m_host->modal.empty()) std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(m_host->modal.size(), 1u);
    EXPECT_EQ(m_host->terminated, 0) << "the modal panel was not answered";
}

// The quiet panel is left unanswered, which keeps it open. Asking again must bring that panel
// forward and not put a modal one for the same version on top of it.
TEST_F(UpdatesOffer, AskedOfferWhileTheQuietPanelIsOpenRaisesIt) {
    updates_flow::set_state(UpdateState::ready("2.0.0"), false);
    updates_offer::offer(false);
    ASSERT_EQ(m_host->quiet.size(), 1u);
    updates_offer::offer(true);
    EXPECT_EQ(m_host->raised, 1);
    EXPECT_TRUE(m_host->modal.empty());
}

// The same answer, button 0 for Install, is given three times: during a call, while the busy mark
// is taken, and with nothing in the way. Only the third may terminate.
TEST_F(UpdatesOffer, AnswersOfTheModalPanel) {
    updates_flow::set_state(UpdateState::ready("2.0.0"), false);
    m_host->modal_answer = {true, 0};
    m_host->in_call = true;
    updates_offer::offer(true);
    EXPECT_EQ(panel_titles(), std::vector<std::string>{updates_flow::tr_page_language("updates.afterCall")});
    EXPECT_EQ(m_host->terminated, 0);
    m_host->in_call = false;
    // The test takes the mark itself to act as a check under way. It has to release it before the
    // next offer, which needs the mark for the relaunch.
    ASSERT_TRUE(updates_flow::take_busy());
    updates_offer::offer(true);
    EXPECT_EQ(panel_titles().back(), updates_flow::tr_page_language("updates.checking"));
    updates_flow::release_busy();
    updates_offer::offer(true);
    EXPECT_EQ(m_host->terminated, 1) << "Install relaunches";
    EXPECT_TRUE(updates_flow::busy()) << "the relaunch record holds the mark";
    EXPECT_FALSE(updates_offer::open_in_background());
    // A state that changed between the offer and its answer is offered anew.
    updates_offer::reset();
    // The relaunch asked above still holds the mark, so it is freed by hand before the next part.
    updates_flow::release_busy();
    updates_flow::set_state(UpdateState::ready("2.1.0"), false);
    m_host->modal.clear();
    m_host->modal_answer = {true, 1};
    // Passes Install for 2.0.0 while the state is already 2.1.0. The stale answer must lead to a
    // new panel that names 2.1.0, and the prepared answer to that one is button 1, Later.
    updates_offer::offer_after_call(UpdateState::ready("2.0.0"), true, 0);
    ASSERT_EQ(m_host->modal.size(), 1u);
    EXPECT_NE(m_host->modal[0].title.find("2.1.0"), std::string::npos);
}

TEST_F(UpdatesOffer, OfferTexts) {
    for (auto state : {UpdateState::ready("2.0.0"), UpdateState::held("2.0.0"), UpdateState::installed("2.0.0")}) {
        auto content = updates_offer::offer_content(state, "1.0.46");
        EXPECT_EQ(content.title,
                  updates_flow::fill(updates_flow::tr_page_language("updates.available"), "version", "2.0.0"));
        // A brace left in the text would be a placeholder that was not filled in.
        EXPECT_EQ(content.text.find('{'), std::string::npos) << content.text;
        EXPECT_EQ(content.notes, updates_flow::tr_page_language("updates.notesUnavailable"));
    }
}

// Notes count only if their version equals the offered one and that version is not empty: in the
// second row both are empty, hence equal, and the fallback is still used. In the row of controls,
// the CRLF becomes a newline and the tab stays, while the direction marks, the byte order mark,
// DEL and U+0085 go.
TEST(UpdatesNotesText, KeptOnlyForTheOfferedReleaseAndCleaned) {
    const std::string fallback = "none";
    struct Case {
        const char* what;
        std::string offered, version;
        std::optional<std::string> notes;
        std::string text;
    } cases[] = {
        {"another release's notes", "2.0.0", "1.9.0", "old", "none"},
        {"no offered version", "", "", "x", "none"},
        {"no notes", "2.0.0", "2.0.0", std::nullopt, "none"},
        {"blank notes", "2.0.0", "2.0.0", " \n\t ", "none"},
        {"controls and marks go", "2.0.0", "2.0.0", "a\r\nb\u200Fc\u2066d\uFEFF\x7F\u0085\te", "a\nbcd\te"},
        {"trimmed", "2.0.0", "2.0.0", "\n  New!  \n", "New!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(updates_flow::notes_text(c.offered, c.version, c.notes, fallback), c.text) << c.what;
    std::string many(20000, 'x');
    EXPECT_EQ(updates_flow::notes_text("2", "2", many, fallback).size(), 12000u);
    std::string cyrillic;
    // Each letter takes two bytes in UTF-8, so 13000 of them cut to 12000 characters leave 24000
    // bytes.
    for (int i = 0; i < 13000; ++i) cyrillic += "\u0436";
    EXPECT_EQ(updates_flow::notes_text("2", "2", cyrillic, fallback).size(), 24000u) << "characters, not bytes";
}

// The administrator install runs its helper with an argument vector: a double stands in for pkexec.
TEST_F(UpdatesOffer, AdministratorInstallPassesAnArgumentVector) {
    fs::path calls = m_home.path() / "calls.txt";
    // Writes each argument on a line of its own, then exits with 126 if REFUSE is set, as pkexec
    // does when its dialog is dismissed. Otherwise it runs the command it was given, so the copy
    // really happens, with the test's own rights.
    m_home.write("pkexec", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + calls.string() +
                               "'; done\n[ -n \"$REFUSE\" ] && exit 126\nexec \"$@\"\n");
    fs::permissions(m_home.path() / "pkexec", fs::perms::owner_all);
    updates_offer::set_admin_runner(m_home.path() / "pkexec");
    const fs::path tmpdir = m_home.path() / "tmp";
    fs::create_directories(tmpdir);
    // Puts the unpacked folder where the test can look for it and see that it is gone afterwards.
    m_home.set_env("TMPDIR", tmpdir.string());
    // An apostrophe, blanks and a command substitution: a shell reading this path unquoted would
    // split it or run the command, and the recorded arguments would differ.
    fs::path bundle = m_home.path() / "Mur'murly $(touch pwned)";
    m_home.write("Mur'murly $(touch pwned)/share/murmurly/version", "1.0.46");
    updates_flow::Staged staged;
    staged.release.version = "2.0.0";
    staged.archive = test_support::tar_gz_entries({{"new/", ArchiveEntry::Kind::folder, "", "", 0755},
                                                   {"new/share/murmurly/version", ArchiveEntry::Kind::file, "2.0.0"}});
    auto installed = updates_offer::admin_install(staged, bundle);
    ASSERT_TRUE(installed) << installed.error();
    std::ifstream in(bundle / "share/murmurly/version");
    std::string version;
    in >> version;
    EXPECT_EQ(version, "2.0.0");
    std::ifstream recorded(calls);
    std::vector<std::string> args;
    for (std::string line; std::getline(recorded, line);) args.push_back(line);
    // Asserted before the indexing below: the program comes first, the unpacked folder sixth and
    // the bundle last.
    ASSERT_EQ(args.size(), 7u);
    EXPECT_EQ(args[0], "/bin/cp");
    EXPECT_TRUE(args[5].starts_with((tmpdir / "murmurly-install-").string())) << "unpacked under TMPDIR: " << args[5];
    EXPECT_TRUE(fs::is_empty(tmpdir)) << "the unpacked folder is removed";
    EXPECT_EQ(args.back(), bundle.string()) << "the path arrives whole, never read by a shell";
    EXPECT_FALSE(fs::exists(m_home.path() / "pwned"));

    ::setenv("REFUSE", "1", 1);
    // The variable is unset straight after the call and before the ASSERT, so a failure here does
    // not leave it to later tests.
    auto refused = updates_offer::admin_install(staged, bundle);
    ::unsetenv("REFUSE");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "the administrator's password was not given");
    // SetUp does not set the runner, so the usual path is put back by hand.
    updates_offer::set_admin_runner("/usr/bin/pkexec");
}

// Without a staged release the install is declined and no busy mark stays behind. The second half
// stages one and calls with the mark taken.
TEST_F(UpdatesOffer, HeldWithoutAStagedReleaseIsOfferedAgain) {
    updates_flow::set_state(UpdateState::held("2.0.0"), false);
    m_host->modal_answer = {true, 0};
    ASSERT_FALSE(updates_offer::install_held("2.0.0"));
    EXPECT_FALSE(updates_flow::busy());
    updater::Release release;
    release.version = "2.0.0";
    updates_flow::put_staged(release, "bytes");
    ASSERT_TRUE(updates_flow::take_busy());
    // True means that the staged release was taken up, not that it was installed: the failure is
    // told in a panel, the release goes back for another try and the caller's mark is released.
    EXPECT_TRUE(updates_offer::install_held("2.0.0")) << "the test program lies in no bundle";
    EXPECT_EQ(updates_flow::staged_version(), "2.0.0") << "put back";
    EXPECT_FALSE(updates_flow::busy());
    EXPECT_EQ(panel_titles(), std::vector<std::string>{updates_flow::tr_page_language("updates.installFailed")});
}

}  // namespace
