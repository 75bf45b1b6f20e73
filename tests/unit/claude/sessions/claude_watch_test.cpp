/*
 * Runs the session watcher on real transcript files under a temporary home and checks what each
 * run hands back. The usual path is: write a transcript, run once to register the file and take
 * its position, run again to get nothing, change the file, wait for the wake-up and run once more.
 * The watcher's thread and the test meet in the wake callback and in the entry's flags, so the
 * tests wait for a wake-up instead of sleeping. Later tests cover the limit on watched files, the
 * end of a registration, lost events and over-long lines, and the last one starts and stops the
 * thread itself.
 */
#include "claude/sessions/claude_watch.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/app_log.hpp"
#include "support/threads.hpp"
#include "support/waits.hpp"

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <thread>

#include "lib/log.hpp"
#include "sessions_fixture.hpp"

namespace {

using claude_watch::WatchEntry;
using claude_watch::WatchOutcome;
using Kind = WatchOutcome::Kind;

// Counts the watch task's wake-ups; a wait is bounded only to end a hang.
class Wakes {
public:
    // The callback keeps a bare pointer to this object, so the counter has to outlive every
    // registration that may still call it. The tests get this from the order of declaration:
    // sessions and file watches are destroyed before the counter they wake.
    std::function<void()> fn() {
        return [this] {
            std::lock_guard lock(m_mutex);
            ++m_count;
            m_changed.notify_all();
        };
    }
    // Read before a change, this is the baseline that wait_past() compares with afterwards.
    int count() {
        std::lock_guard lock(m_mutex);
        return m_count;
    }
    // Waits through wake-ups until `done` holds (an attribute change may come before the event looked for).
    bool wait_until(const std::function<bool()>& done) {
        // The deadline is fixed once for the whole wait. A limit per wake-up would start again
        // with each unrelated event and might never end.
        const auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        std::unique_lock lock(m_mutex);
        // `done` runs with m_mutex held, so it must not call count() or another locking method
        // here: a std::mutex cannot be taken twice by one thread. After a timeout it is asked one
        // last time.
        while (!done())
            if (m_changed.wait_until(lock, deadline) == std::cv_status::timeout) return done();
        return true;
    }
    // Compares counts instead of waiting for the next notification, so a wake that came early is
    // not lost: with `seen` 2 and the count already 3, it returns without sleeping.
    bool wait_past(int seen) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, test_support::wait_limit, [&] { return m_count > seen; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_count = 0;
};

// One assistant line with a single tool call. The doubled braces are fmt's escape for literal
// ones, and the arguments go in unescaped, so they must already be fit for a JSON string.
std::string tool_use(const std::string& uuid, const std::string& call) {
    return fmt::format(
               R"({{"type":"assistant","uuid":"{}","timestamp":"2026-01-02T03:04:06Z","message":{{"model":"claude-opus","content":[{{"type":"tool_use","id":"{}","name":"Bash","input":{{"command":"ls"}}}}],"stop_reason":"tool_use"}}}})",
               uuid, call) +
           "\n";
}

// `call` has to repeat the id given to tool_use(), since that id, not the uuid, joins a result to
// its call.
std::string tool_result(const std::string& uuid, const std::string& call, const std::string& output) {
    return fmt::format(
               R"({{"type":"user","uuid":"{}","timestamp":"2026-01-02T03:04:07Z","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"{}","content":"{}"}}]}}}})",
               uuid, call, output) +
           "\n";
}

class Watcher : public sessions_test::SessionsHome {
protected:
    // The base fixture is built by now, so the home exists and the log opened under it can be read
    // back by log().
    Watcher() { (void)test_support::open_app_log(home.path()); }

    // The test holds the entry through this struct. Dropping it ends the registration, which later
    // tests do by hand to check the count.
    struct Watched {
        std::string id;
        std::filesystem::path path;
        std::shared_ptr<WatchEntry> entry = std::make_shared<WatchEntry>();
    };

