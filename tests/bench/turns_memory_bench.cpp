// The process's memory over many agent turns: turns sent over a loopback link by the stand-in agent service
// and run with the stand-in claude CLI, fresh turns and resumed ones on session hosts (with permission asks
// and attached files fetched from a loopback backend), the hosts shutting down when idle and starting again
// as a long day's do. After each thousand turns it prints the resident and anonymous memory and what the C
// library's allocator holds, in use and free. The first argument sets the turns (3000), the second how many
// other threads stand idle beside the agent's, as the program's own do (40). A third, "host", sends only
// turns that one session host serves, one after another: each resumes the same session, asks a permission
// and carries two attached files.
//
// The service here keeps none of the frames it gets, nor the backend the requests for files, so what grows is
// the agent host's.
//
// With "pages" as the first argument there are no turns: a worker thread, as the blocking pool's, pages a large
// transcript (13 MB, or the second argument's MB) and then two small sessions, which push the large one out of
// the page cache, as often as the third argument says (4); after each round it prints the memory as above. What
// the dropped transcript leaves held after each round is the figure: "kept per re-read".

#include "base/allocator.hpp"
#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_conn.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_attach.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/runs/claude_run_host_task.hpp"
#include "claude/runs/claude_run_resume.hpp"
#include "claude/runs/claude_run_turn.hpp"
#include "claude/sessions/claude_sessions_list_answers.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/state/claude_run_host.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/fake_agent_service.hpp"
#include "support/fake_claude.hpp"
#include "support/http_server.hpp"
#include "support/link_env.hpp"
#include "support/temp_home.hpp"
#include "support/transcript_corpus.hpp"

#include <malloc.h>
#include <sys/time.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using claude_proto::AgentDown;
using claude_proto::AgentTurnEvent;
using claude_proto::AgentUp;

// Resumed sessions, taken in turn: each comes back after its host has been idle longer than its shutdown,
// so hosts end and start all the time.
constexpr int sessions = 6;
constexpr auto host_idle_shutdown = 150ms;
constexpr int report_every = 1000;
constexpr int mixed_round_size = 3;  // as many turns as the host runs at once

std::string session_id(int n) { return fmt::format("0b8f5a52-7c1e-4d43-9d6a-{:012d}", n); }

struct Memory {
    double rss_mib = 0;
    // The process's own anonymous pages (heap, stacks, pools). Not its private clean and dirty pages: those count
    // the program file's pages too, which turn shared whenever another process maps the same file.
    double anon_mib = 0;
    double in_use_mib = 0;   // what the allocator has handed out and not got back
    double held_mib = 0;     // what it keeps free for later
    int arenas = 0;
    int threads = 0;
    size_t booked = 0;  // turns whose entries the link keeps until the service acknowledges them
};

double kib_field(const std::string& text, const std::string& name) {
    size_t at = text.find(name + ":");
    if (at == std::string::npos) return 0;
    return std::strtod(text.c_str() + at + name.size() + 1, nullptr);
}

