// The real program under an Xvfb of its own, in a HOME carried from one start to the next as it was at the
// moment the program's exit was seen: what a page stored a moment before the program was stopped is on disk
// by then, however the program was stopped (Ctrl+C in a terminal too), and the web engine's end that this
// takes never waits long on a page's process that hangs, nor, once the person stops it again, on one that
// spins; a stop at any moment of a start ends it through its exit, also while the engine still launches a
// page's process.
#include "support/busy_cores.hpp"
#include "support/http_server.hpp"
#include "support/program_env.hpp"
#include "support/temp_folder.hpp"
#include "support/waits.hpp"

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "e2e/e2e_paths.hpp"
#include "e2e/program_on_xvfb.hpp"
#include "e2e/stop_again.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::bridge_page;

// How the person or the desktop stops the program: the menu's Quit from its keys, or a signal to the program
// alone or, as Ctrl+C in a terminal sends it, to the whole process group that the program leads; a session's
// stop (a logout) sends SIGHUP right after its SIGTERM.
struct Stop {
    const char* name;
    int signal;  // 0: Ctrl+Q on the main window
    bool to_group;
    // The pages end with their views, which closes what they stored. The menu's Quit ends the pages' processes at
    // once, before its 0.6 s: what they stored is kept, but the engine may keep its database open until it ends.
    bool database_closed;
    int then = 0;  // a signal sent right after the first, which the end takes as no hurry of the person's
};

void PrintTo(const Stop& stop, std::ostream* out) { *out << stop.name; }

// How long after the page's write the program is stopped: well inside the time the engine takes to put a
// write on disk by itself.
constexpr auto stop_after_write = 100ms;

// Stops in a row, each followed by a start that reads what the one before it wrote: the first after the
// write that makes the page's storage, the second after a write into storage that its start read from disk.
// More would only repeat the second, at a minute for each start on a busy machine.
constexpr int stops = 2;

// Copies the folders and regular files under `from` into `to`, links as links; what is neither (a socket
// left by a server) stays behind.
void copy_tree(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    for (const fs::directory_entry& entry : fs::directory_iterator(from)) {
        const fs::path target = to / entry.path().filename();
        if (entry.is_symlink()) fs::copy_symlink(entry.path(), target);
        else if (entry.is_directory()) copy_tree(entry.path(), target);
        else if (entry.is_regular_file()) fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    }
}

// The web engine's processes of `home` that still run, and their command lines.
std::vector<std::pair<pid_t, std::string>> web_engine_of(const test_support::TempHome& home) {
    std::vector<std::pair<pid_t, std::string>> running;
    for (pid_t pid : test_support::processes_of_home(home)) {
        std::string command = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("webkit2gtk") != std::string::npos) running.emplace_back(pid, command);
    }
    return running;
}

class PageStorageE2E : public ProgramOnXvfb, public ::testing::WithParamInterface<Stop> {
protected:
    PageStorageE2E() {
        m_backend.route("GET", "/write", [go = m_go](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/plain", go->load() ? "go" : "wait", {}};
        });
    }