    // Registers nothing yet; the first run() does. The modification time is set to 1000 seconds
    // after the epoch, far from the time a later write gives the file.
    Watched start(int n, const std::string& text) {
        Watched w{sessions_test::session_id(n), {}};
        w.path = write_transcript(w.id, text, 1'000'000);
        return w;
    }

    // Runs on the test's own thread. The wake function is handed in on each run, because any of
    // them may be the one that registers the file.
    WatchOutcome run(Watched& w, uint64_t line_cap = claude_sessions_read::line_cap_bytes) {
        return claude_watch::watch_session(w.id, w.entry, wakes.fn(), line_cap);
    }

    // Appends and waits until the watcher reports the change.
    void append(Watched& w, const std::string& text) {
        // The count has to be read before the write: if the wake came first and were counted in,
        // the wait below would run to its limit.
        const int seen = wakes.count();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before the wait begins.
        std::ofstream(w.path, std::ios::binary | std::ios::app) << text;
        ASSERT_TRUE(wakes.wait_past(seen));
        // Holds only if the watcher marks the entry before it calls the wake: a caller that woke
        // to an unmarked entry would see no reason to run.
        EXPECT_TRUE(w.entry->dirty.load());
    }

    std::string log() { return test_support::read_file(test_support::app_log(home.path())); }

    // Only text for the cwd field of the records; no folder of this name is made here.
    std::string cwd = home_text() + "/w";
    Wakes wakes;
};

TEST_F(Watcher, TheFirstRunStartsAndWatchesThenAnAppendGivesOnlyTheNewEvents) {
    Watched w = start(1, sessions_test::prompt_line("p1", "first", cwd));
    WatchOutcome first = run(w);
    ASSERT_EQ(first.kind, Kind::records) << first.error;
    // A true flag with no records marks a new start, as opposed to an update. One line in the file
    // gives 1 for both `from` and `to`.
    EXPECT_TRUE(first.flag);
    EXPECT_TRUE(first.records.empty());
    EXPECT_EQ(first.from, 1u);
    EXPECT_EQ(first.to, 1u);
    EXPECT_TRUE(w.entry->dirty.exchange(false));  // one more run follows the registration
    EXPECT_EQ(run(w).kind, Kind::nothing);

    append(w, tool_use("a1", "t1"));
    WatchOutcome update = run(w);
    ASSERT_EQ(update.kind, Kind::records);
    EXPECT_FALSE(update.flag);
    ASSERT_EQ(update.records.size(), 1u);
    EXPECT_EQ(update.records[0].id(), "a1");
    // The positions count lines: the one appended line moves them from 1 to 2, and `from` is where
    // the last run stopped.
    EXPECT_EQ(update.from, 1u);
    EXPECT_EQ(update.to, 2u);

    append(w, tool_result("r1", "t1", "the output"));
    WatchOutcome result = run(w);
    ASSERT_EQ(result.kind, Kind::records);
    ASSERT_EQ(result.records.size(), 1u);
    // The result line's own uuid, r1, does not appear. Its output is joined through t1 to the
    // call, so the record comes back as a1 with a body, while the position still moves on by the
    // line read, from 2 to 3.
    EXPECT_EQ(result.records[0].id(), "a1");
    EXPECT_EQ(result.records[0].body(), "the output");
    EXPECT_EQ(result.from, 2u);
    EXPECT_EQ(result.to, 3u);
    EXPECT_EQ(run(w).kind, Kind::nothing);
}

