// The agent service's session asks over a generated home folder: the first sessions-list answer with
// empty summary caches (cold), a repeated one (warm), and pages of 50 events from one large transcript.
// MURMURLY_BENCH_SESSIONS_MB sets the transcripts' total size (default 4096, over 2,000 sessions) and
// MURMURLY_BENCH_PAGE_MB the large transcript's (default 300). One core: everything runs on one thread.
// The first page is also read by a fresh process of this program (`--first-page HOME SESSION`), whose
// allocator and memory have seen nothing yet, as the agent host's would on its first ask.

#include <benchmark/benchmark.h>

#include <spawn.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "claude/cli/claude_apps.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/sessions/claude_sessions_list_answers.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "claude/sessions/claude_sessions_read_page.hpp"
#include "support/temp_folder.hpp"
#include "support/transcript_corpus.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int sessions = 2000;

uint64_t env_mb(const char* name, uint64_t fallback) {
    if (const char* value = std::getenv(name); value != nullptr && *value != '\0')
        return std::strtoull(value, nullptr, 10);
    return fallback;
}

struct Home {
    test_support::TempFolder made{"murmurly-sessions"};
    fs::path folder = made.path();
    uint64_t bytes = 0;
    std::string big_id;
    uint64_t big_bytes = 0;

    Home() {
        ::setenv("HOME", folder.c_str(), 1);
        const fs::path projects = claude_apps::cli_projects_folder(folder);
        const uint64_t total = env_mb("MURMURLY_BENCH_SESSIONS_MB", 4096) * 1024 * 1024;
        // Sizes spread around the mean, some above the 4 MiB of a whole read.
        const double spread[] = {0.1, 0.3, 0.6, 3.0};
        const uint64_t mean = total / sessions;
        for (int n = 0; n < sessions; ++n) {
            const std::string id = test_support::corpus_session_id(7'000'000 + n);
            const std::string cwd = fmt::format("{}/project{}", folder.string(), n % 7);
            fs::create_directories(cwd);
            const uint64_t want = static_cast<uint64_t>(static_cast<double>(mean) * spread[n % 4]);
            write(projects / fmt::format("-p{}", n % 7) / (id + ".jsonl"),
                  test_support::make_transcript(want, n, id, cwd), 1'700'000'000 + n);
        }
        big_id = test_support::corpus_session_id(9'999'999);
        const std::string text = test_support::make_transcript(env_mb("MURMURLY_BENCH_PAGE_MB", 300) * 1024 * 1024, 99,
                                                               big_id, folder.string() + "/project0");
        big_bytes = text.size();
        write(projects / "-big" / (big_id + ".jsonl"), text, 1'600'000'000);
    }

    void write(const fs::path& path, const std::string& text, int64_t mtime_s) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary).write(text.data(), static_cast<std::streamsize>(text.size()));
        timeval times[2] = {{mtime_s, 0}, {mtime_s, 0}};
        ::utimes(path.c_str(), times);
        bytes += text.size();
    }
};

Home& home() {
    static Home instance;
    return instance;
}

double peak_rss_mb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

size_t list_once(uint32_t limit) {
    claude_proto::AgentSessionsAsk ask;
    ask.set_ask_id(1);
    ask.set_limit(limit);
    size_t rows = 0;
    claude_sessions_list_answers::answer_sessions_list(ask, 4 * 1024 * 1024, [&](claude_proto::AgentUp up) {
        rows = static_cast<size_t>(up.sessions_answer().rows_size());
        return true;
    });
    return rows;
}

