/*
 * Builds the answer to a commands ask from a fixed table and two folders of Markdown files. The
 * table goes in first, then the project's folder, then the person's, and all three draw on one
 * shared limit. A folder is walked recursively into a temporary list, which is sorted before it is
 * added to the answer. A file's path below the folder gives the command's name, and its front
 * matter or first text line gives the description.
 */
#include "claude/workspace/claude_commands.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "claude/workspace/claude_link_ask.hpp"
#include "claude/sessions/claude_sessions_list.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdlib>

namespace claude_commands {
namespace {

namespace fs = std::filesystem;

// The size must match the rows: with fewer rows the array would end in empty names, which would be
// sent as commands.
constexpr std::array<std::pair<std::string_view, std::string_view>, 26> builtins{{
    {"add-dir", "Add a working directory"},
    {"agents", "Manage subagents"},
    {"clear", "Clear the conversation history"},
    {"compact", "Compact the conversation, keeping a summary"},
    {"config", "Open the settings"},
    {"context", "Show what fills the context window"},
    {"cost", "Show this session's cost and duration"},
    {"doctor", "Check the Claude Code installation"},
    {"export", "Export the conversation"},
    {"help", "Show help and the commands"},
    {"hooks", "Manage hooks for tool events"},
    {"init", "Create a CLAUDE.md for the project"},
    {"mcp", "Manage MCP servers"},
    {"memory", "Edit the CLAUDE.md memory files"},
    {"model", "Choose the model"},
    {"permissions", "Manage which tools are allowed"},
    {"pr-comments", "Show a pull request's comments"},
    {"release-notes", "Show the release notes"},
    {"resume", "Resume a conversation"},
    {"review", "Review a pull request"},
    {"rewind", "Rewind the conversation and the code"},
    {"security-review", "Review the pending changes for security issues"},
    {"status", "Show the version, model and account"},
    {"statusline", "Set up the status line"},
    {"todos", "List the current todos"},
    {"usage", "Show the plan's usage limits"},
}};

// Gives nullopt when the path does not resolve, for example because it is missing. With a null
// buffer, realpath allocates the result, so it is freed here after the copy.
std::optional<fs::path> real_path(const fs::path& path) {
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

bool starts_blank(std::string_view line) { return !line.empty() && (line[0] == ' ' || line[0] == '\t'); }

// Strips one matching pair and leaves escapes inside as they are. The size test keeps a lone quote
// character from counting as both ends.
std::string unquote(std::string_view value) {
    for (char quote : {'"', '\''})
        if (value.size() >= 2 && value.front() == quote && value.back() == quote)
            return std::string(value.substr(1, value.size() - 2));
    return std::string(value);
}

// Turns each run of white space into one space and drops it at both ends: "  a \t b " becomes "a
// b".
std::string collapse(std::string_view text) {
    std::string out;
    size_t at = 0;
    while (at < text.size()) {
        utf8::Decoded decoded = utf8::decode_at(text, at);
        // Moves on by at least one byte, so a decode of length 0 cannot loop forever.
        size_t length = std::max<size_t>(1, decoded.length);
        if (utf8::is_white_space(decoded.code)) {
            if (!out.empty() && out.back() != ' ') out += ' ';
        } else {
            out.append(text.substr(at, length));
        }
        at += length;
    }
    if (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// Counts decoded characters, not bytes, so a cut never splits one. With the limit of 120, a text
// of 120 is returned whole, while one of 121 is cut after 119 and the ellipsis becomes the 120th.
std::string shorten(std::string text) {
    size_t end = 0;
    size_t chars = 0;
    size_t cut_at = 0;
    while (end < text.size()) {
        if (chars == max_description_chars - 1) cut_at = end;
        end += std::max<size_t>(1, utf8::decode_at(text, end).length);
        ++chars;
    }
    if (chars <= max_description_chars) return text;
    text.resize(cut_at);
    return text + "\xe2\x80\xa6";
}

}  // namespace

// Prefers the front matter's description and falls back to the first non-blank line of the body.
// The byte order mark goes first, since it would hide the opening "---".
std::string command_description(std::string_view text) {
    if (text.starts_with("\xef\xbb\xbf")) text.remove_prefix(3);
    std::vector<std::string> lines = utf8::split(text, '\n');
    for (std::string& line : lines)
        if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t body = 0;
    std::string found;
    if (!lines.empty() && utf8::trim(lines[0]) == "---") {
        size_t end = 1;
        while (end < lines.size() && utf8::trim(lines[end]) != "---") ++end;
        // For the lines "---", "description: x", "---", "Text", end is 2 and body is 3. Without a
        // closing "---" the whole file counts as front matter, and the minimum keeps body at the
        // line count, so the fallback finds nothing.
        body = std::min(end + 1, lines.size());
        for (size_t i = 1; i < end; ++i) {
            if (!lines[i].starts_with("description:")) continue;
            std::string_view value = utf8::trim(std::string_view(lines[i]).substr(12));
            // The value then stands on the indented lines below. They are joined with single
            // spaces for both block styles, blank lines are skipped, and the first unindented
            // line, such as the next key, ends the value.
            if (value.empty() || value.starts_with('>') || value.starts_with('|')) {
                std::vector<std::string> parts;
                for (size_t j = i + 1; j < end; ++j) {
                    std::string_view part = utf8::trim(lines[j]);
                    if (part.empty()) continue;
                    if (!starts_blank(lines[j])) break;
                    parts.emplace_back(part);
                }
                for (const auto& part : parts) found += (found.empty() ? "" : " ") + part;
            } else {
                found = unquote(value);
            }
            // The first description key decides; if it proves empty, the body is used.
            break;
        }
    }
    if (found.empty()) {
        for (size_t i = body; i < lines.size(); ++i) {
            std::string_view line = utf8::trim(lines[i]);
            if (line.empty()) continue;
            while (line.starts_with('#')) line.remove_prefix(1);
            // Heading marks are dropped, so "## Deploy it" gives "Deploy it". A line of nothing
            // but marks also ends the search and leaves the description empty.
            found = std::string(utf8::trim(line));
            break;
        }
    }
    return shorten(collapse(found));
}

// Sub-folders extend the prefix, so commit.md in the folder git becomes "git:commit". The caller
// starts at depth 0, so folders down to depth 8 are read and deeper ones are skipped. An entry
// that cannot be examined or read is passed over without ending the scan.
void scan_command_dir(const fs::path& root, const fs::path& folder, const std::string& prefix, size_t depth,
                      size_t room, std::vector<Found>& list) {
    DIR* listing = ::opendir(folder.c_str());
    if (!listing) return;
    while (dirent* entry = ::readdir(listing)) {
        // Leaves the loop rather than the function, so that the directory handle is still closed.
        if (list.size() >= room) break;
        std::string_view name = entry->d_name;
        if (!utf8::is_valid(name) || name.starts_with('.')) continue;
        fs::path path = folder / name;
        struct stat own {};
        // lstat reports a link as a link, so a linked directory is not entered here; this also
        // keeps link cycles out of the recursion.
        if (::lstat(path.c_str(), &own) != 0) continue;
        if (S_ISDIR(own.st_mode)) {
            if (depth < max_depth)
                scan_command_dir(root, path, prefix + std::string(name) + ":", depth + 1, room, list);
            continue;
        }
        if (!name.ends_with(".md") || name.size() <= 3) continue;
        // A link may stand for a command of the same folder, but never lead out of it (to ~/.netrc).
        if (S_ISLNK(own.st_mode)) {
            std::optional<fs::path> target = real_path(path);
            if (!target) continue;
            // Compares whole path components, so with the root /p/commands a target in
            // /p/commands-old does not pass. The root must be canonical, as the target is.
            auto [root_end, target_at] = std::mismatch(root.begin(), root.end(), target->begin(), target->end());
            if (root_end != root.end()) continue;
        }
        auto bytes = files::read_regular_prefix(path, max_file_bytes);
        if (!bytes) continue;
        list.push_back(
            {prefix + std::string(name.substr(0, name.size() - 3)), command_description(utf8::lossy(*bytes))});
    }
    ::closedir(listing);
}

claude_proto::AgentUp list_slash_commands(const claude_proto::AgentCommandsAsk& ask) {
    claude_proto::AgentUp up;
    auto* answer = up.mutable_commands_answer();
    answer->set_ask_id(ask.ask_id());
    fs::path user_folder = claude_sessions_list::home_dir() / ".claude" / "commands";
    std::optional<fs::path> project_folder;
    if (auto folder = claude_link_ask::resolve_ask_folder(ask.session_id(), ask.cwd()))
        project_folder = *folder / ".claude" / "commands";
    // A session running in the home directory has the same folder for both scopes; its commands
    // are then listed once, as "user".
    std::optional<fs::path> user_real = real_path(user_folder);
    if (project_folder) {
        std::optional<fs::path> project_real = real_path(*project_folder);
        if (user_real && project_real && *user_real == *project_real) project_folder.reset();
    }
    // Counts across all sources: the 26 built-ins leave 474 places for the project, and the
    // person's folder gets what remains of those.
    size_t count = 0;
    auto add = [&](std::string_view name, std::string_view description, std::string_view scope) {
        auto* command = answer->add_commands();
        command->set_name(std::string(name));
        command->set_description(std::string(description));
        command->set_scope(std::string(scope));
        ++count;
    };
    for (const auto& [name, description] : builtins) add(name, description, "builtin");
    auto scan = [&](const fs::path& folder, std::string_view scope) {
        // The commands folder may itself be a link: the walk uses the given path, while linked
        // files are measured against the place it resolves to.
        std::optional<fs::path> root = real_path(folder);
        // The count test also keeps the unsigned subtraction below from wrapping round.
        if (!root || count >= max_commands) return;
        std::vector<Found> found;
        scan_command_dir(*root, folder, "", 0, max_commands - count, found);
        // Directory order is unspecified, so sorting keeps the answer stable. Names can tie, as a
        // file "a:b.md" and a file b.md in the folder a are both "a:b"; the description then
        // decides.
        std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
            return a.name != b.name ? a.name < b.name : a.description < b.description;
        });
        for (const Found& command : found) add(command.name, command.description, scope);
    };
    // The project goes first and so has first claim on the room. A name found in both folders is
    // listed twice, told apart by its scope.
    if (project_folder) scan(*project_folder, "project");
    scan(user_folder, "user");
    return up;
}

}  // namespace claude_commands
