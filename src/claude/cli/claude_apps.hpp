#pragma once
// The two outside programs of the agent host, the Claude Code CLI and the vendor's Claude desktop
// application: every name, folder and file of theirs that this program relies on is spelled here and
// nowhere else. We only read their files (except a fork's new transcript). Any thread.

#include <filesystem>
#include <string>
#include <string_view>

namespace claude_apps {

// --- The Claude Code CLI ---

// The program's name as it is installed and looked up.
inline constexpr std::string_view cli_program = "claude";

// The CLI's folder in the home folder ("~/.claude").
std::filesystem::path cli_folder(const std::filesystem::path& home);
// Its transcripts: one project folder below this, "<session id>.jsonl" in each.
std::filesystem::path cli_projects_folder(const std::filesystem::path& home);
// Its live-process records.
std::filesystem::path cli_sessions_folder(const std::filesystem::path& home);
// Its own settings file in the home folder ("~/.claude.json").
std::filesystem::path cli_settings_file(const std::filesystem::path& home);

inline constexpr std::string_view transcript_extension = ".jsonl";
// "<session id>.jsonl".
std::string transcript_file_name(std::string_view session_id);

// --- The Claude desktop application ---

// Its data folder (on this platform under the XDG config root).
std::filesystem::path desktop_folder(const std::filesystem::path& home);
// Session metadata: "local_" files two folder levels below this folder.
std::filesystem::path desktop_sessions_folder(const std::filesystem::path& home);
inline constexpr std::string_view desktop_session_file_prefix = "local_";
// Scheduled tasks: a file of this name two folder levels below the sessions folder.
inline constexpr std::string_view desktop_scheduled_tasks_name = "scheduled-tasks.json";
// Its Local Storage database (LevelDB).
std::filesystem::path desktop_local_storage(const std::filesystem::path& home);
// Its copies of the CLI: one folder per version below this folder.
std::filesystem::path desktop_cli_copies(const std::filesystem::path& home);

}  // namespace claude_apps
