#pragma once
// The agent service's asks about the files of a session's working folder: which folder an ask means,
// which paths it may touch (everything resolves inside the home folder), and the bodies of the paths ask
// and of open and reveal. Blocking: each body runs as one job on the blocking pool. Any thread.

#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_sessions_list_desktop.hpp"
#include "platform/opener.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <vector>
#include <string>
#include <string_view>

namespace claude_link_ask {

inline constexpr size_t max_paths_per_ask = 64;
inline constexpr size_t max_path_chars = 1'024;
inline constexpr std::chrono::milliseconds open_limit{5'000};

// The canonical folder the ask means: the working folder of the session when the id is not empty, else
// the folder that `cwd` names. The resolvers' failure texts travel up unchanged.
std::expected<std::filesystem::path, std::string> resolve_ask_folder(std::string_view session_id, std::string_view cwd);

// The canonical path that `path` names, when it resolves inside the canonical home folder; else
// "outside_home", "not_found" or "link_out" (a path inside the home folder as written that leads out).
std::expected<std::filesystem::path, std::string> check_session_path(const std::filesystem::path& home,
                                                                     const std::filesystem::path& ask_folder,
                                                                     std::string_view path);

// The final component's extension with A-Z lowered; empty when there is none or it is not UTF-8.
std::string lower_extension(std::string_view path);

// The MIME type for the path's extension, "application/octet-stream" for any other.
std::string_view mime_type_for(std::string_view path);

// Milliseconds since the Unix epoch; 0 for a time before it.
uint64_t modified_ms(int64_t seconds, int64_t nanoseconds);

// Whether open refuses a file of this lower-case extension (programs, scripts, installers, bundles).
bool refused_extension(std::string_view lower);

// The answer to a paths ask (an AgentUp holding an AgentPathsAnswer).
claude_proto::AgentUp path_entries(const claude_proto::AgentPathsAsk& ask);

// The answer to an open or reveal ask, after running the opener when the ask is allowed.
claude_proto::AgentUp open_path(const claude_proto::AgentFileOpen& ask, platform::opener::Opener& opener);

// The scope of the remote connectors that the desktop application attaches to a session: the vendor's web
// service that hosts them.
inline constexpr std::string_view connector_scope = "claude.ai";
// Larger CLI settings files are taken as unreadable.
inline constexpr uint64_t max_json_file_bytes = 64ull << 20;

// The whole file as JSON; null when it is missing, unreadable, too large or not JSON.
nlohmann::json read_json_value(const std::filesystem::path& path);

// Whether a server of scope "local" or "user" is on for the project entry (null when there is none).
bool mcp_server_allowed(const nlohmann::json& project, std::string_view name);
// Whether a server of the folder's .mcp.json is on: off until the project approves it.
bool project_mcp_allowed(const nlohmann::json& project, std::string_view name);

using EnabledTest = bool (*)(const nlohmann::json& project, std::string_view name);
// Appends the servers of an `mcpServers` object in the byte order of their names, skipping names listed
// already.
void mcp_server_entries(std::vector<claude_proto::AgentMcpServer>& list, const nlohmann::json& servers,
                        std::string_view scope, const nlohmann::json& project, EnabledTest enabled);

// One server per connector with a uuid, on unless every one of its tools is switched off.
std::vector<claude_proto::AgentMcpServer> connector_entries(
    const std::vector<claude_sessions_list_desktop::Server>& connectors, const nlohmann::json& enabled_tools);

// The answer to a connectors ask: the MCP servers the CLI would see in the session's folder.
claude_proto::AgentUp list_mcp_servers(const claude_proto::AgentConnectorsAsk& ask);

}  // namespace claude_link_ask
