// One program per data folder, decided by the lock beside the web store: the real program under an Xvfb of
// its own, launched again at every moment of another one's life and end, with and without a session bus,
// with hostile entries at the lock's name, with another process squatting on the program's bus name and with
// another user's processes holding what they can.
#include "support/program_env.hpp"
#include "support/waits.hpp"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gio/gio.h>
#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "e2e/e2e_paths.hpp"
#include "e2e/program_on_xvfb.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::bridge_page;

// Whether a web engine process that `program` started runs now.
bool web_engine_of(const test_support::TempHome& home, pid_t program) {
    for (pid_t pid : test_support::processes_of_home(home)) {
        std::string command = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        if (command.find("webkit2gtk") != std::string::npos && test_support::parent_of(pid) == program) return true;
    }
    return false;
}

// The process that holds the record lock of `file`; none when it is free or cannot be read.
std::optional<pid_t> lock_holder(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    const bool read = ::fcntl(fd, F_GETLK, &whole) == 0;
    ::close(fd);
    if (!read || whole.l_type == F_UNLCK) return std::nullopt;
    return whole.l_pid;
}

class InstanceE2E : public ProgramOnXvfb {
protected:
    fs::path lock_file() const { return m_home.path() / ".local/share/WebKit/app.murmurly.mac.lock"; }
    fs::path log_file() const { return m_home.path() / ".local/state/app.murmurly.mac/murmurly.log"; }

    // The program on a page that posts "ready", and its main window once shown.
    bool start_to_the_main_window() {
        m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
        start_program({});
        return result("ready") == true && display() != nullptr && wait_for_window(display(), "Murmurly", shown);
    }

    // A launch `after` the first program began to end (the moment is what a test's row is about): it never ends
    // as handed over to the program that ends, never runs its web engine beside the ending one's, and shows
    // its window once that one has gone.
    void launch_while_the_first_ends(std::chrono::milliseconds after) {
        std::this_thread::sleep_for(after);
        std::unique_ptr<test_support::Program> second = launch();
        ASSERT_TRUE(second->started());
        // Looked for at every turn until the first program has ended, which the wait for its end then checks.
        bool beside = false;
        (void)test_support::eventually([&] {
            beside = beside || web_engine_of(m_home, second->pid());
            return !m_program->running();
        });
        std::optional<int> first = m_program->wait_for_end();
        ASSERT_TRUE(first) << "the first program did not end\n" << output();
        EXPECT_FALSE(beside) << "the second launch's web engine ran beside the ending one's";
        EXPECT_TRUE(second->running()) << "the launch ended without a window\n" << output();
        EXPECT_TRUE(wait_for_window(display(), "Murmurly", shown)) << "the launch showed no window\n" << output();
        ASSERT_TRUE(second->signal(SIGTERM));
        EXPECT_TRUE(second->wait_for_end());
    }

    // Asks the holder named in the lock file's note to show itself, as a launch on the same bus asks: whether it
    // took the reopen; nothing when it could not be asked.
    std::optional<bool> ask_to_reopen() {
        const std::string note = test_support::read_file(lock_file());
        const size_t space = note.find(' '), end = note.find('\n');
        if (space == std::string::npos || end == std::string::npos || end < space) return std::nullopt;
        const std::string address = note.substr(space + 1, end - space - 1);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (bus == nullptr) return std::nullopt;
        GVariant* reply =
            g_dbus_connection_call_sync(bus, address.c_str(), "/org/murmurly/Instance", "org.murmurly.Instance",
                                        "Reopen", nullptr, G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NO_AUTO_START,
                                        -1, nullptr, nullptr);
        g_object_unref(bus);
        if (reply == nullptr) return std::nullopt;
        gboolean taken = FALSE;
        g_variant_get(reply, "(b)", &taken);
        g_variant_unref(reply);
        return taken != FALSE;
    }

    // The program launched again, beside the test's first one; its start is never held.
    std::unique_ptr<test_support::Program> launch() {
        std::vector<std::string> env = m_env;
        std::erase_if(env, [](const std::string& one) { return one.starts_with("MURMURLY_E2E_HOLD_START="); });
        return std::make_unique<test_support::Program>(m_home, env, e2e_paths::program());
    }
};