std::string read_all(const char* path) {
    std::ifstream in(path);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

Memory measure() {
    Memory memory;
    memory.booked = claude_link_state::lock_link()->book.size();
    std::string status = read_all("/proc/self/status");
    memory.rss_mib = kib_field(status, "VmRSS") / 1024;
    memory.threads = static_cast<int>(kib_field(status, "Threads"));
    std::string rollup = read_all("/proc/self/smaps_rollup");
    memory.anon_mib = kib_field(rollup, "Anonymous") / 1024;
    struct mallinfo2 info = ::mallinfo2();
    memory.in_use_mib = static_cast<double>(info.uordblks + info.hblkhd) / (1024 * 1024);
    memory.held_mib = static_cast<double>(info.fordblks) / (1024 * 1024);
    // malloc_info lists one <heap> a pool (arena).
    char* text = nullptr;
    size_t size = 0;
    if (FILE* out = ::open_memstream(&text, &size)) {
        ::malloc_info(0, out);
        std::fclose(out);
        for (std::string_view rest(text, size); rest.find("<heap nr=") != std::string_view::npos;) {
            rest.remove_prefix(rest.find("<heap nr=") + 1);
            ++memory.arenas;
        }
        std::free(text);
    }
    return memory;
}

void print(int turns, const Memory& memory, const Memory& first, const char* unit = "turns") {
    std::printf("%6d %s  RSS %6.1f MiB (%+6.1f)  anonymous %6.1f MiB (%+6.1f)  malloc in use %6.1f MiB  free held "
                "%6.1f MiB  arenas %3d  threads %3d  booked turns %3zu\n",
                turns, unit, memory.rss_mib, memory.rss_mib - first.rss_mib, memory.anon_mib,
                memory.anon_mib - first.anon_mib, memory.in_use_mib, memory.held_mib, memory.arenas,
                memory.threads, memory.booked);
    std::fflush(stdout);
}

void write_transcript(test_support::TempHome& home, const std::string& session) {
    nlohmann::json line = {{"type", "user"},
                           {"cwd", (home.path() / "proj").string()},
                           {"sessionId", session},
                           {"uuid", "u1"},
                           {"timestamp", "2026-01-01T00:00:00.000Z"},
                           {"message", {{"role", "user"}, {"content", "hi"}}}};
    fs::path file = home.write(fs::path(".claude/projects/-proj") / (session + ".jsonl"), line.dump() + "\n");
    // Written a minute ago: no other CLI writes it now.
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= 60;
    times[1] = times[0];
    ::utimes(file.c_str(), times);
}

AgentDown turn_start(uint64_t turn_id) {
    AgentDown frame;
    auto* start = frame.mutable_turn_start();
    start->set_turn_id(turn_id);
    start->set_reply_id(900 + turn_id);
    // A thread of the chat and its CLI session, one of twenty in turn.
    start->set_root_id(100 + turn_id % 20);
    start->set_session_id(fmt::format("1c8f5a52-7c1e-4d43-9d6a-{:012d}", turn_id % 20));
    auto* ask = start->mutable_ask();
    ask->set_id(turn_id);
    ask->set_author("Ada");
    ask->set_text(fmt::format("question {}", turn_id));
    ask->set_at_ms(1000);
    return frame;
}

AgentDown resume(uint64_t turn_id, const std::string& session, const std::string& prompt) {
    return test_support::FakeAgentService::resume(turn_id, session, prompt);
}

// One page of the session's events, as the agent service asks for it.
size_t page_of(const std::string& session) {
    claude_proto::AgentSessionAsk ask;
    ask.set_ask_id(1);
    ask.set_session_id(session);
    ask.set_limit(50);
    size_t events = 0;
    claude_sessions_list_answers::answer_session_page(ask, 4 * 1024 * 1024, [&](claude_proto::AgentUp up) {
        events = static_cast<size_t>(up.session_answer().events_size());
        return true;
    });
    return events;
}

int page_rereads(uint64_t megabytes, int rounds) {
    test_support::TempHome home;
    const fs::path projects = home.path() / ".claude/projects/-proj";
    fs::create_directories(projects);
    fs::create_directories(home.path() / "proj");
    std::vector<std::string> ids;
    for (uint64_t n = 0; n < 3; ++n) {
        ids.push_back(test_support::corpus_session_id(4'000 + n));
        const std::string text = test_support::make_transcript(n == 0 ? megabytes * 1000 * 1000 : 64 * 1024,
                                                               static_cast<uint32_t>(n + 1), ids.back(),
                                                               (home.path() / "proj").string());
        std::ofstream(projects / (ids.back() + ".jsonl"), std::ios::binary)
            .write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    std::vector<Memory> rows;
    // A thread of its own, as the answers' pool runs them.
    std::thread worker([&] {
        rows.push_back(measure());
        print(0, rows.back(), rows.front(), "reads");
        for (int round = 1; round <= rounds; ++round) {
            for (const std::string& id : ids) (void)page_of(id);
            rows.push_back(measure());
            print(round, rows.back(), rows.front(), "reads");
        }
    });
    worker.join();
    std::printf("pages: %d re-reads of a %llu MB transcript, each pushed out of the cache by two others", rounds,
                static_cast<unsigned long long>(megabytes));
    if (rows.size() >= 3) {
        const Memory& first = rows[1];
        const Memory& last = rows.back();
        std::printf("; kept per re-read after the first: anonymous %+.2f MiB, malloc in use %+.2f MiB, free held "
                    "%+.2f MiB; after all: anonymous %+.2f MiB",
                    (last.anon_mib - first.anon_mib) / (rounds - 1), (last.in_use_mib - first.in_use_mib) / (rounds - 1),
                    (last.held_mib - first.held_mib) / (rounds - 1), last.anon_mib - rows.front().anon_mib);
    }
    std::printf("\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // As the program's start does.
    allocator::bound_pools();
    if (argc > 1 && std::string_view(argv[1]) == "pages")
        return page_rereads(argc > 2 ? std::max(1, std::atoi(argv[2])) : 13, argc > 3 ? std::max(2, std::atoi(argv[3])) : 4);
    const int turns = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3000;
    // The program runs some forty threads besides the agent's (the toolkit's, the web engine's, the media
    // and bus threads, the run time's); each took a pool of the allocator of its own when it began. They
    // stand here idle, so that the turns' threads meet the allocator as they do in the program.
    const int other_threads = argc > 2 ? std::max(0, std::atoi(argv[2])) : 40;
    const bool host_only = argc > 3 && std::string_view(argv[3]) == "host";
    // One host runs one turn at a time.
    const int round_size = host_only ? 1 : mixed_round_size;
    std::mutex others_mutex;
    std::condition_variable others_end;
    bool ending = false;
    std::vector<std::thread> others;
    for (int n = 0; n < other_threads; ++n)
        others.emplace_back([&] {
            auto held = std::make_unique<std::string>(256, 'x');
            std::unique_lock lock(others_mutex);
            others_end.wait(lock, [&] { return ending; });
        });
    test_support::TempHome home;
    (void)test_support::open_app_log(home.path());
    claude_link_state::reset_link_state();
    claude_link_state::lock_link()->max_frame_bytes = claude_link_state::default_max_frame_bytes;
    claude_host_state::host_state_lock()->kept.org_id = 5;

    test_support::FakeClaude fake(home.path());
    claude_run_turn::TurnRunner turn_runner;
    turn_runner.locate_cli = [&fake]() -> std::optional<std::string> { return fake.installed().string(); };
    turn_runner.timing.grace = 300ms;
    claude_run_turn::install_turn_runner(turn_runner);
    claude_run_resume::ResumeRunner resume_runner;
    resume_runner.locate_cli = turn_runner.locate_cli;
    resume_runner.wait_step = 50ms;
    resume_runner.host_timing.idle_shutdown = host_idle_shutdown;
    resume_runner.host_timing.grace = 300ms;
    resume_runner.host_timing.tokens_every = 0ms;
    claude_run_resume::install_resume_runner(resume_runner);
    fs::create_directories(home.path() / "proj");
    for (int n = 0; n < sessions; ++n) write_transcript(home, session_id(n));

    test_support::HttpServer backend;
    backend.keep_requests(false);  // the stand-in backend's own record would grow with every file fetched
    backend.route("GET", "/files/7", [](const auto&) {
        return test_support::HttpResponse{200, "text/plain", std::string(16 * 1024, 'f'), {}};
    });
    claude_attach::keep_backend_origin(backend.origin());

    std::vector<std::pair<int, Memory>> rows;
    int failed = 0;
    auto began = std::chrono::steady_clock::now();
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome(1));
        rows.emplace_back(0, measure());
        print(0, rows.back().second, rows.front().second);
        // Three turns at once, as many as the host runs, as a busy team's service sends them; the next three once
        // all have ended.
        int next_report = report_every;
        for (int round = 0; round * round_size < turns; ++round) {
            std::set<uint64_t> open;
            for (int n = round * round_size + 1; n <= std::min(turns, (round + 1) * round_size); ++n) {
                const auto turn_id = static_cast<uint64_t>(n);
                const std::string session = session_id(n % sessions);
                open.insert(turn_id);
                if (host_only) {
                    // A resume of the session the one host keeps, with an ask and two files.
                    peer.send(test_support::FakeAgentService::resume(turn_id, session_id(0),
                                                                     fmt::format("ASK about these {}", turn_id),
                                                                     backend.origin() + "/files/7",
                                                                     {"notes.txt", "more.txt"}));
                    continue;
                }
                // Of ten turns: four fresh ones, one with a permission ask, one with an attached file, four plain.
                switch (n % 10) {
                    case 0:
                    case 1:
                    case 2:
                    case 3: peer.send(turn_start(turn_id)); break;
                    case 4: peer.send(resume(turn_id, session, "ASK please")); break;
                    case 5: {
                        peer.send(test_support::FakeAgentService::resume(turn_id, session, "read this",
                                                                         backend.origin() + "/files/7", {"notes.txt"}));
                        break;
                    }
                    default: peer.send(resume(turn_id, session, fmt::format("again {}", n))); break;
                }
            }
            while (!open.empty()) {
                auto frame = peer.read();
                if (!frame) {
                    std::fprintf(stderr, "the link closed in round %d\n", round);
                    return;
                }
                if (frame->has_heartbeat()) {
                    AgentDown ack;
                    ack.mutable_heartbeat_ack()->set_server_ms(1);
                    peer.send(ack);
                    continue;
                }
                if (!frame->has_turn_event()) continue;
                const AgentTurnEvent& event = frame->turn_event();
                if (event.has_ask())
                    peer.send(test_support::FakeAgentService::permission_answer(event.turn_id(), event.ask().id(),
                                                                                "allow"));
                if (event.has_end() || event.has_failure()) {
                    open.erase(event.turn_id());
                    if (event.has_failure() && failed++ == 0)
                        std::fprintf(stderr, "turn %llu failed: %s\n",
                                     static_cast<unsigned long long>(event.turn_id()), event.failure().text().c_str());
                }
            }
            const int done_turns = std::min(turns, (round + 1) * round_size);
            if (done_turns >= next_report || done_turns == turns) {
                next_report += report_every;
                // The session hosts that were idle long enough end first, as they would between two thousand
                // turns of a day.
                std::this_thread::sleep_for(host_idle_shutdown * 4);
                rows.emplace_back(done_turns, measure());
                print(done_turns, rows.back().second, rows.front().second);
            }
        }
        peer.close();
    });
    service.keep_frames(false);

    test_support::run_link_to_end(service.origin(), service.url(), 7, [] {
        for (int i = 0; i < 6000 && !claude_run::running_turn_ids().empty(); ++i) std::this_thread::sleep_for(10ms);
        for (int i = 0; i < 6000 && claude_run_host_task::running_hosts() > 0; ++i)
            std::this_thread::sleep_for(10ms);
        claude_run::join_run_threads(std::chrono::seconds(30));
    });
    claude_attach::keep_backend_origin("");
    claude_run::set_turn_task({});
    claude_run::set_resume_task({});
    claude_run_host::lock_hosts()->hosts.clear();

    {
        std::lock_guard lock(others_mutex);
        ending = true;
    }
    others_end.notify_all();
    for (auto& thread : others) thread.join();

    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    std::printf("%s: %d turns in %.0f s (%d failed, %zu CLI starts)", host_only ? "host turns" : "mixed turns",
                rows.empty() ? 0 : rows.back().first, seconds,
                failed, fake.calls("print").size());
    if (rows.size() >= 3) {
        // From the first thousand on: the start's own growth (pools, caches) is left out.
        const auto& [from_turns, from] = rows[1];
        const auto& [to_turns, to] = rows.back();
        double thousands = (to_turns - from_turns) / 1000.0;
        if (thousands > 0)
            std::printf("; growth per thousand turns after the first: RSS %+.2f MiB, anonymous %+.2f MiB",
                        (to.rss_mib - from.rss_mib) / thousands, (to.anon_mib - from.anon_mib) / thousands);
    }
    std::printf("\n");
    return 0;
}
