/*
 * Turns a session id or a folder text into a canonical folder under home. Both resolvers get the
 * transcript roots and the home folder from cli_projects_dir, read summaries through the read
 * cache and leave the final containment check to folder_in_home. A folder text that is neither
 * empty nor a known folder is accepted only if a listed session shows the same text.
 */
#include "claude/sessions/claude_sessions_list_resolve.hpp"

#include <algorithm>

#include "claude/cli/claude_apps.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_leveldb.hpp"
#include "claude/sessions/claude_sessions_list_folders.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "base/clocks.hpp"

namespace claude_sessions_list_resolve {

namespace fs = std::filesystem;

std::expected<std::vector<claude_sessions_list::TranscriptFile>, std::error_code> list_transcripts(
    const std::vector<fs::path>& roots) {
    return claude_sessions_list_folders::list_transcripts_with<claude_sessions_list::TranscriptFile>(
        roots, [](const fs::path& entry) { return claude_sessions_list::transcript_entry(entry); });
}

// Each step that finds nothing gives "unknown_session"; only the folder check at the end passes on
// its own error word.
std::expected<ResolvedSession, std::string> resolve_cli_session(std::string_view session_id) {
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return std::unexpected("unknown_session");
    auto transcript = claude_sessions_list::find_transcript(roots->roots, session_id);
    if (!transcript) return std::unexpected("unknown_session");
    auto summary = claude_sessions_read_cache::read_session_state(*transcript, roots->home);
    if (!summary) return std::unexpected("unknown_session");
    // Sessions in the host's own run folders are answered as if they did not exist.
    if (claude_sessions_list::is_own_run_folder(summary->cwd, roots->home)) return std::unexpected("unknown_session");
    auto folder = claude_sessions_list_folders::folder_in_home(fs::path(summary->cwd), fs::path(roots->home));
    if (!folder) return std::unexpected(folder.error());
    return ResolvedSession{*folder,
                           claude_sessions_list::is_live_transcript(*transcript, clocks::unix_millis(clocks::real()))};
}

// The key must first be recognised, then the folder it names must pass the check against home.
// Recognising it alone does not give a folder.
std::expected<fs::path, std::string> resolve_session_folder(std::string_view key) {
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return std::unexpected("outside_home");
    const std::vector<std::string> known = claude_sessions_list_folders::known_folders(fs::path(roots->home));
    // The comparison is on the home-relative text that known_folders returns. A match here spares
    // the walk through the transcripts below.
    const bool named = key.empty() || std::find(known.begin(), known.end(), key) != known.end();
    if (!named) {
        auto transcripts = list_transcripts(roots->roots);
        if (!transcripts) return std::unexpected("unknown_folder");
        const auto facts = claude_leveldb::desktop_session_rows(claude_apps::desktop_sessions_folder(roots->home));
        const int64_t now = clocks::unix_millis(clocks::real());
        bool matched = false;
        for (const claude_sessions_list::TranscriptFile& transcript : *transcripts) {
            auto summary = claude_sessions_read_cache::session_summary(transcript, roots->home);
            // Sessions without messages and the host's own runs do not make a folder known.
            if (!summary || summary->message_count == 0 ||
                claude_sessions_list::is_own_run_folder(summary->cwd, roots->home))
                continue;
            std::optional<claude_leveldb::DesktopSessionFacts> session_facts;
            if (auto found = facts.find(transcript.session_id); found != facts.end()) session_facts = found->second;
            // The whole row is built because its folder may come from the desktop facts instead of
            // the transcript's cwd. The key has to equal the text the row carries, not a path that
            // resolves to the same place.
            if (claude_sessions_list_rows::cli_session_rows(transcript, *summary, session_facts, roots->home, now)
                    .folder() == key) {
                matched = true;
                break;
            }
        }
        if (!matched) return std::unexpected("unknown_folder");
    }
    // Recognised keys are checked as well: a session's folder that has since been deleted or lies
    // outside home gives "outside_home".
    return claude_sessions_list_folders::folder_in_home(claude_sessions_list_folders::folder_key_path(key, roots->home),
                                                        fs::path(roots->home));
}

}  // namespace claude_sessions_list_resolve
