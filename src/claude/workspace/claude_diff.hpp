#pragma once
// What an agent session changed in its working folder, as git sees it: the work tree against the last
// commit (or the empty tree) and a header for each untracked file, cut to 256 KiB. Every git runs as a
// child under a deadline. Blocking: run on a blocking worker. Any thread.

#include "claude/proto/claude_proto_fwd.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_diff {

inline constexpr std::chrono::milliseconds ask_deadline{7'000};
inline constexpr std::chrono::milliseconds probe_deadline{2'000};
inline constexpr size_t text_limit = 262'144;
inline constexpr std::string_view empty_tree = "4b825dc642cb6eb9a060e54bf8d69288fbee4904";

enum class GitState { not_work_tree, no_commit, head };

// Runs git in the folder with the arguments; its standard output as text, or nothing when it could not
// start, ran out of time, or no time was left. git's own ownership check stays on, git sees none of its own
// variables that this process may have been started with, and it runs no command that the repository names
// (file-system monitor, hooks, pager, filter drivers, fetches from a promisor remote); a diff also needs
// "--no-ext-diff", "--no-textconv" and the short submodule format.
std::optional<std::string> git_command(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                       std::chrono::nanoseconds time_left);

// Whether the folder lies in a git work tree, and whether that has a commit.
GitState git_state(const std::filesystem::path& folder, std::chrono::steady_clock::time_point deadline);

// A path as git prints it in a diff header: quoted, with C escapes, when it holds control characters,
// quotation marks or backslashes.
std::string quote_path(std::string_view prefix, std::string_view path);

// The diff text and whether it was cut; the error is "not_git" or "timeout".
struct Changes {
    std::string text;
    bool cut = false;
};
std::expected<Changes, std::string> folder_changes(const std::filesystem::path& folder,
                                                   std::chrono::steady_clock::time_point deadline);

// The answer to a diff ask.
claude_proto::AgentUp session_diff(const claude_proto::AgentDiffAsk& ask);

}  // namespace claude_diff
