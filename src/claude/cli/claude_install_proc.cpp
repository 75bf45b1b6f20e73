#include "claude/cli/claude_install_proc.hpp"

#include <atomic>
#include <thread>

#include "claude/state/claude.hpp"
#include "claude/cli/claude_shell.hpp"
#include "platform/paths.hpp"
#include "base/utf8.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace claude_install_proc {
namespace {

namespace fs = std::filesystem;

// Where, inside one version's subfolder, the desktop application keeps its copy of the CLI.
constexpr std::string_view desktop_cli_name = "claude";

bool stops_at_line_break(std::string_view collected) { return collected.find('\n') != std::string_view::npos; }

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t index = 0; index < text.size(); index += utf8::decode_at(text, index).length) ++count;
    return count;
}

// Folder entries (links followed) with UTF-8 names, in listing order; an unreadable folder has none.
std::vector<std::pair<std::string, fs::path>> subfolders(const fs::path& folder) {
    std::vector<std::pair<std::string, fs::path>> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    if (error) return found;
    for (auto end = fs::directory_iterator(); entries != end; entries.increment(error)) {
        if (error) break;
        std::string name = entries->path().filename().native();
        std::error_code type_error;
        if (!utf8::is_valid(name) || !fs::is_directory(entries->path(), type_error)) continue;
        found.emplace_back(std::move(name), entries->path());
    }
    return found;
}

}  // namespace

std::optional<CliIdentity> cli_identity(const fs::path& path) {
    std::error_code error;
    fs::path canonical = fs::canonical(path, error);
    if (error) return std::nullopt;
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return std::nullopt;
    return CliIdentity{canonical, static_cast<int64_t>(info.st_mtim.tv_sec),
                       static_cast<int64_t>(info.st_mtim.tv_nsec)};
}

std::optional<LocatedCli> probe_cli_version(const std::string& candidate, std::vector<std::string>& seen,
                                            std::chrono::nanoseconds timeout) {
    if (std::find(seen.begin(), seen.end(), candidate) != seen.end()) return std::nullopt;
    seen.push_back(candidate);

    struct stat info {};
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
        return std::nullopt;

    claude_shell::Command command;
    command.program = candidate;
    command.args = {"--version"};
    claude_shell::Environment environment = claude_shell::current_environment();
    claude_shell::set_variable(environment, "PATH", claude_shell::cached_child_path());
    command.environment = std::move(environment);
    command.cwd = platform::paths::home_folder();
    std::optional<std::string> output =
        claude_shell::run_with_deadline(std::move(command), timeout, &stops_at_line_break);
    if (!output) return std::nullopt;

    std::string_view rest = *output;
    while (!rest.empty()) {
        size_t end = rest.find('\n');
        std::string_view line = utf8::trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
        if (line.empty()) continue;
        if (char_count(line) > version_line_max_chars) return std::nullopt;
        if (line.find_first_of("0123456789") == std::string_view::npos) return std::nullopt;
        return LocatedCli{candidate, std::string(line)};
    }
    return std::nullopt;
}

std::optional<std::vector<uint64_t>> version_numbers(std::string_view name) {
    std::vector<uint64_t> numbers;
    while (true) {
        size_t dot = name.find('.');
        std::string_view part = name.substr(0, dot);
        if (part.starts_with('+')) part.remove_prefix(1);
        if (part.empty() || part.find_first_not_of("0123456789") != std::string_view::npos) return std::nullopt;
        uint64_t number = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), number);
        if (error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        numbers.push_back(number);
        if (dot == std::string_view::npos) return numbers;
        name.remove_prefix(dot + 1);
    }
}

std::vector<std::string> desktop_cli_candidates(const fs::path& home) {
    struct Version {
        std::vector<uint64_t> numbers;
        fs::path folder;
    };
    std::vector<Version> versions;
    for (auto& [name, folder] : subfolders(platform::paths::claude_desktop_folder(home) / "claude-code")) {
        if (auto numbers = version_numbers(name)) versions.push_back({std::move(*numbers), std::move(folder)});
    }
    // Highest first; a version that extends another (2.1.0 after 2.1) counts as the higher one.
    std::stable_sort(versions.begin(), versions.end(),
                     [](const Version& a, const Version& b) { return b.numbers < a.numbers; });
    std::vector<std::string> candidates;
    for (const Version& version : versions)
        for (const auto& [name, folder] : subfolders(version.folder))
            candidates.push_back((folder / desktop_cli_name).string());
    return candidates;
}

