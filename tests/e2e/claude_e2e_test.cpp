// The real program under an Xvfb of its own: the page pairs through the agent commands against the
// stand-in backend and receives the agent status event; once paired, the program's link speaks with the
// agent service about the CLI it found and the sessions it has.
#include "e2e/e2e_paths.hpp"
#include "e2e/stop_again.hpp"
#include "support/fake_agent_service.hpp"
#include "support/fake_claude.hpp"
#include "support/messenger_backend.hpp"
#include "support/pairing_routes.hpp"
#include "support/program_env.hpp"
#include "support/stall.hpp"
#include "support/temp_home.hpp"
#include "support/vendor_site.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <sys/time.h>

#include <cstring>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xlib.h>

#include "support/x_windows.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test_support::page_wait;

// A page whose script gets the agent status events and the helpers to call commands and post results.
std::string agent_page(std::string_view script) {
    return std::string(R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__murmurlyShell;
const events = [];
window.addEventListener("murmurly-claude", (event) => events.push(event.detail));
async function call(command, args) {
  try { return {ok: await shell.invoke(command, args)}; } catch (error) { return {err: String(error)}; }
}
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
const settle = (ms) => new Promise((done) => setTimeout(done, ms));
// The page pairs through the commands itself, so nobody is signed in while it does (the bridge's own agent
// look would pair as well); once paired, the person the pairing routes pair for signs in, so the look leaves
// the link be.
const signIn = () => localStorage.setItem("qy.token", "e30." + btoa(JSON.stringify({sub: 1001})).replace(/=+$/, "") + ".sig");
localStorage.removeItem("qy.token");
)") + std::string(script) +
           "</script></body></html>";
}

// Marks a session's transcript as written a minute ago: no other CLI is writing it now.
void written_a_minute_ago(const std::filesystem::path& transcript) {
    timeval minute_ago[2];
    ::gettimeofday(&minute_ago[0], nullptr);
    minute_ago[0].tv_sec -= 60;
    minute_ago[1] = minute_ago[0];
    ::utimes(transcript.c_str(), minute_ago);
}

// The service's ask to resume `session` with `prompt` as turn `turn`.
claude_proto::AgentDown resume_frame(uint64_t turn, const std::string& session, const std::string& prompt) {
    claude_proto::AgentDown frame;
    frame.mutable_resume()->set_turn_id(turn);
    frame.mutable_resume()->set_session_id(session);
    frame.mutable_resume()->set_prompt(prompt);
    return frame;
}

// The service's ask for a fresh turn in the session `session_id`: "hello", asked in message 10 of thread 77,
// answered as message 900.
claude_proto::AgentDown hello_turn(uint64_t turn, const std::string& session_id) {
    claude_proto::AgentDown frame;
    auto* start = frame.mutable_turn_start();
    start->set_turn_id(turn);
    start->set_reply_id(900);
    start->set_root_id(77);
    start->set_session_id(session_id);
    start->mutable_ask()->set_id(10);
    start->mutable_ask()->set_text("hello");
    return frame;
}

// The service's side of every connection: the hello read, the welcome and a fresh turn in `session` sent
// (numbered on from `next_turn`), then `then` (by default, serving until the program hangs up).
test_support::FakeAgentService::Script a_turn_on_each_link(
    std::atomic<uint64_t>& next_turn, std::string session,
    std::function<void(test_support::AgentPeer&)> then = [](test_support::AgentPeer& peer) { peer.serve(); }) {
    return [&next_turn, session = std::move(session), then = std::move(then)](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        peer.send(hello_turn(next_turn++, session));
        then(peer);
    };
}

// The resume ask with a text file, notes.txt, that the backend gives at `url`.
claude_proto::AgentDown with_notes(claude_proto::AgentDown frame, const std::string& url) {
    auto* file = frame.mutable_resume()->add_attachments();
    file->set_url(url);
    file->set_name("notes.txt");
    file->set_mime("text/plain");
    return frame;
}

// The C library allocator's pools other than the main one in process `pid`: each lies in heaps of 64 MiB
// reserved at a 64 MiB boundary, the part in use readable and writable, the rest inaccessible.
int allocator_heaps(pid_t pid) {
    struct Region {
        uintptr_t from = 0, to = 0;
        std::string access;
        bool named = false;
    };
    std::vector<Region> regions;
    std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
    for (std::string line; std::getline(maps, line);) {
        std::istringstream fields(line);
        std::string range, access, offset, device, inode, name;
        fields >> range >> access >> offset >> device >> inode >> name;
        size_t dash = range.find('-');
        regions.push_back({std::stoull(range.substr(0, dash), nullptr, 16),
                           std::stoull(range.substr(dash + 1), nullptr, 16), access, !name.empty()});
    }
    constexpr uintptr_t heap_span = uintptr_t{64} << 20;
    int heaps = 0;
    for (size_t at = 0; at < regions.size(); ++at) {
        const Region& used = regions[at];
        if (used.named || used.from % heap_span != 0 || !used.access.starts_with("rw")) continue;
        uintptr_t end = used.to;
        if (at + 1 < regions.size() && regions[at + 1].from == used.to && regions[at + 1].access == "---p" &&
            !regions[at + 1].named)
            end = regions[at + 1].to;
        heaps += end - used.from == heap_span;
    }
    return heaps;
}

// Routes /files/slow on `backend`: its answer waits until the returned stall lets it go.
std::shared_ptr<test_support::Stall> route_slow_file(test_support::MessengerBackend& backend) {
    auto stall = std::make_shared<test_support::Stall>();
    backend.server().route("GET", "/files/slow", [stall](const auto&) {
        stall->hold();
        return test_support::HttpResponse{200, "text/plain", "file body", {}};
    });
    return stall;
}

// The pairing routes on `backend`, and its device socket passed on to `service`.
std::shared_ptr<test_support::PairingScript> link_to(test_support::MessengerBackend& backend,
                                                     const test_support::FakeAgentService& service) {
    auto pairing = std::make_shared<test_support::PairingScript>();
    test_support::add_pairing_routes(backend.server(), pairing);
    backend.server().pass_upgrades("/api/v1/claude/device/socket", service.port());
    return pairing;
}

// A service that asks each link a fresh turn in `session` (numbered on from `first_turn`), and the backend
// that links the program to it.
struct TurnOnEachLink {
    TurnOnEachLink(uint64_t first_turn, std::string session)
        : next_turn(first_turn),
          service(a_turn_on_each_link(next_turn, std::move(session))),
          pairing(link_to(backend, service)) {}
    std::atomic<uint64_t> next_turn;
    test_support::FakeAgentService service;
    test_support::MessengerBackend backend;
    std::shared_ptr<test_support::PairingScript> pairing;
};

class ClaudeE2E : public ::testing::Test {
protected:
    ClaudeE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}

    // Starts the program against `backend`, which listens on a free port.
    void start(const test_support::MessengerBackend& backend, std::vector<std::string> extra = {}) {
        // Inside a private session with a Secret Service (tests/integration/with_keyring.sh) the program keeps
        // its token there; otherwise it gets no bus at all and must not reach the person's own keyring.
        extra.insert(extra.begin(), test_support::session_bus(std::getenv("MURMURLY_E2E_KEYRING") != nullptr));
        std::vector<std::string> env = test_support::program_env(m_home, m_xvfb.display(), backend, std::move(extra));
        m_program.emplace(m_home, env, e2e_paths::program());
        ASSERT_TRUE(m_program->started());
    }

    // Starts the program on the page that pairs through its commands, with the agent socket passed on to
    // `service`; the pairing script tells the device it paired.
    std::shared_ptr<test_support::PairingScript> start_paired(test_support::MessengerBackend& backend,
                                                              const test_support::FakeAgentService& service,
                                                              std::vector<std::string> extra = {});

    // Pairs the program through its page in a first run, then ends that run, so that the next runs start with
    // the token kept: their link comes up on its own, as early as it can. Their page only signs in.
    void pair_in_a_first_run(test_support::MessengerBackend& backend);

    // A session of the folder ~/proj whose transcript holds one prompt of the person.
    std::filesystem::path write_proj_session(const std::string& session, const std::string& prompt) {
        std::filesystem::create_directories(m_home.path() / "proj");
        return m_home.write(".claude/projects/-proj/" + session + ".jsonl",
                            json{{"type", "user"},
                                 {"uuid", "u1"},
                                 {"cwd", (m_home.path() / "proj").string()},
                                 {"message", {{"role", "user"}, {"content", prompt}}}}
                                    .dump() +
                                "\n");
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    std::optional<test_support::Program> m_program;
};

// A test of the agent whose runs keep their pairing's token, which takes a Secret Service: it is registered
// only inside tests/integration/with_keyring.sh (tests/CMakeLists.txt), and skips when run by hand without one.
class PairedClaudeE2E : public ClaudeE2E {
protected:
    void SetUp() override {
        if (std::getenv("MURMURLY_E2E_KEYRING") == nullptr) GTEST_SKIP() << "needs a Secret Service to keep the token";
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    }
};

