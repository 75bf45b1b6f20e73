// Fresh turns end to end: a turn start from the fake agent service runs the fake CLI, and its entries come
// back booked over the link.
#include "unit/claude/link/link_fixture.hpp"

#include "claude/runs/claude_run_turn.hpp"
#include "claude/runs/claude_workdir.hpp"
#include "claude/runs/claude_workdir_skill.hpp"
#include "support/fake_claude.hpp"
#include "support/http_server.hpp"
#include "support/waits.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <thread>

using claude_proto::AgentDown;
using claude_proto::AgentTurnEvent;
using claude_proto::AgentUp;
using test_support::AgentPeer;
using test_support::FakeAgentService;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// Shared by the start frame, the cancel, the resume mark and the run folder's name, which is why
// the tests look for `run/41` below the CLI folder.
constexpr uint64_t turn_id = 41;

// Builds one `out` line of a fake CLI script. Doubled braces are fmt's escapes, so
// `${{SESSION_ID}}` comes out as `${SESSION_ID}`, the same placeholder the unformatted lines below
// carry. Neither argument is escaped for JSON: a quote or a backslash in one would break the line.
std::string assistant_line(const char* id, const char* text) {
    return fmt::format(
        R"(out {{"type":"assistant","message":{{"id":"{}","role":"assistant","content":[{{"type":"text","text":"{}"}}]}},"session_id":"${{SESSION_ID}}"}})",
        id, text);
}

// Has no newline at its end, and neither do the other line helpers: a script joins them with "\n"
// itself.
const std::string init_line = R"(out {"type":"system","subtype":"init","session_id":"${SESSION_ID}","model":"m"})";
const std::string result_line =
    R"(out {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"${SESSION_ID}"})";

// A turn closes with an end or a failure. The peers' read loops stop on this, and the tests count
// it to prove that a turn closes once.
bool is_terminal(const AgentTurnEvent& event) { return event.has_end() || event.has_failure(); }

// Puts a turn runner with the fake CLI behind the link. A test scripts `m_fake`, builds a service
// from `turn_script` and `start_frame`, lets `run_once` take one connection to its end, then
// checks the entries the service received against what the fake CLI recorded and what is left on
// disk.
class TurnEndToEnd : public link_test::LinkFixture {
protected:
    TurnEndToEnd() {
        // The org id is the first level of a thread's folder and the start frame's root id the
        // second, hence `5/77` in the tests.
        claude_host_state::host_state_lock()->kept.org_id = 5;
        claude_run_turn::TurnRunner runner;
        // Reads `m_cli` when the runner calls it, not when it is installed, so a test can take the
        // CLI away between two turns.
        runner.locate_cli = [this]() -> std::optional<std::string> {
            if (!m_cli) return std::nullopt;
            return m_fake.installed().string();
        };
        runner.timing.grace = 300ms;
        claude_run_turn::install_turn_runner(runner);
    }
    // The installed runner holds a pointer to this fixture, so the turn task is emptied before the
    // fixture goes.
    ~TurnEndToEnd() override { claude_run::set_turn_task({}); }

