/*
 * Finds a claude program that answers "--version" and, on Connect, downloads and runs the
 * installer when none is found, then drives the CLI's own sign-in. Control goes from connect_task,
 * through run_installer if needed, to ensure_signed_in and auth_login, with the long steps on
 * detached threads. Atomic flags allow one installer, one sign-in and one refresh at a time. What
 * is learned stays in the locator's cache, the kept host state and the last failure, each under
 * its own lock. The steps take their timing and installer source from what setup stored.
 */
#include "claude/cli/claude_install_proc.hpp"

#include <pthread.h>

#include <atomic>
#include <thread>

#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_shell.hpp"
#include "platform/paths.hpp"
#include "base/runtime.hpp"
#include "base/temp_folder.hpp"
#include "base/utf8.hpp"
#include "lib/log.hpp"
#include "net/http.hpp"

#include <boost/url.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <sys/stat.h>

#include <algorithm>
#include <charconv>

namespace claude_install_proc {
namespace {

namespace fs = std::filesystem;

// Where, inside one version's subfolder, the desktop application keeps its copy of the CLI.
constexpr std::string_view desktop_cli_name = "claude";

// Passed to the version probe's run: the answer is one line, so the probe has enough as soon as a
// line break has arrived.
bool stops_at_line_break(std::string_view collected) { return collected.find('\n') != std::string_view::npos; }

// Counts decoded characters rather than bytes, so a two-byte letter counts once against
// version_line_max_chars.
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

// The canonical path changes when a link is pointed at another version, and the modification time
// changes when the file is rewritten in place. stat follows links, so the time is the target's,
// not the link's.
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
    // Noted before any check, so a candidate that fails is not run a second time in the same
    // search. The comparison is by spelling: two different paths to one file are both tried.
    seen.push_back(candidate);

    struct stat info {};
    // Folders, missing files and files without an execute bit are dropped here, before a process
    // is spent on them.
    if (::stat(candidate.c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0)
        return std::nullopt;

    claude_shell::Command command;
    command.program = candidate;
    command.args = {"--version"};
    claude_shell::Environment environment = claude_shell::persons_environment();
    claude_shell::set_variable(environment, "PATH", claude_shell::cached_child_path());
    command.environment = std::move(environment);
    command.cwd = platform::paths::home_folder();
    std::optional<std::string> output =
        claude_shell::run_with_deadline(std::move(command), timeout, &stops_at_line_break);
    if (!output) return std::nullopt;

    std::string_view rest = *output;
    // Blank lines are skipped and the first line with text decides alone: if it is too long or has
    // no digit, the candidate is refused and later lines are not looked at.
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

// Gives "2.1.0" as {2, 1, 0}, so that versions sort by number and 2.10 stands above 2.9. An empty
// part ("2." or an empty name), any other character ("2.1-beta") or a number too large for 64 bits
// gives none; one leading '+' in a part is accepted.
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
    // Each subfolder of a version yields a candidate whether or not the program is in it;
    // probe_cli_version drops those where it is missing.
    for (const Version& version : versions)
        for (const auto& [name, folder] : subfolders(version.folder))
            candidates.push_back((folder / desktop_cli_name).string());
    return candidates;
}

std::vector<fs::path> default_package_folders() {
    // Homebrew on Linux, then the system's local programs.
    return {"/home/linuxbrew/.linuxbrew/bin", "/usr/local/bin"};
}

// Fills what the caller left out: the login shell's answer and the real clock. The process-wide
// locator passes an empty Setup and relies on this.
CliLocator::CliLocator(Setup setup) : m_setup(std::move(setup)) {
    if (!m_setup.shell_claude) m_setup.shell_claude = [] { return claude_shell::cached_login_shell().claude; };
    if (m_setup.clock == nullptr) m_setup.clock = &clocks::real();
}

// The order is the order of preference, since search returns the first candidate that answers: the
// one in ".local/bin", then the package folders, then the one under ".claude/local".
std::vector<std::string> CliLocator::fixed_candidates(const fs::path& home) const {
    std::vector<std::string> candidates = {(home / ".local/bin/claude").string()};
    for (const fs::path& folder : m_setup.package_folders) candidates.push_back((folder / "claude").string());
    candidates.push_back((home / ".claude/local/claude").string());
    return candidates;
}

void CliLocator::note_install_attempt() {
    // The attempt has a mutex of its own because locate holds m_mutex for a whole search; noting
    // an attempt must not wait for that.
    std::lock_guard lock(m_attempt_mutex);
    m_install_attempt = m_setup.clock->steady_now();
}

// Called by locate with m_mutex held, as it reads the state, the identity and the time of the last
// search.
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
            // A "nothing found" result has one age limit normally and another while an install
            // attempt is more recent than install_attempt_window.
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
    // Shared by all three rounds, so a path that the login shell names again after the fixed list
    // has tried it costs no second run.
    std::vector<std::string> seen;
    for (const std::string& candidate : fixed_candidates(home))
        if (auto found = probe_cli_version(candidate, seen, m_setup.probe_timeout)) return found;
    // The login shell is asked only after every fixed place has failed, and the desktop
    // application's copies are listed only after the shell's answer has failed too.
    if (std::optional<std::string> from_shell = m_setup.shell_claude())
        if (auto found = probe_cli_version(*from_shell, seen, m_setup.probe_timeout)) return found;
    for (const std::string& candidate : desktop_cli_candidates(home))
        if (auto found = probe_cli_version(candidate, seen, m_setup.probe_timeout)) return found;
    return std::nullopt;
}

LocateResult CliLocator::locate(bool refresh) {
    // Held through the whole search, including the runs of the candidates. Callers that arrive
    // meanwhile wait, and one that does not ask for a refresh can then use the fresh result
    // instead of searching again.
    std::lock_guard lock(m_mutex);
    if (!refresh && cache_holds()) return {m_found, false};

    std::optional<LocatedCli> found = search();
    // Compared before m_found is replaced. The first search of the process never counts as a
    // change, because there is nothing earlier to differ from; a CLI that appears, disappears,
    // moves or reports another version afterwards does.
    bool changed = m_state != Searched::Never && found != m_found;
    m_state = found ? Searched::Found : Searched::NothingFound;
    m_identity = found ? cli_identity(found->path) : std::nullopt;
    m_found = std::move(found);
    // Taken after the search, so that a slow search does not use up part of the age of its own
    // "nothing found" result.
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
    claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.off = false; });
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
    // The first notifier that is not empty stays for the life of the process; later ones are
    // ignored. An empty function leaves the place free for a real one.
    if (!notifier().notify) notifier().notify = std::move(notify);
}