// While a program runs without a session bus, a second launch cannot ask it to show its window: it waits,
// says so in the log, starts nothing of its own beside the first (a stop signal then ends it at once), and
// once the first has ended it starts and shows its window.
TEST_F(InstanceE2E, ALaunchThatCannotAskTheRunningProgramWaitsForItsEnd) {
    if (on_a_session_bus()) GTEST_SKIP() << "without a session bus only";
    ASSERT_TRUE(start_to_the_main_window()) << output();
    const pid_t first = m_program->pid();
    const std::string waits = "another Murmurly (process " + std::to_string(first) + ") holds the data folders";

    std::unique_ptr<test_support::Program> stopped = launch();
    ASSERT_TRUE(stopped->started());
    EXPECT_TRUE(test_support::eventually([&] { return stopped->log().find(waits) != std::string::npos; }))
        << stopped->log();
    EXPECT_TRUE(stopped->running()) << "the second launch ended while the first ran\n" << output();
    EXPECT_FALSE(web_engine_of(m_home, stopped->pid())) << "the second launch's web engine ran beside the first's";
    ASSERT_TRUE(stopped->signal(SIGTERM));
    const auto signalled = std::chrono::steady_clock::now();
    std::optional<int> status = stopped->wait_for_end();
    ASSERT_TRUE(status) << "a stop signal did not end the waiting launch";
    EXPECT_LT(std::chrono::steady_clock::now() - signalled, 30s) << "the waiting launch took long to stop";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_TRUE(m_program->running());

    std::unique_ptr<test_support::Program> second = launch();
    ASSERT_TRUE(second->started());
    ASSERT_TRUE(test_support::eventually([&] {
        const std::string log = test_support::read_file(log_file());
        return log.find(waits) != log.rfind(waits);  // the second launch's line too
    })) << test_support::read_file(log_file());
    EXPECT_FALSE(web_engine_of(m_home, second->pid())) << "the second launch's web engine ran beside the first's";
    ASSERT_TRUE(m_program->signal(SIGTERM));
    ASSERT_TRUE(m_program->wait_for_end()) << output();
    EXPECT_TRUE(second->running()) << output();
    EXPECT_TRUE(wait_for_window(display(), "Murmurly", shown)) << "the waiting launch showed no window\n" << output();
    EXPECT_EQ(lock_holder(lock_file()), second->pid());
}

// A launch at any moment of the first second after a stop signal, with and without a session bus, is never
// lost: it never ends as handed over to a program that ends, never runs its web engine beside the ending
// one's, and shows its window once that one has gone.
struct Gap {
    const char* name;
    std::chrono::milliseconds after;  // the end began
};

void PrintTo(const Gap& gap, std::ostream* out) { *out << gap.name; }

class InstanceE2EGap : public InstanceE2E, public ::testing::WithParamInterface<Gap> {};

TEST_P(InstanceE2EGap, ALaunchAfterAStopSignalShowsItsWindow) {
    ASSERT_TRUE(start_to_the_main_window()) << output();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    launch_while_the_first_ends(GetParam().after);
}

const Gap gaps[] = {{"At0ms", 0ms},     {"At100ms", 100ms}, {"At300ms", 300ms},
                    {"At600ms", 600ms}, {"At1s", 1000ms}};
INSTANTIATE_TEST_SUITE_P(AfterTheSignal, InstanceE2EGap, ::testing::ValuesIn(gaps),
                         [](const ::testing::TestParamInfo<Gap>& info) { return std::string(info.param.name); });

// The same after the person's Quit (Ctrl+Q, pressed as the keyboard does): from the moment its windows go, the
// program that ends takes no launch's reopen, and shows no window again.
class InstanceE2EQuit : public InstanceE2E, public ::testing::WithParamInterface<Gap> {};