    // The start numbered `run`: its page posts under "read-<run>" and "indexed-<run>" what the previous start
    // stored in Local Storage and IndexedDB, and once the test says so it stores its own value in both and
    // posts "written-<run>".
    void start_run(int run) {
        m_go->store(false);
        m_backend.set_main_page(bridge_page(R"(
const run = )" + std::to_string(run) + R"(;
(async function () {
  // The database stays open, as a page's does while it runs.
  const db = await new Promise((done, failed) => {
    const open = indexedDB.open("kept", 1);
    open.onupgradeneeded = () => open.result.createObjectStore("values");
    open.onsuccess = () => done(open.result);
    open.onerror = () => failed(open.error);
  });
  const kept = await new Promise(done => {
    const read = db.transaction("values").objectStore("values").get("kept-" + (run - 1));
    read.onsuccess = () => done(read.result === undefined ? null : read.result);
    read.onerror = () => done("unreadable");
  });
  await post("read-" + run, localStorage.getItem("kept-" + (run - 1)));
  await post("indexed-" + run, kept);
  while ((await (await fetch("/write")).text()) !== "go") await new Promise(done => setTimeout(done, 50));
  localStorage.setItem("kept-" + run, "value of run " + run);
  await new Promise((done, failed) => {
    const store = db.transaction("values", "readwrite");
    store.objectStore("values").put("value of run " + run, "kept-" + run);
    store.oncomplete = done;
    store.onerror = () => failed(store.error);
  });
  await post("written-" + run, true);
})();
)"));
        if (!GetParam().to_group) return start_program({});
        // Started as a terminal starts its foreground job: the leader of a process group of its own, which
        // a signal to the group reaches with everything in it.
        m_env = test_support::program_env(m_home, m_xvfb.display(), m_backend,
                                           {test_support::session_bus(on_a_session_bus()), test_support::fake_opener(m_home)});
        m_program.emplace(m_home, m_env, "/usr/bin/setsid", std::vector<std::string>{e2e_paths::program()});
        ASSERT_TRUE(m_program->started());
    }

    void stop_program(const Stop& stop) {
        if (stop.signal == 0) return press_quit_keys();
        const pid_t pid = m_program->pid();
        ASSERT_GT(pid, 0);
        ASSERT_EQ(stop.to_group ? ::kill(-pid, stop.signal) : ::kill(pid, stop.signal), 0) << ::strerror(errno);
        if (stop.then != 0) ASSERT_EQ(::kill(pid, stop.then), 0) << ::strerror(errno);
    }

    // HOME as it is now, at the moment the program's exit is seen: what the program left on disk then.
    void keep_home_as_at_the_exit() {
        m_kept.emplace("home-at-exit");
        copy_tree(m_home.path(), m_kept->path());
    }

    // The next start begins from HOME as the exit left it: whatever was written after that is gone.
    void restore_home_as_at_the_exit() {
        for (const char* data : {".local", ".config", ".cache"}) {
            fs::remove_all(m_home.path() / data);
            if (fs::exists(m_kept->path() / data)) copy_tree(m_kept->path() / data, m_home.path() / data);
        }
        m_kept.reset();
    }

    // The main window with the keyboard's focus, as the person's click leaves it.
    bool focus_main_window() {
        Display* x = display();
        if (x == nullptr) return false;
        std::optional<test_support::ShownWindow> main = wait_for_window(x, "Murmurly", shown);
        if (!main) return false;
        XTestFakeMotionEvent(x, -1, main->x + main->width / 2, main->y + main->height / 2, CurrentTime);
        XSetInputFocus(x, main->id, RevertToParent, CurrentTime);
        XSync(x, False);
        return true;
    }

    void press_quit_keys() {
        Display* x = display();
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Control_L), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_q), True, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_q), False, CurrentTime);
        XTestFakeKeyEvent(x, XKeysymToKeycode(x, XK_Control_L), False, CurrentTime);
        XSync(x, False);
    }

    std::vector<std::string> web_engine_processes() const {
        std::vector<std::string> running;
        for (const auto& [pid, command] : web_engine_of(m_home)) running.push_back(std::to_string(pid) + " " + command);
        return running;
    }

    // The files that the engine's storage database keeps open beside itself, left in the web data folder of
    // the HOME kept at the exit.
    std::vector<std::string> open_database_files() const {
        std::vector<std::string> left;
        std::error_code error;
        const fs::path data = m_kept->path() / ".local/share/WebKit";
        for (fs::recursive_directory_iterator it(data, error), end; !error && it != end; it.increment(error)) {
            const std::string name = it->path().filename().string();
            if (name.find("localstorage") != std::string::npos && (name.ends_with("-wal") || name.ends_with("-shm")))
                left.push_back(it->path().string());
        }
        return left;
    }

    std::shared_ptr<std::atomic<bool>> m_go = std::make_shared<std::atomic<bool>>(false);
    std::optional<test_support::TempFolder> m_kept;
};