void post_status() {
    static std::atomic<bool> pending{false};
    // Calls made while a notice is still waiting to run are merged into it: three changes in quick
    // succession can end in one notice.
    if (pending.exchange(true)) return;
    try {
        runtime::post_blocking([] {
            // Cleared before the notifier runs, not after. A change that comes while the notifier
            // is already reading the status then queues another notice instead of being lost.
            pending.store(false);
            std::function<void()> notify;
            {
                std::lock_guard lock(notifier().mutex);
                notify = notifier().notify;
            }
            try {
                if (notify) notify();
            } catch (...) {
                lib::log_caught("claude install: the status notice failed");
            }
        });
    } catch (...) {
        // When the work could not be queued nothing else would clear the flag, and every later
        // notice would be swallowed.
        pending.store(false);
    }
}

namespace {

struct Hooks {
    std::mutex mutex;
    std::function<void()> cli_changed;
    ConnectSetup connect;
};

Hooks& hooks() {
    static Hooks* instance = new Hooks;  // read by installer and sign-in threads until the process ends
    return *instance;
}

// A step claims its flag with exchange(true) and gives up if it was already set, so two Connect
// clicks cannot start two installers or two sign-ins.
std::atomic<bool> installer_flag{false};
std::atomic<bool> sign_in_flag{false};
std::atomic<bool> refresh_flag{false};
// What the last "auth status" output looked like: 0 before any was judged, 1 when it held a
// boolean loggedIn, 2 when it did not. sign_in_command picks its wording by this.
std::atomic<uint8_t> mark{0};
// Sign-in queries are numbered as they begin; the newest whose answer was kept, under the kept state's lock.
std::atomic<uint64_t> auth_queries{0};
uint64_t newest_kept_query = 0;

struct LastFailure {
    std::mutex mutex;
    std::optional<ConnectFailure> failure;
};

LastFailure& last_failure() {
    static LastFailure* instance = new LastFailure;
    return *instance;
}

struct LastCheck {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> at;
};

LastCheck& last_check() {
    static LastCheck* instance = new LastCheck;
    return *instance;
}

// Returns a copy, so a step that has begun keeps its clock and sleep even if setup runs again
// meanwhile.
PollTiming poll_timing() {
    std::lock_guard lock(hooks().mutex);
    return hooks().connect.timing;
}

void poll_sleep(const PollTiming& timing) {
    if (timing.sleep) timing.sleep(poll_interval);
    else std::this_thread::sleep_for(poll_interval);
}

// Starts a named detached thread; a thread that cannot start runs nothing, so its flag is cleared. Not
// joined at the exit: the installer and the sign-in wait on children of their own that nothing stops
// there; what they touch is never destroyed.
template <typename Body>
bool start_thread(std::atomic<bool>* flag, const char* name, Body body) {
    try {
        std::thread([name, body = std::move(body)]() mutable {
            pthread_setname_np(pthread_self(), name);
            try {
                body();
            } catch (...) {
                lib::log_caught("claude install: a background step failed");
            }
        }).detach();
        return true;
    } catch (...) {
        if (flag) flag->store(false);
        return false;
    }
}

// Both "auth status" and "auth login" are built here, so the query runs with the same environment,
// PATH and working folder as the sign-in whose result it checks.
claude_shell::Command cli_command(const std::string& program, std::vector<std::string> args) {
    claude_shell::Command command;
    command.program = program;
    command.args = std::move(args);
    claude_shell::Environment environment = claude_shell::persons_environment();
    claude_shell::set_variable(environment, "PATH", claude_shell::cached_child_path());
    command.environment = std::move(environment);
    command.cwd = platform::paths::home_folder();
    return command;
}

// Lets the status query finish once its JSON object looks closed; trailing white space is ignored,
// so output ending in "}" and a line break counts.
bool ends_with_brace(std::string_view collected) {
    std::string_view trimmed = collected;
    while (!trimmed.empty() &&
           (trimmed.back() == ' ' || trimmed.back() == '\n' || trimmed.back() == '\r' || trimmed.back() == '\t'))
        trimmed.remove_suffix(1);
    return trimmed.ends_with('}');
}

// A child killed by a signal has no exit code and so counts as failed.
bool exited_zero(int status) { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }

// Drops escape sequences and control characters, then surrounding white space.
std::string visible_text(std::string_view line) {
    std::string out;
    // An escape followed by '[' is dropped up to and including its first letter, so
    // "\x1b[31mError\x1b[0m" becomes "Error"; an unfinished one takes the rest of the line with
    // it. Any other escape takes the one byte after it along.
    for (size_t at = 0; at < line.size();) {
        if (line[at] == '\x1b') {
            if (at + 1 < line.size() && line[at + 1] == '[') {
                size_t end = at + 2;
                while (end < line.size() &&
                       !((line[end] >= 'A' && line[end] <= 'Z') || (line[end] >= 'a' && line[end] <= 'z')))
                    ++end;
                at = end + 1;
            } else {
                at += 2;
            }
            continue;
        }
        auto decoded = utf8::decode_at(line, at);
        char32_t c = decoded.ok ? decoded.code : 0xFFFD;
        if (c >= 0x20 && !(c >= 0x7f && c <= 0x9f)) out.append(line.substr(at, decoded.length));
        at += decoded.length;
    }
    return std::string(utf8::trim(out));
}

std::string first_chars(std::string_view text, size_t count) {
    size_t at = 0;
    for (size_t taken = 0; at < text.size() && taken < count; ++taken) at += utf8::decode_at(text, at).length;
    return std::string(text.substr(0, at));
}

// The characters that shell_quote may leave bare. Space, '~', '$' and quotes are not among them,
// so text that holds one is quoted whole.
bool safe_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+@%:,=").find(c) != std::string_view::npos;
}

