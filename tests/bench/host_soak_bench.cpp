// The real program's memory over many session-host turns: the end-to-end build of it on an Xvfb of its own,
// paired through its page with the stand-in agent service, which resumes a few sessions of this machine in turn,
// each turn with a permission ask and two attached files from the stand-in backend, one turn after another, as a
// long day's do. Between two turns of a session its transcript grows by the lines the person's CLI would have
// written (a prompt and an answer). Every `every` turns it prints the program's anonymous memory
// (Pss_Anon of /proc/<pid>/smaps_rollup) and the time; at the end the least-squares slope of Pss_Anon
// against turns, from the first report on, with its standard error.
//
//     host_soak_bench [turns] [every] [sessions] [asks|asks-still|windows]      (4000 250 4 unless told)
//
// With "asks", after each turn the service also asks for the sessions list and the turn's session, as the
// messenger refreshes its view of them; "asks-still" does so without growing the transcripts, so that what the
// caches of the transcripts rightly hold does not hide what grows with the turns themselves.
//
// With "windows" there are no turns: the main page opens a call window, waits for the call's page, closes the
// window again, `turns` times, as a day of calls does; the figures and the slope are per window instead. With
// MURMURLY_BENCH_HEAPTRACK=<file>, heaptrack's preload records the program's heap there (read it with
// /usr/lib/heaptrack/libexec/heaptrack_interpret < file | gzip > file.gz, then heaptrack_print), and the program
// is killed at the end: what the record calls leaked is then what the program still held after the last window,
// which its own end would have freed.
//
// The pairing keeps the program's token in a Secret Service: run the turns inside
// tests/integration/with_keyring.sh.

#include "support/fake_agent_service.hpp"
#include "support/fake_claude.hpp"
#include "support/messenger_backend.hpp"
#include "support/pairing_routes.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <sys/time.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using claude_proto::AgentDown;
using claude_proto::AgentUp;
using nlohmann::json;

std::string session_id(int n) { return fmt::format("5e0c2f1a-3b4d-4e5f-8a9b-{:012d}", n); }

// The program's own anonymous pages in MiB (its share of those it shares with its children), or -1 once it ended.
double pss_anon_mib(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/smaps_rollup", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Pss_Anon:")) return std::strtod(line.c_str() + 9, nullptr) / 1024;
    return -1;
}

// The program's threads, or -1 once it ended.
int thread_count(pid_t pid) {
    std::ifstream in(fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Threads:")) return std::atoi(line.c_str() + 8);
    return -1;
}

// The page pairs through the agent commands, then signs in, so that the link comes up.
const std::string paired_page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__murmurlyShell;
(async function () {
  const begin = await shell.invoke("claude_pair_begin", {});
  const paired = await fetch("/api/v1/claude/device/pair", {method: "POST",
      body: JSON.stringify({challenge: begin.challenge, name: begin.name})});
  await shell.invoke("claude_pair_finish", {code: (await paired.json()).code});
  localStorage.setItem("qy.token", "e30." + btoa(JSON.stringify({sub: 1001})).replace(/=+$/, "") + ".sig");
})();
</script></body></html>)";

// A prompt and an answer, as the person's CLI appends them after a turn, written a minute ago: no CLI writes the
// transcript now.
void grow_transcript(const fs::path& transcript, const std::string& session, const fs::path& cwd, int turn) {
    {
        std::ofstream out(transcript, std::ios::app);
        for (const char* type : {"user", "assistant"})
            out << json{{"type", type},
                        {"uuid", fmt::format("{:08x}-0000-4000-8000-{:012x}", turn, type[0] == 'u' ? 1 : 2)},
                        {"sessionId", session},
                        {"cwd", cwd.string()},
                        {"timestamp", "2026-01-01T00:00:00.000Z"},
                        {"message", {{"role", type}, {"content", fmt::format("{} of turn {}: {}", type, turn,
                                                                              std::string(400, 'w'))}}}}
                       .dump()
                << "\n";
    }
    timeval minute_ago[2];
    ::gettimeofday(&minute_ago[0], nullptr);
    minute_ago[0].tv_sec -= 60;
    minute_ago[1] = minute_ago[0];
    ::utimes(transcript.c_str(), minute_ago);
}