// A session's background tasks leave through the sink the setup hands in, when they changed and only then.
TEST_F(Watcher, ChangedBackgroundTasksGoToTheFrameSink) {
    std::vector<claude_proto::AgentUp> sent;
    // `sent` has no lock: the test reads it straight after run(), so it counts on the frames being
    // handed over within that call.
    claude_watch::set_frame_sink([&](claude_proto::AgentUp frame) { sent.push_back(std::move(frame)); });
    // Declared after `sent` and so destroyed before it: the sink, which holds the vector by
    // reference, is unset first, also when a failed ASSERT leaves the test early.
    struct Unset {
        ~Unset() { claude_watch::set_frame_sink(nullptr); }
    } unset;
    const std::string launch =
        R"({"type":"assistant","uuid":"a1","timestamp":"2026-01-02T03:04:06Z","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"sleep 9","description":"nap","run_in_background":true}}]}})"
        "\n";
    // The launch is in the transcript before the first run, so that run alone, without any update,
    // has to send the task.
    Watched w = start(1, sessions_test::prompt_line("p1", "first", cwd) + launch);
    ASSERT_EQ(run(w).kind, Kind::records);
    ASSERT_EQ(sent.size(), 1u);
    ASSERT_TRUE(sent[0].has_session_tasks());
    EXPECT_EQ(sent[0].session_tasks().session_id(), w.id);
    ASSERT_EQ(sent[0].session_tasks().tasks_size(), 1);
    // Until a result names the background command, the task goes by the id of its tool call.
    EXPECT_EQ(sent[0].session_tasks().tasks(0).id(), "b1");
    EXPECT_EQ(sent[0].session_tasks().tasks(0).description(), "nap");

    // A call without run_in_background is no background task, so this update must not send a
    // second frame.
    append(w, tool_use("a2", "t2"));
    run(w);
    EXPECT_EQ(sent.size(), 1u);  // no task changed
    append(w, tool_result("r1", "b1", "Command running in background with ID: q7."));
    run(w);
    ASSERT_EQ(sent.size(), 2u);
    // The id now comes from the result's text, without the full stop that ends the sentence. The
    // change of id is what makes the task count as changed.
    EXPECT_EQ(sent[1].session_tasks().tasks(0).id(), "q7");
}

TEST_F(Watcher, AReplacedShrunkOrTouchedTranscriptIsReadAgainFromItsStart) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> change;
    };
    const std::string two =
        sessions_test::prompt_line("p1", "first", cwd) + sessions_test::prompt_line("p2", "two", cwd);
    // The three changes look different to a watcher: the rename puts another inode at the path,
    // the truncation keeps the inode but shortens it, and the touch alters nothing but the times.
    const Case cases[] = {
        {"renamed over",
         [&](const std::filesystem::path& path) {
             // Written under another name first, so the finished file takes the path in one step
             // and no half-written state can be read there.
             auto next = path.parent_path() / "next.tmp";
             std::ofstream(next, std::ios::binary) << two + sessions_test::prompt_line("p3", "three", cwd);
             std::filesystem::rename(next, path);
         }},
        {"truncated",
         [&](const std::filesystem::path& path) {
             std::ofstream(path, std::ios::binary | std::ios::trunc) << sessions_test::prompt_line("p9", "x", cwd);
         }},
        {"touched", [&](const std::filesystem::path& path) { set_mtime(path, 2'000'000); }},
    };
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w = start(++n, two);
        ASSERT_EQ(run(w).kind, Kind::records);
        ASSERT_EQ(run(w).kind, Kind::nothing);
        const int seen = wakes.count();
        c.change(w.path);
        ASSERT_TRUE(wakes.wait_past(seen));
        WatchOutcome restarted = run(w);
        ASSERT_EQ(restarted.kind, Kind::records) << restarted.error;
        EXPECT_TRUE(restarted.flag);
        EXPECT_TRUE(restarted.records.empty());
        // On a restart `from` is the old position, not the new length: it is 2 in all three cases,
        // though the changed files hold 3, 1 and 2 lines.
        EXPECT_EQ(restarted.from, 2u);
        // The new file is watched: an append to it is seen.
        append(w, sessions_test::prompt_line("p4", "four", cwd));
        WatchOutcome after = run(w);
        ASSERT_EQ(after.kind, Kind::records);
        EXPECT_FALSE(after.records.empty());
    }
}