TEST_F(ClaudeE2E, PairingThroughThePageCommandsSendsTheStatusEventToThePage) {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    test_support::MessengerBackend backend;
    auto pairing = std::make_shared<test_support::PairingScript>();
    test_support::add_pairing_routes(backend.server(), pairing);
    backend.set_main_page(agent_page(R"((async function () {
  const r = {};
  r.before = await call("claude_status", {});
  r.begin = await call("claude_pair_begin", {});
  const paired = await fetch("/api/v1/claude/device/pair", {method: "POST",
      body: JSON.stringify({challenge: r.begin.ok.challenge, name: r.begin.ok.name})});
  const code = (await paired.json()).code;
  r.finish = await call("claude_pair_finish", {code});
  signIn();
  for (let i = 0; i < 100 && events.length < 2; ++i) await settle(100);
  r.events = events;
  r.before_keys = r.before.ok ? Object.keys(r.before.ok) : null;
  r.event_keys = events.length ? Object.keys(events[0]) : null;
  r.after = await call("claude_status", {});
  await post("claude", r);
})();
)"));
    start(backend);

    auto value = backend.wait_for_result("claude", page_wait);
    ASSERT_TRUE(value) << m_program->output();
    json r = *value;
    const json keys = {"state", "found",     "version", "linked",   "online", "primary",
                       "off",   "device_id", "user_id", "commands", "step",   "error"};
    // Key order as the page sees it.
    EXPECT_EQ(r["before_keys"], keys);
    EXPECT_EQ(r["before"]["ok"]["linked"], false);
    EXPECT_EQ(r["begin"]["ok"]["challenge"].get<std::string>().size(), 43u);

    // The begin and the finish each post the status; the page receives it as the event's detail.
    ASSERT_GE(r["events"].size(), 1u) << r.dump();
    EXPECT_EQ(r["event_keys"], keys);
    // Without a secret store in this test's session the token cannot be kept: the finish says "failed",
    // and the status still reaches the page, now without the pairing stamp. With one, pairing must succeed.
    if (std::getenv("MURMURLY_E2E_KEYRING") != nullptr) {
        ASSERT_TRUE(r["finish"].contains("ok")) << r.dump();
    }
    if (r["finish"].contains("ok")) {
        EXPECT_EQ(r["after"]["ok"]["linked"], true);
        EXPECT_EQ(r["after"]["ok"]["device_id"], std::to_string(pairing->last_device_id()));
    } else {
        EXPECT_EQ(r["finish"]["err"], "failed");
        EXPECT_EQ(r["after"]["ok"]["linked"], false);
    }
    EXPECT_NE(r["after"]["ok"]["state"], "linking");
}

// What pairing writes; the rest of the page waits for the status to say the CLI is gone, which it does once
// the test has removed it.
const std::string paired_agent_page = agent_page(R"((async function () {
  const r = {};
  r.begin = await call("claude_pair_begin", {});
  const paired = await fetch("/api/v1/claude/device/pair", {method: "POST",
      body: JSON.stringify({challenge: r.begin.ok.challenge, name: r.begin.ok.name})});
  r.finish = await call("claude_pair_finish", {code: (await paired.json()).code});
  signIn();
  for (let i = 0; i < 300 && !events.some((e) => e.linked); ++i) await settle(100);
  r.events = events;
  r.status = await call("claude_status", {});
  await post("paired", r);
  let gone = null;
  for (let i = 0; i < 300; ++i) {
    gone = await call("claude_status", {});
    if (gone.ok && !gone.ok.found) break;
    await settle(200);
  }
  await post("gone", gone);
})();
)");

// The service's side of a connection that watches one session: the hello read, the welcome and the watch
// sent; false when the program hung up first.
bool welcome_and_watch(test_support::AgentPeer& peer, const std::string& session) {
    if (!peer.read_until(claude_proto::AgentUp::kHello)) return false;
    peer.send(test_support::FakeAgentService::welcome());
    claude_proto::AgentDown watch;
    watch.mutable_session_watch()->add_session_ids(session);
    peer.send(watch);
    return true;
}

std::shared_ptr<test_support::PairingScript> ClaudeE2E::start_paired(test_support::MessengerBackend& backend,
                                                                     const test_support::FakeAgentService& service,
                                                                     std::vector<std::string> extra) {
    auto pairing = link_to(backend, service);
    backend.set_main_page(paired_agent_page);
    start(backend, std::move(extra));
    return pairing;
}

// A transcript of the agent's in /srv/app that the person titled "Fix the build".
void write_fix_the_build(test_support::TempHome& home, const std::string& session) {
    home.write(".claude/projects/-srv-app/" + session + ".jsonl",
               R"({"type":"user","uuid":"u1","cwd":"/srv/app","message":{"content":"fix the build"}})"
               "\n"
               R"({"type":"custom-title","customTitle":"Fix the build"})"
               "\n");
}

TEST_F(PairedClaudeE2E, TheLinkReportsTheFoundCliAndAnswersASessionsMeta) {
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "6f1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e6f";
    write_fix_the_build(m_home, session);

    // The service welcomes the machine, then asks to pin the session, as the messenger does.
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        claude_proto::AgentDown meta;
        meta.mutable_session_meta()->set_ask_id(41);
        meta.mutable_session_meta()->set_session_id(session);
        meta.mutable_session_meta()->set_pinned(true);
        peer.send(meta);
        peer.serve();
    });
    test_support::MessengerBackend backend;
    auto pairing = start_paired(backend, service);

    auto paired = backend.wait_for_result("paired", page_wait);
    ASSERT_TRUE(paired) << m_program->output() << m_program->log();
    json r = *paired;
    ASSERT_TRUE(r["finish"].contains("ok")) << r.dump();
    // The page's status names the CLI the program found, before and after pairing.
    EXPECT_EQ(r["status"]["ok"]["found"], true) << r.dump();
    EXPECT_EQ(r["status"]["ok"]["version"], "2.1.5 (Claude Code)");
    ASSERT_GE(r["events"].size(), 1u) << r.dump();
    EXPECT_EQ(r["events"].back()["found"], true);

    // The hello tells the service the same.
    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kHello, 1, test_support::wait_limit))
        << m_program->output();
    auto hello = service.received_of(claude_proto::AgentUp::kHello).front().hello();
    EXPECT_TRUE(hello.cli().found());
    EXPECT_EQ(hello.cli().version(), "2.1.5 (Claude Code)");
    EXPECT_EQ(hello.device_id(), pairing->last_device_id());

    // The session's metadata change is answered with its row.
    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kSessionMetaAnswer, 1, test_support::wait_limit));
    auto answer = service.received_of(claude_proto::AgentUp::kSessionMetaAnswer).front().session_meta_answer();
    EXPECT_EQ(answer.ask_id(), 41u);
    EXPECT_EQ(answer.error(), "");
    EXPECT_EQ(answer.row().session_id(), session);
    EXPECT_EQ(answer.row().title(), "Fix the build");
    EXPECT_TRUE(answer.row().pinned());

    // Without the CLI the page's status says so.
    std::filesystem::remove(cli.installed());
    auto gone = backend.wait_for_result("gone", page_wait);
    ASSERT_TRUE(gone);
    EXPECT_EQ((*gone)["ok"]["found"], false) << gone->dump();
    EXPECT_TRUE((*gone)["ok"]["version"].is_null()) << gone->dump();
}

// The agent's kept record at its cap, in one line: what an earlier run left (`kept`: the pairing and whatever the
// start keeps, so that the next start changes nothing of it), and the titles of many sessions opened in the
// program, each seen lately (the 1000 last) or not at all, whose ids sort after "1".
std::string a_record_at_its_cap(json kept) {
    constexpr size_t cap = 8 * 1024 * 1024;
    auto id = [](int n) { return fmt::format("1b8f5a52-7c1e-4d43-9d6a-{:012d}", n); };
    auto entry = [&](int n) { return fmt::format(R"({}"{}":["The plan for the week {}",false,0])", n ? "," : "", id(n), n); };
    kept.erase("metas");
    kept.erase("seen");
    std::string text = kept.dump();
    text.pop_back();
    text += R"(,"metas":{)";
    std::string seen;
    for (int n = 0; n < 1000; ++n) seen += fmt::format(R"({}"{}":{})", n ? "," : "", id(n), 1'700'000'000'000 + n);
    const std::string tail = R"(},"seen":{)" + seen + "}}";
    for (int n = 0; text.size() + entry(n).size() + tail.size() + 16 < cap; ++n) text += entry(n);
    return text + tail;
}

