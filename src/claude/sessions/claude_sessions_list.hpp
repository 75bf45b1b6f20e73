#pragma once
// The CLI's transcript files: where they are, which file is a session's transcript, whether a session is
// live, and the few file helpers every reader of sessions needs. Any thread; nothing here reports errors:
// a failure is an absent result.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_sessions_list {

// One CLI transcript file.
struct TranscriptFile {
    std::string session_id;  // the file name without ".jsonl"; always a valid session id
    std::filesystem::path path;
    uint64_t size = 0;      // bytes, from the file's own status (links not followed)
    uint64_t mtime_ms = 0;  // ms since the epoch; 0 when unknown or before the epoch
    bool operator==(const TranscriptFile&) const = default;
};

// The folders that hold the CLI's project folders, and the home text they were built from.
struct TranscriptRoots {
    std::vector<std::filesystem::path> roots;
    std::string home;
};

// A transcript is live while it changed less than this long ago (and not by this program).
inline constexpr int64_t live_window_ms = 120'000;
inline constexpr size_t own_writes_max = 64;

// HOME when set and not empty, else the password file's home, else "/".
std::filesystem::path home_dir();

// Present only when HOME is set, not empty and absolute.
std::optional<TranscriptRoots> cli_projects_dir();

// 36 bytes: hexadecimal digits (either case) with "-" at 8, 13, 18 and 23.
bool is_uuid(std::string_view text);

// The newest transcript of the session in any project folder under the roots.
std::optional<TranscriptFile> find_transcript(const std::vector<std::filesystem::path>& roots,
                                              std::string_view session_id);

// The path as a transcript: a regular file (not a link) named "<session id>.jsonl".
std::optional<TranscriptFile> transcript_entry(const std::filesystem::path& path);

// How long ago the session's transcript was written (negative for a file time in the future); none when
// HOME is unusable or no transcript has the id. Blocking.
std::optional<int64_t> transcript_age_ms(std::string_view session_id);

// Remembers the current versions of these sessions' transcripts as written by this program (a fork, a
// run), so that they do not make their sessions live.
void note_own_writes(const std::vector<std::filesystem::path>& roots, const std::vector<std::string>& session_ids);

// Changed within the live window, and not by this program.
bool is_live_transcript(const TranscriptFile& file, int64_t now_ms);

uint64_t system_time_ms(std::chrono::system_clock::time_point time);

// The path lies in the working folders of this program's own agent runs.
bool is_own_run_folder(const std::filesystem::path& path, const std::filesystem::path& home);

struct HomeAndShell {
    std::optional<std::string> home;
    std::optional<std::string> shell;
};
// The password-file entry of the real user id (texts made valid UTF-8).
HomeAndShell passwd_home_and_shell();

// The path with the home folder written "~" ("/a/b" under home "/a" is "~/b", "/a" itself "~"); a path
// outside the home folder, or any path when the home folder is empty or only slashes, comes back unchanged.
std::string tilde_path(std::string_view path, std::string_view home);

}  // namespace claude_sessions_list