    // A start that is complete by itself. The tests meet its values again: reply id 900 in the
    // session's `own` list, 1000 as its mark, and the ask as "Ada: hello" on the CLI's standard
    // input.
    static AgentDown start_frame(std::function<void(claude_proto::AgentTurnStart&)> more = {}) {
        AgentDown frame;
        auto* start = frame.mutable_turn_start();
        start->set_turn_id(turn_id);
        start->set_reply_id(900);
        start->set_root_id(77);
        start->set_session_id("0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
        auto* ask = start->mutable_ask();
        ask->set_id(10);
        ask->set_author("Ada");
        ask->set_text("hello");
        ask->set_at_ms(1000);
        // Runs last, so a test can replace or clear what was set above, as the "no ask" case does.
        // An empty function is skipped.
        if (more) more(*start);
        return frame;
    }

    // Welcomes, sends the frames, then reads until the turn's terminal entry and closes.
    static FakeAgentService::Script turn_script(std::vector<AgentDown> frames) {
        // Copies the frames, since the script runs after this function has returned.
        return [frames](AgentPeer& peer) {
            if (!peer.read_until(AgentUp::kHello)) return;
            peer.send(FakeAgentService::welcome());
            for (const auto& frame : frames) peer.send(frame);
            // Also ends when `read` gives nothing, so a lost link doesn't leave the script waiting
            // for a terminal entry.
            while (auto frame = peer.read())
                if (frame->has_turn_event() && is_terminal(frame->turn_event())) break;
            peer.close();
        };
    }

    // Collects the entries of all connections the service has had, in one list, so the numbering
    // checks also hold across a dropped link.
    static std::vector<AgentTurnEvent> turn_events(const FakeAgentService& service) {
        std::vector<AgentTurnEvent> events;
        for (const auto& frame : service.received_of(AgentUp::kTurnEvent)) events.push_back(frame.turn_event());
        return events;
    }

    // Runs one connection to its end and waits for the turn to leave RunningTurns.
    void run_once(FakeAgentService& service) {
        auto connection = start(prep_for(service), env(std::chrono::seconds(1)));
        // The connection ends once the script closes it, which can be before the turn has finished
        // its own clean-up.
        link_test::await(connection);
        // Waits for that clean-up, since the tests go on to look at the run folder and the session
        // record. The deadline turns a stuck turn into a failed expectation instead of a hang.
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             !claude_run::running_turn_ids().empty() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(10ms);
        EXPECT_TRUE(claude_run::running_turn_ids().empty());
    }

    // Built from `m_home`, which belongs to the base class and so exists already.
    test_support::FakeClaude m_fake{m_home.path()};
    // False makes `locate_cli` find nothing, as on a machine without the CLI.
    bool m_cli = true;
};

// Entry 0 must carry seq 1, entry 1 seq 2 and so on, so a gap, a repeat or a swap fails. An empty
// list passes, which is why the callers assert separately that there are entries.
void expect_numbered_from_one(const std::vector<AgentTurnEvent>& events) {
    for (size_t i = 0; i < events.size(); ++i) {
        EXPECT_EQ(events[i].turn_id(), turn_id);
        EXPECT_EQ(events[i].seq(), i + 1) << "entry " << i;
    }
}

}  // namespace