// A title and keep-awake that the person sets on a session never opened in the program, while the agent's kept
// record is at its cap: the answer's row shows them, and the record the program leaves holds them; what gives way
// is older.
TEST_F(PairedClaudeE2E, ChoicesSetAtTheKeptRecordsCapStay) {
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "0a1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e6f";
    write_fix_the_build(m_home, session);
    std::atomic<bool> ask{false};
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        if (ask) {
            claude_proto::AgentDown meta;
            meta.mutable_session_meta()->set_ask_id(51);
            meta.mutable_session_meta()->set_session_id(session);
            meta.mutable_session_meta()->set_title("Ship it");
            meta.mutable_session_meta()->set_keep_awake(true);
            peer.send(meta);
        }
        peer.serve();
    });
    test_support::MessengerBackend backend;
    auto pairing = link_to(backend, service);
    pair_in_a_first_run(backend);
    if (HasFatalFailure()) return;
    const std::filesystem::path record = m_home.path() / ".local/share/app.murmurly.mac/claude.json";
    const json paired = json::parse(test_support::read_file(record));
    const std::string at_cap = a_record_at_its_cap(paired);
    const size_t titles = json::parse(at_cap)["metas"].size();
    m_home.write(".local/share/app.murmurly.mac/claude.json", at_cap);

    ask = true;
    start(backend);
    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kSessionMetaAnswer, 1, test_support::wait_limit))
        << m_program->output() << m_program->log();
    auto answer = service.received_of(claude_proto::AgentUp::kSessionMetaAnswer).front().session_meta_answer();
    EXPECT_EQ(answer.ask_id(), 51u);
    EXPECT_EQ(answer.error(), "");
    EXPECT_EQ(answer.row().title(), "Ship it") << "the row shows the transcript's title again";
    EXPECT_TRUE(answer.row().keep_awake());
    EXPECT_NE(m_program->log().find("claude.json past its cap"), std::string::npos) << m_program->log();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    ASSERT_TRUE(m_program->wait_for_end());

    const json left = json::parse(test_support::read_file(record));
    EXPECT_EQ(left["device_id"], paired["device_id"]);
    ASSERT_TRUE(left["metas"].contains(session)) << "the title went";
    EXPECT_EQ(left["metas"][session][0], "Ship it");
    const json& awake = left["awake"];
    EXPECT_NE(std::find(awake.begin(), awake.end(), session), awake.end()) << "the keep-awake choice went";
    EXPECT_LT(left["metas"].size(), titles) << "nothing gave way";
}

// The service asks about the session's folder once of each kind; the program answers each from its files.
TEST_F(PairedClaudeE2E, TheWorkspaceAsksOfEachKindAreAnswered) {
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "6f1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e70";
    std::filesystem::create_directories(m_home.path() / "app");
    const std::string folder = std::filesystem::canonical(m_home.path() / "app").string();
    m_home.write(".claude/projects/-app/" + session + ".jsonl",
                 R"({"type":"user","uuid":"u1","cwd":")" + folder + R"(","message":{"content":"hi"}})" + "\n");
    m_home.write("app/readme.md", "hello\n");
    m_home.write("app/.mcp.json", R"({"mcpServers": {"docs": {"url": "https://docs"}}})");
    m_home.write("app/.claude/commands/ship.md", "# Ship it");

    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        // One at a time: the link serves at most four asks at once and refuses the rest.
        auto ask = [&](const claude_proto::AgentDown& down, claude_proto::AgentUp::FrameCase kind) {
            peer.send(down);
            peer.read_until(kind);
        };
        claude_proto::AgentDown down;
        down.mutable_connectors_ask()->set_ask_id(1);
        down.mutable_connectors_ask()->set_session_id(session);
        ask(down, claude_proto::AgentUp::kConnectorsAnswer);
        down.Clear();
        down.mutable_files_ask()->set_ask_id(2);
        down.mutable_files_ask()->set_session_id(session);
        ask(down, claude_proto::AgentUp::kFilesAnswer);
        down.Clear();
        down.mutable_diff_ask()->set_ask_id(3);
        down.mutable_diff_ask()->set_session_id(session);
        ask(down, claude_proto::AgentUp::kDiffAnswer);
        down.Clear();
        down.mutable_commands_ask()->set_ask_id(4);
        down.mutable_commands_ask()->set_session_id(session);
        ask(down, claude_proto::AgentUp::kCommandsAnswer);
        down.Clear();
        down.mutable_paths_ask()->set_ask_id(5);
        down.mutable_paths_ask()->set_session_id(session);
        down.mutable_paths_ask()->add_paths("readme.md");
        ask(down, claude_proto::AgentUp::kPathsAnswer);
        down.Clear();
        down.mutable_file_ask()->set_ask_id(6);
        down.mutable_file_ask()->set_session_id(session);
        down.mutable_file_ask()->set_path("readme.md");
        ask(down, claude_proto::AgentUp::kFileAnswer);
        down.Clear();
        down.mutable_file_open()->set_ask_id(7);
        down.mutable_file_open()->set_session_id(session);
        down.mutable_file_open()->set_path("/etc/hosts");
        ask(down, claude_proto::AgentUp::kFileOpenAnswer);
        peer.serve();
    });
    test_support::MessengerBackend backend;
    start_paired(backend, service);

    using Up = claude_proto::AgentUp;
    auto one = [&](Up::FrameCase kind) {
        EXPECT_TRUE(service.wait_for_count(kind, 1, test_support::wait_limit)) << m_program->output();
        auto all = service.received_of(kind);
        return all.empty() ? Up{} : all.front();
    };
    auto servers = one(Up::kConnectorsAnswer).connectors_answer();
    ASSERT_EQ(servers.servers_size(), 1);
    EXPECT_EQ(servers.servers(0).name(), "docs");
    EXPECT_EQ(servers.servers(0).scope(), "project");
    auto files = one(Up::kFilesAnswer).files_answer();
    EXPECT_EQ(std::vector<std::string>(files.paths().begin(), files.paths().end()),
              std::vector<std::string>{"readme.md"});
    EXPECT_EQ(one(Up::kDiffAnswer).diff_answer().error(), "not_git");
    auto commands = one(Up::kCommandsAnswer).commands_answer();
    ASSERT_EQ(commands.commands_size(), 27);
    EXPECT_EQ(commands.commands(26).name(), "ship");
    EXPECT_EQ(commands.commands(26).scope(), "project");
    auto paths = one(Up::kPathsAnswer).paths_answer();
    ASSERT_EQ(paths.entries_size(), 1);
    EXPECT_EQ(paths.entries(0).kind(), "file");
    EXPECT_EQ(one(Up::kFileAnswer).file_answer().data(), "hello\n");
    EXPECT_EQ(one(Up::kFileOpenAnswer).file_open_answer().error(), "outside_home");
}

