#pragma once
// Finding the Claude Code CLI: the candidates in order, the "--version" probe and the process-wide answer
// cache. Any thread; a search blocks its caller (up to the probe timeout per candidate).

#include "base/clocks.hpp"
#include "claude/cli/claude_shell.hpp"

#include <chrono>
#include <condition_variable>
#include <expected>
#include <memory>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_install_proc {

struct LocatedCli {
    std::string path;     // the candidate exactly as probed, not resolved
    std::string version;  // the first non-empty line of its "--version" output, trimmed
    bool operator==(const LocatedCli&) const = default;
};

struct LocateResult {
    std::optional<LocatedCli> cli;
    // This call searched and found something else than the cache held (never on the first search).
    bool changed = false;
};

// What makes a found CLI the same file: where its links lead and when that file changed.
struct CliIdentity {
    std::filesystem::path canonical;
    int64_t mtime_s = 0;
    int64_t mtime_ns = 0;
    bool operator==(const CliIdentity&) const = default;
};

inline constexpr std::chrono::seconds probe_timeout{10};
inline constexpr size_t version_line_max_chars = 100;
inline constexpr std::chrono::seconds negative_cache_age{30};
// After an install attempt the next CLI is expected soon: look more often for a while.
inline constexpr std::chrono::seconds negative_cache_age_after_install{3};
inline constexpr std::chrono::seconds install_attempt_window{900};

// The canonical path and modification time of the file a path leads to; nothing when either is unreadable.
std::optional<CliIdentity> cli_identity(const std::filesystem::path& path);

// Runs the candidate with "--version" unless it was probed in this search already (`seen`), it is not an
// executable regular file, or it prints no acceptable version line.
std::optional<LocatedCli> probe_cli_version(const std::string& candidate, std::vector<std::string>& seen,
                                            std::chrono::nanoseconds timeout = probe_timeout);

// A version folder's name as numbers ("2.1.10" -> 2, 1, 10); nothing for any other name.
std::optional<std::vector<uint64_t>> version_numbers(std::string_view name);

// The desktop agent application's copies of the CLI, newest version first.
std::vector<std::string> desktop_cli_candidates(const std::filesystem::path& home);

// The folders where package managers put the CLI, between the two home-folder candidates.
std::vector<std::filesystem::path> default_package_folders();

// The locator and its cache. One per process in the program (see locate_claude_cli); tests make their own.
class CliLocator {
public:
    struct Setup {
        const clocks::Clock* clock = &clocks::real();
        std::vector<std::filesystem::path> package_folders = default_package_folders();
        // Where the person's login shell finds `claude`.
        std::function<std::optional<std::string>()> shell_claude;
        std::chrono::nanoseconds probe_timeout = claude_install_proc::probe_timeout;
    };

    explicit CliLocator(Setup setup);

    // The located CLI; `refresh` searches even when the cache still holds.
    LocateResult locate(bool refresh);
    // Remembers that an install was just attempted.
    void note_install_attempt();

    // The candidates of one search before the login shell's and the desktop copies, in order.
    std::vector<std::string> fixed_candidates(const std::filesystem::path& home) const;

private:
    enum class Searched { Never, NothingFound, Found };

    bool cache_holds();
    std::optional<LocatedCli> search();

    Setup m_setup;
    std::mutex m_mutex;  // held for a whole locate call
    Searched m_state = Searched::Never;
    std::optional<LocatedCli> m_found;
    std::optional<CliIdentity> m_identity;
    std::chrono::steady_clock::time_point m_searched_at{};

    std::mutex m_attempt_mutex;  // taken briefly, never while probing
    std::optional<std::chrono::steady_clock::time_point> m_install_attempt;
};

// The process's locator.
LocateResult locate_claude_cli(bool refresh);
void note_install_attempt();

// Passes a locator result on: a change raises the link's CLI-status flag (through the hook below), posts
// the status and forces a sign-in refresh. Every caller of the locator passes its result through here.
std::optional<LocatedCli> note_located_cli(LocateResult result);
// What a CLI change tells the link (its CLI-status flag and wake); set by the agent plugin's setup.
void set_cli_changed_hook(std::function<void()> hook);

// The last failure of the Connect action: "install" or "signin", and the message the page shows.
struct ConnectFailure {
    std::string step;
    std::string detail;
    bool operator==(const ConnectFailure&) const = default;
};
std::optional<ConnectFailure> last_connect_failure();
// Logs a failure ("claude: «Подключить» failed at {step}: {detail}"), keeps it as the last one (nothing
// clears it) and posts the status.
void log_connect_failure(std::optional<ConnectFailure> failure);

