#pragma once
// The vendor's desktop agent application keeps one small JSON file per Claude Code session of its own
// ("local_*.json", two folder levels below its "claude-code-sessions" folder). This part of the sessions
// list finds those files, parses them strictly, caches the parsed files by path and modification time,
// and keeps a small name index (remote MCP server names, session titles) for the transcript reader.
// The files are only read, never written or locked. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/clocks.hpp"

namespace claude_sessions_list_desktop {

struct DesktopMetaFile {
    std::filesystem::path path;
    uint64_t mtime_ms = 0;  // 0 when unknown or before the Unix epoch
};

// Every regular file named "local_*.json" exactly two folder levels below the folder, in directory order.
// Links are never followed; folders that cannot be read give nothing.
std::vector<DesktopMetaFile> desktop_meta_files(const std::filesystem::path& folder);

// One remote MCP server the desktop application attached to a session.
struct Server {
    std::string uuid;
    std::string name;
};

// One parsed meta file. Absent keys (and null, except for the two lists) are nullopt or a null JSON value.
struct DesktopSessionMeta {
    std::optional<std::string> session_id;              // "sessionId"
    std::optional<std::string> cli_session_id;          // "cliSessionId"
    std::optional<std::string> title;                   // "title"
    std::optional<std::string> cwd;                     // "cwd"
    std::optional<std::string> origin_cwd;              // "originCwd"
    std::optional<std::string> forked_from_session_id;  // "forkedFromSessionId"
    std::optional<bool> is_archived;                    // "isArchived"
    std::optional<int64_t> created_at;                  // "createdAt"
    std::optional<std::string> scheduled_task_id;       // "scheduledTaskId"
    std::optional<int64_t> last_activity_at;            // "lastActivityAt"
    std::optional<int64_t> last_focused_at;             // "lastFocusedAt"
    std::optional<std::string> model;                   // "model"
    std::optional<std::string> effort;                  // "effort"
    nlohmann::json session_settings;                    // "sessionSettings"
    std::optional<std::string> permission_mode;         // "permissionMode"
    nlohmann::json spawned_from;                        // "spawnedFrom"
    nlohmann::json error;                               // "error"
    std::optional<int64_t> error_at;                    // "errorAt"
    std::vector<std::string> prior_cli_session_ids;     // "priorCliSessionIds"
    std::vector<Server> remote_mcp_servers_config;      // "remoteMcpServersConfig"
    nlohmann::json enabled_mcp_tools;                   // "enabledMcpTools"

    bool operator==(const DesktopSessionMeta&) const = default;
};

// The subfolders of one folder in directory order, by the entry's own type (links are not followed).
std::vector<std::filesystem::path> walk_meta_files(const std::filesystem::path& folder);

// A meta file's bytes: one JSON object, a duplicate key, a wrong kind or trailing text refuses it.
std::expected<DesktopSessionMeta, std::string> parse_desktop_meta(std::string_view bytes);

// The parsed file through the process-wide cache keyed by path and modification time; none when the file
// cannot be read or parsed (remembered until its modification time changes).
std::optional<DesktopSessionMeta> desktop_meta_cached(const std::filesystem::path& path, uint64_t mtime_ms);

// Reads on from `position` until one file gives a meta; none at the end of the list.
std::optional<DesktopSessionMeta> next_desktop_meta(std::span<const DesktopMetaFile> files, size_t& position);

// The desktop application's display name for a remote MCP server uuid or a desktop session id, from an
// index of the home folder's meta files rebuilt at most once a minute. Fits the transcript reader's
// desktop name lookup hook.
std::optional<std::string> desktop_meta_lookup(std::string_view home, std::string_view key);
std::optional<std::string> desktop_meta_lookup(std::string_view home, std::string_view key, const clocks::Clock& clock);

// The desktop application's permission-mode word as a session row's word; empty when it has none.
std::string desktop_permission_mode(std::string_view word);

}  // namespace claude_sessions_list_desktop