// The program started with git's variables pointing at another repository (as from a git hook or an
// editor's terminal): the changes and files asks of a session still read the session folder's own
// repository, and a turn's CLI gets none of the variables that would lead its git elsewhere. That repository
// asks for submodule changes as diffs, and its moved submodule names commands of its own: none of them runs,
// and the submodule shows as its two commits.
TEST_F(PairedClaudeE2E, TheChangesAndFilesAsksReadTheSessionFoldersRepository) {
    test_support::FakeClaude cli(m_home.path());
    namespace fs = std::filesystem;
    const fs::path markers = m_home.path() / "markers";
    fs::create_directories(markers);
    auto touch = [&](const std::string& marker) { return "touch '" + (markers / marker).string() + "'"; };
    auto run = [](const std::string& line) {
        ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
    };
    auto head_of = [](const fs::path& repo) {
        std::string text;
        if (FILE* pipe = ::popen(("git -C '" + repo.string() + "' rev-parse HEAD").c_str(), "r")) {
            char chunk[128];
            while (size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, count);
            ::pclose(pipe);
        }
        return text.substr(0, text.find('\n'));
    };
    const std::string id = " -c user.name=t -c user.email=t@t ";

    const fs::path origin = m_home.path() / "origin";
    run("git init -q '" + origin.string() + "'");
    m_home.write("origin/s.txt", "one\n");
    run("git -C '" + origin.string() + "' add -A && git -C '" + origin.string() + "'" + id + "commit -q -m first");
    const std::string first = head_of(origin);
    m_home.write("origin/s.txt", "two\n");
    run("git -C '" + origin.string() + "' add -A && git -C '" + origin.string() + "'" + id + "commit -q -m second");
    const std::string second = head_of(origin);

    const fs::path app = m_home.path() / "app";
    const fs::path other = m_home.path() / "other";
    for (const fs::path& repo : {app, other}) {
        const std::string name = repo.filename().string();
        m_home.write(name + "/" + name + ".md", "1\n2\n3\n4\n5\n6\n7\n");
        run("git init -q '" + repo.string() + "' && git -C '" + repo.string() + "' add -A && git -C '" +
            repo.string() + "'" + id + "commit -q -m first");
        m_home.write(name + "/" + name + ".md", "1\n2\n3\nfour\n5\n6\n7\n");
        m_home.write(name + "/new-" + name + ".md", "x\n");
    }
    run("git -C '" + app.string() + "' -c protocol.file.allow=always submodule add -q '" + origin.string() +
        "' sub && git -C '" + (app / "sub").string() + "' checkout -q " + first + " && git -C '" + app.string() +
        "' add sub .gitmodules && git -C '" + app.string() + "'" + id + "commit -q -m sub && git -C '" +
        (app / "sub").string() + "' checkout -q " + second);
    run("git -C '" + app.string() + "' config diff.submodule diff");
    m_home.write("app/.git/modules/sub/info/attributes", "*.txt diff=evil\n");
    {
        std::ofstream(app / ".git/modules/sub/config", std::ios::app)
            << "[diff]\n\texternal = \"" << touch("external diff") << "\"\n[diff \"evil\"]\n\ttextconv = \""
            << touch("textconv") << "; cat\"\n";
    }

    const std::string session = "6f1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e71";
    const std::string folder = fs::canonical(app).string();
    const fs::path transcript =
        m_home.write(".claude/projects/-app/" + session + ".jsonl",
                     R"({"type":"user","uuid":"u1","cwd":")" + folder + R"(","message":{"content":"hi"}})" + "\n");
    written_a_minute_ago(transcript);

    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        claude_proto::AgentDown down;
        down.mutable_diff_ask()->set_ask_id(1);
        down.mutable_diff_ask()->set_session_id(session);
        peer.send(down);
        peer.read_until(claude_proto::AgentUp::kDiffAnswer);
        down.Clear();
        down.mutable_files_ask()->set_ask_id(2);
        down.mutable_files_ask()->set_session_id(session);
        peer.send(down);
        peer.read_until(claude_proto::AgentUp::kFilesAnswer);
        down.Clear();
        peer.send(resume_frame(1, session, "hello"));
        while (auto frame = peer.read())
            if (frame->has_turn_event() && (frame->turn_event().has_end() || frame->turn_event().has_failure())) break;
        peer.serve();
    });
    test_support::MessengerBackend backend;
    auto pairing = link_to(backend, service);
    backend.set_main_page(paired_agent_page);
    const std::string other_git = (other / ".git").string();
    start(backend, {"GIT_DIR=" + other_git, "GIT_WORK_TREE=" + other.string(), "GIT_INDEX_FILE=" + other_git + "/index",
                    "GIT_CONFIG_PARAMETERS='diff.context'='0'", "GIT_CONFIG_COUNT=1",
                    "GIT_CONFIG_KEY_0=diff.external", "GIT_CONFIG_VALUE_0=" + touch("counted external diff")});

    using Up = claude_proto::AgentUp;
    auto one = [&](Up::FrameCase kind) {
        EXPECT_TRUE(service.wait_for_count(kind, 1, test_support::wait_limit)) << m_program->output();
        auto all = service.received_of(kind);
        return all.empty() ? Up{} : all.front();
    };
    auto diff = one(Up::kDiffAnswer).diff_answer();
    EXPECT_EQ(diff.error(), "");
    EXPECT_NE(diff.diff().find("+++ b/app.md\n@@ -1,7 +1,7 @@\n"), std::string::npos) << diff.diff();
    EXPECT_NE(diff.diff().find("-Subproject commit " + first + "\n+Subproject commit " + second + "\n"),
              std::string::npos)
        << diff.diff();
    EXPECT_NE(diff.diff().find("+++ b/new-app.md\n"), std::string::npos) << diff.diff();
    EXPECT_EQ(diff.diff().find("other"), std::string::npos) << diff.diff();
    auto files = one(Up::kFilesAnswer).files_answer();
    std::vector<std::string> paths(files.paths().begin(), files.paths().end());
    std::ranges::sort(paths);
    EXPECT_EQ(paths, (std::vector<std::string>{".gitmodules", "app.md", "new-app.md", "sub"}));

    // The turn's CLI, in the session folder, with the person's environment but no repository of another.
    std::vector<test_support::FakeClaudeCall> calls;
    test_support::eventually([&] { return !(calls = cli.calls("print")).empty(); });
    ASSERT_EQ(calls.size(), 1u) << m_program->output();
    EXPECT_EQ(calls[0].cwd, folder);
    for (const char* name : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_CONFIG_PARAMETERS", "GIT_CONFIG_COUNT",
                             "GIT_CONFIG_KEY_0", "GIT_CONFIG_VALUE_0"})
        EXPECT_FALSE(calls[0].env.contains(name)) << name;
    EXPECT_TRUE(calls[0].env.contains("PATH"));

    std::vector<std::string> touched;
    for (const auto& entry : fs::directory_iterator(markers)) touched.push_back(entry.path().filename().string());
    EXPECT_EQ(touched, std::vector<std::string>{});
}

// Connect on a machine without the CLI: the status events it causes until the CLI is found and nothing runs
// any more. With a Secret Service the page then pairs, waits to be online, and finally waits for the status
// to say signed out once the test has signed the CLI out.
const std::string connect_page = agent_page(R"((async function () {
  const r = {};
  r.before = await call("claude_status", {});
  const mark = events.length;
  r.link = await call("claude_link", {});
  const settled = (e) => e.step === null && e.state !== "linking" && (e.found || e.error !== null);
  for (let i = 0; i < 900 && !(events.length > mark && settled(events[events.length - 1])); ++i) await settle(100);
  r.events = events.slice(mark);
  r.after = await call("claude_status", {});
  await post("connected", r);
  if (!r.after.ok || !r.after.ok.found) return;
  const p = {};
  p.begin = await call("claude_pair_begin", {});
  const paired = await fetch("/api/v1/claude/device/pair", {method: "POST",
      body: JSON.stringify({challenge: p.begin.ok.challenge, name: p.begin.ok.name})});
  p.finish = await call("claude_pair_finish", {code: (await paired.json()).code});
  if (!("ok" in p.finish)) { await post("online", p); return; }
  signIn();
  for (let i = 0; i < 600 && !events.some((e) => e.state === "online"); ++i) await settle(100);
  p.status = await call("claude_status", {});
  await post("online", p);
  let out = null;
  for (let i = 0; i < 600; ++i) {
    out = await call("claude_status", {});
    if (out.ok && out.ok.state === "signed_out") break;
    await settle(250);
  }
  await post("signed_out", out);
})();
)");

TEST_F(ClaudeE2E, ConnectInstallsTheCliSignsItInAndTheStatusFollows) {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    const bool keyring = std::getenv("MURMURLY_E2E_KEYRING") != nullptr;
    test_support::FakeAgentService service([](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        peer.serve();
    });
    test_support::MessengerBackend backend;
    auto pairing = link_to(backend, service);
    // The stand-in backend plays the vendor's site too: its script drops the fake CLI into HOME, signed out.
    test_support::VendorSite vendor(backend.server());
    backend.set_main_page(connect_page);
    start(backend);

    auto connected = backend.wait_for_result("connected", page_wait);
    ASSERT_TRUE(connected) << m_program->output();
    json r = *connected;
    EXPECT_EQ(r["before"]["ok"]["state"], "no_claude") << r.dump();
    EXPECT_EQ(r["before"]["ok"]["commands"]["install"], "curl -fsSL " + backend.origin() + "/install.sh | bash");
    EXPECT_TRUE(r["link"].contains("ok")) << r.dump();
    ASSERT_GE(r["events"].size(), 2u) << r.dump();
    // While it installs the page sees "linking" with the step; at the end the CLI is there and signed in.
    EXPECT_EQ(r["events"][0]["state"], "linking") << r.dump();
    EXPECT_EQ(r["events"][0]["step"], "installing") << r.dump();
    EXPECT_EQ(r["after"]["ok"]["found"], true) << r.dump();
    EXPECT_EQ(r["after"]["ok"]["version"], "2.1.5 (Claude Code)");
    EXPECT_TRUE(r["after"]["ok"]["error"].is_null()) << r.dump();
    EXPECT_TRUE(r["after"]["ok"]["step"].is_null()) << r.dump();
    EXPECT_EQ(r["after"]["ok"]["commands"]["signin"], "~/.local/bin/claude auth login");
    EXPECT_EQ(vendor.fetches(), 1u);
    const std::filesystem::path installed = m_home.path() / ".local/bin/claude";
    EXPECT_TRUE(std::filesystem::exists(installed));
    EXPECT_FALSE(std::filesystem::exists(m_home.path() / ".fake-claude/signed-out")) << "auth login ran";
    EXPECT_NE(m_program->log()
                  .find("claude: Claude Code signed in («Подключить»)"),
              std::string::npos);
    if (!keyring) {
        EXPECT_EQ(r["after"]["ok"]["state"], "none") << r.dump();
        return;
    }

    // Paired and welcomed: online, and the service gets the usage windows the CLI reports.
    auto online = backend.wait_for_result("online", page_wait);
    ASSERT_TRUE(online) << m_program->output();
    ASSERT_TRUE((*online)["finish"].contains("ok")) << online->dump();
    EXPECT_EQ((*online)["status"]["ok"]["state"], "online") << online->dump();
    EXPECT_TRUE(service.wait_for(
        [](const std::vector<test_support::FakeAgentService::Received>& frames) {
            return std::any_of(frames.begin(), frames.end(), [](const auto& received) {
                return received.frame.has_state() && received.frame.state().session_pct() == 12 &&
                       received.frame.state().week_pct() == 40;
            });
        },
        test_support::wait_limit))
        << m_program->output();

    // Signed out behind the program's back: the status says so within its refresh spacing.
    std::ofstream(m_home.path() / ".fake-claude/signed-out");
    auto out = backend.wait_for_result("signed_out", page_wait + 60s);
    ASSERT_TRUE(out);
    EXPECT_EQ((*out)["ok"]["state"], "signed_out") << out->dump();
}

