/*
 * Joins fixed names onto the home folder that the caller passes in, without checking that the
 * results exist. The CLI's settings file sits beside the ".claude" folder, not in it, and the
 * desktop application's base folder comes from platform::paths.
 */
#include "claude/cli/claude_apps.hpp"

#include "platform/paths.hpp"

namespace claude_apps {

namespace fs = std::filesystem;

namespace {

fs::path cli_folder(const fs::path& home) { return home / ".claude"; }

}  // namespace

fs::path cli_projects_folder(const fs::path& home) { return cli_folder(home) / "projects"; }
fs::path cli_sessions_folder(const fs::path& home) { return cli_folder(home) / "sessions"; }
fs::path cli_settings_file(const fs::path& home) { return home / ".claude.json"; }

std::string transcript_file_name(std::string_view session_id) {
    std::string name(session_id);
    name += transcript_extension;
    return name;
}

fs::path desktop_sessions_folder(const fs::path& home) {
    return platform::paths::claude_desktop_folder(home) / "claude-code-sessions";
}

}  // namespace claude_apps