// Each start reads what the start before it stored 0.1 s before it was stopped, from HOME as it was at the
// moment the exit was seen; the program ends by itself, with status 0, nothing of its web engine runs on
// once its exit is seen, the storage database is closed after SIGTERM and SIGINT, and a logout's SIGTERM and
// SIGHUP together are no person's hurry.
TEST_P(PageStorageE2E, AValueStoredJustBeforeTheStopIsThereAtTheNextStart) {
    const Stop stop = GetParam();
    for (int run = 0; run <= stops; ++run) {
        SCOPED_TRACE("start " + std::to_string(run));
        ASSERT_NO_FATAL_FAILURE(start_run(run));
        json read = result("read-" + std::to_string(run));
        json indexed = result("indexed-" + std::to_string(run));
        if (run > 0) {
            EXPECT_EQ(read, "value of run " + std::to_string(run - 1)) << "lost after " << stop.name;
            EXPECT_EQ(indexed, "value of run " + std::to_string(run - 1))
                << "lost from IndexedDB after " << stop.name;
        }
        if (run == stops) break;

        if (stop.signal == 0) {
            ASSERT_TRUE(focus_main_window()) << output();
        }
        m_go->store(true);
        ASSERT_EQ(result("written-" + std::to_string(run)), true);
        std::this_thread::sleep_for(stop_after_write);
        const auto stopped = std::chrono::steady_clock::now();
        ASSERT_NO_FATAL_FAILURE(stop_program(stop));

        std::optional<int> status = m_program->wait_for_end();
        std::vector<std::string> engine_at_exit;
        if (status) {
            engine_at_exit = web_engine_processes();
            keep_home_as_at_the_exit();
        }
        // A figure, never a failure: how long the end took; out at once, so that a test cut off later still
        // shows how far it came.
        std::cout << stop.name << " " << run << ": ended after "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - stopped).count()
                  << " ms" << std::endl;
        ASSERT_TRUE(status) << "the program did not end\n" << output();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << output();
        EXPECT_EQ(engine_at_exit, std::vector<std::string>{}) << "the web engine outlived the program\n" << m_program->log();
        // The program's end ends its session's or its service's, which ends at once whatever it left running.
        (void)test_support::processes_of_home_gone_within(m_home, 0ms);
        if (stop.database_closed) {
            EXPECT_EQ(open_database_files(), std::vector<std::string>{}) << "the storage database was left open\n"
                                                                          << m_program->log();
        }
        // A session's own sequence is no person's hurry: nothing of the engine is killed for it.
        if (stop.then != 0) {
            EXPECT_EQ(m_program->log().find("the exit hurries"), std::string::npos) << m_program->log();
        }
        m_program.reset();
        restore_home_as_at_the_exit();
    }
}

// The fields of a process's or a thread's stat file after its name (the state first); none once it is gone.
std::vector<std::string> stat_fields(const fs::path& stat_file) {
    const std::string stat = test_support::read_file(stat_file);
    const size_t names_end = stat.rfind(')');
    std::vector<std::string> fields;
    if (names_end == std::string::npos) return fields;
    std::istringstream text(stat.substr(names_end + 1));
    for (std::string field; text >> field;) fields.push_back(field);
    return fields;
}

// The web engine's end with a page's process that hangs.
class EngineEndE2E : public ProgramOnXvfb {
protected:
    // Starts the program on a page that posts "ready" and then runs `then`; gives its pages' processes.
    std::vector<pid_t> start_on_page(const std::string& then) {
        m_backend.set_main_page(bridge_page(R"(post("ready", true).then(() => {)" + then + "});"));
        start_program({});
        std::vector<pid_t> pages;
        if (result("ready") != true) return pages;
        for (const auto& [pid, command] : web_engine_of(m_home))
            if (command.find("WebKitWebProcess") != std::string::npos) pages.push_back(pid);
        return pages;
    }

    // Starts the program on a page that posts "ready" and stops the page's process that the engine launches
    // before it has told the engine its number; gives that process, or -1 when every try came too late.
    pid_t start_with_a_page_process_stopped_while_launching();
};

// A page's process stopped after the page stored a value: the end is over well within a minute, nothing of
// the web engine runs on after the program, and the value is there at the next start.
TEST_F(EngineEndE2E, AStoppedPageProcessHoldsTheEndOnlyForAWhileAndLosesNothing) {
    const std::vector<pid_t> hung = start_on_page(R"(localStorage.setItem("kept", "stored before the hang");
post("stored", true);)");
    ASSERT_FALSE(hung.empty()) << output();
    ASSERT_EQ(result("stored"), true);
    for (pid_t pid : hung) ::kill(pid, SIGSTOP);

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    std::optional<int> status = m_program->wait_for_end();
    const auto took = std::chrono::steady_clock::now() - stopped;
    // A figure, never a failure: how long the end took.
    std::cout << "ended after " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms\n";
    ASSERT_TRUE(status) << "a hung page held the end\n" << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << output();
    EXPECT_LT(took, std::chrono::seconds(30)) << "a hung page held the end";
    EXPECT_EQ(web_engine_of(m_home), (std::vector<std::pair<pid_t, std::string>>{})) << "the web engine outlived the program";
    (void)test_support::processes_of_home_gone_within(m_home, 0ms);
    m_program.reset();

    m_backend.set_main_page(bridge_page(R"(post("read", localStorage.getItem("kept"));)"));
    start_program({});
    EXPECT_EQ(result("read"), "stored before the hang") << "lost with the hung page";
}