// Reads frames, acknowledging heartbeats, until `done` says so; false when the link closed first.
template <typename Done>
bool read_until(test_support::AgentPeer& peer, Done done) {
    while (auto frame = peer.read()) {
        if (frame->has_heartbeat()) {
            AgentDown ack;
            ack.mutable_heartbeat_ack()->set_server_ms(1);
            peer.send(ack);
        } else if (done(*frame)) {
            return true;
        }
    }
    return false;
}

struct Row {
    int turns;
    double seconds;
    double anon_mib;
};

// The least-squares slope of Pss_Anon against the count, from the first report after the start on (the start's
// own growth, pools and caches filled, is left out), per 1,000 of `what`.
void print_slope(const std::vector<Row>& rows, const char* what) {
    std::vector<Row> fit(rows.size() > 2 ? rows.begin() + 1 : rows.begin(), rows.end());
    if (fit.size() < 3) return;
    double n = static_cast<double>(fit.size()), mean_x = 0, mean_y = 0;
    for (const Row& row : fit) mean_x += row.turns / n, mean_y += row.anon_mib / n;
    double sxx = 0, sxy = 0;
    for (const Row& row : fit) sxx += (row.turns - mean_x) * (row.turns - mean_x),
                               sxy += (row.turns - mean_x) * (row.anon_mib - mean_y);
    double slope = sxy / sxx, residuals = 0;
    for (const Row& row : fit) residuals += std::pow(row.anon_mib - mean_y - slope * (row.turns - mean_x), 2);
    double residual = std::sqrt(residuals / (n - 2));
    std::printf("; Pss_Anon %+.3f ± %.3f MiB per 1,000 %s (residual %.2f MiB)", slope * 1000,
                residual / std::sqrt(sxx) * 1000, what, residual);
}

// The heap profiler's preload for the program, when the person asked for its record.
std::vector<std::string> profiler_env() {
    const char* record = std::getenv("MURMURLY_BENCH_HEAPTRACK");
    if (record == nullptr || *record == '\0') return {};
    // GLib's slices and the web engine's own heap through malloc, one by one: the profiler sees each object that
    // GLib, GTK and the engine make.
    return {"LD_PRELOAD=/usr/lib/heaptrack/libheaptrack_preload.so", fmt::format("DUMP_HEAPTRACK_OUTPUT={}", record),
            "G_SLICE=always-malloc", "Malloc=1"};
}

// The main page of the windows soak: it opens a call window, waits for the call's page to say it is up, and
// closes the window; before each window it asks the bench whether to go on (the bench holds it while it
// measures).
const std::string windows_page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
let up = null;
window.callUp = () => { if (up) up(); };
const pause = ms => new Promise(done => setTimeout(done, ms));
(async function () {
  for (let done = 0; ; ++done) {
    for (;;) {
      const word = await (await fetch("/next?done=" + done)).text();
      if (word === "end") return;
      if (word === "go") break;
      await pause(50);
    }
    const ready = new Promise(done => { up = done; });
    const call = window.open("/call?room=" + done);
    await ready;
    call.close();
    while (!call.closed) await pause(10);
  }
})();
</script></body></html>)";

// The call page: it tells its opener that it is up.
const std::string call_page = R"(<!doctype html><html><head><meta charset="utf-8"></head><body>call<script>
window.opener.callUp();
</script></body></html>)";

// Where the page stands: how many windows it has opened and closed, and how far it may go.
struct WindowsPace {
    std::mutex mutex;
    std::condition_variable changed;
    int done = -1;  // none before the page first asks
    int allowed = 0;  // the page may go on until it has done this many
    bool ending = false;
};

