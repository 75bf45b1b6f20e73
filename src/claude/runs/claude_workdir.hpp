#pragma once
// The folders a fresh turn prepares for the CLI: the program's CLI folder, a private working folder per
// messenger thread, and the per-turn mcp.json. Any thread; plain file work, no locks (turns of different
// threads never share a folder).

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace claude_workdir {

// The program's CLI folder below `home`: the data root's "Murmurly/Claude".
std::filesystem::path claude_dir(const std::filesystem::path& home);

// Creates the folder and its missing parents (new ones 0700), then sets the folder itself to 0700.
std::optional<std::string> make_private_dir(const std::filesystem::path& path);

// claude_dir/<org_id>/<root_id>, made private; "the thread's folder: {}" on failure.
std::expected<std::filesystem::path, std::string> thread_dir(const std::filesystem::path& claude_dir, uint64_t org_id,
                                                             uint64_t root_id);

// The exact mcp.json text for a server address; the token stays a placeholder the CLI fills from its
// environment, so it never reaches the disk.
std::string mcp_config_text(std::string_view url);

// Writes claude_dir/run/<turn_id>/mcp.json (0600, created fresh) and gives its path, or
// "the MCP config: {}".
std::expected<std::filesystem::path, std::string> write_mcp_config(const std::filesystem::path& claude_dir,
                                                                   uint64_t turn_id, std::string_view url);

}  // namespace claude_workdir