bool loopback_host(std::string_view host) { return host == "127.0.0.1" || host == "localhost" || host == "[::1]"; }

// Whether the installer may be fetched from this address: https, or plain http to a loopback host when the
// build allows it.
bool fetchable(const boost::urls::url_view& url, const InstallerSource& source) {
    if (url.scheme() == "https") return true;
    return source.loopback_http && url.scheme() == "http" && loopback_host(url.encoded_host());
}

// The vendor's script, following redirects only within the vendor's own host.
std::expected<std::string, std::string> fetch_installer(const InstallerSource& source) {
    auto parsed = boost::urls::parse_absolute_uri(source.url);
    if (!parsed || !fetchable(*parsed, source)) return std::unexpected(std::string("not a secure address"));
    boost::urls::url current(*parsed);
    // Kept from the first address and compared at every hop, port included, so a chain of
    // redirects cannot drift away step by step. A move to another port of the same host is refused
    // as well.
    const std::string host(parsed->encoded_host_and_port());
    // At most five requests: four redirects can be followed, and a fifth ends in "too many
    // redirects". The time and size limits apply to each request separately.
    for (int hop = 0; hop < 5; ++hop) {
        net::HttpRequest request;
        request.url = std::string(current.buffer());
        request.timeout = std::chrono::seconds(60);
        request.max_response_bytes = 4 * 1024 * 1024;
        auto answer = net::request(request);
        if (!answer) return std::unexpected(answer.error());
        if (answer->status >= 300 && answer->status < 400) {
            std::optional<std::string> location;
            for (const auto& [name, value] : answer->headers)
                if (name == "location") location = value;
            if (!location) return std::unexpected(fmt::format("status {}", answer->status));
            auto reference = boost::urls::parse_uri_reference(*location);
            if (!reference) return std::unexpected(fmt::format("status {}", answer->status));
            boost::urls::url next = current;
            // Resolving against the current address makes a relative location such as
            // "/v2/install.sh" absolute before its host and scheme are checked.
            if (!next.resolve(*reference)) return std::unexpected(fmt::format("status {}", answer->status));
            if (next.encoded_host_and_port() != host || !fetchable(next, source))
                return std::unexpected(std::string("redirected away from its host"));
            current = std::move(next);
            continue;
        }
        if (answer->status != 200) return std::unexpected(fmt::format("status {}", answer->status));
        return std::move(answer->body);
    }
    return std::unexpected(std::string("too many redirects"));
}

