#pragma once
// The assistant Zephyn's file operations inside the folders the person granted. A grant id and a relative
// path become a place that provably stays inside the granted folder: every resolution runs in the kernel
// beneath an open descriptor of the grant's root (openat2 with RESOLVE_BENEATH), and every action works on
// descriptors of the resolved folders with O_NOFOLLOW on the last name, so a link planted or swapped in
// between a check and its use never carries an action outside. Any thread; no locks; each call works on
// the caller's copy of the grant list.

#include "base/files.hpp"
#include "claude/zephyn/zephyn_scope.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zephyn_files {

using Grants = std::vector<zephyn_scope::KeptGrant>;

// The codes of a failed resolution, in their fixed order.
enum class GrantError { unknown_grant, unsafe, not_found, outside, link_out, read_only, not_a_folder, full };
std::string_view grant_error_text(GrantError code);

// What an operation answers on failure: a grant error, or a text (a fixed code such as "not_dir", or a
// system error as "{description} (os error {number})").
using Failure = std::variant<GrantError, std::string>;
template <typename T>
using Result = std::expected<T, Failure>;

// The text of a failure, as the assistant reads it.
std::string failure_text(const Failure& failure);
// A system error number as "{description} (os error {number})".
std::string os_error(int number);

// Whether the ask is still wanted; long operations stop between entries when it turns false. An empty
// function counts as always true.
using KeepGoing = std::function<bool()>;

// One result item: a text, or a picture's bytes.
struct Image {
    std::string media_type;
    std::string data;
    bool operator==(const Image&) const = default;
};
using ContentItem = std::variant<std::string, Image>;

// Limits.
inline constexpr size_t max_path_chars = 1024;
inline constexpr size_t max_list_entries = 5000;
inline constexpr uint64_t max_picture_bytes = 9437184;
inline constexpr uint64_t max_text_bytes = 8388608;
inline constexpr uint64_t max_search_file_bytes = 1048576;

// The text as a JSON string literal (quotes; `"` and `\` escaped; \t \n \r; other controls as \u00XX).
std::string json_quote(std::string_view text);
// A path as people see it: "~" for the home folder (HOME, made canonical), "~/…" under it, else itself.
std::string display_path(const std::filesystem::path& path);
// "image/png", "image/jpeg", "image/gif" or "image/webp" by the extension (ASCII case ignored), or none.
std::optional<std::string> image_media_type(std::string_view path);
// The person's trash on this desktop: $XDG_DATA_HOME/Trash (~/.local/share/Trash), with files/ and info/.
std::filesystem::path home_trash();

// Whether a relative path may be resolved at all: not empty, no NUL, at most 1,024 characters, not
// absolute, only names and "." (no "..").
bool path_is_safe(std::string_view path);

// An open folder of a grant: its descriptor (O_PATH) and its canonical path.
struct Folder {
    files::Fd fd;
    std::filesystem::path path;
};

// A name inside an open folder beneath a grant's root; an empty name is the folder itself (the root).
struct Slot {
    files::Fd dir;
    std::string name;
    std::filesystem::path path;  // canonical folder joined with the name
};

// An existing entry, final links followed, opened O_PATH, with its canonical path.
struct Entry {
    files::Fd fd;
    std::filesystem::path path;
};

// The grant's root, opened: "unknown_grant", "read_only" (write wanted, not writable), "not_found",
// "outside" (it no longer resolves to the kept root).
Result<Folder> grant_root(const Grants& grants, std::string_view grant_id, bool write);
// An existing entry inside the grant; links inside are followed, a link out is "link_out".
Result<Entry> resolve_existing(const Grants& grants, std::string_view grant_id, std::string_view path, bool write);
// The place of an entry to create or replace (always wants write). An existing entry answers the place of
// what it resolves to; otherwise the parent must be an existing folder ("not_a_folder").
Result<Slot> resolve_for_create(const Grants& grants, std::string_view grant_id, std::string_view path);
// The entry itself, a final link not followed (sources of move and delete; always wants write); the
// root itself for "." alone.
Result<Slot> resolve_entry(const Grants& grants, std::string_view grant_id, std::string_view path);

// One walked entry: its path relative to the walk's start (invalid UTF-8 replaced) and whether a folder.
struct WalkEntry {
    std::string path;
    bool is_folder = false;
    bool operator==(const WalkEntry&) const = default;
};
// Walks `folder` (a folder beneath the walk's start, whose relative path is `prefix`, empty for the start)
// depth first, sorted by name, links and the skip list left out; answers whether it stopped early (limit
// reached or the keep-going check false).
bool walk_tree(int folder_fd, const std::string& prefix, int depth, size_t limit, std::vector<WalkEntry>& entries,
               const KeepGoing& keep_going);

// The operations behind the tools; each answers its success text (compact JSON) or a failure.
Result<std::string> list_dir(const Grants& grants, std::string_view grant_id, std::string_view path);
// `offset` and `limit` are present when the call named them (their value 0 when not an integer).
Result<std::vector<ContentItem>> read_file(const Grants& grants, std::string_view grant_id, std::string_view path,
                                           std::optional<int64_t> offset, std::optional<int64_t> limit);
Result<std::string> stat_path(const Grants& grants, std::string_view grant_id, std::string_view path);
// The `tree` tool; depth and entries are clamped here.
Result<std::string> list_entries(const Grants& grants, std::string_view grant_id, std::string_view path,
                                 int64_t max_depth, int64_t max_entries, const KeepGoing& keep_going);
// `max_results` none when absent or not an integer.
Result<std::string> search(const Grants& grants, std::string_view grant_id, std::string_view query,
                           std::optional<int64_t> max_results, const KeepGoing& keep_going);
Result<std::string> create_dir(const Grants& grants, std::string_view grant_id, std::string_view path);
Result<std::string> write_text(const Grants& grants, std::string_view grant_id, std::string_view path,
                               std::string_view content, bool append);
Result<std::string> copy_path(const Grants& grants, std::string_view grant_id, std::string_view from,
                              std::string_view to, const KeepGoing& keep_going);
Result<std::string> move_path(const Grants& grants, std::string_view grant_id, std::string_view from,
                              std::string_view to);
// To the trash folder (`trash`/files with its `trash`/info/<name>.trashinfo), or permanently.
Result<std::string> delete_path(const Grants& grants, std::string_view grant_id, std::string_view path, bool permanent,
                                const std::filesystem::path& trash);

// The last steps of a write on a resolved place, apart so that a place can be checked before its use:
// the whole text through a temporary file and one rename, or an append that never follows a link.
Result<void> write_at(const Slot& slot, std::string_view content, bool append);

}  // namespace zephyn_files
