// Sixteen watched sessions whose transcripts each grow by 100 lines a second: the delay from a line's
// append to the update frame that carries it (median and 95th percentile; the 200 ms debounce is part of
// it) and the CPU time the watch used. The run lasts MURMURLY_BENCH_WATCH_S seconds (30 by default).

#include "claude/link/claude_link_conn.hpp"
#include "claude/link/claude_link_watch.hpp"
#include "claude/sessions/claude_watch.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"

#include <sys/resource.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int sessions = 16;
constexpr int lines_per_second = 100;

// Pads the number to twelve digits, so 1 gives an id ending in 000000000001 and each session has a
// fixed, UUID-shaped name.
std::string session_id(int n) { return fmt::format("00000000-0000-4000-8000-{:012d}", n); }

// The uuid is what ties an appended line to the event that reports it: the reader looks up the
// event's id among the appended uuids. It is put into the JSON unescaped, so it must hold no
// quotes or backslashes. The newline ends the JSONL record.
std::string prompt_line(const std::string& uuid) {
    return fmt::format(
               R"({{"type":"user","uuid":"{}","cwd":"/srv/app","timestamp":"2026-01-02T03:04:05Z","message":{{"role":"user","content":"line {}"}}}})",
               uuid, uuid) +
           "\n";
}

// User plus system time of all the process's threads since it began. Only the difference of two
// calls means anything here.
double cpu_seconds() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main() {
    const char* seconds_text = std::getenv("MURMURLY_BENCH_WATCH_S");
    // Text that is no number reads as 0 and is raised to 1, so the run lasts at least a second.
    const int seconds = seconds_text ? std::max(1, std::atoi(seconds_text)) : 30;
    test_support::TempHome home;
    (void)test_support::open_app_log(home.path());
    std::vector<std::filesystem::path> paths;
    std::vector<std::string> ids;
    for (int i = 0; i < sessions; ++i) {
        ids.push_back(session_id(i + 1));
        // The "start" line is never entered in `appended`, so it adds no delay to the figures.
        paths.push_back(home.write(".claude/projects/-srv-app/" + ids.back() + ".jsonl", prompt_line("start")));
    }

    boost::asio::io_context io;
    // Without the guard `io.run()` could return at once for want of work, and the runner thread
    // would end before the watch posts anything.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    claude_link_watch::set_watch_job(
        [](const std::string& session_id, const std::shared_ptr<claude_link_watch::WatchEntry>& entry,
           const std::function<void()>& wake) { return claude_watch::watch_session(session_id, entry, wake); });
    auto queue = std::make_shared<claude_link_conn::FrameQueue>(claude_link_conn::watch_queue_frames);
    std::mutex mutex;
    std::condition_variable changed;
    queue->set_waker([&] {
        // Taking the mutex the reader waits with keeps a wake from falling between its look at the
        // queue and its sleep, where it would be lost.
        std::lock_guard lock(mutex);
        changed.notify_all();
    });
    auto watch = std::make_shared<claude_link_watch::Watch>(boost::asio::make_strand(io), queue, 1 << 20);
    watch->start();
    watch->replace_list(ids);

    std::mutex times_mutex;
    std::map<std::string, Clock::time_point> appended;
    std::vector<double> delays_ms;
    std::atomic<bool> writing{true};
    std::atomic<size_t> started{0};

    std::thread reader([&] {
        while (true) {
            std::optional<claude_proto::AgentUp> frame;
            {
                std::unique_lock lock(mutex);
                // The predicate does the popping itself, so a wait that succeeds already holds the
                // frame. The 100 ms limit lets the loop look at its end conditions even when no
                // frame comes.
                changed.wait_for(lock, std::chrono::milliseconds(100),
                                 [&] { return (frame = queue->pop()).has_value(); });
            }
            if (!frame) {
                // `writing` is tested first: once it is false the writer no longer touches
                // `appended`, and `delays_ms` grows in this thread only, so both sizes can be read
                // here without the lock.
                if (!writing && queue->size() == 0 && delays_ms.size() >= appended.size()) break;
                // Ends the loop when some lines never arrived and the count above can't be
                // reached.
                if (queue->closed()) break;
                continue;
            }
            // Taken before the lock, so that waiting for the writer isn't counted as delay. All
            // events of one frame share this time.
            const auto now = Clock::now();
            const auto& update = frame->session_update();
            if (update.watch_flag()) ++started;
            std::lock_guard lock(times_mutex);
            for (const auto& event : update.events())
                if (auto found = appended.find(event.id()); found != appended.end())
                    delays_ms.push_back(std::chrono::duration<double, std::milli>(now - found->second).count());
        }
    });

    // Waits until every session's watch has started before the clock runs.
    while (started < sessions) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double cpu_before = cpu_seconds();
    const auto begin = Clock::now();
    std::vector<std::ofstream> files;
    for (const auto& path : paths) files.emplace_back(path, std::ios::app | std::ios::binary);
    // 1,000,000 / 100 gives a step of 10,000 us, so each tick writes one line to every session
    // every 10 ms.
    const auto step = std::chrono::microseconds(1'000'000 / lines_per_second);
    auto next = begin;
    for (int tick = 0; tick < seconds * lines_per_second; ++tick) {
        // Counted from the previous due time and not from now: a late tick is followed by a
        // shorter sleep, and the rate holds over the run.
        next += step;
        std::this_thread::sleep_until(next);
        for (int i = 0; i < sessions; ++i) {
            const std::string uuid = fmt::format("s{}-{}", i, tick);
            {
                std::lock_guard lock(times_mutex);
                // Entered before the write. Were it done after, a quick update could be looked up
                // before its entry exists and its delay would be lost.
                appended[uuid] = Clock::now();
            }
            files[i] << prompt_line(uuid);
            // Without the flush the line would sit in the stream's buffer and the delay would
            // measure that instead of the watch.
            files[i].flush();
        }
    }
    // A last look, bounded: every line appended should arrive within a second of the end.
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        {
            std::lock_guard lock(times_mutex);
            if (delays_ms.size() >= appended.size()) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const double wall = std::chrono::duration<double>(Clock::now() - begin).count();
    const double cpu = cpu_seconds() - cpu_before;
    writing = false;
    queue->close();
    watch->wake();
    {
        std::lock_guard lock(mutex);
        changed.notify_all();
    }
    // After the join nothing else writes `delays_ms`, so the figures below read it without a lock.
    reader.join();
    work.reset();
    io.stop();
    runner.join();

    std::vector<double> sorted = delays_ms;
    std::sort(sorted.begin(), sorted.end());
    auto percentile = [&](double p) {
        // The index is cut to a whole number and kept within the last element: with 10 delays the
        // median is element 5, the sixth smallest. No delays give 0.
        return sorted.empty() ? 0.0 : sorted[std::min(sorted.size() - 1, static_cast<size_t>(p * sorted.size()))];
    };
    fmt::print("watched sessions: {}, lines appended: {} ({} a second each, {} s)\n", sessions, appended.size(),
               lines_per_second, seconds);
    fmt::print("lines received in updates: {}\n", delays_ms.size());
    fmt::print("append to update frame: median {:.1f} ms, p95 {:.1f} ms, max {:.1f} ms\n", percentile(0.5),
               percentile(0.95), sorted.empty() ? 0.0 : sorted.back());
    fmt::print("CPU of the process (writer included): {:.2f} s in {:.1f} s ({:.1f}% of one core)\n", cpu, wall,
               100.0 * cpu / wall);
    return 0;
}
