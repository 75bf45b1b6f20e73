/*
 * Checks how a session row is put together from a transcript, its summary, optional desktop facts,
 * kept host state and the records of CLI processes. The fixture writes records into a temporary
 * home and installs a fixed process table; cli_process matches the two, and cli_session_rows
 * combines the result with the other sources. The scan result is reused for a short time, so a
 * test writes its records before the first query, moves a fake clock or drops the snapshot. The
 * current time is passed in as a number, which makes age limits exact.
 */
#include "claude/sessions/claude_sessions_list_rows.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "claude/state/claude_run_host.hpp"
#include "base/files.hpp"
#include "sessions_fixture.hpp"
#include "support/fake_clock.hpp"
#include "support/waits.hpp"

namespace {

using namespace sessions_test;
using claude_leveldb::DesktopSessionFacts;
using claude_sessions_list::TranscriptFile;
using claude_sessions_list_rows::cli_process;
using claude_sessions_list_rows::cli_session_rows;
using claude_sessions_list_rows::CliProcessState;
using claude_sessions_records::SessionSummary;

constexpr int64_t process_start = 1'700'000'000'000;

// The records folder is not created up front: a home without it gives list_unavailable, while a
// folder without a matching record gives not_running. write_record creates it on first use.
class SessionRows : public SessionsHome {
protected:
    fs::path records = claude_apps::cli_sessions_folder(home.path());

    // Values go into the JSON unescaped, so they must not contain quotes or backslashes. The
    // temporary stream closes at the end of its statement, so a later scan reads a complete file.
    void write_record(const std::string& name, int pid, const std::string& session, int64_t started_at,
                      const std::string& status) {
        fs::create_directories(records);
        std::ofstream(records / name) << fmt::format(R"({{"pid":{},"sessionId":"{}","startedAt":{},"status":"{}"}})",
                                                     pid, session, started_at, status);
    }