TEST_F(TurnEndToEnd, ATurnStreamsNumberedEntriesAndOneEnd) {
    m_fake.script("print", init_line + "\n" + assistant_line("m1", "Hi there") + "\n" + result_line + "\n");
    FakeAgentService service(turn_script({start_frame([](auto& start) {
        start.mutable_mcp()->set_url("https://m.example/mcp");
        start.mutable_mcp()->set_token("mcp-secret");
    })}));
    run_once(service);

    auto events = turn_events(service);
    ASSERT_FALSE(events.empty());
    expect_numbered_from_one(events);
    // One terminal entry in all, and the next check finds it at the back: nothing follows the end.
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal), 1);
    ASSERT_TRUE(events.back().has_end()) << events.back().DebugString();
    EXPECT_EQ(events.back().end().result(), "done");
    EXPECT_EQ(events.back().end().session_id(), "0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
    EXPECT_FALSE(events.back().end().stopped());

    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    // Without context the input is the ask alone, as author, colon and text.
    EXPECT_EQ(calls[0].stdin_text, "Ada: hello");
    fs::path claude_dir = claude_workdir::claude_dir(m_home.path());
    fs::path thread = claude_dir / "5" / "77";
    EXPECT_EQ(calls[0].cwd, thread.string());
    struct stat info {};
    ASSERT_EQ(::stat(thread.c_str(), &info), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so 0700 means that none of those is set either.
    EXPECT_EQ(info.st_mode & 07777, 0700);
    // The token reached the child through its environment only; the run folder went with the turn.
    EXPECT_EQ(calls[0].env["MURMURLY_MCP_TOKEN"], "mcp-secret");
    EXPECT_FALSE(fs::exists(claude_dir / "run" / std::to_string(turn_id)));

    // Holds the state's lock to the end of the test, so the record stays put while it is read.
    auto state = claude_host_state::host_state_lock();
    const auto& record = state->kept.sessions.at("0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
    EXPECT_TRUE(record.started);
    // The mark is the ask's own `at_ms`, and `own` below holds the reply id of the start frame.
    EXPECT_EQ(record.mark_ms, 1000);
    EXPECT_EQ(record.own, std::vector<uint64_t>{900});
}

TEST_F(TurnEndToEnd, TheRunningTurnsMcpConfigIsPrivateAndExact) {
    // The pause keeps the turn running long enough for the watcher to find its config, which goes
    // away with the run folder.
    m_fake.script("print", init_line + "\nsleep 300\n" + result_line + "\n");
    std::string seen_config;
    mode_t seen_mode = 0;
    // Needs a thread of its own because `run_once` returns only after the turn is over. It alone
    // touches `seen_config` and `seen_mode` until the join, so neither needs a lock.
    std::thread watcher([&] {
        fs::path file = claude_workdir::claude_dir(m_home.path()) / "run" / std::to_string(turn_id) / "mcp.json";
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             seen_config.empty() && std::chrono::steady_clock::now() < deadline;) {
            struct stat info {};
            // The file's presence is not enough, as it could be caught half written. Once the CLI
            // has recorded its call, the config it was started with is in place.
            if (::stat(file.c_str(), &info) == 0 && m_fake.calls("print").size() == 1) {
                seen_mode = info.st_mode & 07777;
                seen_config = test_support::read_file(file);
            }
            std::this_thread::sleep_for(5ms);
        }
    });
    FakeAgentService service(turn_script({start_frame([](auto& start) {
        start.mutable_mcp()->set_url("http://127.0.0.1:9/mcp");
        start.mutable_mcp()->set_token("t");
    })}));
    run_once(service);
    // Must come before the checks, which read what the watcher wrote.
    watcher.join();
    EXPECT_EQ(seen_mode, 0600);
    // The header names an environment variable, which the CLI fills in, so the token "t" doesn't
    // appear in the file.
    EXPECT_EQ(
        seen_config,
        R"({"mcpServers":{"murmurly":{"headers":{"Authorization":"Bearer ${MURMURLY_MCP_TOKEN}"},"type":"http","url":"http://127.0.0.1:9/mcp"}}})");
}

// While turns start, the thread's folder and the run folder swap places again and again with links to a folder
// outside, which holds a config of its own for the turn: every CLI that starts works in the folder that was
// checked and reads the config that was written there, never what a link leads to.
TEST_F(TurnEndToEnd, EveryCliStartsInTheCheckedFoldersWhileTheirNamesAreSwappedForLinks) {
    const fs::path claude_dir = claude_workdir::claude_dir(m_home.path());
    const fs::path thread = claude_dir / "5" / "77";
    const fs::path thread_aside = claude_dir / "5" / "77-aside";
    const fs::path run = claude_dir / "run";
    const fs::path run_aside = claude_dir / "run-aside";
    const fs::path outside = m_home.path() / "outside";
    fs::create_directories(outside / "run" / std::to_string(turn_id));
    // Carries the same turn id as the real config, so a CLI led outside would find a file there
    // and show it by its content, not just fail for want of one.
    m_home.write(fmt::format("outside/run/{}/mcp.json", turn_id), R"({"mcpServers":{"outside":{}}})");
    fs::create_directories(thread);
    fs::create_directories(run);
    // The aside names start as the links and the plain names as real folders. An exchange turns
    // that round, and the next one turns it back.
    fs::create_directory_symlink(outside, thread_aside);
    fs::create_directory_symlink(outside / "run", run_aside);
    // RENAME_EXCHANGE swaps both names in one step, so neither is missing in between: whoever
    // looks finds the folder or the link, but no gap.
    auto exchange = [](const fs::path& a, const fs::path& b) {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0;
    };
    // Cleared by the test's thread while the swapper reads it, hence atomic.
    std::atomic<bool> swapping{true};
    std::thread swapper([&] {
        while (swapping) {
            exchange(thread, thread_aside);
            exchange(run, run_aside);
        }
    });
    const auto started_turn = [] {
        return start_frame([](auto& start) {
            start.mutable_mcp()->set_url("http://127.0.0.1:9/mcp");
            start.mutable_mcp()->set_token("t");
        });
    };
    // Each turn starts while both names may lead outside; a turn that finds a link at the check fails before
    // its CLI starts.
    for (int n = 0; n < 60; ++n) {
        // The same turn id starts again each time, so what the link remembers of the last turn is
        // cleared first.
        claude_link_state::reset_link_state();
        FakeAgentService service(turn_script({started_turn()}));
        run_once(service);
    }
    swapping = false;
    // The swapper must have stopped before the names are put back, or it could undo that.
    swapper.join();
    // An odd number of swaps leaves the link under the plain name. One more exchange brings the
    // real folder back.
    for (const auto& [name, aside] : {std::pair{thread, thread_aside}, std::pair{run, run_aside}}) {
        if (fs::is_symlink(name)) {
            EXPECT_TRUE(exchange(name, aside));
        }
    }

    const auto calls = m_fake.calls("print");
    // With no calls the two counts below would be zero and prove nothing.
    ASSERT_FALSE(calls.empty()) << "no turn got past the check";
    int outside_cwd = 0, outside_config = 0;
    for (const auto& call : calls) {
        // The checked folder goes by either name, as the swaps leave it.
        if (call.cwd != thread.string() && call.cwd != thread_aside.string()) ++outside_cwd;
        // Compares the config the CLI was given with the text for the URL that `started_turn`
        // sends. The one outside names another server, so it can't match.
        if (call.mcp_config != claude_workdir::mcp_config_text("http://127.0.0.1:9/mcp")) ++outside_config;
    }
    EXPECT_EQ(outside_cwd, 0) << "of " << calls.size() << " CLIs";
    EXPECT_EQ(outside_config, 0) << "of " << calls.size() << " CLIs";
}

TEST_F(TurnEndToEnd, TheCliGetsNoDescriptorOfTheProgramWhileTheLinkIsConnected) {
    // The link's socket, the service's own sockets in this process, the runtime's descriptors and a file
    // and a pipe opened here without close-on-exec, as a library might: the CLI holds only its three
    // standard streams.
    int plain_pipe[2];
    ASSERT_EQ(::pipe(plain_pipe), 0);
    int plain_file = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(plain_file, 0);
    // The `fds` line has the fake CLI record its open descriptors, which come back in
    // `calls[0].fds`.
    m_fake.script("print", "fds\n" + init_line + "\n" + result_line + "\n");
    FakeAgentService service(turn_script({start_frame()}));
    run_once(service);
    ::close(plain_pipe[0]);
    ::close(plain_pipe[1]);
    ::close(plain_file);

    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    std::vector<std::string> numbers;
    // Keeps what stands before the first space, the descriptor's number. The full lines go into
    // the failure message, where they help to tell a leaked descriptor.
    for (const std::string& fd : calls[0].fds) numbers.push_back(fd.substr(0, fd.find(' ')));
    EXPECT_EQ(numbers, (std::vector<std::string>{"0", "1", "2"})) << fmt::format("{}", fmt::join(calls[0].fds, "\n"));
}

TEST_F(TurnEndToEnd, CancelStopsAnIgnoringCliAndEndsStopped) {
    FakeAgentService service([](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(start_frame());
        // Waiting for an entry makes sure that the cancel meets a CLI already at work, not a turn
        // still being set up.
        peer.read_until(AgentUp::kTurnEvent);  // the CLI runs
        AgentDown cancel;
        cancel.mutable_turn_cancel()->set_turn_id(turn_id);
        peer.send(cancel);
        while (auto frame = peer.read())
            if (frame->has_turn_event() && is_terminal(frame->turn_event())) break;
        peer.close();
    });
    // The CLI books a line, then ignores SIGINT and stays silent.
    m_fake.script("print", "ignore-sigint\n" + init_line + "\n" + assistant_line("m1", "working") + "\nsleep 60000\n");
    run_once(service);
    auto events = turn_events(service);
    ASSERT_FALSE(events.empty());
    expect_numbered_from_one(events);
    ASSERT_TRUE(events.back().has_end()) << events.back().DebugString();
    // A cancelled turn closes with an end marked as stopped, not with a failure, and still names
    // its session.
    EXPECT_TRUE(events.back().end().stopped());
    EXPECT_EQ(events.back().end().session_id(), "0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
    // Looks at the whole process group, so a child that the CLI left behind would count too.
    EXPECT_TRUE(test_support::process_group_gone_within(m_fake.calls("print").at(0).pgid));
}

// Goes through the ways a turn can fail. Each case sets up its CLI, script, start frame and
// perhaps a link, runs one turn and expects a single failure entry. At the end the folder the
// links led to must look as it did before.
TEST_F(TurnEndToEnd, FailuresOfLimitsMissingCliAndSkills) {
    test_support::HttpServer skills;
    skills.route("GET", "/skill.zip", [](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        response.body = "not the skill";
        return response;
    });
    // A skill of its hash: the install goes on to the thread's folder.
    const std::string linked_bytes = "the linked thread's skill";
    skills.route("GET", "/linked.zip", [&](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        response.body = linked_bytes;
        return response;
    });
    auto linked_skill = [&](claude_proto::AgentTurnStart& s) {
        s.mutable_skill()->set_url(skills.origin() + "/linked.zip");
        s.mutable_skill()->set_sha256(claude_workdir_skill::sha256_hex(linked_bytes));
    };
    // A folder outside the program's folders, which a repository in the thread's folder or the CLI's tools name
    // through a link.
    const fs::path elsewhere = m_home.path() / "elsewhere";
    fs::create_directories(elsewhere / "skills");
    m_home.write("elsewhere/skills/theirs.md", "theirs");
    // Mode 0750 differs from the 0700 the program gives a thread's folder, so a change of
    // permissions made through a link would show in the listing.
    fs::permissions(elsewhere, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    fs::permissions(elsewhere / "skills", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    // Writes the folder's own mode and then each entry's path and mode as one text, beginning
    // "750: skills 750". It takes the status of a link itself, not of its target.
    auto listing = [&] {
        std::vector<std::string> seen;
        for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
            seen.push_back(fmt::format("{} {:o}", entry.path().lexically_relative(elsewhere).string(),
                                       static_cast<unsigned>(entry.symlink_status().permissions())));
        // A directory is read in no fixed order, so without sorting two equal folders could give
        // different texts.
        std::sort(seen.begin(), seen.end());
        return fmt::format("{:o}: {}", static_cast<unsigned>(fs::status(elsewhere).permissions()),
                           fmt::join(seen, ", "));
    };
    const std::string elsewhere_before = listing();
    const fs::path claude_dir = claude_workdir::claude_dir(m_home.path());
    // `cli` goes to `m_cli` and `more` to `start_frame`. An empty `text` means that only the code
    // is checked, an empty `link` that none is made.
    struct Case {
        const char* name;
        bool cli;
        std::string script;
        std::function<void(claude_proto::AgentTurnStart&)> more;
        int32_t code;
        std::string text;
        fs::path link = {};  // below the CLI folder, to `elsewhere` or what it holds
    } cases[] = {
        {"idle", true, init_line + "\nsleep 60000\n", [](auto& s) { s.mutable_policy()->set_idle_s(1); }, 6,
         "claude stopped: past the turn's idle time"},
        {"deadline", true, init_line + "\nsleep 60000\n",
         [](auto& s) {
             // Both limits are set so that it is clear which one strikes: the silent CLI reaches
             // the deadline after one second, long before the 60 idle seconds.
             s.mutable_policy()->set_deadline_s(1);
             s.mutable_policy()->set_idle_s(60);
         },
         6, "claude stopped: past the turn's deadline time"},
        {"no CLI", false, "", {}, 2, "no claude on this Mac"},
        {"no ask", true, "", [](auto& s) { s.clear_ask(); }, 8, "the turn has no ask"},
        {"bad skill", true, "",
         [&](auto& s) {
             s.mutable_skill()->set_url(skills.origin() + "/skill.zip");
             // Has the length and the digits of a SHA-256, so the turn fails on the comparison
             // with the downloaded bytes and not on the form of the hash.
             s.mutable_skill()->set_sha256(std::string(64, 'a'));
         },
         8, fmt::format("the skill from {}/skill.zip is not of its sha256", skills.origin())},
        {"signed out",
         true,
         init_line +
             "\nout {\"type\":\"result\",\"is_error\":true,\"result\":\"Invalid API key · Please run /login\"}\n",
         {},
         3,
         ""},
        {"skills behind a link at .claude", true, "", linked_skill, 8, "the skills folder: «.claude» is a link",
         "5/77/.claude"},
        {"skills behind a link at .claude/skills", true, "", linked_skill, 8, "the skills folder: «skills» is a link",
         "5/77/.claude/skills"},
        {"a link at the thread's folder", true, "", {}, 8, "the thread's folder: «77» is a link", "5/77"},
        {"a link at the skill cache", true, "", linked_skill, 8, "the skills' folder: «skills» is a link", "skills"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.link.empty()) {
            // Earlier cases may have left a real folder at this place, and a link can't be made
            // over it.
            fs::remove_all(claude_dir / c.link);
            fs::create_directories(claude_dir / c.link.parent_path());
            // A link named `skills` leads straight to the folder of that name. The others lead one
            // level higher, where `skills` exists as well, so following the link would reach a
            // real folder in either case.
            fs::create_symlink(c.link.filename() == "skills" ? elsewhere / "skills" : elsewhere, claude_dir / c.link);
        }
        m_cli = c.cli;
        m_fake.script("print", c.script);
        claude_link_state::reset_link_state();
        FakeAgentService service(turn_script({start_frame(c.more)}));
        run_once(service);
        auto events = turn_events(service);
        // Some of these CLIs print their init line before they fail. It books no entry of its own,
        // so the failure is the first one and has seq 1.
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].seq(), 1u);
        ASSERT_TRUE(events[0].has_failure()) << events[0].DebugString();
        EXPECT_EQ(events[0].failure().code(), c.code);
        if (!c.text.empty()) {
            EXPECT_EQ(events[0].failure().text(), c.text);
        }
        // The run folder goes after a failure just as it does after an end.
        EXPECT_FALSE(fs::exists(claude_dir / "run" / std::to_string(turn_id)));
        // Removes the link and not what it leads to, so the next case starts without it.
        if (!c.link.empty()) fs::remove(claude_dir / c.link);
    }
    // Left by the "signed out" case. The cases after it have empty scripts, so no CLI output of
    // theirs changes it.
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.sign_in, 2);
    EXPECT_EQ(listing(), elsewhere_before) << "changed outside the program's folders";
}

// The link drops at several points of a running turn and comes back: the service sees every entry once,
// in order, and one end, because the welcome's resume mark tells the Mac what it already has.
TEST_F(TurnEndToEnd, DroppedLinksLoseAndRepeatNothing) {
    std::string script = init_line + "\nsleep 150\n";
    // Six pieces with pauses between them stretch the turn over the drop and the time without a
    // link.
    for (int i = 1; i <= 6; ++i) script += assistant_line(fmt::format("m{}", i).c_str(), "piece") + "\nsleep 60\n";
    script += result_line + "\n";
    // Drops the link right after the start frame, halfway through, and late in the turn.
    for (int read_before_drop : {0, 3, 6}) {
        SCOPED_TRACE(read_before_drop);
        claude_link_state::reset_link_state();
        m_fake.script("print", script);
        // Carries the last seq that was read from the first connection over to the second one's
        // welcome.
        std::atomic<uint32_t> mark{0};
        FakeAgentService service([&](AgentPeer& peer) {
            if (!peer.read_until(AgentUp::kHello)) return;
            // The first connection starts the turn and is dropped. A later one skips this branch
            // and sends no start, since the turn is already running.
            if (peer.index() == 1) {
                peer.send(FakeAgentService::welcome());
                peer.send(start_frame());
                for (int seen = 0; seen < read_before_drop;) {
                    auto frame = peer.read();
                    if (!frame) return;
                    if (frame->has_turn_event()) {
                        // After three entries the mark is 3, so the next connection has to go on
                        // with entry 4. With no entry read it stays 0 and everything is sent.
                        mark = frame->turn_event().seq();
                        ++seen;
                    }
                }
                peer.drop();
                return;
            }
            peer.send(FakeAgentService::welcome(15, 0, {{turn_id, mark.load()}}));
            while (auto frame = peer.read())
                if (frame->has_turn_event() && is_terminal(frame->turn_event())) break;
            peer.close();
        });
        // Started by hand rather than with `run_once`, which would wait for the turn to finish
        // before the link could come back.
        auto first = start(prep_for(service), env(std::chrono::seconds(1)));
        link_test::await(first);
        // Let the turn run on while the link is down, then come back.
        std::this_thread::sleep_for(100ms);
        run_once(service);

        auto events = turn_events(service);
        // Spans both connections: an entry lost at the drop leaves a gap, and one sent twice
        // shifts the numbers after it.
        expect_numbered_from_one(events);
        ASSERT_FALSE(events.empty());
        EXPECT_TRUE(events.back().has_end());
        EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal), 1);
    }
}