// The installer and the sign-in each run on one thread at a time; these say whether one runs.
bool installer_running();
bool sign_in_running();
bool sign_in_refresh_running();

// 0 until the CLI's sign-in query first gave a usable answer, 1 when it did, 2 when it printed something
// else (the sign-in command then falls back to the CLI's "/login").
uint8_t auth_status_mark();
// The kept sign-in state: 0 unknown, 1 signed in, 2 signed out.
int32_t sign_in_state();

// Asks the CLI at the path whether it is signed in: 1 signed in, 0 signed out, 2 unknown. A yes or no
// that differs from the kept state is kept, tells the link and posts the status.
int auth_status(const std::string& path);
// Re-checks the sign-in on a thread of its own, at most once per `refresh_spacing` unless forced, never
// two at once; returns at once.
void refresh_sign_in(bool force);

// The Connect action's job: switches the link on, finds the CLI and signs it in, or installs it first.
// Blocking (a forced search); installing and signing in go on on threads of their own.
void connect_task();
// Starts the sign-in thread unless the CLI is signed in (or it cannot tell and was not signed out).
void ensure_signed_in(const LocatedCli& cli);
// The bodies of the installer and sign-in threads (each clears its running flag).
void run_installer();
void auth_login(const LocatedCli& cli);

// Where the vendor's install script comes from: an https address (plain http to a loopback host only
// when `loopback_http` is set, as in the end-to-end build).
struct InstallerSource {
    std::string url;
    bool loopback_http = false;
};
InstallerSource installer_source();
// The vendor's one-line installer as the person would type it.
std::string install_command();

// The clock and sleep of the installer's and sign-in's polls.
struct PollTiming {
    const clocks::Clock* clock = &clocks::real();
    std::function<void(std::chrono::nanoseconds)> sleep;  // unset: a real sleep
};

// What Connect's installer and sign-in take at setup: the agent plugin hands in the configuration's
// installer and the real timing, tests a loopback vendor and their own clock. Until then the installer has
// no address and fails to start.
struct ConnectSetup {
    InstallerSource installer;
    PollTiming timing;
};
void setup(ConnectSetup setup);

inline constexpr std::chrono::seconds installer_deadline{900};
inline constexpr std::chrono::seconds sign_in_deadline{600};
inline constexpr std::chrono::seconds auth_status_deadline{10};
inline constexpr std::chrono::seconds poll_interval{2};
inline constexpr std::chrono::seconds refresh_spacing{20};
inline constexpr size_t failure_line_max_chars = 300;
inline constexpr size_t output_tail_bytes = 4096;

// The last lines of a long-running child's output, shared by its reader threads and the waiting thread.
struct OutputTail {
    std::mutex mutex;
    std::string text;  // whole lines, each followed by "\n"
    int readers = 0;   // reader threads still reading
    std::condition_variable read_all;
};
// Once the child has ended, waits (at most `limit`: a grandchild may hold the pipes open) for its readers
// to take in the last of its output.
void wait_output_end(OutputTail& tail, std::chrono::nanoseconds limit);
inline constexpr std::chrono::seconds output_end_wait{2};
// Appends one line (its ending removed) and keeps at most the last `output_tail_bytes`, cut at a
// character boundary.
void append_tail_line(OutputTail& tail, std::string_view line);
// Reads lines off the descriptor into the tail until end of file, an error or a line that is not UTF-8.
void collect_output_tail(claude_shell::Fd pipe, std::shared_ptr<OutputTail> tail);
// Starts the command in a group of its own with both output streams read into a new tail.
std::expected<std::pair<claude_shell::Child, std::shared_ptr<OutputTail>>, std::string> spawn_with_output_tail(
    claude_shell::Command command);
// The last line with visible text, escape sequences and control characters dropped, at most
// `failure_line_max_chars` characters.
std::optional<std::string> last_output_line(OutputTail& tail);

// A word the shell reads as itself: unchanged when made only of safe characters, else single-quoted.
std::string shell_quote(std::string_view text);
// The command the person types to sign the CLI in; `shell_claude` is where the login shell finds `claude`.
std::string sign_in_command(const std::optional<LocatedCli>& cli, const std::optional<std::string>& shell_claude);
std::string sign_in_command(const std::optional<LocatedCli>& cli);

// Switches the agent link back on (the kept `off` becomes false), saving only when that changed it.
void clear_off();

// Asks for the agent status to be posted to the page and returns at once: a thread calls the status
// notifier, unless a post is pending already (requests are merged into it).
void post_status();

// The status notifier, set by the agent plugin's setup; the first setting wins. Unset, a post does
// nothing.
void set_status_notifier(std::function<void()> notifier);

}  // namespace claude_install_proc