TEST_F(Watcher, ADeletedTranscriptAndBadFilesAreErrors) {
    Watched w = start(20, sessions_test::prompt_line("p1", "first", cwd));
    ASSERT_EQ(run(w).kind, Kind::records);
    std::filesystem::remove(w.path);
    // Waits for the flag itself, as one removal may cause more than one wake-up and the first need
    // not be the one that sets it.
    ASSERT_TRUE(wakes.wait_until([&] { return w.entry->gone.load(); }));
    WatchOutcome gone = run(w);
    EXPECT_EQ(gone.kind, Kind::error);
    EXPECT_EQ(gone.error, "unknown");

    // transcript_path() only builds the name; the folder is there because start() made it above.
    // Opening a FIFO to read can block until a writer comes, so a watch that did not refuse it
    // could hang here.
    Watched fifo{sessions_test::session_id(21), transcript_path(sessions_test::session_id(21))};
    ASSERT_EQ(::mkfifo(fifo.path.c_str(), 0600), 0);
    EXPECT_EQ(run(fifo).error, "unknown");

    // The name carries that of the temporary home, so homes side by side in one parent folder do
    // not clash. The file lies outside the home and is therefore removed by hand below.
    auto outside = home.path().parent_path() / ("outside-" + home.path().filename().string() + ".jsonl");
    std::ofstream(outside) << sessions_test::prompt_line("p1", "x", cwd);
    Watched link{sessions_test::session_id(22), transcript_path(sessions_test::session_id(22))};
    std::filesystem::create_symlink(outside, link.path);
    EXPECT_EQ(run(link).error, "unknown");
    std::filesystem::remove(outside);

    Watched none{sessions_test::session_id(23), {}};
    EXPECT_EQ(run(none).error, "unknown");
    // The same missing session gives another error once there is no HOME: "unknown" is a
    // transcript that was not found, "unreadable" here a home that cannot be determined.
    home.set_env("HOME", std::nullopt);
    EXPECT_EQ(run(none).error, "unreadable");
}

TEST_F(Watcher, TwoSessionsAtOnceAndTheThirtyThirdFile) {
    std::vector<Watched> sessions;
    for (int i = 0; i < 33; ++i) sessions.push_back(start(100 + i, sessions_test::prompt_line("p", "x", cwd)));
    // Registrations are counted for the whole process, so one left by an earlier test would take a
    // place and the refusal would come before the 33rd file.
    ASSERT_EQ(claude_watch::registered_count(), 0u);
    for (int i = 0; i < 32; ++i) ASSERT_EQ(run(sessions[i]).kind, Kind::records) << i;
    WatchOutcome refused = run(sessions[32]);
    EXPECT_EQ(refused.kind, Kind::error);
    EXPECT_EQ(refused.error, "unreadable");
    EXPECT_NE(log().find("claude link: a session's file not watched (too many files watched)"), std::string::npos);

    // Brings both sessions to rest and clears their flags, so that the dirty flag append() looks
    // for can come from nothing but the new event.
    for (int i : {3, 7}) {
        ASSERT_EQ(run(sessions[i]).kind, Kind::nothing);
        sessions[i].entry->dirty.store(false);
    }
    append(sessions[3], tool_use("a3", "t3"));
    append(sessions[7], tool_use("a7", "t7"));
    // Both files were changed before either is run, so each outcome shows whether the watcher kept
    // the two sessions' events apart.
    WatchOutcome third = run(sessions[3]);
    WatchOutcome seventh = run(sessions[7]);
    ASSERT_EQ(third.records.size(), 1u);
    ASSERT_EQ(seventh.records.size(), 1u);
    EXPECT_EQ(third.records[0].id(), "a3");
    EXPECT_EQ(seventh.records[0].id(), "a7");

    // Dropping the watched sessions ends their registrations.
    sessions.clear();
    // Checked without a wait: the registration has to end with the entry itself, not at the
    // watcher's next event.
    EXPECT_EQ(claude_watch::registered_count(), 0u);
}

