#pragma once
// The CLI's transcript listing and the two resolvers that turn what the agent service names (a session id
// or a folder text) into a real folder under the home folder, or into an error word for the service.
// Blocking: run on a blocking worker. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "claude/sessions/claude_sessions_list.hpp"

namespace claude_sessions_list_resolve {

// Every transcript of every project folder under the roots, newest first; an error only when a root
// could not be listed and no transcript was found.
std::expected<std::vector<claude_sessions_list::TranscriptFile>, std::error_code> list_transcripts(
    const std::vector<std::filesystem::path>& roots);

struct ResolvedSession {
    std::filesystem::path folder;  // canonical, under the canonical home folder
    bool live = false;
};

// The working folder of a CLI session: "unknown_session" or "outside_home" when it has none to give.
std::expected<ResolvedSession, std::string> resolve_cli_session(std::string_view session_id);

// The folder a key names, when it is home, a known folder or the folder of a listed session:
// "outside_home" or "unknown_folder" otherwise.
std::expected<std::filesystem::path, std::string> resolve_session_folder(std::string_view key);

}  // namespace claude_sessions_list_resolve