// Keeps the script in a new private folder and gives its path.
std::expected<std::string, std::string> save_installer(const std::string& script) {
    auto folder = temp_folder::make_private("murmurly-claude-install");
    if (!folder) return std::unexpected(folder.error());
    std::string path = (*folder / "install.sh").string();
    // O_EXCL and O_NOFOLLOW make the open fail if anything, even a link, already has this name,
    // and the mode gives access to the owner alone.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    size_t written = 0;
    // write may take only part of the script or be interrupted, so it goes on from the bytes
    // already written. The size check below keeps a cut-off script from being run.
    while (written < script.size()) {
        ssize_t n = ::write(fd, script.data() + written, script.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    if (written != script.size()) return std::unexpected(std::string("short write"));
    return path;
}

void remove_saved_installer(const std::string& path) {
    std::error_code error;
    // Deletes the whole folder around the script, so the path must be one that save_installer
    // returned; a file from anywhere else would take its neighbours with it.
    fs::remove_all(fs::path(path).parent_path(), error);
}

// Waits for the child with polls until the deadline; none when the deadline passed first.
std::optional<int> poll_until(claude_shell::Child& child, std::chrono::steady_clock::time_point deadline,
                              const PollTiming& timing) {
    while (timing.clock->steady_now() < deadline) {
        if (auto status = child.try_wait()) return status;
        poll_sleep(timing);
    }
    return std::nullopt;
}

}  // namespace

void set_cli_changed_hook(std::function<void()> hook) {
    std::lock_guard lock(hooks().mutex);
    hooks().cli_changed = std::move(hook);
}

std::optional<LocatedCli> note_located_cli(LocateResult result) {
    // Acts only when a search gave a different CLI than the one before. The forced refresh looks
    // the CLI up again without a new search, so it normally meets the cache just filled, sees no
    // change and does not start another round.
    if (result.changed) {
        std::function<void()> hook;
        {
            std::lock_guard lock(hooks().mutex);
            // Copied out and called after the lock is released, so the hook may itself use
            // functions that take this mutex.
            hook = hooks().cli_changed;
        }
        if (hook) hook();
        post_status();
        refresh_sign_in(true);
    }
    return std::move(result.cli);
}

std::optional<ConnectFailure> last_connect_failure() {
    std::lock_guard lock(last_failure().mutex);
    return last_failure().failure;
}

namespace {

// An empty value clears the failure of an earlier attempt and logs nothing.
void keep_connect_failure(std::optional<ConnectFailure> failure) {
    if (failure) lib::log_line(fmt::format("claude: «Подключить» failed at {}: {}", failure->step, failure->detail));
    std::lock_guard lock(last_failure().mutex);
    last_failure().failure = std::move(failure);
}

// A step's thread ends with its failure: the failure is kept before the step stops counting as running, so
// that nobody sees it ended without its failure, and the status goes out after both.
void end_step_with_failure(std::atomic<bool>& running, ConnectFailure failure) {
    keep_connect_failure(std::move(failure));
    running.store(false);
    post_status();
}

}  // namespace

void log_connect_failure(std::optional<ConnectFailure> failure) {
    keep_connect_failure(std::move(failure));
    post_status();
}

bool installer_running() { return installer_flag.load(); }
bool sign_in_running() { return sign_in_flag.load(); }
bool sign_in_refresh_running() { return refresh_flag.load(); }
uint8_t auth_status_mark() { return mark.load(); }

int32_t sign_in_state() { return claude_host_state::host_state_lock()->kept.sign_in; }

// Returns 1 for signed in, 0 for signed out and 2 when the CLI gave no usable answer. The kept
// sign_in uses another scale, 1 for signed in and 2 for signed out: loggedIn false is kept as 2
// but returned as 0.
int auth_status(const std::string& path) {
    const uint64_t query = auth_queries.fetch_add(1) + 1;
    std::optional<std::string> output = claude_shell::run_with_deadline(cli_command(path, {"auth", "status", "--json"}),
                                                                        auth_status_deadline, &ends_with_brace);
    // Without any output neither the mark nor the kept state changes; what an earlier query
    // learned stays.
    if (!output || output->empty()) return 2;
    size_t brace = output->find('{');
    std::optional<bool> logged_in;
    // Text before the first brace is skipped, so a notice printed ahead of the JSON does no harm.
    // The parse is asked not to throw: broken JSON gives a value that is not an object and ends as
    // "no usable answer".
    if (brace != std::string::npos) {
        nlohmann::json value =
            nlohmann::json::parse(utf8::trim(std::string_view(*output).substr(brace)), nullptr, false);
        if (value.is_object()) {
            auto member = value.find("loggedIn");
            if (member != value.end() && member->is_boolean()) logged_in = member->get<bool>();
        }
    }
    if (!logged_in) {
        mark.store(2);
        return 2;
    }
    mark.store(1);
    int32_t state = *logged_in ? 1 : 2;
    bool changed = false;
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        // An answer is kept only when no query that began after it has answered already: a refresh's slow
        // "signed out" must not undo the sign-in that a later query saw.
        if (query < newest_kept_query) return;
        newest_kept_query = query;
        changed = kept.sign_in != state;
        kept.sign_in = state;
    });
    // An answer dropped as outdated leaves this false, so nobody is notified, yet the caller still
    // gets what its own query said. The hook runs after change_kept has returned, not inside its
    // callback.
    if (changed) {
        std::function<void()> hook;
        {
            std::lock_guard lock(hooks().mutex);
            hook = hooks().cli_changed;
        }
        if (hook) hook();
        post_status();
    }
    return *logged_in ? 1 : 0;
}

