#pragma once
// Finding the Claude Code CLI: the candidates in order, the "--version" probe and the process-wide answer
// cache. Any thread; a search blocks its caller (up to the probe timeout per candidate).

#include "base/clocks.hpp"

#include <chrono>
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

// Switches the agent link back on (the kept `off` becomes false), saving only when that changed it.
void clear_off();

// Asks for the agent status to be posted to the page and returns at once: a thread calls the status
// notifier, unless a post is pending already (requests are merged into it).
void post_status();

// The status notifier, set by the agent plugin's setup; the first setting wins. Unset, a post does
// nothing.
void set_status_notifier(std::function<void()> notifier);

}  // namespace claude_install_proc