TEST_F(Watcher, AnEntryDroppedWhileItsWakeRunsEndsItsWatchAtOnce) {
    Watched w = start(50, sessions_test::prompt_line("p", "x", cwd));
    // Shared with the wake, which may still be leaving when the test ends.
    struct Meeting {
        std::mutex mutex;
        std::condition_variable changed;
        bool woke = false;
        bool checked = false;
    };
    auto meeting = std::make_shared<Meeting>();
    const auto test_thread = std::this_thread::get_id();
    // The watcher thread's wake holds on until the test looked: as a wake whose thread is slow to go on.
    auto wake = [meeting, test_thread] {
        // Registering calls the wake on the test's thread. Blocking there would hold up the one
        // thread that can set `checked`.
        if (std::this_thread::get_id() == test_thread) return;  // the registration's own
        std::unique_lock lock(meeting->mutex);
        meeting->woke = true;
        meeting->changed.notify_all();
        // The wait lets go of the mutex, so the test can take it and see `woke`. The limit frees
        // the watcher's thread if the test fails before it sets `checked`.
        meeting->changed.wait_for(lock, test_support::wait_limit, [&] { return meeting->checked; });
    };
    ASSERT_EQ(claude_watch::watch_session(w.id, w.entry, wake).kind, Kind::records);
    ASSERT_EQ(claude_watch::watch_session(w.id, w.entry, wake).kind, Kind::nothing);
    std::ofstream(w.path, std::ios::binary | std::ios::app) << tool_use("a1", "t1");
    {
        std::unique_lock lock(meeting->mutex);
        ASSERT_TRUE(meeting->changed.wait_for(lock, test_support::wait_limit, [&] { return meeting->woke; }));
    }
    // At this point the watcher's thread is known to be inside the wake. The count must still drop
    // to zero at once, without that thread's help.
    w.entry.reset();
    EXPECT_EQ(claude_watch::registered_count(), 0u);
    std::lock_guard lock(meeting->mutex);
    meeting->checked = true;
    meeting->changed.notify_all();
}

