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

#include "base/files.hpp"

namespace claude_workdir {

// The program's CLI folder below `home`: the data root's "Murmurly/Claude".
std::filesystem::path claude_dir(const std::filesystem::path& home);

// Opens the folder `below` the CLI folder `claude_dir` (as claude_dir gives it; empty `below`: the CLI folder
// itself). Every folder from the data root down is opened from the one above it and never through a link, so
// that a link that a repository or the CLI's tools put at one of the program's own names never leads a change
// elsewhere ("«<name>» is a link"); the data root itself is the person's, links and all.
std::expected<files::Fd, std::string> open_dir(const std::filesystem::path& claude_dir,
                                               const std::filesystem::path& below);

// open_dir that makes the missing folders (0700) and then sets the folder itself to 0700.
std::expected<files::Fd, std::string> make_private_dir(const std::filesystem::path& claude_dir,
                                                       const std::filesystem::path& below);

// A folder or file as it was opened and checked, beside the path it was opened by: what starts the CLI uses the
// descriptor, since the path may lead elsewhere by then.
struct Opened {
    std::filesystem::path path;
    files::Fd fd;
};

// claude_dir/<org_id>/<root_id>, made private and opened; "the thread's folder: {}" on failure.
std::expected<Opened, std::string> thread_dir(const std::filesystem::path& claude_dir, uint64_t org_id,
                                              uint64_t root_id);

// The exact mcp.json text for a server address; the token stays a placeholder the CLI fills from its
// environment, so it never reaches the disk.
std::string mcp_config_text(std::string_view url);

// Writes claude_dir/run/<turn_id>/mcp.json (0600, created fresh) and gives it opened for reading, or
// "the MCP config: {}".
std::expected<Opened, std::string> write_mcp_config(const std::filesystem::path& claude_dir, uint64_t turn_id,
                                                    std::string_view url);

}  // namespace claude_workdir
