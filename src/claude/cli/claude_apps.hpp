#pragma once
// The two outside programs of the agent host, the Claude Code CLI and the vendor's Claude desktop
// application: the names, folders and files of theirs that more than one part of the agent relies on are
// spelled here once. We only read their files (except a fork's new transcript). Any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace claude_apps {

// --- The Claude Code CLI ---

// Its transcripts (in "~/.claude"): one project folder below this, "<session id>.jsonl" in each.
std::filesystem::path cli_projects_folder(const std::filesystem::path& home);
// Its live-process records.
std::filesystem::path cli_sessions_folder(const std::filesystem::path& home);
// Its own settings file in the home folder ("~/.claude.json").
std::filesystem::path cli_settings_file(const std::filesystem::path& home);

inline constexpr std::string_view transcript_extension = ".jsonl";
// "<session id>.jsonl".
std::string transcript_file_name(std::string_view session_id);

// --- The Claude desktop application ---

// Session metadata, in its data folder (on this platform under the XDG config root): "local_" files two
// folder levels below this folder.
std::filesystem::path desktop_sessions_folder(const std::filesystem::path& home);
inline constexpr std::string_view desktop_session_file_prefix = "local_";
// Scheduled tasks: a file of this name two folder levels below the sessions folder.
inline constexpr std::string_view desktop_scheduled_tasks_name = "scheduled-tasks.json";

}  // namespace claude_apps