// No thread of the program runs at the lowest priority (a graphics library's cache writer would): of a
// process's threads the last to end takes its memory apart, and at the exit that was such a thread, which a
// busy machine gives the processor last, so the exit, its work done, waited seconds more.
TEST_F(EngineEndE2E, NoThreadOfTheProgramRunsAtTheLowestPriority) {
    start_on_page("");
    ASSERT_TRUE(wait_for_window(display(), "Murmurly", shown)) << output();
    std::vector<std::string> lowest;
    const fs::path tasks = "/proc/" + std::to_string(m_program->pid()) + "/task";
    for (const auto& task : fs::directory_iterator(tasks)) {
        // The nice value is the 19th field of the file, the scheduling policy the 41st.
        const std::vector<std::string> fields = stat_fields(task.path() / "stat");
        if (fields.size() < 39) continue;  // gone meanwhile
        const int nice = std::stoi(fields[16]), policy = std::stoi(fields[38]);
        if (nice > 0 || policy == SCHED_BATCH || policy == SCHED_IDLE)
            lowest.push_back(test_support::read_file(task.path() / "comm").substr(0, 15) + " nice " +
                             std::to_string(nice) + " policy " + std::to_string(policy));
    }
    EXPECT_EQ(lowest, std::vector<std::string>{}) << "these threads would take the program apart at its end";
}

// A launch while the program ends, its page's process hung so that the end takes a while, is not lost: it
// starts a program of its own, whose web engine starts only once the ending program has gone, and whose
// window shows.
TEST_F(EngineEndE2E, ASecondLaunchDuringTheEndShowsItsWindow) {
    if (!on_a_session_bus()) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    const std::vector<pid_t> hung = start_on_page("");
    ASSERT_FALSE(hung.empty()) << output();
    Display* x = display();
    ASSERT_TRUE(wait_for_window(x, "Murmurly", shown)) << output();
    for (pid_t pid : hung) ::kill(pid, SIGSTOP);
    ASSERT_TRUE(m_program->signal(SIGTERM));
    // The end has begun once the window is gone; the hung page holds it from there.
    ASSERT_FALSE(wait_for_window(x, "Murmurly", gone)) << output();
    ASSERT_TRUE(m_program->running()) << "the end was over before the launch";

    test_support::Program second(m_home, m_env, e2e_paths::program());
    ASSERT_TRUE(second.started());
    bool shared = false;
    // Watched all the while the first program ends.
    test_support::eventually([&] {
        for (const auto& [pid, command] : web_engine_of(m_home))
            if (test_support::parent_of(pid) == second.pid()) shared = true;
        return !m_program->running();
    });
    std::optional<int> first = m_program->wait_for_end();
    ASSERT_TRUE(first) << "the first program did not end\n" << output();
    EXPECT_TRUE(WIFEXITED(*first) && WEXITSTATUS(*first) == 0) << *first;
    EXPECT_FALSE(shared) << "the second program's web engine ran beside the first's";
    EXPECT_TRUE(second.running()) << "the launch during the end handed over to the ending program and ended";
    EXPECT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the second launch showed no window\n" << second.output();
    ASSERT_TRUE(second.signal(SIGTERM));
    EXPECT_TRUE(second.wait_for_end());
}