TEST_F(ClaudeE2E, AFailedInstallShowsItsStepAndLastLine) {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    test_support::MessengerBackend backend;
    test_support::VendorSite vendor(backend.server());
    vendor.set_script(
        "echo 'Installing Claude Code...'\n"
        "printf '\\033[31merror: \\033[1mdownload failed (403)\\033[0m\\n'\n"
        "exit 22\n");
    backend.set_main_page(connect_page);
    start(backend);

    auto connected = backend.wait_for_result("connected", page_wait);
    ASSERT_TRUE(connected) << m_program->output();
    json r = *connected;
    ASSERT_FALSE(r["events"].empty()) << r.dump();
    json last = r["events"].back();
    EXPECT_EQ(last["state"], "no_claude") << r.dump();
    EXPECT_EQ(last["error"], (json{{"step", "install"}, {"detail", "error: download failed (403)"}})) << r.dump();
    EXPECT_EQ(r["after"]["ok"]["error"], last["error"]);
}

// A resumed session through the real program: the service resumes a session of this machine, and one
// CLI host answers its turns, asks for a permission twice, is interrupted, reads a file of the backend,
// goes on through a dropped link without losing or repeating an entry, and dies with its own words.
TEST_F(PairedClaudeE2E, AResumedSessionRunsItsTurnsOnOneHost) {
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "6f1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e6f";
    std::filesystem::path transcript = write_proj_session(session, "fix the build");
    written_a_minute_ago(transcript);

    using claude_proto::AgentDown;
    using claude_proto::AgentTurnEvent;
    using claude_proto::AgentUp;
    auto resume = [&](uint64_t turn, const std::string& prompt) { return resume_frame(turn, session, prompt); };
    // Reads until the turn's terminal entry, giving each of its entries to `seen`.
    auto read_turn = [](test_support::AgentPeer& peer, uint64_t turn,
                        const std::function<void(const AgentTurnEvent&)>& seen) -> std::optional<AgentTurnEvent> {
        while (auto frame = peer.read()) {
            if (!frame->has_turn_event() || frame->turn_event().turn_id() != turn) continue;
            if (seen) seen(frame->turn_event());
            if (frame->turn_event().has_end() || frame->turn_event().has_failure()) return frame->turn_event();
        }
        return std::nullopt;
    };

    test_support::MessengerBackend backend;
    backend.server().route("GET", "/files/7", [](const auto&) {
        return test_support::HttpResponse{200, "text/plain", "file body", {}};
    });
    std::mutex mutex;
    std::map<uint64_t, std::string> ends;  // turn -> result, "stopped: …" or "failed: …"
    std::atomic<uint32_t> mark{0};
    std::promise<void> finished;
    auto note = [&](uint64_t turn, const std::optional<AgentTurnEvent>& end) {
        std::lock_guard lock(mutex);
        if (!end) ends[turn] = "none";
        else if (end->has_failure()) ends[turn] = "failed: " + end->failure().text();
        else ends[turn] = (end->end().stopped() ? "stopped: " : "") + end->end().result();
    };
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        if (peer.index() == 1) {
            peer.send(test_support::FakeAgentService::welcome());
            peer.send(resume(1, "hello"));
            note(1, read_turn(peer, 1, {}));
            peer.send(resume(2, "again"));
            note(2, read_turn(peer, 2, {}));
            uint64_t turn = 3;
            for (const char* decision : {"allow", "deny"}) {
                peer.send(resume(turn, "ASK"));
                note(turn, read_turn(peer, turn, [&](const AgentTurnEvent& event) {
                         if (!event.has_ask()) return;
                         AgentDown answer;
                         answer.mutable_permission_answer()->set_turn_id(turn);
                         answer.mutable_permission_answer()->set_id(event.ask().id());
                         answer.mutable_permission_answer()->set_decision(decision);
                         peer.send(answer);
                     }));
                ++turn;
            }
            peer.send(resume(5, "HANG"));
            note(5, read_turn(peer, 5, [&](const AgentTurnEvent& event) {
                     if (!event.has_text()) return;
                     AgentDown cancel;
                     cancel.mutable_turn_cancel()->set_turn_id(5);
                     peer.send(cancel);
                 }));
            peer.send(with_notes(resume(6, "read this"), backend.origin() + "/files/7"));
            note(6, read_turn(peer, 6, {}));
            // The link drops while the slow turn streams.
            peer.send(resume(7, "SLOW"));
            int seen = 0;
            while (seen < 2)
                if (auto frame = peer.read(); !frame) break;
                else if (frame->has_turn_event() && frame->turn_event().turn_id() == 7) {
                    mark = frame->turn_event().seq();
                    ++seen;
                }
            peer.drop();
            return;
        }
        peer.send(test_support::FakeAgentService::welcome(15, 0, {{7, mark.load()}}));
        note(7, read_turn(peer, 7, {}));
        // What the CLI says on standard error counts for the turn it came in, however soon the next follows.
        peer.send(resume(8, "NOISE"));
        note(8, read_turn(peer, 8, {}));
        peer.send(resume(9, "DIE"));
        note(9, read_turn(peer, 9, {}));
        finished.set_value();
        peer.serve();
    });
    start_paired(backend, service);
    ASSERT_EQ(finished.get_future().wait_for(test_support::wait_limit), std::future_status::ready)
        << m_program->output();

    std::lock_guard lock(mutex);
    EXPECT_EQ(ends[1], "echo: hello");
    EXPECT_EQ(ends[2], "echo: again");
    EXPECT_EQ(ends[3], "allowed");
    EXPECT_EQ(ends[4], "denied");
    EXPECT_EQ(ends[5], "stopped: interrupted");
    EXPECT_EQ(ends[6], "echo: read this\nnotes.txt:\n```\nfile body\n```");
    EXPECT_EQ(ends[7], "echo: SLOW");
    EXPECT_EQ(ends[8], "echo: NOISE");
    EXPECT_TRUE(ends[9].starts_with("failed: ")) << ends[9];
    EXPECT_NE(ends[9].find("boom"), std::string::npos) << ends[9];
    EXPECT_EQ(ends[9].find("overloaded"), std::string::npos) << ends[9];
    // Every entry of the dropped turn arrived once, in order, with one end.
    std::vector<AgentTurnEvent> slow;
    for (const auto& frame : service.received_of(AgentUp::kTurnEvent))
        if (frame.turn_event().turn_id() == 7) slow.push_back(frame.turn_event());
    ASSERT_FALSE(slow.empty());
    for (size_t i = 0; i < slow.size(); ++i) EXPECT_EQ(slow[i].seq(), i + 1) << slow[i].DebugString();
    EXPECT_EQ(std::count_if(slow.begin(), slow.end(), [](const auto& e) { return e.has_end() || e.has_failure(); }), 1);
    // One CLI answered every turn, in the session's folder.
    auto calls = cli.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].cwd, (m_home.path() / "proj").string());
    // The turns' threads, the toolkit's and the web engine's share the allocator's two pools (the main one,
    // and one in a heap or two): with a pool for each thread, what they free would stay spread over dozens
    // of them, and the program would grow all day.
    EXPECT_LE(allocator_heaps(m_program->pid()), 2);
}

// The service's end of turn `turn`, once it came within the wait limit.
std::optional<claude_proto::AgentRunEnd> turn_end(const test_support::FakeAgentService& service, uint64_t turn) {
    std::optional<claude_proto::AgentRunEnd> end;
    (void)service.wait_for(
        [&](const std::vector<test_support::FakeAgentService::Received>& frames) {
            for (const auto& received : frames)
                if (received.frame.has_turn_event() && received.frame.turn_event().turn_id() == turn &&
                    received.frame.turn_event().has_end())
                    end = received.frame.turn_event().end();
            return end.has_value();
        },
        test_support::wait_limit);
    return end;
}

// The CLI's script of a turn that works on without end: after `first`, it starts a background process, says
// the turn began and works on.
std::string endless_cli_script(const std::string& first = "") {
    return first +
           "grandchild forever\n"
           R"(out {"type":"system","subtype":"init","session_id":"${SESSION_ID}","model":"m"})"
           "\nsleep 600000\n";
}

// The group of the turn's CLI, once it runs with its background process (none within the page wait).
std::optional<pid_t> turn_cli_group(const test_support::FakeClaude& cli) {
    std::vector<test_support::FakeClaudeCall> calls;
    if (!test_support::eventually(
            [&] { return !(calls = cli.calls("print")).empty() && !calls[0].grandchildren.empty(); }, page_wait))
        return std::nullopt;
    return calls[0].pgid;
}

// A stop of the program while the paired link runs a turn whose CLI started a background process and works
// on without end: the service asks for the turn as soon as the program says hello.
class EndlessTurnE2E : public PairedClaudeE2E {
protected:
    // Starts the program paired, with turn `turn` asked of a CLI that runs `first` before its endless script,
    // and gives the CLI's group once the turn runs with its background process.
    // The service sends `then` after the turn's ask.
    std::optional<pid_t> start_endless_turn(uint64_t turn, const std::string& first = "",
                                            std::vector<claude_proto::AgentDown> then = {}) {
        m_turn.emplace(m_home, turn, std::move(then));
        m_turn->cli.script("print", endless_cli_script(first));
        start_paired(m_turn->backend, m_turn->service);
        return turn_cli_group(m_turn->cli);
    }