TEST_P(InstanceE2EQuit, ALaunchAfterCtrlQShowsItsWindow) {
    ASSERT_TRUE(start_to_the_main_window()) << output();
    Display* x = display();
    std::optional<test_support::ShownWindow> main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main);
    XSetInputFocus(x, main->id, RevertToParent, CurrentTime);
    test_support::press_key(x, XK_q, true);
    ASSERT_FALSE(wait_for_window(x, "Murmurly", gone)) << "Ctrl+Q did not quit\n" << output();
    // A launch is slow to reach its ask (it loads the whole program first): the test asks at once as it does.
    if (on_a_session_bus() && GetParam().after == 0ms) {
        EXPECT_NE(ask_to_reopen(), std::optional<bool>(true)) << "the program that ends took a launch's reopen";
        EXPECT_FALSE(wait_for_window(x, "Murmurly", gone)) << "the program that ends showed its window again";
    }
    launch_while_the_first_ends(GetParam().after);
}

INSTANTIATE_TEST_SUITE_P(AfterTheQuit, InstanceE2EQuit, ::testing::ValuesIn(gaps),
                         [](const ::testing::TestParamInfo<Gap>& info) { return std::string(info.param.name); });

// A stop signal taken while the start is held (its main loop not yet running, so that nothing answers a
// launch): a launch then is not handed over to the program that ends, nor started beside it. It waits, says
// so in the log, and shows its window once the stopped program has gone.
TEST_F(InstanceE2E, ALaunchWhileAStoppedStartIsHeldWaitsForIt) {
    const fs::path hold = m_home.path() / "hold-start";
    ASSERT_EQ(::mkfifo(hold.c_str(), 0600), 0);
    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    start_program({"MURMURLY_E2E_HOLD_START=" + hold.string()});
    const pid_t first = m_program->pid();
    ASSERT_TRUE(test_support::eventually(
        [&] { return m_program->output().find("e2e: the start is held") != std::string::npos; }))
        << output();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    std::unique_ptr<test_support::Program> second = launch();
    ASSERT_TRUE(second->started());
    const std::string waits = "(process " + std::to_string(first) + ")";
    EXPECT_TRUE(test_support::eventually([&] { return second->log().find(waits) != std::string::npos; }))
        << "the launch did not say that it waits\n"
        << second->log();
    EXPECT_TRUE(second->running()) << "the launch ended while the stopped program was held\n" << output();
    EXPECT_FALSE(web_engine_of(m_home, second->pid())) << "the launch's web engine ran beside the held one's";
    EXPECT_TRUE(m_program->running());
    // The start goes on, and ends as the signal asked.
    const int writer = ::open(hold.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    ASSERT_TRUE(m_program->wait_for_end()) << output();
    EXPECT_TRUE(second->running()) << output();
    ASSERT_NE(display(), nullptr) << "the test cannot open the display";
    EXPECT_TRUE(wait_for_window(display(), "Murmurly", shown))
        << "the launch showed no window\n" << output() << "\nthe launch's log:\n" << second->log()
        << "\nthe launch's output:\n" << second->output();
}

// What stands at the lock's name before the start: a link, a pipe or a socket goes, and the program's own
// lock file takes its place (nothing is made or locked outside the data folders); a folder stays, and the
// start ends with one line that says what stands there.
struct AtTheName {
    const char* name;
    // Puts the entry at `lock`; `outside` is a path outside the data folders.
    void (*put)(const fs::path& lock, const fs::path& outside);
    bool replaced;  // otherwise the start ends
    const char* said;
};

void PrintTo(const AtTheName& row, std::ostream* out) { *out << row.name; }

class InstanceE2EAtTheName : public InstanceE2E, public ::testing::WithParamInterface<AtTheName> {};

TEST_P(InstanceE2EAtTheName, IsReplacedOrNamed) {
    const AtTheName& row = GetParam();
    const fs::path outside = m_home.path() / "outside";
    fs::create_directories(lock_file().parent_path());
    row.put(lock_file(), outside);
    const bool outside_was_there = fs::exists(fs::symlink_status(outside));
    const std::string outside_before = outside_was_there ? test_support::read_file(outside) : "";

    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    if (!row.replaced) {
        m_env = test_support::program_env(m_home, m_xvfb.display(), m_backend,
                                          {test_support::session_bus(on_a_session_bus())});
        std::optional<int> status =
            test_support::run_to_end({e2e_paths::program()}, m_env, m_home.path() / "refused-output.txt");
        const std::string said = test_support::read_file(m_home.path() / "refused-output.txt");
        ASSERT_TRUE(status) << "the program ran on without its lock";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
        EXPECT_NE(said.find("Murmurly cannot start: «" + lock_file().string() + "», the data folders' lock, " +
                            row.said),
                  std::string::npos)
            << said;
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(lock_file())));
        return;
    }
    start_program({});
    const pid_t program = m_program->pid();
    EXPECT_TRUE(test_support::eventually([&] { return lock_holder(lock_file()) == program; }))
        << "the program does not hold its lock file\n" << output();
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(lock_file())));
    EXPECT_EQ(fs::hard_link_count(lock_file()), 1u) << "the lock file has another name";
    EXPECT_EQ(fs::exists(fs::symlink_status(outside)), outside_was_there) << "a file was made outside";
    if (outside_was_there) {
        EXPECT_EQ(test_support::read_file(outside), outside_before);
        EXPECT_EQ(lock_holder(outside), std::nullopt) << "a file outside the data folders was locked";
    }
    EXPECT_EQ(result("ready"), true) << output();
}