void refresh_sign_in(bool force) {
    {
        std::lock_guard lock(last_check().mutex);
        auto now = poll_timing().clock->steady_now();
        // force skips the spacing but not the check for a refresh already running. The time is
        // noted only when this call claims the refresh, so a refused call does not push the next
        // one back.
        if (!force && last_check().at && now - *last_check().at < refresh_spacing) return;
        if (refresh_flag.exchange(true)) return;
        last_check().at = now;
    }
    start_thread(&refresh_flag, "claude-refresh", [] {
        // A destructor clears the flag, so it is released even when the lookup or the query
        // throws; otherwise no later refresh could start.
        struct Clear {
            ~Clear() { refresh_flag.store(false); }
        } clear;
        if (auto cli = note_located_cli(locate_claude_cli(false))) auth_status(cli->path);
    });
}

void ensure_signed_in(const LocatedCli& cli) {
    // Read before the query, because auth_status may overwrite it. If the CLI gives no usable
    // answer, a sign-in still starts when the kept state already said signed out (2); in other
    // cases the person gets a failure.
    int32_t before = sign_in_state();
    int answer = auth_status(cli.path);
    if (answer == 1) return;
    if (answer == 2 && before != 2) {
        // The CLI cannot say whether it is signed in: the person still gets an answer to Connect.
        log_connect_failure(ConnectFailure{"signin", "the sign-in ended unfinished"});
        return;
    }
    if (sign_in_flag.exchange(true)) return;
    // Follows the claim of the flag: the notice sent here then reports a running sign-in and no
    // longer the failure of an earlier one.
    log_connect_failure(std::nullopt);
    start_thread(&sign_in_flag, "claude-sign-in", [cli] { auth_login(cli); });
}