    // After the program ended: the turn's CLI is gone with everything it started, nothing of the home runs
    // on, and the turn's end went up as stopped.
    void expect_endless_turn_stopped(pid_t group) {
        bool gone = test_support::process_group_gone_within(group);
        // Never a group of 0 or 1: kill(0) would end this test and the CTest that runs it.
        if (!gone && group > 1) ::kill(-group, SIGKILL);
        EXPECT_TRUE(gone) << "the turn's CLI outlived the program";
        std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        std::optional<claude_proto::AgentRunEnd> end = turn_end(m_turn->service, m_turn->id);
        ASSERT_TRUE(end) << "the turn's end never went up\n" << m_program->log();
        EXPECT_TRUE(end->stopped()) << end->DebugString();
    }

private:
    struct Turn {
        Turn(const test_support::TempHome& home, uint64_t turn, std::vector<claude_proto::AgentDown> then)
            : id(turn),
              cli(home.path()),
              service([turn, then = std::move(then)](test_support::AgentPeer& peer) {
                  if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
                  peer.send(test_support::FakeAgentService::welcome());
                  peer.send(hello_turn(turn, "0b8f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a"));
                  for (const claude_proto::AgentDown& frame : then) peer.send(frame);
                  peer.serve();
              }) {}
        uint64_t id;
        test_support::FakeClaude cli;
        test_support::FakeAgentService service;
        test_support::MessengerBackend backend;
    };
    std::optional<Turn> m_turn;
};

// SIGTERM (as a session ends), SIGINT (Ctrl+C) and SIGHUP (the terminal closes) alike.
class ClaudeE2EStopSignal : public EndlessTurnE2E, public ::testing::WithParamInterface<int> {};

TEST_P(ClaudeE2EStopSignal, DuringATurnEndsTheProgramAndTheCliGroup) {
    std::optional<pid_t> group = start_endless_turn(61);
    ASSERT_TRUE(group) << m_program->output();
    ASSERT_TRUE(test_support::process_group_alive(*group));

    ASSERT_TRUE(m_program->signal(GetParam()));
    std::optional<int> status = m_program->wait_for_end();
    // The program ended through its own exit, and its turn's CLI with everything it started went first.
    EXPECT_TRUE(e2e::ended_as_usual(status)) << m_program->output() << m_program->log();
    expect_endless_turn_stopped(*group);
}

// Stop signals in a row while a turn's CLI runs that ignores SIGINT and has started a background process:
// the second cuts short the grace that the CLI is given to end by itself, no later one ends the program
// outright, and the program still ends the CLI with what it started, sends the turn's end, and exits as
// with one signal.
class ClaudeE2EStopAgain : public EndlessTurnE2E, public ::testing::WithParamInterface<e2e::StopAgain> {};

TEST_P(ClaudeE2EStopAgain, DuringATurnOfAStubbornCliEndsTheProgramAndTheCliGroup) {
    std::optional<pid_t> group = start_endless_turn(63, "ignore-sigint\n");
    ASSERT_TRUE(group) << m_program->output();

    e2e::Stopped stopped = e2e::stop_again(*m_program, GetParam());
    EXPECT_TRUE(e2e::ended_as_usual(stopped.status)) << m_program->output() << m_program->log();
    expect_endless_turn_stopped(*group);
    std::printf("%s during a stubborn turn: %s\n", e2e::stop_again_name({GetParam(), 0}).c_str(),
                stopped.what().c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, ClaudeE2EStopAgain, ::testing::ValuesIn(e2e::stop_again_rows), e2e::stop_again_name);

// How many windows titled as the program (the main window and the dialogs on it) the display `name` shows.
size_t program_windows(const std::string& name) {
    std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(name.c_str()), XCloseDisplay);
    if (!x) return 0;
    std::vector<test_support::ShownWindow> shown = test_support::shown_windows(x.get());
    return static_cast<size_t>(std::count_if(shown.begin(), shown.end(), [](const test_support::ShownWindow& window) {
        return window.title == "Murmurly";
    }));
}

// A question that the agent asks on its own, with its real dialog (the service asks for bypassed permissions),
// is still on screen when a stop signal comes: it is taken down as a no (its thread goes on and says so before
// the program ends), and the turn's end reaches the service.
TEST_F(EndlessTurnE2E, AStopWhileTheAgentsQuestionIsOpenTakesItDownAsANo) {
    claude_proto::AgentDown bypass;
    bypass.mutable_mode_ask()->set_mode("bypass");
    std::optional<pid_t> group = start_endless_turn(65, "", {bypass});
    ASSERT_TRUE(group) << m_program->output();
    const std::string display = m_xvfb.display();
    bool shown = test_support::eventually([&] { return program_windows(display) >= 2; }, page_wait);
    ASSERT_TRUE(shown) << "the question never showed\n" << m_program->log();

    ASSERT_TRUE(m_program->signal(SIGTERM));
    std::optional<int> status = m_program->wait_for_end();
    EXPECT_TRUE(e2e::ended_as_usual(status)) << m_program->output() << m_program->log();
    expect_endless_turn_stopped(*group);
    // Answered no when the loop ended, so its thread ended before the program did.
    EXPECT_NE(m_program->log().find("claude: bypassed permissions declined"), std::string::npos) << m_program->log();
}

// A page that only signs the paired person in, so that the link, started by the agent's setup from the kept
// token, is left be.
const std::string signed_in_page = agent_page("signIn();\n");

void ClaudeE2E::pair_in_a_first_run(test_support::MessengerBackend& backend) {
    backend.set_main_page(paired_agent_page);
    start(backend);
    auto paired = backend.wait_for_result("paired", page_wait);
    ASSERT_TRUE(paired) << m_program->output() << m_program->log();
    ASSERT_TRUE((*paired)["finish"].contains("ok")) << paired->dump();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    ASSERT_TRUE(m_program->wait_for_end()) << "the pairing run did not end\n" << m_program->output();
    backend.set_main_page(signed_in_page);
}

// A stop signal at any moment of the first seconds ends the program through its exit: the agent's setup
// starts the link and the service asks a turn as soon as the machine says hello, so the signal meets the
// start, the link coming up, or the turn's CLI running. Every run that runs its own code by then exits by
// itself (one still being loaded has started nothing and ends by the signal), and none leaves anything.
TEST_F(PairedClaudeE2E, AStopSignalInTheFirstSecondsEndsTheRunAndItsTurns) {
    test_support::FakeClaude cli(m_home.path());
    cli.script("print", endless_cli_script());
    TurnOnEachLink linked(70, "2d7f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
    pair_in_a_first_run(linked.backend);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(test_support::processes_of_home_gone_within(m_home).empty());

    for (auto delay : {100ms, 500ms, 1000ms, 2000ms, 5000ms}) {
        SCOPED_TRACE(::testing::Message() << "SIGTERM " << delay.count() << " ms after the start");
        size_t turns_before = cli.calls("print").size();
        start(linked.backend);
        std::this_thread::sleep_for(delay);
        const bool running_its_code = test_support::runs_its_own_code(m_program->pid());
        ASSERT_TRUE(m_program->signal(SIGTERM));
        std::optional<int> status = m_program->wait_for_end();
        ASSERT_TRUE(status) << "the program did not end\n" << m_program->output() << m_program->log();
        // Still being loaded, it has started nothing, and the signal's own action ends it.
        if (running_its_code) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << "ended by " << (WIFSIGNALED(*status) ? ::strsignal(WTERMSIG(*status)) : "its exit") << "\n"
                << m_program->output();
        }
        auto calls = cli.calls("print");
        for (size_t i = turns_before; i < calls.size(); ++i) {
            bool gone = test_support::process_group_gone_within(calls[i].pgid);
            if (!gone && calls[i].pgid > 1) ::kill(-calls[i].pgid, SIGKILL);
            EXPECT_TRUE(gone) << "the turn's CLI outlived the program";
        }
        std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        std::printf("SIGTERM at %lld ms%s: %s, %zu turn CLI(s) started\n", static_cast<long long>(delay.count()),
                    running_its_code ? "" : " (still being loaded)", WIFEXITED(*status) ? "exited" : "killed",
                    calls.size() - turns_before);
    }
}