void counters(benchmark::State& state, size_t rows) {
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["home_MB"] = static_cast<double>(home().bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

void BM_SessionsListCold(benchmark::State& state) {
    home();
    size_t rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        claude_sessions_read_cache::clear_summary_caches();
        claude_sessions_list_rows::forget_process_snapshot();
        state.ResumeTiming();
        rows = list_once(50);
    }
    counters(state, rows);
}

void BM_SessionsListWarm(benchmark::State& state) {
    home();
    list_once(50);
    size_t rows = 0;
    for (auto _ : state) rows = list_once(50);
    counters(state, rows);
}

claude_proto::AgentSessionAnswer page_of(const std::string& session_id, const std::string& before) {
    claude_proto::AgentSessionAsk ask;
    ask.set_ask_id(2);
    ask.set_session_id(session_id);
    ask.set_before(before);
    ask.set_limit(50);
    claude_proto::AgentSessionAnswer answer;
    claude_sessions_list_answers::answer_session_page(ask, 4 * 1024 * 1024, [&](claude_proto::AgentUp up) {
        answer = up.session_answer();
        return true;
    });
    return answer;
}

claude_proto::AgentSessionAnswer page_once(const std::string& before) { return page_of(home().big_id, before); }

void forget_pages() {
    auto cache = claude_sessions_read_page::lock_page_cache();
    cache->entries.clear();
}

// The first page: the whole transcript is read and parsed.
void BM_PageFirstRead(benchmark::State& state) {
    home();
    size_t events = 0;
    for (auto _ : state) {
        state.PauseTiming();
        forget_pages();
        state.ResumeTiming();
        events = static_cast<size_t>(page_once("").events_size());
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["transcript_MB"] = static_cast<double>(home().big_bytes) / (1024.0 * 1024.0);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

// Further pages of the unchanged transcript, walking back from the newest.
void BM_PageCached(benchmark::State& state) {
    home();
    forget_pages();
    auto first = page_once("");
    std::string cursor = first.cursor();
    size_t events = 0;
    for (auto _ : state) {
        auto page = page_once(cursor);
        events = static_cast<size_t>(page.events_size());
        cursor = page.cursor().empty() ? first.cursor() : page.cursor();
    }
    state.counters["events"] = static_cast<double>(events);
    state.counters["peak_rss_MB"] = peak_rss_mb();
}

// The first page in a process of its own: the child reports the page's time, and its peak memory.
void BM_PageFirstReadFreshProcess(benchmark::State& state) {
    home();
    double peak_mb = 0;
    double cpu_ms = 0;
    for (auto _ : state) {
        int pipe_fds[2];
        if (::pipe(pipe_fds) != 0) std::abort();
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
        posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
        std::string self = fs::read_symlink("/proc/self/exe").string();
        std::string home_text = home().folder.string();
        char* argv[] = {self.data(), const_cast<char*>("--first-page"), home_text.data(), home().big_id.data(),
                        nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, self.c_str(), &actions, nullptr, argv, environ) != 0) std::abort();
        posix_spawn_file_actions_destroy(&actions);
        ::close(pipe_fds[1]);
        std::string out;
        char buffer[256];
        for (ssize_t n; (n = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<size_t>(n));
        ::close(pipe_fds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        double seconds = 0, cpu_seconds = 0;
        if (std::sscanf(out.c_str(), "%lf %lf %lf", &seconds, &peak_mb, &cpu_seconds) != 3)
            state.SkipWithError("the child failed");
        cpu_ms += cpu_seconds * 1000.0;
        state.SetIterationTime(seconds);
    }
    state.counters["child_peak_rss_MB"] = peak_mb;
    // On a loaded machine the wall time includes waiting for a core; this is the page's own processor time.
    state.counters["child_cpu_ms"] = state.iterations() > 0 ? cpu_ms / static_cast<double>(state.iterations()) : 0;
}

// A warm list right after a large session's page was read: the page leaves that session's full summary
// in the cache.
void BM_SessionsListWarmAfterPage(benchmark::State& state) {
    home();
    forget_pages();
    page_once("");
    list_once(50);
    size_t rows = 0;
    for (auto _ : state) rows = list_once(50);
    counters(state, rows);
}

// How long a reader of the host state waits for its lock while another thread keeps changing the kept
// record, each change saved to claude.json (written and flushed): mean and longest wait.
void BM_HostStateReadDuringSaves(benchmark::State& state) {
    const fs::path data = home().folder / "app-data";
    claude_host_state::load_host_state(data);
    std::atomic<bool> stop{false};
    std::thread saver([&] {
        for (int64_t n = 0; !stop.load(); ++n)
            claude_host_state::change_kept(
                [&](claude_host_state::Kept& kept) { claude_host_state::set_seen(kept, "bench", n); });
    });
    double longest_us = 0;
    for (auto _ : state) {
        auto start = std::chrono::steady_clock::now();
        bool off = claude_host_state::host_state_lock()->kept.off;
        std::chrono::duration<double, std::micro> waited = std::chrono::steady_clock::now() - start;
        longest_us = std::max(longest_us, waited.count());
        benchmark::DoNotOptimize(off);
    }
    stop.store(true);
    saver.join();
    state.counters["longest_wait_us"] = longest_us;
}

BENCHMARK(BM_SessionsListCold)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_SessionsListWarm)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageFirstRead)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();
BENCHMARK(BM_PageCached)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PageFirstReadFreshProcess)->Unit(benchmark::kMillisecond)->Iterations(3)->UseManualTime();
BENCHMARK(BM_SessionsListWarmAfterPage)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostStateReadDuringSaves)->Unit(benchmark::kMicrosecond)->MinTime(1.0)->UseRealTime();

double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The child of BM_PageFirstReadFreshProcess: one first page, then its time in seconds, the peak memory and
// the processor time the page took.
int first_page_child(const char* home_folder, const char* session_id) {
    ::setenv("HOME", home_folder, 1);
    const double cpu_start = cpu_seconds();
    auto start = std::chrono::steady_clock::now();
    auto answer = page_of(session_id, "");
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    const double cpu = cpu_seconds() - cpu_start;
    if (answer.events_size() == 0) return 1;
    std::printf("%.6f %.1f %.6f\n", took.count(), peak_rss_mb(), cpu);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--first-page") return first_page_child(argv[2], argv[3]);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