const AtTheName at_the_name[] = {
    {"ADanglingLink", [](const fs::path& lock, const fs::path& outside) { fs::create_symlink(outside, lock); }, true,
     ""},
    {"ALinkToAFileOutside",
     [](const fs::path& lock, const fs::path& outside) {
         std::ofstream(outside) << "the person's own";
         fs::create_symlink(outside, lock);
     },
     true, ""},
    {"APipe", [](const fs::path& lock, const fs::path&) { ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0); }, true, ""},
    // A second name of a file outside: the file is not the program's own, whatever it holds.
    {"AHardLinkToAFileOutside",
     [](const fs::path& lock, const fs::path& outside) {
         std::ofstream(outside) << "the person's own";
         fs::create_hard_link(outside, lock);
     },
     true, ""},
    {"AFolder", [](const fs::path& lock, const fs::path&) { fs::create_directories(lock / "inside"); }, false,
     "is a folder"},
};
INSTANTIATE_TEST_SUITE_P(AtTheLocksName, InstanceE2EAtTheName, ::testing::ValuesIn(at_the_name),
                         [](const ::testing::TestParamInfo<AtTheName>& info) { return std::string(info.param.name); });

// The lock file goes while the program runs (a cleanup removes it, or renames something else over it): a
// launch then still finds the running program, which keeps the data folders its own. On a session bus the
// launch hands its reopen over and ends; without one it waits, saying for which process, and starts nothing
// of its own beside the first.
struct Gone {
    const char* name;
    void (*take_away)(const fs::path& lock);
};

void PrintTo(const Gone& row, std::ostream* out) { *out << row.name; }

class InstanceE2EGone : public InstanceE2E, public ::testing::WithParamInterface<Gone> {};

TEST_P(InstanceE2EGone, ALaunchStillFindsTheRunningProgram) {
    ASSERT_TRUE(start_to_the_main_window()) << output();
    const pid_t first = m_program->pid();
    ASSERT_TRUE(test_support::eventually([&] { return lock_holder(lock_file()) == first; }));
    GetParam().take_away(lock_file());

    std::unique_ptr<test_support::Program> second = launch();
    ASSERT_TRUE(second->started());
    const std::string waits = "(process " + std::to_string(first) + ")";
    bool beside = false;
    ASSERT_TRUE(test_support::eventually([&] {
        beside = beside || web_engine_of(m_home, second->pid());
        return beside || !second->running() || second->log().find(waits) != std::string::npos;
    })) << second->log();
    EXPECT_FALSE(beside) << "the launch ran its web engine beside the first program\n" << second->log();
    if (on_a_session_bus()) {
        std::optional<int> status = second->wait_for_end();
        ASSERT_TRUE(status) << "the launch ran on beside the first program\n" << second->log();
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << second->output();
    } else {
        EXPECT_NE(second->log().find(waits), std::string::npos) << second->log();
        EXPECT_FALSE(web_engine_of(m_home, second->pid()));
        EXPECT_TRUE(second->running());
    }
    EXPECT_TRUE(m_program->running()) << output();
}