    void processes(std::map<int32_t, int64_t> table) {
        claude_sessions_list_rows::setup(platform::process_info::fixed_process_info(std::move(table)));
    }
};

TEST_F(SessionRows, ProcessRecordsAreMatchedToLiveProcessesWithinAMinute) {
    processes({{10, process_start}, {11, process_start}, {12, process_start}, {13, process_start}});
    // The limit is inclusive: 60,000 ms from the process start still matches, and the empty status
    // gives alive. The next record is 60,001 ms off and is taken to belong to some other process
    // with that pid.
    write_record("a.json", 10, "s-a", process_start + 60'000, "");
    write_record("b.json", 11, "s-b", process_start - 60'001, "busy");
    // A startedAt of 0 skips the comparison with the process start, and the answer then reports 0
    // as well.
    write_record("c.json", 12, "s-c", 0, "waiting");
    // Two records name one session and both fit the live pid 13; the answer takes status and start
    // time together from d2, busy at +2.
    write_record("d1.json", 13, "s-d", process_start + 5, "idle");
    write_record("d2.json", 13, "s-d", process_start + 2, "busy");
    write_record("e.json", 99, "s-e", 0, "busy");  // no such process
    write_record("f.txt", 10, "s-f", 0, "busy");   // not a record
    std::ofstream(records / "g.json") << R"({"pid":10,"sessionId":"s-g","status":null})";
    // 4294967296 is 2^32, too large for the int32_t keys of the process table.
    std::ofstream(records / "h.json") << R"({"pid":4294967296,"sessionId":"s-h"})";
    struct Case {
        const char* session;
        CliProcessState state;
        int64_t started_at;
    };
    const Case cases[] = {
        {"s-a", CliProcessState::alive, process_start + 60'000},
        {"s-b", CliProcessState::not_running, 0},
        {"s-c", CliProcessState::waiting, 0},
        {"s-d", CliProcessState::busy, process_start + 2},
        {"s-e", CliProcessState::not_running, 0},
        {"s-f", CliProcessState::not_running, 0},
        {"s-g", CliProcessState::not_running, 0},
        {"s-h", CliProcessState::not_running, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.session);
        auto found = cli_process(home_text(), c.session);
        EXPECT_EQ(found.state, c.state);
        EXPECT_EQ(found.started_at, c.started_at);
    }
}

TEST_F(SessionRows, TheSnapshotIsReusedForTwoSecondsAndOnlyForItsHome) {
    test_support::FakeClock clock;
    processes({{10, process_start}});
    // The records folder does not exist yet, and this failed scan is cached too: at an age of
    // exactly 2,000 ms it still answers, although a.json has been written by then.
    EXPECT_EQ(cli_process(home_text(), "s", clock).state, CliProcessState::list_unavailable);
    write_record("a.json", 10, "s", 0, "busy");
    clock.advance(std::chrono::seconds(2));
    EXPECT_EQ(cli_process(home_text(), "s", clock).state, CliProcessState::list_unavailable);
    EXPECT_EQ(cli_process(home_text() + "/", "s", clock).state, CliProcessState::busy);  // another home text
    write_record("b.json", 10, "t", 0, "");
    // One second into the snapshot taken for the second home text, b.json is not seen yet. Another
    // 1,001 ms brings the age to 2,001 ms, and the folder is scanned again.
    clock.advance(std::chrono::seconds(1));
    EXPECT_EQ(cli_process(home_text() + "/", "t", clock).state, CliProcessState::not_running);
    clock.advance(std::chrono::milliseconds(1001));
    EXPECT_EQ(cli_process(home_text() + "/", "t", clock).state, CliProcessState::alive);
}

TEST_F(SessionRows, ARecordThatIsNoRegularFileNeverBlocksTheScan) {
    processes({{10, process_start}});
    write_record("a.json", 10, "s-a", 0, "busy");
    // Opening a pipe for reading blocks until a writer appears, so the scan has to skip it by file
    // type. The link leads to the same pipe, which a check of the name alone would miss.
    const fs::path pipe = records / "p.json";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    fs::create_symlink(pipe, records / "l.json");
    fs::create_directory(records / "d.json");
    // Runs on another thread so that a blocked scan becomes a failure instead of a hang. The
    // future waits for its thread when destroyed, so a blocked scan must still be released
    // afterwards.
    auto scan = std::async(std::launch::async, [&] { return cli_process(home_text(), "s-a").state; });
    if (scan.wait_for(test_support::wait_limit) != std::future_status::ready) {
        ADD_FAILURE() << "the scan blocked on a pipe";
        // A writer that comes and goes ends each blocked open and the read after it, so the test can end.
        while (scan.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready)
            files::Fd(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    }
    EXPECT_EQ(scan.get(), CliProcessState::busy);
}

TEST_F(SessionRows, OnlyTheFirst512RecordsAreExamined) {
    std::map<int32_t, int64_t> table;
    for (int i = 0; i < 513; ++i) {
        table[100 + i] = process_start;
        write_record(fmt::format("{}.json", i), 100 + i, fmt::format("s{}", i), 0, "busy");
    }
    processes(table);
    // Counts hits instead of naming the record left out, because the order in which a directory
    // lists its files is not defined.
    int known = 0;
    for (int i = 0; i < 513; ++i)
        known += cli_process(home_text(), fmt::format("s{}", i)).state == CliProcessState::busy;
    EXPECT_EQ(known, 512);
}

TEST_F(SessionRows, StateWords) {
    const std::string id = session_id(7);
    const int64_t mtime = 1'700'000'000'000;
    write_transcript(id, prompt_line("a", "hello", home_text() + "/proj"), mtime);
    const TranscriptFile file = *claude_sessions_list::transcript_entry(transcript_path(id));
    SessionSummary summary;
    summary.cwd = home_text() + "/proj";
    summary.first_prompt = "hello";
    summary.message_count = 1;

    struct Case {
        const char* name;
        std::optional<DesktopSessionFacts> facts;
        int64_t seen;
        const char* record_status;  // nullptr: no process record folder at all
        std::string state;
        bool running;
    };
    DesktopSessionFacts archived_waiting;
    archived_waiting.archived = true;
    // 500,000 - 380,000 is exactly 120,000 ms and still counts as an error. Moving the error one
    // millisecond earlier, as error_past does, makes the gap 120,001 ms and ends it.
    DesktopSessionFacts error_at_edge;
    error_at_edge.last_activity_ms = mtime + 500'000;
    error_at_edge.error_ms = mtime + 380'000;
    DesktopSessionFacts error_past;
    error_past = error_at_edge;
    error_past.error_ms -= 1;
    error_past.last_focused_ms = mtime + 600'000;
    DesktopSessionFacts unread_but_seen;
    // Activity at +10 is covered by a seen time of +10 but not by one of +9, so the last two cases
    // pin the boundary.
    unread_but_seen.last_activity_ms = mtime + 10;
    unread_but_seen.unread = claude_leveldb::unread_yes;
    DesktopSessionFacts unread_not_seen = unread_but_seen;
    const Case cases[] = {
        {"never seen, no facts", std::nullopt, 0, nullptr, "unread", false},
        {"seen, no list", std::nullopt, mtime, nullptr, "idle", false},
        {"seen, not running", std::nullopt, mtime, "", "closed", false},
        {"seen, busy", std::nullopt, mtime, "busy", "running", true},
        {"waiting", std::nullopt, mtime, "waiting", "awaiting", true},
        {"waiting but archived", archived_waiting, mtime, "waiting", "idle", true},
        {"error 120 s before the last activity", error_at_edge, 0, nullptr, "error", false},
        {"error 120.001 s before", error_past, 0, nullptr, "idle", false},
        {"desktop unread but seen after", unread_but_seen, mtime + 10, nullptr, "idle", false},
        {"desktop unread", unread_not_seen, mtime + 9, nullptr, "unread", false},
    };
    processes({{10, process_start}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(records);
        // An empty status writes a record for another session: the list then exists without this
        // one, which gives closed, whereas no folder at all gives idle.
        if (c.record_status) write_record("r.json", 10, c.record_status[0] ? id : "other", 0, c.record_status);
        // Without this the snapshot of the previous case could still be fresh, and the new record
        // would go unread.
        claude_sessions_list_rows::forget_process_snapshot();
        {
            // The block releases the lock before cli_session_rows runs. A seen value of 0 leaves
            // the map without an entry, meaning never seen.
            auto state = claude_host_state::host_state_lock();
            state->kept.seen.clear();
            if (c.seen) state->kept.seen[id] = c.seen;
        }
        auto row = cli_session_rows(file, summary, c.facts, home_text(), mtime + 1'000'000);
        // The word and busy() are separate answers: an archived session that is waiting reads idle
        // while busy() stays true.
        EXPECT_EQ(row.state(), c.state);
        EXPECT_EQ(row.busy(), c.running);
    }
}

TEST_F(SessionRows, FieldsFromSummaryFactsAndKeptState) {
    const std::string id = session_id(8);
    const int64_t mtime = 1'700'000'000'000;
    write_transcript(id, prompt_line("a", "hello", "/w"), mtime);
    const TranscriptFile file = *claude_sessions_list::transcript_entry(transcript_path(id));
    SessionSummary summary;
    summary.cwd = home_text() + "/proj";
    summary.ai_title = "ai title";
    summary.first_prompt = "hello";
    summary.model = "claude-sonnet-4";
    summary.context_tokens = 1234;
    summary.message_count = claude_sessions_records::message_count_unknown;

    // The folder is shortened although the home is passed with a trailing slash. With mtime as the
    // current time the transcript's age is zero, so the row is live.
    auto row = cli_session_rows(file, summary, std::nullopt, home_text() + "/", mtime);
    EXPECT_EQ(row.session_id(), id);
    EXPECT_EQ(row.folder(), "~/proj");
    EXPECT_EQ(row.title(), "ai title");
    EXPECT_EQ(row.event_count(), -1);
    EXPECT_EQ(row.model_at_ms(), 1234u);
    EXPECT_EQ(row.family(), "sonnet");
    EXPECT_EQ(row.activity_ms(), static_cast<uint64_t>(mtime));
    EXPECT_EQ(row.last_ms(), static_cast<uint64_t>(mtime));
    EXPECT_TRUE(row.live());
    EXPECT_EQ(row.source(), "desktop");

    DesktopSessionFacts facts;
    // 190 letters plus twelve two-byte characters make 202 characters. Ten of the twelve survive,
    // so the cut falls at 200 characters, not bytes, and splits none of them.
    facts.title = std::string(190, 'a') +
                  "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9";
    facts.folder = home_text() + "x/elsewhere";
    // The desktop's model replaces the summary's even when no family can be read from it; there is
    // no falling back to sonnet.
    facts.model = "Opus";
    facts.effort = "high";
    facts.last_activity_ms = mtime + 5;
    facts.created_ms = 77;
    facts.permission_mode = "plan";
    row = cli_session_rows(file, summary, facts, home_text(), mtime + 1'000'000);
    EXPECT_EQ(row.title(), std::string(190, 'a') +
                               "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9");
    EXPECT_EQ(row.folder(), home_text() + "x/elsewhere");
    EXPECT_EQ(row.family(), "");  // the chosen model "Opus" has no lower-case family name
    EXPECT_EQ(row.effort(), "high");
    EXPECT_EQ(row.activity_ms(), static_cast<uint64_t>(mtime + 5));
    EXPECT_EQ(row.created_ms(), 77u);
    EXPECT_EQ(row.permission_mode(), "plan");
    EXPECT_FALSE(row.live());
    EXPECT_EQ(row.source(), "");

    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        claude_host_state::set_meta(kept, id, {"kept title", true, 42});
        claude_host_state::set_awake(kept, id, true);
    });
    // The kept title wins over the desktop title, which in the row before won over the summary's
    // ai_title.
    row = cli_session_rows(file, summary, facts, home_text(), mtime);
    EXPECT_EQ(row.title(), "kept title");
    EXPECT_TRUE(row.pinned());
    EXPECT_EQ(row.pinned_ms(), 42u);
    EXPECT_TRUE(row.keep_awake());
}

TEST_F(SessionRows, EffortAndUltracodeComeFromTheSessionsKeptSettings) {
    const std::string id = session_id(10);
    write_transcript(id, prompt_line("a", "hello", "/w"), 1'000);
    const TranscriptFile file = *claude_sessions_list::transcript_entry(transcript_path(id));
    struct Case {
        const char* name;
        const char* host_effort;
        const char* kept_effort;  // nullptr: the session keeps no run settings
        bool in_ultra_runs;
        const char* effort;
        bool ultracode;
    };
    const Case cases[] = {
        {"host ultracode, session high", "ultracode", "high", false, "high", false},
        {"host ultracode, nothing kept", "ultracode", nullptr, false, "", false},
        {"session kept ultracode", "", "ultracode", false, "", true},
        {"session kept ultracode, host high", "high", "ultracode", false, "", true},
        {"session among the ultracode runs", "ultracode", "low", true, "low", true},
        {"plain", "medium", "low", false, "low", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Kept state outlives a loop pass, so runs and ultra_runs are cleared for each case.
        // kept.effort is the host's own setting and must not reach the row: with ultracode there
        // and nothing kept for the session, the effort is empty and the flag false.
        claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
            kept.effort = c.host_effort;
            kept.runs.clear();
            if (c.kept_effort) kept.runs[id] = {"claude-opus-4", c.kept_effort};
            kept.ultra_runs.clear();
            if (c.in_ultra_runs) kept.ultra_runs.push_back(id);
        });
        auto row = cli_session_rows(file, SessionSummary{}, std::nullopt, home_text(), 10'000'000);
        // A kept effort of ultracode sets the flag and leaves the effort empty, while a session
        // listed in ultra_runs keeps its own low beside the flag.
        EXPECT_EQ(row.effort(), c.effort);
        EXPECT_EQ(row.ultracode(), c.ultracode);
        EXPECT_EQ(row.family(), c.kept_effort ? "opus" : "");
    }
}

TEST_F(SessionRows, AHostHoldingATurnMakesTheSessionRunning) {
    const std::string id = session_id(9);
    write_transcript(id, prompt_line("a", "hello", "/w"), 1'000);
    const TranscriptFile file = *claude_sessions_list::transcript_entry(transcript_path(id));
    {
        // Scoped so that the lock is free again when cli_session_rows runs. The transcript is
        // 9,999 s old and the test writes no process record, so this entry is what makes the row
        // busy.
        auto hosts = claude_run_host::lock_hosts();
        hosts->hosts.push_back({id, 5, nullptr});
    }
    auto row = cli_session_rows(file, SessionSummary{}, std::nullopt, home_text(), 10'000'000);
    {
        // Emptied before the checks, so the shared list does not carry this session into later
        // tests.
        auto hosts = claude_run_host::lock_hosts();
        hosts->hosts.clear();
    }
    EXPECT_TRUE(row.busy());
    EXPECT_EQ(row.source(), "murmurly");
}

}  // namespace