TEST_F(TurnEndToEnd, AnUnknownResumedSessionIsRunOnceMoreAsANewOneWithTheWholeContext) {
    const std::string session = "0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a";
    {
        claude_host_state::Session record;
        // A session marked as started is resumed. With the mark at 500, the context message of 400
        // counts as known to it and the ask of 1000 as new.
        record.started = true;
        record.mark_ms = 500;
        // The lock is a temporary that is released at the end of this statement, so the turn can
        // take it later.
        claude_host_state::host_state_lock()->kept.sessions[session] = record;
    }
    // Only the first run fails this way, so the repeat can go through.
    m_fake.script("print", "err No conversation found with session ID: ${SESSION_ID}\nexit 1\n", 1);
    FakeAgentService service(turn_script({start_frame([](auto& start) {
        auto* old = start.add_context();
        old->set_id(3);
        old->set_author("Bo");
        old->set_text("before the mark");
        old->set_at_ms(400);
    })}));
    run_once(service);

    auto calls = m_fake.calls("print");
    ASSERT_EQ(calls.size(), 2u);
    auto has = [](const std::vector<std::string>& argv, const char* flag) {
        return std::find(argv.begin(), argv.end(), flag) != argv.end();
    };
    EXPECT_TRUE(has(calls[0].argv, "--resume"));
    // The resumed session is given just the ask, without the message from before its mark.
    EXPECT_EQ(calls[0].stdin_text, "Ada: hello");
    EXPECT_TRUE(has(calls[1].argv, "--session-id"));
    // A new session knows nothing yet, so the older message is sent too, ahead of the ask and
    // parted from it by a blank line.
    EXPECT_EQ(calls[1].stdin_text, "Bo: before the mark\n\nAda: hello");
    // The first run's outcome went nowhere: one end, numbered from 1.
    auto events = turn_events(service);
    expect_numbered_from_one(events);
    ASSERT_FALSE(events.empty());
    EXPECT_TRUE(events.back().has_end());
    EXPECT_EQ(std::count_if(events.begin(), events.end(), is_terminal), 1);
}