// Blocks while candidates are probed and the CLI is asked for its sign-in, so it belongs on a
// background thread. The search is forced, since a cached "nothing found" would start the
// installer for a CLI installed a moment ago.
void connect_task() {
    clear_off();
    if (auto cli = note_located_cli(locate_claude_cli(true))) {
        ensure_signed_in(*cli);
        return;
    }
    if (installer_flag.exchange(true)) return;
    log_connect_failure(std::nullopt);
    start_thread(&installer_flag, "claude-install", [] { run_installer(); });
}

void append_tail_line(OutputTail& tail, std::string_view line) {
    std::lock_guard lock(tail.mutex);
    tail.text.append(line);
    tail.text.push_back('\n');
    if (tail.text.size() > output_tail_bytes) {
        // Moves the cut forward past continuation bytes so the tail never starts inside a
        // character: if byte 3 is the second half of a two-byte letter, the cut becomes 4. The
        // tail may thus end up slightly under the limit, and its first line may be only a part.
        size_t cut = tail.text.size() - output_tail_bytes;
        while (cut < tail.text.size() && (static_cast<unsigned char>(tail.text[cut]) & 0xC0) == 0x80) ++cut;
        tail.text.erase(0, cut);
    }
}

void collect_output_tail(claude_shell::Fd pipe, std::shared_ptr<OutputTail> tail) {
    // A line longer than the tail can only leave its end in it: its front is dropped as it comes.
    constexpr size_t line_keep = 2 * output_tail_bytes;
    char buffer[8192];
    std::string line;
    // Gives false for a line that is not valid UTF-8, which ends the reading of this stream; lines
    // already in the tail stay.
    auto finish_line = [&]() -> bool {
        std::string_view text = line;
        if (text.ends_with('\n')) text.remove_suffix(1);
        if (text.ends_with('\r')) text.remove_suffix(1);
        if (!utf8::is_valid(text)) return false;
        append_tail_line(*tail, text);
        line.clear();
        return true;
    };
    while (true) {
        ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        std::string_view chunk(buffer, static_cast<size_t>(n));
        while (!chunk.empty()) {
            size_t end = chunk.find('\n');
            line.append(chunk.substr(0, end == std::string_view::npos ? chunk.size() : end + 1));
            chunk.remove_prefix(end == std::string_view::npos ? chunk.size() : end + 1);
            if (end != std::string_view::npos) {
                if (!finish_line()) return;
            } else if (line.size() > line_keep) {
                size_t cut = line.size() - output_tail_bytes;
                while (cut < line.size() && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) ++cut;
                line.erase(0, cut);
            }
        }
    }
    // The last words of a program often come without a line break; they count as a line too.
    if (!line.empty()) finish_line();
}

std::expected<std::pair<claude_shell::Child, std::shared_ptr<OutputTail>>, std::string> spawn_with_output_tail(
    claude_shell::Command command) {
    // No input, so the child cannot wait for typing, and a process group of its own, so that
    // signal_group also reaches the programs it starts.
    command.stdin_stream = claude_shell::Stream::Null;
    command.stdout_stream = claude_shell::Stream::Pipe;
    command.stderr_stream = claude_shell::Stream::Pipe;
    command.new_group = true;
    auto child = claude_shell::spawn(std::move(command));
    if (!child) return std::unexpected(child.error());
    auto tail = std::make_shared<OutputTail>();
    // Counted before either thread starts, so wait_output_end cannot take "not started yet" for
    // "all read". A reader counts itself out at its end, and one whose thread could not start is
    // counted out below.
    tail->readers = 2;
    // Each pipe has its own reader, since a child blocks once a pipe nobody empties is full. The
    // shared pointers are there because elements of an initializer list can be copied but not
    // moved out.
    for (auto shared : {std::make_shared<claude_shell::Fd>(child->take_stdout()),
                        std::make_shared<claude_shell::Fd>(child->take_stderr())})
        if (!start_thread(nullptr, "install-output", [shared, tail] {
                struct Done {
                    OutputTail& tail;
                    ~Done() {
                        std::lock_guard lock(tail.mutex);
                        --tail.readers;
                        tail.read_all.notify_all();
                    }
                } done{*tail};
                collect_output_tail(std::move(*shared), tail);
            })) {
            std::lock_guard lock(tail->mutex);
            --tail->readers;
        }
    return std::pair<claude_shell::Child, std::shared_ptr<OutputTail>>(std::move(*child), std::move(tail));
}

