#pragma once
// The folder rules every part of the agent host shares: which folders lie under the home folder (links
// resolved), how a folder is shown home-relative, the folders the person picked, and the listing of the
// CLI's transcript files. Nothing outside the home folder is ever resolved. Any thread.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace claude_sessions_list_folders {

// True when `path` begins with every component of `prefix` (so "/a/bc" is not under "/a/b").
bool starts_with_components(const std::filesystem::path& path, const std::filesystem::path& prefix);

// The canonical folder when it exists, is a directory and lies under the canonical root (which must
// exist too); none otherwise.
std::optional<std::filesystem::path> canonical_under(const std::filesystem::path& folder,
                                                     const std::filesystem::path& root);

// "~" or "~/rest" for a path under the (canonical) home folder; any other path as text, with bytes that
// are not UTF-8 replaced.
std::string home_relative(const std::filesystem::path& path, const std::filesystem::path& home);

// A copy of the folders the person picked, from the host state (its lock is held only for the copy).
std::vector<std::string> host_folders();

// The picked folders, in their kept order, that still exist as folders under home, each home-relative;
// duplicates stay.
std::vector<std::string> known_folders(const std::filesystem::path& home);
std::vector<std::string> known_folders(const std::filesystem::path& home, const std::vector<std::string>& kept);

// The path a folder key of the agent service names: "~" alone or "~/..." is below home (its trailing
// slashes dropped), the empty key is home, any other key the path itself ("~name" is never expanded).
std::filesystem::path folder_key_path(std::string_view key, std::string_view home);

// The canonical folder when it is an absolute path to a directory under the canonical home folder;
// otherwise "outside_home".
std::expected<std::filesystem::path, std::string> folder_in_home(const std::filesystem::path& folder,
                                                                 const std::filesystem::path& home);

// Newest first: modification time descending, equal times by session id descending (byte-wise). Stable.
template <typename Transcript>
void sort_newest_first(std::vector<Transcript>& transcripts) {
    std::stable_sort(transcripts.begin(), transcripts.end(), [](const Transcript& a, const Transcript& b) {
        if (a.mtime_ms != b.mtime_ms) return a.mtime_ms > b.mtime_ms;
        return std::string_view(a.session_id) > std::string_view(b.session_id);
    });
}

// Calls `visit` with every entry of every project folder (a directory by its own type, links not
// followed) of each root. Gives the error of a root that could not be listed, unless it did not exist;
// when several failed, the last one.
template <typename Visit>
std::optional<std::error_code> visit_project_entries(const std::vector<std::filesystem::path>& roots, Visit visit) {
    namespace fs = std::filesystem;
    std::optional<std::error_code> failure;
    for (const fs::path& root : roots) {
        std::error_code error;
        fs::directory_iterator projects(root, error);
        if (error) {
            if (error != std::errc::no_such_file_or_directory) failure = error;
            continue;
        }
        for (; !error && projects != fs::directory_iterator(); projects.increment(error)) {
            std::error_code type_error;
            if (projects->symlink_status(type_error).type() != fs::file_type::directory) continue;
            std::error_code project_error;
            fs::directory_iterator entries(projects->path(), project_error);
            for (; !project_error && entries != fs::directory_iterator(); entries.increment(project_error))
                visit(entries->path());
        }
    }
    return failure;
}

// The CLI's transcript files under the roots, newest first. `read_entry` turns one entry of a project
// folder into a transcript (one with `session_id` and `mtime_ms`) or none. An error only when a root
// failed and no transcript was found at all.
template <typename Transcript, typename ReadEntry>
std::expected<std::vector<Transcript>, std::error_code> list_transcripts_with(
    const std::vector<std::filesystem::path>& roots, ReadEntry read_entry) {
    std::vector<Transcript> transcripts;
    const auto failure = visit_project_entries(roots, [&](const std::filesystem::path& entry) {
        if (std::optional<Transcript> transcript = read_entry(entry)) transcripts.push_back(std::move(*transcript));
    });
    if (failure && transcripts.empty()) return std::unexpected(*failure);
    sort_newest_first(transcripts);
    return transcripts;
}

}  // namespace claude_sessions_list_folders