const Gone gone_rows[] = {
    {"Removed", [](const fs::path& lock) { fs::remove(lock); }},
    {"APipeRenamedOverIt",
     [](const fs::path& lock) {
         const fs::path pipe = lock.parent_path() / "a-pipe";
         ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
         fs::rename(pipe, lock);
     }},
};
INSTANTIATE_TEST_SUITE_P(WhileItRuns, InstanceE2EGone, ::testing::ValuesIn(gone_rows),
                         [](const ::testing::TestParamInfo<Gone>& info) { return std::string(info.param.name); });

// What a process of another user (nobody) holds before a launch: the abstract socket name that launches of an
// earlier build took for a second hold of the lock (an abstract name has no owner: anybody can bind it), or a
// lock of a lock file that others may open. None of it is the person's program: the launch never waits on it,
// shows its window, and holds a lock file of its own that only the person can open.
struct OtherUsers {
    const char* name;
    bool readable_file;  // the lock file is there first, readable by everybody
    // Run by the other user's process, after its fork, before it holds still: only async-signal-safe calls.
    // `name` is the abstract socket name, `file` the lock file's path; true when it holds what it holds.
    bool (*hold)(const char* name, const char* file);
};

void PrintTo(const OtherUsers& row, std::ostream* out) { *out << row.name; }

// The name that launches of the earlier build derived from the lock file's path.
std::string earlier_builds_name(const fs::path& lock) {
    const std::string path = fs::weakly_canonical(lock.parent_path()) / lock.filename();
    uint64_t hash = 14695981039346656037ull;
    for (const char c : path) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char name[64];
    std::snprintf(name, sizeof name, "murmurly-data-lock-%016llx", static_cast<unsigned long long>(hash));
    return name;
}

class InstanceE2EOtherUsers : public InstanceE2E, public ::testing::WithParamInterface<OtherUsers> {};