// A start whose main thread is held while its other threads work (the end-to-end program's main thread waits
// on a FIFO once the agent's link runs, as a machine too busy to give it the processor holds it, and the link
// runs a turn whose CLI streams): a stop signal then is not taken for a stuck start past the limit of one, and
// once the start goes on, the program ends through its exit and the turn's end reaches the service.
TEST_F(PairedClaudeE2E, AStopSignalWaitsForAStartWhoseOtherThreadsWork) {
    test_support::FakeClaude cli(m_home.path());
    std::string streaming = R"(out {"type":"system","subtype":"init","session_id":"${SESSION_ID}","model":"m"})"
                            "\n";
    // A minute of lines, one every 50 ms.
    const std::string tick =
        R"(out {"type":"assistant","session_id":"${SESSION_ID}","message":{"content":[{"type":"text","text":"tick"}]}})"
        "\nsleep 50\n";
    for (int line = 0; line < 1200; ++line) streaming += tick;
    cli.script("print", streaming);
    TurnOnEachLink linked(90, "3e7f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
    pair_in_a_first_run(linked.backend);
    if (HasFatalFailure()) return;
    const uint64_t turn = linked.next_turn.load();

    const std::filesystem::path hold = m_home.path() / "hold-start";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    start(linked.backend, {"MURMURLY_E2E_HOLD_START=" + hold.string()});
    const auto turn_texts = [&](const std::vector<test_support::FakeAgentService::Received>& frames) {
        return std::count_if(frames.begin(), frames.end(), [&](const test_support::FakeAgentService::Received& got) {
            return got.frame.has_turn_event() && got.frame.turn_event().turn_id() == turn &&
                   got.frame.turn_event().has_text();
        });
    };
    ASSERT_TRUE(linked.service.wait_for([&](const auto& frames) { return turn_texts(frames) >= 3; }))
        << m_program->output() << m_program->log();
    bool held = test_support::eventually(
        [&] { return m_program->output().find("e2e: the start is held") != std::string::npos; });
    ASSERT_TRUE(held) << m_program->output();

    ASSERT_TRUE(m_program->signal(SIGTERM));
    // Past the limit that ends a start which does no work at all, the held one still runs.
    test_support::eventually([&] { return !m_program->running(); }, 15s);
    EXPECT_TRUE(m_program->running()) << m_program->output() << m_program->log();
    // The start goes on.
    int writer = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    std::optional<int> status = m_program->wait_for_end();
    EXPECT_TRUE(e2e::ended_as_usual(status)) << m_program->output() << m_program->log();
    std::optional<claude_proto::AgentRunEnd> end = turn_end(linked.service, turn);
    ASSERT_TRUE(end) << "the turn's end never went up\n" << m_program->log();
    EXPECT_TRUE(end->stopped()) << end->DebugString();
    auto calls = cli.calls("print");
    for (const auto& call : calls) {
        bool gone = test_support::process_group_gone_within(call.pgid);
        if (!gone && call.pgid > 1) ::kill(-call.pgid, SIGKILL);
        EXPECT_TRUE(gone) << "the turn's CLI outlived the program";
    }
}

// SIGTERM while a session host fetches a turn's file that the backend is slow to give: the fetch gives up,
// the turn ends stopped (as every turn the exit stops, never with the word for a file that cannot be reached),
// its end reaches the service before the link goes, and the program ends soon, leaving nothing.
TEST_F(PairedClaudeE2E, AStopWhileAHostFetchesAFileEndsSoonAndTheTurnsEndGoesUp) {
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "7a1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e6f";
    std::filesystem::path transcript = write_proj_session(session, "hi");
    written_a_minute_ago(transcript);

    // The file's answer waits until the test lets it go.
    test_support::MessengerBackend backend;
    auto stall = route_slow_file(backend);
    test_support::Stall::Guard let_go{stall};

    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        peer.send(with_notes(resume_frame(81, session, "read this"), backend.origin() + "/files/slow"));
        peer.serve();
    });
    auto pairing = link_to(backend, service);
    backend.set_main_page(paired_agent_page);
    start(backend);
    ASSERT_TRUE(stall->wait_asked(page_wait)) << m_program->output();

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    std::optional<int> status = m_program->wait_for_end();
    auto took = std::chrono::steady_clock::now() - signalled;
    ASSERT_TRUE(status) << "the program did not end\n" << m_program->output() << m_program->log();
    std::printf("SIGTERM while a host fetches a slow file: the program ended %.2f s later\n",
                std::chrono::duration<double>(took).count());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << m_program->output();
    // The turn's end went up before the program ended.
    const auto turn_ended = [](const test_support::FakeAgentService::Received& received) {
        const auto& frame = received.frame;
        return frame.has_turn_event() && frame.turn_event().turn_id() == 81 &&
               (frame.turn_event().has_end() || frame.turn_event().has_failure());
    };
    EXPECT_TRUE(service.wait_for(
        [&](const std::vector<test_support::FakeAgentService::Received>& frames) {
            return std::any_of(frames.begin(), frames.end(), turn_ended);
        },
        test_support::wait_limit))
        << m_program->log();
    std::vector<claude_proto::AgentTurnEvent> ends;
    for (const auto& received : service.received())
        if (turn_ended(received)) ends.push_back(received.frame.turn_event());
    ASSERT_EQ(ends.size(), 1u) << m_program->log();
    EXPECT_TRUE(ends[0].has_end()) << ends[0].DebugString();
    EXPECT_TRUE(ends[0].end().stopped()) << ends[0].DebugString();
    EXPECT_EQ(ends[0].end().session_id(), session) << ends[0].DebugString();
    stall->release();
    std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// Stopped at random moments, many times: while it starts, while its page pairs, while the link comes up,
// while a turn's CLI runs and while a session host fetches a turn's file from a backend that is slow to give
// it. Every run ends through its exit and leaves nothing running. The count is bounded, and the moments come
// from a seed that the test prints.
TEST_F(PairedClaudeE2E, StoppedAtRandomMomentsEveryRunEndsWithNothingLeft) {
    constexpr int runs = 10;
    // Its own answers: a fresh turn answers at once, a session host until its input ends.
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "5e1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e6f";
    std::filesystem::path transcript = write_proj_session(session, "hi");
    test_support::MessengerBackend backend;
    auto stall = route_slow_file(backend);
    test_support::Stall::Guard let_go{stall};
    std::atomic<uint64_t> next_turn{200};
    // Not while the first run pairs: the backend answers one request at a time, and a held file would hold
    // the page's pairing with it.
    std::atomic<bool> slow_files{false};
    test_support::FakeAgentService service(
        a_turn_on_each_link(next_turn, "3c7f5a52-7c1e-4d43-9d6a-1f2e3d4c5b6a", [&](test_support::AgentPeer& peer) {
            if (slow_files)
                peer.send(with_notes(resume_frame(next_turn++, session, "read this"), backend.origin() + "/files/slow"));
            peer.serve();
        }));
    auto pairing = link_to(backend, service);
    pair_in_a_first_run(backend);
    if (HasFatalFailure()) return;
    slow_files = true;
    stall->next_round();
    ASSERT_TRUE(test_support::processes_of_home_gone_within(m_home).empty());

    const unsigned seed = std::random_device{}();
    std::printf("random stops: seed %u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(0, 8000);
    double longest_s = 0;
    for (int run = 0; run < runs; ++run) {
        // Every third run pairs again through its page, so that some stops come while it pairs.
        const bool pairs = run % 3 == 0;
        const int moment = moment_ms(random);
        SCOPED_TRACE(::testing::Message() << "run " << run << (pairs ? ", pairing" : "") << ", SIGTERM at " << moment
                                          << " ms (seed " << seed << ")");
        written_a_minute_ago(transcript);
        backend.set_main_page(pairs ? paired_agent_page : signed_in_page);
        size_t calls_before = cli.calls("print").size();
        start(backend);
        std::this_thread::sleep_for(std::chrono::milliseconds(moment));
        const bool running_its_code = test_support::runs_its_own_code(m_program->pid());
        auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_program->signal(SIGTERM));
        std::optional<int> status = m_program->wait_for_end();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ASSERT_TRUE(status) << "the program did not end\n" << m_program->output() << m_program->log();
        longest_s = std::max(longest_s, took);
        if (running_its_code) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << m_program->output();
        }
        stall->next_round();
        auto calls = cli.calls("print");
        for (size_t i = calls_before; i < calls.size(); ++i) {
            bool gone = test_support::process_group_gone_within(calls[i].pgid);
            if (!gone && calls[i].pgid > 1) ::kill(-calls[i].pgid, SIGKILL);
            EXPECT_TRUE(gone) << "a CLI outlived the program";
        }
        std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        std::printf("run %d%s: SIGTERM at %d ms, ended %.2f s later, %zu CLI(s) started\n", run,
                    pairs ? " (pairing)" : "", moment, took, calls.size() - calls_before);
        if (HasFailure()) break;
    }
    std::printf("random stops: the longest end took %.2f s\n", longest_s);
}

