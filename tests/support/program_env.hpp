#pragma once
// The environment the real program runs in under an end-to-end test: none of the person's desktop, the
// test's own HOME and display, and the stand-in backend as its frontend.

#include "support/messenger_backend.hpp"
#include "support/temp_home.hpp"

#include <signal.h>
#include <sys/types.h>

#include "support/waits.hpp"

#include <chrono>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace test_support {

// This process's environment without the person's desktop and the program's own settings (HOME, DISPLAY,
// XDG_*, Wayland, the session bus, the GTK theme, MURMURLY_* and QUELLORY_*); then HOME = `home`,
// DISPLAY = `display` over X11, no session bus and no accessibility bus, `frontend` as the frontend; last
// `extra` ("NAME=value"), each of which replaces a variable of the same name.
std::vector<std::string> program_env(const TempHome& home, const std::string& display, const MessengerBackend& frontend,
                                     std::vector<std::string> extra = {});

// The session bus entry for `extra`: this process's own bus (a private one of dbus-run-session) when `keep`
// and there is one, else none.
std::string session_bus(bool keep);

// Puts a system opener that writes what it is handed to $HOME/opened.txt (and its environment, of the last
// one, to $HOME/opener-environment.txt) into `home`, so that no test starts a browser; returns the PATH entry
// for `extra` that finds it first.
std::string fake_opener(const TempHome& home);

// The program at `path` started with `env` and `arguments`, its standard output and error kept in `home`.
// Going, it stops the program if it still runs, and a sanitizer report in its output fails the test.
class Program {
public:
    Program(const TempHome& home, const std::vector<std::string>& env, const std::string& path,
            const std::vector<std::string>& arguments = {});
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    bool started() const { return m_pid > 0 || m_status.has_value(); }
    // Sends it `signal`; false when it has ended (its number may be another process's by then) or the
    // signal could not be sent.
    bool signal(int signal) const;
    std::string output() const { return read_file(m_output); }
    // What it wrote to its log file so far.
    std::string log() const { return read_file(m_log); }
    // Its process id; -1 when it did not start.
    pid_t pid() const { return m_pid; }

    // Whether it has not ended yet.
    bool running();
    // Its wait status once it has ended, or nothing when it runs on past the wait limit.
    std::optional<int> wait_for_end();

private:
    pid_t m_pid = -1;
    std::optional<int> m_status;
    std::filesystem::path m_output;
    std::filesystem::path m_log;
};

// The signal on which the end-to-end program quits as the menu's Quit does (asking first where Quit asks).
inline constexpr int quit_signal = SIGUSR2;

// Whether the end-to-end program `pid` runs its own code: it catches quit_signal from the first lines of main
// on. Before that the system is still loading it, nothing of it runs, and a signal has its own action.
bool runs_its_own_code(pid_t pid);

// The live processes (zombies count as ended) whose environment names `home` as HOME: the program's and
// everything it started there (the web engine's helpers, the CLIs and what they started), which inherit it.
std::vector<pid_t> processes_of_home(const TempHome& home);

// The parent of process `pid`; 0 once it is gone.
pid_t parent_of(pid_t pid);

// Waits, at most `limit`, until no live process of `home` is left; on the way out it kills what is left (so
// that nothing outlives the test) and gives the command lines of what it killed, empty when nothing was left.
std::vector<std::string> processes_of_home_gone_within(const TempHome& home,
                                                       std::chrono::milliseconds limit = wait_limit);

// The value the program's page posted to `backend` under `name`. When it has not come within the page wait:
// null, and a test failure that shows what the program said.
nlohmann::json page_result(MessengerBackend& backend, const std::string& name, const Program& program);

}  // namespace test_support
