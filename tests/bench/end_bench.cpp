// The program's end: the time from a stop signal (SIGTERM) to the process's exit, as its parent sees it, with 0,
// 3 and 10 busy processes for each core beside it, with a quiet page and with a page that stored data (Local
// Storage and IndexedDB) just before the stop; whether the next start read that data back, and how many of the
// web engine's processes were still running at the exit. The program is the end-to-end build of it on an Xvfb
// of its own; each kind of page has a HOME of its own, made ready by a first start that is not counted.
//
//     end_bench [stops]        (5 of each kind at each load unless told)

#include "support/busy_cores.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <poll.h>
#include <sys/syscall.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits, `limit` at most, for child `pid` to end and reaps it; false when it runs on.
bool wait_for_exit(pid_t pid, std::chrono::milliseconds limit) {
    int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd ended{fd, POLLIN, 0};
        ::poll(&ended, 1, static_cast<int>(limit.count()));
        ::close(fd);
    }
    return ::waitpid(pid, nullptr, WNOHANG) == pid;
}

enum class Page { quiet, stored };

// The page of start `run`: it says it is ready, after storing its run's value where the page keeps data;
// with `read`, it first posts what the start before it stored.
std::string page(Page kind, int run) {
    const std::string n = std::to_string(run);
    std::string script = R"(
function database() {
  return new Promise((done, failed) => {
    const opening = indexedDB.open("bench", 1);
    opening.onupgradeneeded = () => opening.result.createObjectStore("kept");
    opening.onsuccess = () => done(opening.result);
    opening.onerror = () => failed(opening.error);
  });
}
async function kept(key) {
  const db = await database();
  return new Promise(done => {
    const asked = db.transaction("kept").objectStore("kept").get(key);
    asked.onsuccess = () => done(asked.result === undefined ? null : asked.result);
    asked.onerror = () => done(null);
  });
}
async function keep(key, value) {
  const db = await database();
  return new Promise(done => {
    const writing = db.transaction("kept", "readwrite");
    writing.objectStore("kept").put(value, key);
    writing.oncomplete = () => done(true);
    writing.onerror = () => done(false);
  });
}
(async function () {
  const run = )" + n + R"(;
)";
    if (kind == Page::stored)
        script += R"(
  await post("read-" + run, [localStorage.getItem("kept"), await kept("kept")]);
  localStorage.setItem("kept", "run " + run);
  await keep("kept", "run " + run);
)";
    script += R"(
  await post("ready-" + run, true);
})();
)";
    return test_support::bridge_page(script);
}

struct Cell {
    std::vector<double> seconds;
    int kept = 0, checked = 0, left_running = 0, lost_starts = 0;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// The engine's processes of `home` still running.
int engine_left(const test_support::TempHome& home) {
    int left = 0;
    for (pid_t pid : test_support::processes_of_home(home)) {
        std::string command = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (command.find("webkit2gtk") != std::string::npos) ++left;
    }
    return left;
}

// Starts `runs` + 1 programs in a row in one HOME, each stopped once its page is ready; the first is not counted.
Cell measure(Page kind, int runs, const std::string& display) {
    Cell cell;
    test_support::TempHome home;
    test_support::MessengerBackend server;
    const std::vector<std::string> env = test_support::program_env(home, display, server);
    for (int run = 0; run <= runs; ++run) {
        server.set_main_page(page(kind, run));
        pid_t pid = test_support::spawn_process({MURMURLY_BENCH_PROGRAM}, env, home.path() / "output.txt");
        if (pid <= 0 || !server.wait_for_result("ready-" + std::to_string(run), 120s)) {
            std::fprintf(stderr, "end_bench: the page did not get ready; it said:\n%s\n",
                         test_support::read_file(home.path() / "output.txt").c_str());
            test_support::stop_process(pid);
            ++cell.lost_starts;
            continue;
        }
        if (kind == Page::stored && run > 0) {
            auto read = server.wait_for_result("read-" + std::to_string(run), 1s);
            const std::string wanted = "run " + std::to_string(run - 1);
            ++cell.checked;
            if (read && *read == nlohmann::json::array({wanted, wanted})) ++cell.kept;
        }
        const auto stopped = Clock::now();
        ::kill(pid, SIGTERM);
        const bool ended = wait_for_exit(pid, 120s);
        const double took = std::chrono::duration<double>(Clock::now() - stopped).count();
        const int left = engine_left(home);
        if (!ended) test_support::stop_process(pid);
        (void)test_support::processes_of_home_gone_within(home, 0ms);
        if (run == 0) continue;
        cell.seconds.push_back(took);
        if (left > 0) ++cell.left_running;
    }
    return cell;
}

void print(const char* load, const char* kind, const Cell& cell) {
    if (cell.seconds.empty()) {
        std::printf("  %-26s %-8s no stops\n", load, kind);
        return;
    }
    auto [low, high] = std::minmax_element(cell.seconds.begin(), cell.seconds.end());
    std::printf("  %-26s %-8s median %6.2f s  (%.2f to %.2f, %zu stops)  engine left at exit: %d", load, kind,
                median(cell.seconds), *low, *high, cell.seconds.size(), cell.left_running);
    if (cell.checked > 0) std::printf("  kept: %d of %d", cell.kept, cell.checked);
    if (cell.lost_starts > 0) std::printf("  starts that never got ready: %d", cell.lost_starts);
    std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const unsigned cores = test_support::usable_cores();
    test_support::TempHome bench_home;
    test_support::Xvfb xvfb(bench_home.path() / "xvfb.txt");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "end_bench: Xvfb did not start\n");
        return 1;
    }
    std::printf("stop signal to exit, %u cores:\n", cores);
    for (unsigned per_core : {0u, 3u, 10u}) {
        // The busy processes share exactly the cores the program gets.
        const test_support::BusyCores busy(per_core);
        const std::string load = std::to_string(per_core) + " busy per core (" + std::to_string(busy.count()) + ")";
        for (Page kind : {Page::quiet, Page::stored}) {
            const Cell cell = measure(kind, runs, xvfb.display());
            print(load.c_str(), kind == Page::quiet ? "quiet" : "stored", cell);
            std::fflush(stdout);
        }
    }
    return 0;
}