TEST_P(InstanceE2EOtherUsers, HoldNothingOfTheProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root, to run a process as nobody";
    const OtherUsers& row = GetParam();
    const std::string name = earlier_builds_name(lock_file());
    const std::string file = lock_file().string();
    if (row.readable_file) {
        fs::create_directories(lock_file().parent_path());
        std::ofstream(lock_file()) << "";
        fs::permissions(lock_file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
        // The other user reaches the file through the home folder, as a home folder of 0711 lets anybody do.
        for (fs::path folder = lock_file().parent_path();; folder = folder.parent_path()) {
            fs::permissions(folder, fs::perms::others_exec, fs::perm_options::add);
            if (folder == m_home.path()) break;
        }
    }
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t other = ::fork();
    if (other == 0) {
        const gid_t nogroup = 65534;
        char held = 0;
        if (::setgroups(1, &nogroup) == 0 && ::setgid(nogroup) == 0 && ::setuid(65534) == 0 &&
            ::prctl(PR_SET_PDEATHSIG, SIGKILL) == 0 && row.hold(name.c_str(), file.c_str()))
            held = 1;
        (void)!::write(ready[1], &held, 1);
        if (held == 0) ::_exit(1);
        ::execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ASSERT_GT(other, 0);
    ::close(ready[1]);
    char held = 0;
    const bool told = ::read(ready[0], &held, 1) == 1;
    ::close(ready[0]);
    struct Ended {
        pid_t pid;
        ~Ended() {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    } ended{other};
    ASSERT_TRUE(told && held == 1) << "the other user's process does not hold what the row says";

    EXPECT_TRUE(start_to_the_main_window()) << "the launch showed no window\n" << output() << m_program->log();
    EXPECT_EQ(m_program->log().find("holds the data folders"), std::string::npos) << m_program->log();
    EXPECT_EQ(lock_holder(lock_file()), m_program->pid());
    EXPECT_EQ(fs::status(lock_file()).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none)
        << "others may open the program's lock file";
}

const OtherUsers other_users[] = {
    {"TheEarlierBuildsSocketName", false,
     [](const char* name, const char*) {
         const int bound = ::socket(AF_UNIX, SOCK_STREAM, 0);
         sockaddr_un address{};
         address.sun_family = AF_UNIX;
         const size_t length = std::strlen(name);
         std::memcpy(address.sun_path + 1, name, length);
         return bound >= 0 &&
                ::bind(bound, reinterpret_cast<const sockaddr*>(&address),
                       static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + length)) == 0 &&
                ::listen(bound, 8) == 0;
     }},
    {"AWholeFileLockOfAReadableLockFile", true,
     [](const char*, const char* file) {
         const int opened = ::open(file, O_RDONLY);
         return opened >= 0 && ::flock(opened, LOCK_EX) == 0;
     }},
    {"ARecordLockOfAReadableLockFile", true,
     [](const char*, const char* file) {
         const int opened = ::open(file, O_RDONLY);
         struct flock whole {};
         whole.l_type = F_RDLCK;
         whole.l_whence = SEEK_SET;
         return opened >= 0 && ::fcntl(opened, F_SETLK, &whole) == 0;
     }},
};
INSTANTIATE_TEST_SUITE_P(BeforeTheLaunch, InstanceE2EOtherUsers, ::testing::ValuesIn(other_users),
                         [](const ::testing::TestParamInfo<OtherUsers>& info) { return std::string(info.param.name); });

// The lock fails for another reason than a holder (a file system that keeps no locks): the start ends at
// once, with one line that names the lock and the reason, instead of trying again for ever.
TEST_F(InstanceE2E, ALockThatFailsForAnotherReasonEndsTheStartWithTheReason) {
    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    m_env = test_support::program_env(m_home, m_xvfb.display(), m_backend,
                                      {test_support::session_bus(on_a_session_bus()),
                                       "LD_PRELOAD=" + e2e_paths::failing_lock()});
    std::optional<int> status =
        test_support::run_to_end({e2e_paths::program()}, m_env, m_home.path() / "refused-output.txt");
    const std::string said = test_support::read_file(m_home.path() / "refused-output.txt");
    ASSERT_TRUE(status) << "the start did not end\n" << said;
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) != 0) << *status;
    EXPECT_NE(said.find("Murmurly cannot start: «" + lock_file().string() +
                        "», the data folders' lock, cannot be taken: " + std::strerror(ENOLCK)),
              std::string::npos)
        << said;
}

// A build from before the record lock held the same file with a lock of the whole file (flock), which a
// record lock does not see: while one of those still runs (the update from it to this build), a launch waits
// for it, starts nothing of its own beside it, and starts once it has ended.
TEST_F(InstanceE2E, ALaunchWaitsForAnEarlierBuildThatHoldsTheFile) {
    fs::create_directories(lock_file().parent_path());
    const int earlier = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(earlier, 0);
    ASSERT_EQ(::flock(earlier, LOCK_EX), 0);

    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    start_program({});
    EXPECT_TRUE(test_support::eventually(
        [&] { return m_program->log().find("holds the data folders") != std::string::npos; }))
        << "the launch did not say that it waits\n" << m_program->log() << output();
    // It names what it found, not a process it could not see nor a bus that plays no part.
    EXPECT_NE(m_program->log().find("of an earlier build"), std::string::npos) << m_program->log();
    EXPECT_EQ(m_program->log().find("process 0"), std::string::npos) << m_program->log();
    EXPECT_TRUE(m_program->running()) << output();
    EXPECT_FALSE(web_engine_of(m_home, m_program->pid())) << "the launch's web engine ran beside the earlier build";
    EXPECT_EQ(lock_holder(lock_file()), std::nullopt) << "the launch held the lock beside the earlier build";

    ::close(earlier);
    EXPECT_EQ(result("ready"), true) << output();
    EXPECT_TRUE(wait_for_window(display(), "Murmurly", shown)) << "the launch showed no window\n" << output();
    EXPECT_EQ(lock_holder(lock_file()), m_program->pid());
}