void wait_output_end(OutputTail& tail, std::chrono::nanoseconds limit) {
    std::unique_lock lock(tail.mutex);
    // Limited because a process the child left behind may hold the pipe open long after the child
    // has ended. The readers share ownership of the tail, so they may go on after the caller has
    // given up.
    tail.read_all.wait_for(lock, limit, [&] { return tail.readers <= 0; });
}

std::optional<std::string> last_output_line(OutputTail& tail) {
    std::string text;
    {
        std::lock_guard lock(tail.mutex);
        text = tail.text;
    }
    std::string_view rest = text;
    // Walks from the end to the last line that still shows something: for "Error: no space", then
    // a line with only a colour reset, the reset becomes empty and the error is returned. The text
    // was copied first, so readers are not held up.
    while (!rest.empty()) {
        if (rest.ends_with('\n')) rest.remove_suffix(1);
        size_t start = rest.rfind('\n');
        std::string_view line = start == std::string_view::npos ? rest : rest.substr(start + 1);
        rest = start == std::string_view::npos ? std::string_view() : rest.substr(0, start + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        std::string visible = visible_text(line);
        if (!visible.empty()) return first_chars(visible, failure_line_max_chars);
    }
    return std::nullopt;
}

InstallerSource installer_source() {
    std::lock_guard lock(hooks().mutex);
    return hooks().connect.installer;
}

std::string install_command() { return "curl -fsSL " + installer_source().url + " | bash"; }

void setup(ConnectSetup setup) {
    // Fills in the real clock before the setup is stored, as the polls use the clock without
    // checking it.
    if (!setup.timing.clock) setup.timing.clock = &clocks::real();
    std::lock_guard lock(hooks().mutex);
    hooks().connect = std::move(setup);
}

// Runs on the installer's thread with installer_flag already claimed by connect_task, so each way
// out has to release the flag.
void run_installer() {
    PollTiming timing = poll_timing();
    std::optional<std::string> failure;
    // The script is fetched and kept in a private folder first, never piped from the network into a shell.
    auto script = fetch_installer(installer_source());
    std::optional<std::string> saved;
    if (!script) {
        failure = "the installer did not start: " + script.error();
    } else if (auto kept = save_installer(*script); !kept) {
        failure = "the installer did not start: " + kept.error();
    } else {
        saved = *kept;
        std::string home = platform::paths::home_folder().string();
        claude_shell::Command command;
        command.program = "/bin/bash";
        // The redirect sends errors into the same pipe as normal output, so their order is kept
        // and last_output_line finds the line really printed last. The path stands inside a
        // command string and is therefore quoted.
        command.args = {"-c", "exec 2>&1; /bin/bash " + shell_quote(*saved)};
        claude_shell::Environment environment = claude_shell::persons_environment();
        claude_shell::set_variable(environment, "PATH", claude_shell::cached_child_path());
        // HOME is the folder that search looks in afterwards, so a script that installs under
        // $HOME puts the program where it can be found.
        claude_shell::set_variable(environment, "HOME", home);
        command.environment = std::move(environment);
        command.cwd = home;
        auto started = spawn_with_output_tail(std::move(command));
        if (!started) {
            failure = "the installer did not start: " + started.error();
        } else {
            auto& [child, tail] = *started;
            std::optional<int> status = poll_until(child, timing.clock->steady_now() + installer_deadline, timing);
            if (!status) {
                // The signal goes to the whole group, because the download or unpacking runs in
                // children of the shell; the wait then collects the shell itself.
                child.signal_group(SIGTERM);
                child.wait();
                failure = "the installer took too long";
            } else if (!exited_zero(*status)) {
                wait_output_end(*tail, output_end_wait);
                failure = last_output_line(*tail).value_or("the installer failed");
            }
        }
    }
    if (saved) remove_saved_installer(*saved);
    // Noted whether the installer succeeded or failed, and before the search below, so a "nothing
    // found" from that search already has the age limit that follows an install.
    note_install_attempt();
    if (!failure) {
        std::optional<LocatedCli> cli = note_located_cli(locate_claude_cli(true));
        if (!cli) {
            end_step_with_failure(installer_flag,
                                  ConnectFailure{"install", "the installer ended, but no claude answers"});
        } else {
            lib::log_line(fmt::format("claude: Claude Code installed ({})", cli->version));
            // The installing step ends only once the sign-in has begun: Connect never looks finished between.
            ensure_signed_in(*cli);
            installer_flag.store(false);
        }
    } else {
        end_step_with_failure(installer_flag, ConnectFailure{"install", *failure});
    }
    // The success path has cleared its flag without a notice, and this one tells it. After a
    // failure it is a repeat, which post_status merges if the first is still waiting.
    post_status();
}

void auth_login(const LocatedCli& cli) {
    PollTiming timing = poll_timing();
    auto started = spawn_with_output_tail(cli_command(cli.path, {"auth", "login"}));
    if (!started) {
        end_step_with_failure(sign_in_flag, ConnectFailure{"signin", "claude did not start: " + started.error()});
        return;
    }
    auto& [child, tail] = *started;
    auto deadline = timing.clock->steady_now() + sign_in_deadline;
    bool seen_signed_in = false;
    bool done = false;
    bool ended = false;
    while (true) {
        if (timing.clock->steady_now() >= deadline) {
            // At the deadline a single signed-in answer from the last poll is enough, without the
            // second one asked for below.
            done = seen_signed_in;
            break;
        }
        if (child.try_wait()) {
            ended = true;
            // The CLI may end right after the browser step, before any poll saw the result, so one
            // more query decides.
            done = seen_signed_in || auth_status(cli.path) == 1;
            break;
        }
        if (auth_status(cli.path) == 1) {
            // Two signed-in answers in a row: the person finished in the browser even if the CLI waits on.
            if (seen_signed_in) {
                done = true;
                break;
            }
            seen_signed_in = true;
        } else {
            // The two answers must follow each other: signed out, in, in finishes at the third
            // poll, while in, out, in has to wait for one more.
            seen_signed_in = false;
        }
        poll_sleep(timing);
    }
    if (!ended) {
        // Reached at the deadline and also after success, when the CLI is still waiting for input
        // it no longer needs.
        child.signal_group(SIGTERM);
        child.wait();
    }
    if (done) {
        // The signed-in state itself was already kept by auth_status; only the running step is
        // left to end.
        sign_in_flag.store(false);
        lib::log_line("claude: Claude Code signed in («Подключить»)");
        post_status();
        return;
    }
    wait_output_end(*tail, output_end_wait);
    std::optional<std::string> line = last_output_line(*tail);
    // A prompt for a code is where the CLI stopped, not why it failed, so a fixed sentence takes
    // its place, as it does when there was no output.
    if (!line || line->starts_with("Paste code here"))
        line = ended ? "the sign-in ended unfinished" : "the sign-in took too long";
    end_step_with_failure(sign_in_flag, ConnectFailure{"signin", *line});
}

std::string shell_quote(std::string_view text) {
    if (!text.empty() && std::all_of(text.begin(), text.end(), safe_char)) return std::string(text);
    std::string quoted = "'";
    for (char c : text) {
        // Inside single quotes nothing can be escaped, so the quote is closed, an escaped one
        // added and a new one opened: it's becomes 'it'\''s'. Empty text becomes '' and stays one
        // argument.
        if (c == '\'') quoted += "'\\''";
        else quoted += c;
    }
    return quoted + "'";
}

std::string sign_in_command(const std::optional<LocatedCli>& cli, const std::optional<std::string>& shell_claude) {
    std::string word = "claude";
    if (cli) {
        bool same = false;
        if (shell_claude) {
            std::error_code a, b;
            fs::path shell_path = fs::canonical(*shell_claude, a);
            fs::path located = fs::canonical(cli->path, b);
            // The bare word is enough when the person's shell finds the same file through any
            // links. If neither path can be resolved they count as the same; if only one can, the
            // full path is given.
            same = (a && b) || (!a && !b && shell_path == located);
        }
        if (!same) {
            std::string prefix = platform::paths::home_folder().string() + "/";
            std::string path = utf8::lossy(cli->path);
            // The "~/" has to stay outside quotes for the shell to expand it, so the short form is
            // used only when the rest needs none. With home /home/u, /home/u/.local/bin/claude
            // becomes ~/.local/bin/claude, but /home/u/my apps/claude is quoted in full.
            if (path.starts_with(prefix) && shell_quote(path.substr(prefix.size())) == path.substr(prefix.size()))
                word = "~/" + path.substr(prefix.size());
            else word = shell_quote(path);
        }
    }
    // A CLI whose status output held no usable answer gets the "/login" form; before any query the
    // mark is 0 and "auth login" is offered.
    return word + (auth_status_mark() == 2 ? " /login" : " auth login");
}

std::string sign_in_command(const std::optional<LocatedCli>& cli) {
    return sign_in_command(cli, claude_shell::cached_login_shell().claude);
}

}  // namespace claude_install_proc