// The children that the first thread of process `pid` started (the web engine launches its processes from
// the main thread), and the command line of each.
std::vector<std::pair<pid_t, std::vector<std::string>>> children_of(pid_t pid) {
    std::vector<std::pair<pid_t, std::vector<std::string>>> children;
    std::istringstream listed(
        test_support::read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"));
    for (pid_t child = 0; listed >> child;) {
        std::vector<std::string> arguments;
        std::istringstream command(test_support::read_file("/proc/" + std::to_string(child) + "/cmdline"));
        for (std::string argument; std::getline(command, argument, '\0');) arguments.push_back(argument);
        children.emplace_back(child, std::move(arguments));
    }
    return children;
}

// How a wait status says the program ended, for a failure's message.
std::string how_it_ended(int status) {
    return WIFSIGNALED(status) ? std::string("ended by ") + ::strsignal(WTERMSIG(status))
                               : "exit status " + std::to_string(WEXITSTATUS(status));
}

pid_t EngineEndE2E::start_with_a_page_process_stopped_while_launching() {
    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    for (int attempt = 0; attempt < 5; ++attempt) {
        start_program({});
        if (HasFatalFailure()) return -1;
        pid_t launched = -1;
        std::string number_socket;
        for (auto deadline = std::chrono::steady_clock::now() + test_support::page_wait;
             launched < 0 && m_program->running() && std::chrono::steady_clock::now() < deadline;) {
            for (const auto& [child, arguments] : children_of(m_program->pid())) {
                if (arguments.size() < 4 || arguments[0].find("WebKitWebProcess") == std::string::npos) continue;
                ::kill(child, SIGSTOP);
                launched = child;
                number_socket = "/proc/" + std::to_string(child) + "/fd/" + arguments.back();
                break;
            }
            std::this_thread::yield();
        }
        if (launched < 0) {
            ADD_FAILURE() << "no page's process was launched\n" << output();
            return -1;
        }
        std::error_code error;
        if (fs::exists(number_socket, error)) return launched;
        // It told its number before it was stopped: the program goes, and the next one is tried.
        ::kill(launched, SIGCONT);
        EXPECT_TRUE(m_program->signal(SIGTERM));
        EXPECT_TRUE(m_program->wait_for_end()) << output();
        (void)test_support::processes_of_home_gone_within(m_home);
        m_program.reset();
    }
    return -1;
}

// A page's process that the web engine is still launching when the program is stopped holds the end only
// for a while and is not killed under the engine: the program ends through its exit, with nothing left. The
// engine learns a process's number from a socket that the process gets as its last argument and closes once
// it has written its number there; the test stops the process before it has (else it tries again).
TEST_F(EngineEndE2E, APageProcessStillLaunchingAtTheStopIsNotKilledUnderTheEngine) {
    const pid_t page = start_with_a_page_process_stopped_while_launching();
    ASSERT_GT(page, 0) << "every page's process told its number before the test could stop it";

    const auto stopped = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    std::optional<int> status = m_program->wait_for_end();
    const auto took = std::chrono::steady_clock::now() - stopped;
    ASSERT_TRUE(status) << "a launching page held the end\n" << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << how_it_ended(*status) << "\n" << output();
    EXPECT_LT(took, std::chrono::seconds(30)) << "a launching page held the end";
    const std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    std::printf("a page's process stopped while launched: the end took %lld ms\n",
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

// A launch that the stop came in the middle of and that is over once the views are gone: the engine lets the
// new page's process go, and its network process then ends by itself, as after any other start, rather than
// being killed at the end of the wait.
TEST_F(EngineEndE2E, ALaunchOverDuringTheEndLetsTheNetworkProcessEndByItself) {
    const pid_t page = start_with_a_page_process_stopped_while_launching();
    ASSERT_GT(page, 0) << "every page's process told its number before the test could stop it";
    ASSERT_TRUE(wait_for_window(display(), "Murmurly", shown)) << output();

    ASSERT_TRUE(m_program->signal(SIGTERM));
    // The end has begun once the window is gone: the launch goes on from there.
    const bool window_gone = wait_for_window(display(), "Murmurly", gone) == std::nullopt;
    ::kill(page, SIGCONT);
    ASSERT_TRUE(window_gone) << output();
    std::optional<int> status = m_program->wait_for_end();
    ASSERT_TRUE(status) << "a launching page held the end\n" << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << how_it_ended(*status) << "\n" << output();
    EXPECT_EQ(m_program->log().find("did not end by themselves"), std::string::npos) << m_program->log();
    const std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
}

// Stopped at many moments of a start on a busy machine (two spinning processes for each core beside it),
// where each step takes seconds: from the moment the program runs its own code on, while it makes its window,
// while the web engine launches the page's processes and while the page loads. Every run ends through its
// exit, never by a signal, and nothing of it is left running. The moments spread over the start evenly, each
// shifted by a random part of its step from a seed that the test prints.
TEST_F(EngineEndE2E, StoppedAtManyMomentsOfABusyStartEveryRunEndsThroughItsExit) {
    constexpr int runs = 6;
    constexpr auto spread = 5000ms;
    const unsigned seed = std::random_device{}();
    std::mt19937 random(seed);
    const test_support::BusyCores busy(2);
    std::printf("stops of a busy start (%zu spinning beside it): seed %u\n", busy.count(), seed);
    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    double longest_s = 0;
    for (int run = 0; run < runs; ++run) {
        const auto step = spread / runs;
        const auto moment = step * run + std::chrono::milliseconds(std::uniform_int_distribution<long>(0, step.count())(random));
        SCOPED_TRACE(::testing::Message() << "run " << run << ", SIGTERM " << moment.count()
                                          << " ms after its own code runs (seed " << seed << ")");
        start_program({});
        if (HasFatalFailure()) return;
        // Before its own code runs, the signal has its own action, and nothing was started yet.
        ASSERT_TRUE(test_support::eventually([&] { return test_support::runs_its_own_code(m_program->pid()); }))
            << output();
        std::this_thread::sleep_for(moment);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_program->signal(SIGTERM));
        const std::optional<int> status = m_program->wait_for_end();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ASSERT_TRUE(status) << "the program did not end\n" << output() << m_program->log();
        longest_s = std::max(longest_s, took);
        const std::string how = how_it_ended(*status);
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << how << "\n" << output();
        const std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        std::printf("run %d: SIGTERM %lld ms after its own code ran, %s %.2f s later\n", run,
                    static_cast<long long>(moment.count()), how.c_str(), took);
        m_program.reset();
        if (HasFailure()) break;
    }
    std::printf("stops of a busy start: the longest end took %.2f s\n", longest_s);
}

// The processor time that process `pid` has taken so far, in clock ticks; none once it is gone.
std::optional<unsigned long long> processor_ticks(pid_t pid) {
    const std::vector<std::string> fields = stat_fields("/proc/" + std::to_string(pid) + "/stat");
    // After the name: state, then ten fields up to the user and system times.
    if (fields.size() < 13) return std::nullopt;
    return std::stoull(fields[11]) + std::stoull(fields[12]);
}

// The person stops the program again while a page's script spins at the end: the program no longer waits
// for that page's process, which the engine would end by itself only seconds later, but ends it and goes,
// through its exit as with one signal.
class EngineEndStopAgainE2E : public EngineEndE2E, public ::testing::WithParamInterface<e2e::StopAgain> {};

TEST_P(EngineEndStopAgainE2E, APageThatSpinsAtTheEndDoesNotHoldIt) {
    const std::vector<pid_t> pages = start_on_page("setTimeout(() => { for (;;) {} }, 0);");
    ASSERT_EQ(pages.size(), 1u) << output();
    // The page's script spins: its process takes a whole second of processor time.
    const std::optional<unsigned long long> before = processor_ticks(pages[0]);
    ASSERT_TRUE(before);
    const auto spun = [&] {
        const std::optional<unsigned long long> now = processor_ticks(pages[0]);
        return now && *now - *before >= static_cast<unsigned long long>(::sysconf(_SC_CLK_TCK));
    };
    ASSERT_TRUE(test_support::eventually(spun)) << "the page's script does not spin";

    const e2e::Stopped stopped = e2e::stop_again(*m_program, GetParam());
    EXPECT_TRUE(e2e::ended_as_usual(stopped.status)) << output() << m_program->log();
    // The engine's page process gives up by itself, some seconds after its view went, only when nobody
    // ended it.
    EXPECT_EQ(output().find("didn't exit as expected"), std::string::npos) << "the end waited for the page's process\n"
                                                                            << output();
    EXPECT_EQ(web_engine_of(m_home), (std::vector<std::pair<pid_t, std::string>>{})) << "the web engine outlived the program";
    (void)test_support::processes_of_home_gone_within(m_home, 0ms);
    std::printf("%s with a spinning page: %s\n", e2e::stop_again_name({GetParam(), 0}).c_str(), stopped.what().c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, EngineEndStopAgainE2E, ::testing::ValuesIn(e2e::stop_again_rows),
                         e2e::stop_again_name);

INSTANTIATE_TEST_SUITE_P(Stops, PageStorageE2E,
                         ::testing::Values(Stop{"quit", 0, false, false}, Stop{"sigterm", SIGTERM, false, true},
                                           Stop{"sigint", SIGINT, false, true}, Stop{"sighup", SIGHUP, false, false},
                                           Stop{"ctrl_c", SIGINT, true, true},
                                           Stop{"logout", SIGTERM, false, false, SIGHUP}),
                         [](const ::testing::TestParamInfo<Stop>& info) { return std::string(info.param.name); });

}  // namespace

