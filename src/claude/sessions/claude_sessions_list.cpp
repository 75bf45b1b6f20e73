/*
 * Finds the CLI's transcript files on disk and decides whether one counts as live. A lookup starts
 * from the roots that cli_projects_dir builds from HOME; find_transcript walks the folders
 * directly below them and passes each possible path to transcript_entry, which checks the name and
 * the kind of file. Liveness joins the file's age with a shared, mutex-guarded list of own writes:
 * note_own_writes fills it and is_live_transcript reads it, so a write must be noted before the
 * question is asked. The remaining functions are time and path helpers.
 */
#include "claude/sessions/claude_sessions_list.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>

#include "claude/cli/claude_apps.hpp"
#include "platform/paths.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"

namespace claude_sessions_list {
namespace {

namespace fs = std::filesystem;

// Path and time together stand for one version of a file: after a later write the time differs and
// the entry stops matching.
struct OwnWrite {
    std::string path;
    uint64_t mtime_ms = 0;
};

// The transcripts this program itself just wrote, so that their change is not taken for the CLI's.
locked::Locked<std::vector<OwnWrite>> lock_own_writes() {
    static auto* mutex = new std::mutex;  // never destroyed: pool threads list sessions until the process ends
    static auto* writes = new std::vector<OwnWrite>;
    return locked::Locked<std::vector<OwnWrite>>(*mutex, *writes);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whole milliseconds, the rest cut off: 5 s and 1,999,999 ns give 5001. A time before the epoch
// gives 0, as the unsigned result cannot hold it.
uint64_t timespec_ms(const timespec& time) {
    if (time.tv_sec < 0) return 0;
    return static_cast<uint64_t>(time.tv_sec) * 1000 + static_cast<uint64_t>(time.tv_nsec) / 1'000'000;
}

}  // namespace

fs::path home_dir() { return platform::paths::home_folder(); }

std::optional<TranscriptRoots> cli_projects_dir() {
    const char* home = std::getenv("HOME");
    // A relative HOME would make the roots depend on the current folder, so it counts as unusable.
    if (home == nullptr || *home != '/') return std::nullopt;
    return TranscriptRoots{{claude_apps::cli_projects_folder(home)}, home};
}

bool is_uuid(std::string_view text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::optional<TranscriptFile> transcript_entry(const fs::path& path) {
    std::string name = path.filename().string();
    constexpr std::string_view extension = claude_apps::transcript_extension;
    if (!utf8::is_valid(name) || name.size() < extension.size() || !name.ends_with(extension)) return std::nullopt;
    std::string stem = name.substr(0, name.size() - extension.size());
    // A file named only ".jsonl" gets this far with an empty stem and is refused here.
    if (!is_uuid(stem)) return std::nullopt;
    struct stat status {};
    // lstat looks at the entry itself, so a link fails the regular-file test, and size and time
    // are not those of a link's target.
    if (::lstat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
    return TranscriptFile{stem, path, static_cast<uint64_t>(status.st_size), timespec_ms(status.st_mtim)};
}

std::optional<TranscriptFile> find_transcript(const std::vector<fs::path>& roots, std::string_view session_id) {
    // The id becomes part of a path below; a checked one holds no slash or dot, so the name cannot
    // lead out of the project folder.
    if (!is_uuid(session_id)) return std::nullopt;
    std::string name = claude_apps::transcript_file_name(session_id);
    std::optional<TranscriptFile> best;
    for (const fs::path& root : roots) {
        std::error_code error;
        fs::directory_iterator it(root, error);
        // An unreadable root is passed over and the other roots are still searched.
        if (error) continue;
        for (; it != fs::directory_iterator(); it.increment(error)) {
            if (error) break;
            std::error_code type_error;
            // The entry's own type: a link to a project folder is not searched.
            if (!it->is_directory(type_error) || it->is_symlink(type_error)) continue;
            auto candidate = transcript_entry(it->path() / name);
            // With equal times the one found later wins, and folder order is not fixed by the
            // library.
            if (candidate && (!best || candidate->mtime_ms >= best->mtime_ms)) best = std::move(candidate);
        }
    }
    return best;
}

std::optional<int64_t> transcript_age_ms(std::string_view session_id) {
    auto roots = cli_projects_dir();
    if (!roots) return std::nullopt;
    auto file = find_transcript(roots->roots, session_id);
    if (!file) return std::nullopt;
    // Signed, so that a file time ahead of the clock gives a negative age: now 1000 and file 3000
    // give -2000.
    auto now = static_cast<int64_t>(system_time_ms(std::chrono::system_clock::now()));
    return now - static_cast<int64_t>(file->mtime_ms);
}

void note_own_writes(const std::vector<fs::path>& roots, const std::vector<std::string>& session_ids) {
    std::vector<OwnWrite> found;
    for (const std::string& id : session_ids) {
        // The disk is searched before the lock is taken, so slow folders do not hold up
        // is_live_transcript on other threads.
        if (auto file = find_transcript(roots, id)) found.push_back({file->path.string(), file->mtime_ms});
    }
    auto own_writes = lock_own_writes();
    for (OwnWrite& write : found) {
        // Removing the old entry and appending the new one keeps one entry per path, ordered from
        // the longest ago noted to the latest. The trim below relies on that order: with 66
        // entries the first two go.
        std::erase_if(*own_writes, [&](const OwnWrite& w) { return w.path == write.path; });
        own_writes->push_back(std::move(write));
    }
    if (own_writes->size() > own_writes_max)
        own_writes->erase(own_writes->begin(), own_writes->end() - static_cast<ptrdiff_t>(own_writes_max));
}

bool is_live_transcript(const TranscriptFile& file, int64_t now_ms) {
    // An age of 119,999 ms is still inside the window, 120,000 is not. A file time in the future
    // gives a negative age and passes as recent.
    if (now_ms - static_cast<int64_t>(file.mtime_ms) >= live_window_ms) return false;
    std::string path = file.path.string();
    auto own_writes = lock_own_writes();
    for (const OwnWrite& write : *own_writes)
        if (write.path == path && write.mtime_ms == file.mtime_ms) return false;
    return true;
}

// Cuts to whole milliseconds just as timespec_ms does, so clock times and file times can be
// subtracted from each other.
uint64_t system_time_ms(std::chrono::system_clock::time_point time) {
    auto since = time.time_since_epoch();
    if (since.count() < 0) return 0;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds);
    return static_cast<uint64_t>(seconds.count()) * 1000 + static_cast<uint64_t>(nanos.count()) / 1'000'000;
}

bool is_own_run_folder(const fs::path& path, const fs::path& home) {
    // The program's own agent runs work under its data folder ("Murmurly/Claude" below the data root).
    fs::path runs = platform::paths::data_root(home) / "Murmurly" / "Claude";
    auto run = runs.begin();
    // Compares whole path components, so a sibling such as "Claude2" does not match, while the run
    // folder itself does.
    for (auto part = path.begin(); run != runs.end(); ++part, ++run) {
        if (part == path.end() || *part != *run) return false;
    }
    return true;
}

HomeAndShell passwd_home_and_shell() {
    auto user = platform::paths::user_entry();
    if (!user) return {};
    return {utf8::lossy(user->home), utf8::lossy(user->shell)};
}

std::string tilde_path(std::string_view path, std::string_view home) {
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    if (home.empty() || !path.starts_with(home)) return std::string(path);
    std::string_view rest = path.substr(home.size());
    // The home text must end at a component border: under home "/a" the path "/ab/c" leaves "b/c"
    // and comes back unchanged.
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    return "~" + std::string(rest);
}

}  // namespace claude_sessions_list
