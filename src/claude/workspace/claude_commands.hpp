#pragma once
// The slash commands of a session for the service's completion: the CLI's built-ins, then the custom
// commands of the session's project and of the person (Markdown files under .claude/commands, sub-folders
// as name spaces). Blocking: run on a blocking worker. Any thread.

#include "claude/proto/claude_proto_fwd.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace claude_commands {

inline constexpr size_t max_commands = 500;
inline constexpr size_t max_depth = 8;
inline constexpr size_t max_file_bytes = 65'536;
inline constexpr size_t max_description_chars = 120;

struct Found {
    std::string name;
    std::string description;
    bool operator==(const Found&) const = default;
};

// Appends the commands of the folder and its sub-folders until `list` holds `room` entries. A link to a
// file outside `root` (the commands folder, canonical) is not followed.
void scan_command_dir(const std::filesystem::path& root, const std::filesystem::path& folder, const std::string& prefix,
                      size_t depth, size_t room, std::vector<Found>& list);

// The one-line description of a command file's text.
std::string command_description(std::string_view text);

// The answer to a commands ask.
claude_proto::AgentUp list_slash_commands(const claude_proto::AgentCommandsAsk& ask);

}  // namespace claude_commands