int soak_windows(int windows, int every) {
    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    Display* x = XOpenDisplay(xvfb.display().c_str());
    if (x == nullptr) {
        std::fprintf(stderr, "the X server did not start\n");
        return 1;
    }
    test_support::MessengerBackend backend;
    backend.server().keep_requests(false);
    auto pace = std::make_shared<WindowsPace>();
    backend.server().route("GET", "/next", [pace, windows](const test_support::HttpRequest& request) {
        const std::string& target = request.target;
        const int done = std::atoi(target.substr(target.find('=') + 1).c_str());
        std::lock_guard lock(pace->mutex);
        pace->done = done;
        pace->changed.notify_all();
        const char* word = done >= windows || pace->ending ? "end" : done < pace->allowed ? "go" : "wait";
        return test_support::HttpResponse{200, "text/plain", word, {}};
    });
    backend.server().route("GET", "/call", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", call_page, {}};
    });
    backend.set_main_page(windows_page);

    test_support::Program program(home, test_support::program_env(home, xvfb.display(), backend, profiler_env()),
                                  MURMURLY_BENCH_PROGRAM);
    if (!program.started()) return 1;
    std::fprintf(stderr, "the program runs as process %d\n", program.pid());
    std::vector<Row> rows;
    const auto began = std::chrono::steady_clock::now();
    for (int target = 0;; target = std::min(windows, target + every)) {
        {
            std::unique_lock lock(pace->mutex);
            pace->allowed = target;
            while (!pace->changed.wait_for(lock, 1s, [&] { return pace->done >= target; }))
                if (!program.running()) {
                    std::fprintf(stderr, "the program ended after %d windows:\n%s\n", pace->done,
                                 program.output().c_str());
                    return 1;
                }
        }
        // The last window closed goes on the main loop's next turns: only the main window is left then.
        if (!test_support::eventually([&] { return test_support::shown_windows(x).size() == 1; })) {
            std::fprintf(stderr, "a call window stayed\n");
            return 1;
        }
        // The web engine lets go of a closed page's view a moment after its window went.
        std::this_thread::sleep_for(2s);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        rows.push_back({target, seconds, pss_anon_mib(program.pid())});
        std::printf("%6d windows  %7.0f s  Pss_Anon %7.2f MiB (%+6.2f)  threads %3d\n", target, seconds,
                    rows.back().anon_mib, rows.back().anon_mib - rows.front().anon_mib, thread_count(program.pid()));
        std::fflush(stdout);
        if (target == windows) break;
    }
    {
        std::lock_guard lock(pace->mutex);
        pace->ending = true;
    }
    program.signal(profiler_env().empty() ? test_support::quit_signal : SIGKILL);
    const bool ended = program.wait_for_end().has_value();
    XCloseDisplay(x);
    std::printf("%d windows in %.0f s%s", rows.back().turns, rows.back().seconds,
                ended ? "" : ", the program did not quit");
    print_slope(rows, "windows");
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 4000;
    const int every = argc > 2 ? std::max(1, std::atoi(argv[2])) : 250;
    const int sessions = argc > 3 ? std::max(1, std::atoi(argv[3])) : 4;
    const std::string_view mode = argc > 4 ? argv[4] : "";
    const bool asks = mode.starts_with("asks");
    // With "asks-still" the transcripts keep their size: what grows then grows with the turns, not with the data.
    const bool grow = mode != "asks-still";
    if (mode == "windows") return soak_windows(turns, every);
    if (std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr) {
        std::fprintf(stderr, "run it inside tests/integration/with_keyring.sh\n");
        return 2;
    }

    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    test_support::FakeClaude cli(home.path());
    const fs::path cwd = home.path() / "proj";
    fs::create_directories(cwd);
    std::vector<fs::path> transcripts;
    for (int n = 0; n < sessions; ++n) {
        transcripts.push_back(home.path() / ".claude/projects/-proj" / (session_id(n) + ".jsonl"));
        fs::create_directories(transcripts.back().parent_path());
        grow_transcript(transcripts.back(), session_id(n), cwd, -1 - n);
    }

    test_support::MessengerBackend backend;
    backend.server().keep_requests(false);  // its record would grow with every file fetched
    backend.server().route("GET", "/files/7", [](const auto&) {
        return test_support::HttpResponse{200, "text/plain", std::string(16 * 1024, 'f'), {}};
    });
    backend.set_main_page(paired_page);

    std::optional<test_support::Program> program;
    std::vector<Row> rows;
    int failed = 0;
    std::promise<void> finished;
    const auto began = std::chrono::steady_clock::now();
    auto report = [&](int done) {
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        rows.push_back({done, seconds, pss_anon_mib(program->pid())});
        std::printf("%6d turns  %7.0f s  Pss_Anon %7.2f MiB (%+6.2f)\n", done, seconds, rows.back().anon_mib,
                    rows.back().anon_mib - rows.front().anon_mib);
        std::fflush(stdout);
    };
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        if (peer.index() > 1) {
            std::fprintf(stderr, "the link came up again (connection %d)\n", peer.index());
            peer.serve();
            return;
        }
        report(0);
        for (int turn = 1; turn <= turns; ++turn) {
            const int n = turn % sessions;
            peer.send(test_support::FakeAgentService::resume(static_cast<uint64_t>(turn), session_id(n),
                                                             fmt::format("ASK about these {}", turn),
                                                             backend.origin() + "/files/7", {"notes.txt", "more.txt"}));
            if (!read_until(peer, [&](const AgentUp& frame) {
                    if (!frame.has_turn_event() || frame.turn_event().turn_id() != static_cast<uint64_t>(turn))
                        return false;
                    const auto& event = frame.turn_event();
                    if (event.has_ask())
                        peer.send(test_support::FakeAgentService::permission_answer(event.turn_id(), event.ask().id(),
                                                                                    "allow"));
                    if (event.has_failure() && failed++ == 0)
                        std::fprintf(stderr, "turn %d failed: %s\n", turn, event.failure().text().c_str());
                    return event.has_end() || event.has_failure();
                })) {
                std::fprintf(stderr, "the link closed at turn %d\n", turn);
                break;
            }
            if (grow) grow_transcript(transcripts[static_cast<size_t>(n)], session_id(n), cwd, turn);
            if (asks) {
                // The service's view after a turn: the sessions list and the turn's session.
                AgentDown list;
                list.mutable_sessions_ask()->set_ask_id(static_cast<uint64_t>(turn));
                list.mutable_sessions_ask()->set_limit(20);
                peer.send(list);
                AgentDown page;
                page.mutable_session_ask()->set_ask_id(static_cast<uint64_t>(turn));
                page.mutable_session_ask()->set_session_id(session_id(n));
                page.mutable_session_ask()->set_limit(50);
                peer.send(page);
                int answers = 0;
                if (!read_until(peer, [&](const AgentUp& frame) {
                        answers += frame.has_sessions_answer() + frame.has_session_answer();
                        return answers == 2;
                    })) {
                    std::fprintf(stderr, "the link closed at turn %d\n", turn);
                    break;
                }
            }
            if (turn % every == 0 || turn == turns) report(turn);
        }
        finished.set_value();
        peer.serve();
    });
    service.keep_frames(false);
    auto pairing = std::make_shared<test_support::PairingScript>();
    test_support::add_pairing_routes(backend.server(), pairing);
    backend.server().pass_upgrades("/api/v1/claude/device/socket", service.port());

    program.emplace(home, test_support::program_env(home, xvfb.display(), backend, {test_support::session_bus(true)}),
                    MURMURLY_BENCH_PROGRAM);
    if (!program->started()) return 1;
    auto done = finished.get_future();
    while (done.wait_for(1s) != std::future_status::ready)
        if (!program->running()) {
            std::fprintf(stderr, "the program ended:\n%s\n", program->output().c_str());
            return 1;
        }
    const std::string log = program->log();
    program.reset();

    std::printf("%d turns in %.0f s, %d failed, %zu CLI starts, log %zu bytes", rows.empty() ? 0 : rows.back().turns,
                rows.empty() ? 0.0 : rows.back().seconds, failed, cli.calls("print").size(), log.size());
    print_slope(rows, "turns");
    std::printf("\n");
    return 0;
}