// Quitting while a turn runs asks first (the end-to-end program quits on its quit signal as the Quit menu item does,
// and takes its answers from MURMURLY_E2E_ANSWERS): Cancel keeps the program and its turn, Quit ends both.
TEST_F(PairedClaudeE2E, QuittingDuringATurnAsksAndCancelKeepsItRunning) {
    test_support::FakeClaude cli(m_home.path());
    cli.script("print", R"(out {"type":"system","subtype":"init","session_id":"${SESSION_ID}","model":"m"})"
                        "\nsleep 600000\n");
    test_support::FakeAgentService service([](test_support::AgentPeer& peer) {
        if (!peer.read_until(claude_proto::AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        claude_proto::AgentDown frame;
        auto* start = frame.mutable_turn_start();
        start->set_turn_id(62);
        start->set_reply_id(901);
        start->set_root_id(78);
        start->set_session_id("1c9e6b52-7c1e-4d43-9d6a-1f2e3d4c5b6a");
        start->mutable_ask()->set_id(11);
        start->mutable_ask()->set_text("hello");
        peer.send(frame);
        peer.serve();
    });
    test_support::MessengerBackend backend;
    start_paired(backend, service, {"MURMURLY_E2E_ANSWERS=no,yes"});

    std::vector<test_support::FakeClaudeCall> calls;
    ASSERT_TRUE(test_support::eventually([&] { return !(calls = cli.calls("print")).empty(); }, page_wait))
        << m_program->output();
    pid_t group = calls[0].pgid;
    const std::filesystem::path questions = m_home.path() / "questions.txt";
    auto asked = [&](size_t count) {
        std::vector<std::string> lines;
        test_support::eventually([&] {
            lines.clear();
            std::ifstream in(questions);
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines.size() >= count;
        });
        return lines;
    };
    const std::string question = "Claude is still answering. Quit? | Claude’s answer will stop. | Quit | Cancel";

    // Cancel: the program and its turn go on.
    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    EXPECT_EQ(asked(1), std::vector<std::string>{question});
    EXPECT_TRUE(m_program->running()) << "the program ended after Cancel";
    EXPECT_TRUE(test_support::process_group_alive(group));

    // Quit: asked again, and the program ends with its turn's CLI.
    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    EXPECT_EQ(asked(2), (std::vector<std::string>{question, question}));
    std::optional<int> status = m_program->wait_for_end();
    ASSERT_TRUE(status) << "the program did not end\n"
                        << m_program->output()
                        << m_program->log();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << m_program->output();
    bool gone = test_support::process_group_gone_within(group);
    // Never a group of 0 or 1: kill(0) would end this test and the CTest that runs it.
    if (!gone && group > 1) ::kill(-group, SIGKILL);
    EXPECT_TRUE(gone);
}

INSTANTIATE_TEST_SUITE_P(Signals, ClaudeE2EStopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const ::testing::TestParamInfo<int>& info) { return e2e::signal_word(info.param); });

// A watched session that another CLI runs: its background task reaches the service on its own frame, through
// the sink the agent's setup hands the transcript watcher.
TEST_F(PairedClaudeE2E, AWatchedSessionsBackgroundTaskReachesTheService) {
    const std::string session = "0b5e7a2c-4d1f-4e8a-9c3b-7f6e5d4c3b2a";
    m_home.write(
        ".claude/projects/-srv-app/" + session + ".jsonl",
        R"({"type":"user","uuid":"u1","cwd":"/srv/app","timestamp":"2026-01-02T03:04:05Z","message":{"content":"serve it"}})"
        "\n"
        R"({"type":"assistant","uuid":"a1","timestamp":"2026-01-02T03:04:06Z","message":{"content":[{"type":"tool_use","id":"b1","name":"Bash","input":{"command":"npm start","description":"the server","run_in_background":true}}]}})"
        "\n");
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!welcome_and_watch(peer, session)) return;
        peer.serve();
    });
    test_support::MessengerBackend backend;
    start_paired(backend, service);

    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kSessionTasks, 1, test_support::wait_limit))
        << m_program->output();
    auto tasks = service.received_of(claude_proto::AgentUp::kSessionTasks).front().session_tasks();
    EXPECT_EQ(tasks.session_id(), session);
    ASSERT_EQ(tasks.tasks_size(), 1);
    EXPECT_EQ(tasks.tasks(0).id(), "b1");
    EXPECT_EQ(tasks.tasks(0).command(), "npm start");
    EXPECT_EQ(tasks.tasks(0).description(), "the server");
}

// The agent service watches a session while a turn of the (fake) CLI writes to its transcript, then forks
// it at the turn's message and lists the artifact the turn published.
TEST_F(PairedClaudeE2E, TheServiceWatchesASessionGrowForksItAndListsItsArtifacts) {
    test_support::FakeClaude cli(m_home.path());
    const std::string session = "6f1c2b1e-8d2a-4c3e-9f4b-1a2b3c4d5e6f";
    const std::string transcript = ".claude/projects/-srv-app/" + session + ".jsonl";
    m_home.write(
        transcript,
        R"({"type":"user","uuid":"u1","cwd":"/srv/app","timestamp":"2026-01-02T03:04:05Z","message":{"content":"publish the page"}})"
        "\n");
    // The turn appends its tool call, and a moment later the call's result, as the CLI does.
    cli.script(
        "print",
        "append .claude/projects/-srv-app/${SESSION_ID}.jsonl "
        R"({"type":"assistant","uuid":"a1","sessionId":"${SESSION_ID}","timestamp":"2026-01-02T03:04:06Z","message":{"model":"claude-opus","content":[{"type":"tool_use","id":"t1","name":"Artifact","input":{"file_path":"/srv/app/page.html","label":"The page"}}],"stop_reason":"tool_use"}})"
        "\nsleep 500\n"
        "append .claude/projects/-srv-app/${SESSION_ID}.jsonl "
        R"({"type":"user","uuid":"r1","sessionId":"${SESSION_ID}","timestamp":"2026-01-02T03:04:07Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"Published at https://claude.ai/artifact/e2e."}]}})"
        "\n"
        R"(out {"type":"system","subtype":"init","session_id":"${SESSION_ID}","cwd":"${CWD}","model":"claude-sonnet-4-5","tools":[]})"
        "\n"
        R"(out {"type":"result","subtype":"success","is_error":false,"result":"done","session_id":"${SESSION_ID}","num_turns":1,"duration_ms":10,"total_cost_usd":0,"usage":{"input_tokens":1,"output_tokens":1}})"
        "\n");

    auto merged = [](const claude_proto::AgentUp& frame) {
        for (const auto& event : frame.session_update().events())
            if (event.id() == "a1" && event.body().find("claude.ai/artifact/e2e") != std::string::npos) return true;
        return false;
    };
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!welcome_and_watch(peer, session)) return;
        if (!peer.read_until(claude_proto::AgentUp::kSessionUpdate)) return;
        claude_proto::AgentDown start;
        auto* turn = start.mutable_turn_start();
        turn->set_turn_id(31);
        turn->set_reply_id(900);
        turn->set_root_id(77);
        turn->set_session_id(session);
        turn->mutable_ask()->set_id(10);
        turn->mutable_ask()->set_author("Ada");
        turn->mutable_ask()->set_text("publish the page");
        turn->mutable_ask()->set_at_ms(1000);
        peer.send(start);
        while (auto frame = peer.read())
            if (frame->has_session_update() && merged(*frame)) break;
        claude_proto::AgentDown fork;
        fork.mutable_session_fork()->set_ask_id(51);
        fork.mutable_session_fork()->set_session_id(session);
        fork.mutable_session_fork()->set_at_message("a1");
        peer.send(fork);
        claude_proto::AgentDown artifacts;
        artifacts.mutable_artifacts_ask()->set_ask_id(52);
        artifacts.mutable_artifacts_ask()->set_limit(10);
        peer.send(artifacts);
        peer.serve();
    });
    test_support::MessengerBackend backend;
    start_paired(backend, service);

    // The first frame says the watch started, at the transcript's single line.
    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kSessionUpdate, 1, test_support::wait_limit))
        << m_program->output();
    auto first = service.received_of(claude_proto::AgentUp::kSessionUpdate).front().session_update();
    EXPECT_EQ(first.session_id(), session);
    EXPECT_EQ(first.error(), "");
    EXPECT_TRUE(first.watch_flag());
    EXPECT_EQ(first.to(), 1u);

    // The turn's lines arrive as updates: the tool call, then the same call with its result.
    ASSERT_TRUE(service.wait_for(
        [&](const auto& frames) {
            return std::any_of(frames.begin(), frames.end(),
                               [&](const auto& r) { return r.frame.has_session_update() && merged(r.frame); });
        },
        test_support::wait_limit))
        << m_program->output();
    uint64_t reached = 0;
    for (const auto& frame : service.received_of(claude_proto::AgentUp::kSessionUpdate)) {
        const auto& update = frame.session_update();
        EXPECT_EQ(update.error(), "");
        if (update.watch_flag()) continue;
        EXPECT_EQ(update.from(), reached == 0 ? 1u : reached);
        reached = update.to();
        for (const auto& event : update.events()) EXPECT_NE(event.id(), "u1");  // never the old lines again
    }
    EXPECT_EQ(reached, 3u);

    // The fork at the turn's message, and the artifact it published.
    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kSessionForkAnswer, 1, test_support::wait_limit));
    auto fork = service.received_of(claude_proto::AgentUp::kSessionForkAnswer).front().session_fork_answer();
    EXPECT_EQ(fork.ask_id(), 51u);
    EXPECT_EQ(fork.error(), "");
    ASSERT_NE(fork.row().session_id(), session);
    const std::string copy =
        test_support::read_file(m_home.path() / ".claude/projects/-srv-app" / (fork.row().session_id() + ".jsonl"));
    EXPECT_NE(copy.find("\"uuid\":\"a1\""), std::string::npos);
    EXPECT_EQ(copy.find("\"uuid\":\"r1\""), std::string::npos);
    EXPECT_EQ(copy.find(session), std::string::npos);

    ASSERT_TRUE(service.wait_for_count(claude_proto::AgentUp::kArtifactsAnswer, 1, test_support::wait_limit));
    auto artifacts = service.received_of(claude_proto::AgentUp::kArtifactsAnswer).front().artifacts_answer();
    EXPECT_EQ(artifacts.ask_id(), 52u);
    ASSERT_GE(artifacts.artifacts_size(), 1);
    EXPECT_EQ(artifacts.artifacts(0).link(), "https://claude.ai/artifact/e2e");
    EXPECT_EQ(artifacts.artifacts(0).title(), "The page");
}

}  // namespace