TEST_F(Watcher, OneInodeWatchedTwiceStaysWatchedUntilItsLastRegistrationEnds) {
    const auto path = write_transcript(sessions_test::session_id(40), sessions_test::prompt_line("p", "x", cwd), 1'000);
    Wakes first_wakes;
    Wakes second_wakes;
    // Held in an optional so that the first registration can be ended in the middle of the test
    // while the second lives on.
    std::optional<claude_watch::FileWatch> first;
    // inotify gives one watch descriptor per inode, so the two registrations share it. Removing it
    // along with the first would silence the second.
    if (auto made = claude_watch::watch_file(path.string(), [&](bool) { first_wakes.fn()(); }))
        first.emplace(std::move(*made));
    auto second = claude_watch::watch_file(path.string(), [&](bool) { second_wakes.fn()(); });
    ASSERT_TRUE(first && second);
    first.reset();
    const int seen = second_wakes.count();
    std::ofstream(path, std::ios::app) << "more\n";
    EXPECT_TRUE(second_wakes.wait_past(seen));
    // Zero covers both ends: neither making the registration nor the change after its end called
    // the first callback.
    EXPECT_EQ(first_wakes.count(), 0);
}

TEST_F(Watcher, AQueueOverflowReadsEveryWatchedSessionAgain) {
    Watched a = start(41, sessions_test::prompt_line("p", "x", cwd));
    Watched b = start(42, sessions_test::prompt_line("p", "x", cwd));
    for (Watched* w : {&a, &b}) {
        ASSERT_EQ(run(*w).kind, Kind::records);
        ASSERT_EQ(run(*w).kind, Kind::nothing);
        w->entry->dirty.store(false);
    }
    // Lines written while the kernel's queue overflowed, whose own events were lost.
    std::ofstream(a.path, std::ios::app) << sessions_test::prompt_line("p2", "lost", cwd);
    // The real event of this append is let through and its flag cleared. What remains is the state
    // after a loss: a line in the file that no flag tells of.
    ASSERT_TRUE(wakes.wait_until([&] { return a.entry->dirty.load(); }));
    a.entry->dirty.store(false);
    inotify_event overflow{};
    // The kernel reports an overflow with descriptor -1, as it belongs to no single watch. It
    // therefore has to mark every watched session.
    overflow.wd = -1;
    overflow.mask = IN_Q_OVERFLOW;
    // The bytes are laid out as a read from inotify gives them. The zeroed length field says that
    // no file name follows the struct.
    claude_watch::deliver_events(std::string_view(reinterpret_cast<const char*>(&overflow), sizeof overflow));
    EXPECT_TRUE(a.entry->dirty.load());
    EXPECT_TRUE(b.entry->dirty.load());
    WatchOutcome update = run(a);
    ASSERT_EQ(update.kind, Kind::records);
    ASSERT_EQ(update.records.size(), 1u);
    EXPECT_EQ(update.records[0].id(), "p2");
    // A marked session without new lines costs one run and yields nothing.
    EXPECT_EQ(run(b).kind, Kind::nothing);
}

// The watch's line cap is its argument; a small one stands in for the program's.
TEST_F(Watcher, HugeAndInvalidLinesAreSkippedAndTheNextLinesStillArrive) {
    constexpr uint64_t cap = 4096;
    // The size of the line around an empty text, its LF included. For a line of 4097 bytes the
    // padding is then 4097 less this size.
    const size_t short_line = sessions_test::prompt_line("big", "", cwd).size();
    struct Case {
        const char* name;
        uint64_t length;  // of the big line, its LF included
        std::vector<std::string> ids;
    } cases[] = {
        {"far over the cap", 3 * cap, {"p2"}},
        {"one byte over the cap", cap + 1, {"p2"}},
        {"exactly the cap", cap, {"big", "p2"}},
    };
    int n = 43;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Watched w = start(n++, sessions_test::prompt_line("p1", "x", cwd));
        ASSERT_EQ(run(w, cap).kind, Kind::records);
        ASSERT_EQ(run(w, cap).kind, Kind::nothing);
        std::string big = sessions_test::prompt_line("big", std::string(c.length - short_line, 'y'), cwd);
        ASSERT_EQ(big.size(), c.length);
        // These two bytes can never occur in UTF-8, so the line is refused for its encoding
        // although its JSON shape is right.
        std::string invalid = sessions_test::prompt_line("bad", "\xff\xfe", cwd);
        append(w, big + invalid + sessions_test::prompt_line("p2", "after", cwd));
        WatchOutcome update = run(w, cap);
        ASSERT_EQ(update.kind, Kind::records);
        std::vector<std::string> ids;
        for (const auto& record : update.records) ids.push_back(record.id());
        EXPECT_EQ(ids, c.ids);
        EXPECT_EQ(update.from, 1u);
        // Skipped lines still count: one line before and three appended give 4, also where only p2
        // comes back. Otherwise the next update would start at the wrong line.
        EXPECT_EQ(update.to, 4u);
    }
}

}  // namespace

namespace {

TEST(WatcherExit, TheExitEndsTheWatcherThread) {
    // Polls by the thread's name until its state is the wanted one, and looks once more after the
    // deadline, so a change at the last moment still counts.
    auto wait_for = [](bool running) {
        auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (test_support::thread_running("claude-watch") != running && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return test_support::thread_running("claude-watch") == running;
    };
    claude_watch::start_watcher();
    // The thread names itself once it runs.
    ASSERT_TRUE(wait_for(true));
    claude_watch::stop_watcher();
    // Joined: the kernel may show the task a moment longer, never a minute.
    EXPECT_TRUE(wait_for(false));
}

}  // namespace
