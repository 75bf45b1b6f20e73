#pragma once
// What the vendor's desktop agent application knows of each CLI session: its session meta files joined
// with the unread list that its page keeps in localStorage. The localStorage database (LevelDB) is read
// by scanning its files directly: never opened as a database, never locked, never changed, so the
// application may write it at the same time. Any thread; no state between calls.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace claude_leveldb {

// What a session row takes from the desktop application for one CLI session id.
struct DesktopSessionFacts {
    std::string title;
    std::string folder;
    std::string forked_from;
    std::string scheduled_task_id;
    std::string fork_root;
    std::string model;
    std::string effort;
    std::string permission_mode;
    int64_t created_ms = 0;
    int64_t last_activity_ms = 0;
    int64_t last_focused_ms = 0;
    int64_t error_ms = 0;
    bool archived = false;
    bool side_session = false;
    bool ultracode = false;
    bool superseded = false;  // a placeholder for an earlier CLI session id of a desktop session
    uint32_t unread = 0;      // one of the codes below

    bool operator==(const DesktopSessionFacts&) const = default;
};

inline constexpr uint32_t unread_no = 0;
inline constexpr uint32_t unread_yes = 1;
inline constexpr uint32_t unread_unknown = 2;  // the desktop application's unread list is unavailable

// The localStorage key of the unread list ends with these 19 bytes.
inline constexpr std::string_view unread_key_suffix{
    "\x00\x01"
    "epitaxy-unread-v1",
    19};

// The best record of the unread key found so far.
struct UnreadCandidate {
    bool found = false;
    uint64_t sequence = 0;
    std::optional<std::string> value;  // none: a deletion

    // Replaces the candidate only with a greater sequence number; on a tie the first one found stays.
    void offer(uint64_t record_sequence, std::optional<std::string_view> record_value);
};

struct BlockHandle {
    uint64_t offset = 0;
    uint64_t size = 0;
    bool operator==(const BlockHandle&) const = default;
};

// Facts per CLI session id from the meta files below `sessions_folder` (the desktop application's
// "claude-code-sessions" folder) and the database in "Local Storage/leveldb" beside it. Never fails.
std::unordered_map<std::string, DesktopSessionFacts> desktop_session_rows(const std::filesystem::path& sessions_folder);

// The unread desktop session ids, or none when the list is unavailable.
std::optional<std::set<std::string>> read_unread_ids(const std::filesystem::path& database_folder);

// Update the candidate from one whole log file or table file; damaged parts are passed over.
void scan_log_file(std::string_view bytes, UnreadCandidate& candidate);
void scan_table_file(std::string_view bytes, UnreadCandidate& candidate);

// Appends the data block handles of an index block; false when the block is malformed.
bool read_block_entries(std::string_view block, std::vector<BlockHandle>& handles);

// A varint length and that many bytes at `position`, advancing it; none when either runs past the end.
std::optional<std::string_view> read_varint_slice(std::string_view bytes, size_t& position);

// Adds each string element of a JSON array to the set.
void collect_unread_ids(const nlohmann::json& elements, std::set<std::string>& ids);

}  // namespace claude_leveldb