// The holder of the lock as a program that answers every reopen at once that it cannot answer in time: the
// launch asks it once per answer time whatever the speed of the answer, and a stop signal ends it.
TEST_F(InstanceE2E, AHolderThatAnswersLateAtOnceIsAskedOncePerAnswerTime) {
    if (!on_a_session_bus()) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    fs::create_directories(lock_file().parent_path());
    const int held = ::open(lock_file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    struct flock whole {};
    whole.l_type = F_WRLCK;
    whole.l_whence = SEEK_SET;
    ASSERT_EQ(::fcntl(held, F_SETLK, &whole), 0);

    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    ASSERT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
    const std::string note = std::to_string(::getpid()) + " " + g_dbus_connection_get_unique_name(bus) + "\n";
    ASSERT_EQ(::pwrite(held, note.data(), note.size(), 0), static_cast<ssize_t>(note.size()));

    struct Asks {
        std::vector<std::chrono::steady_clock::time_point> at;
    } asks;
    static const GDBusInterfaceVTable late_at_once = {
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
           GDBusMethodInvocation* invocation, gpointer data) {
            static_cast<Asks*>(data)->at.push_back(std::chrono::steady_clock::now());
            g_dbus_method_invocation_return_error_literal(invocation, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "busy");
        },
        nullptr, nullptr, {}};
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.murmurly.Instance'><method name='Reopen'>"
        "<arg type='b' name='taken' direction='out'/></method></interface></node>",
        nullptr);
    const guint registered = g_dbus_connection_register_object(bus, "/org/murmurly/Instance", node->interfaces[0],
                                                                &late_at_once, &asks, nullptr, nullptr);
    g_dbus_node_info_unref(node);
    ASSERT_NE(registered, 0u);

    start_program({});
    constexpr size_t looked_at = 3;
    EXPECT_TRUE(test_support::eventually([&] {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        return asks.at.size() >= looked_at;
    })) << "the launch asked " << asks.at.size() << " times\n" << output();
    if (asks.at.size() >= looked_at) {
        // Two answer times of the program's own (two seconds each) lie between the first ask and the third.
        EXPECT_GE(asks.at[looked_at - 1] - asks.at[0], 3900ms) << "asked " << asks.at.size() << " times";
    }
    EXPECT_TRUE(m_program->running()) << output();
    EXPECT_NE(m_program->log().find("does not answer yet"), std::string::npos) << m_program->log();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "a stop signal did not end the launch";
    g_dbus_connection_unregister_object(bus, registered);
    g_object_unref(bus);
    ::close(held);
}

// Another process owns the program's name on the session bus without the lock: the first launch still runs
// and shows its window, and a second one hands its reopen to that program, the lock's holder, and ends.
TEST_F(InstanceE2E, ANameSquatterOnTheBusSilencesNoLaunch) {
    if (!on_a_session_bus()) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    GError* error = nullptr;
    GDBusConnection* squatter = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    ASSERT_NE(squatter, nullptr) << (error != nullptr ? error->message : "");
    GVariant* owned = g_dbus_connection_call_sync(squatter, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", "RequestName",
                                                  g_variant_new("(su)", "app.murmurly.mac", 4u), G_VARIANT_TYPE("(u)"),
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
    ASSERT_NE(owned, nullptr);
    guint32 answer = 0;
    g_variant_get(owned, "(u)", &answer);
    g_variant_unref(owned);
    ASSERT_EQ(answer, 1u) << "the test's process did not get the name";

    EXPECT_TRUE(start_to_the_main_window()) << "the launch did not run\n" << output();
    EXPECT_TRUE(m_program->running()) << output();
    Display* x = display();
    std::optional<test_support::ShownWindow> main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main);
    test_support::ask_to_close(x, main->id);
    ASSERT_FALSE(wait_for_window(x, "Murmurly", gone));
    std::optional<int> second = launch_again();
    ASSERT_TRUE(second) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == 0) << *second;
    EXPECT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the second launch did not reach the running program";
    g_object_unref(squatter);
}

}  // namespace