std::vector<fs::path> default_package_folders() {
    // Homebrew on Linux, then the system's local programs.
    return {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"};
}

CliLocator::CliLocator(Setup setup) : m_setup(std::move(setup)) {
    if (!m_setup.shell_claude) m_setup.shell_claude = [] { return claude_shell::cached_login_shell().claude; };
    if (m_setup.clock == nullptr) m_setup.clock = &clocks::real();
}

std::vector<std::string> CliLocator::fixed_candidates(const fs::path& home) const {
    std::vector<std::string> candidates = {(home / ".local/bin/claude").string()};
    for (const fs::path& folder : m_setup.package_folders) candidates.push_back((folder / "claude").string());
    candidates.push_back((home / ".claude/local/claude").string());
    return candidates;
}

void CliLocator::note_install_attempt() {
    std::lock_guard lock(m_attempt_mutex);
    m_install_attempt = m_setup.clock->steady_now();
}

bool CliLocator::cache_holds() {
    auto now = m_setup.clock->steady_now();
    switch (m_state) {
        case Searched::Never: return false;
        case Searched::NothingFound: {
            std::optional<std::chrono::steady_clock::time_point> attempt;
            {
                std::lock_guard lock(m_attempt_mutex);
                attempt = m_install_attempt;
            }
            auto allowed = attempt && now - *attempt < install_attempt_window ? negative_cache_age_after_install
                                                                              : negative_cache_age;
            return std::chrono::duration_cast<std::chrono::seconds>(now - m_searched_at) < allowed;
        }
        case Searched::Found:
            // A found CLI holds until its file changes: an update that moves a link is seen at the next call.
            return cli_identity(m_found->path) == m_identity;
    }
    return false;
}

std::optional<LocatedCli> CliLocator::search() {
    fs::path home = platform::paths::home_folder();
    std::vector<std::string> seen;
    for (const std::string& candidate : fixed_candidates(home))
        if (auto found = probe_cli_version(candidate, seen, m_setup.probe_timeout)) return found;
    if (std::optional<std::string> from_shell = m_setup.shell_claude())
        if (auto found = probe_cli_version(*from_shell, seen, m_setup.probe_timeout)) return found;
    for (const std::string& candidate : desktop_cli_candidates(home))
        if (auto found = probe_cli_version(candidate, seen, m_setup.probe_timeout)) return found;
    return std::nullopt;
}

LocateResult CliLocator::locate(bool refresh) {
    std::lock_guard lock(m_mutex);
    if (!refresh && cache_holds()) return {m_found, false};

    std::optional<LocatedCli> found = search();
    bool changed = m_state != Searched::Never && found != m_found;
    m_state = found ? Searched::Found : Searched::NothingFound;
    m_identity = found ? cli_identity(found->path) : std::nullopt;
    m_found = std::move(found);
    m_searched_at = m_setup.clock->steady_now();
    return {m_found, changed};
}

namespace {

CliLocator& process_locator() {
    // Never destroyed: status and turn threads look for the CLI until the process ends.
    static auto* locator = new CliLocator{CliLocator::Setup{}};
    return *locator;
}

}  // namespace

LocateResult locate_claude_cli(bool refresh) { return process_locator().locate(refresh); }

void note_install_attempt() { process_locator().note_install_attempt(); }

void clear_off() {
    claude::change_kept([](claude::Kept& kept) { kept.off = false; });
}

namespace {

struct Notifier {
    std::mutex mutex;
    std::function<void()> notify;
};

Notifier& notifier() {
    static Notifier* instance = new Notifier;  // read by status threads until the process ends
    return *instance;
}

}  // namespace

void set_status_notifier(std::function<void()> notify) {
    std::lock_guard lock(notifier().mutex);
    if (!notifier().notify) notifier().notify = std::move(notify);
}

void post_status() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    try {
        std::thread([] {
            pending.store(false);
            std::function<void()> notify;
            {
                std::lock_guard lock(notifier().mutex);
                notify = notifier().notify;
            }
            try {
                if (notify) notify();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        pending.store(false);
    }
}

}  // namespace claude_install_proc
