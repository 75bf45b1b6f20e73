/*
 * Answers a request for the paths in a session's folder that match a query. Candidates come from
 * git or, when git gives no listing, from a directory walk; only then are they filtered, sorted
 * and capped. A trailing slash is the only mark of a folder, so both sources must write it for the
 * sort to work. The cut flag, set by the byte, entry or answer limit, travels with the paths into
 * the answer.
 */
#include "claude/workspace/claude_files.hpp"

#include "base/text_case.hpp"
#include "base/utf8.hpp"
#include "claude/workspace/claude_diff.hpp"
#include "claude/workspace/claude_link_ask.hpp"
#include "claude/sessions/claude_sessions_list_answers.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <set>

namespace claude_files {
namespace {

namespace fs = std::filesystem;

// Steps at least one byte each time, so the loop ends whatever length the decoder reports.
size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++count) at += std::max<size_t>(1, utf8::decode_at(text, at).length);
    return count;
}

bool is_folder(const std::string& path) { return !path.empty() && path.back() == '/'; }

// Nothing means "walk instead": no work tree, or git failed or ran out of time.
std::optional<Listing> git_listing(const fs::path& folder, std::chrono::steady_clock::time_point deadline) {
    if (claude_diff::git_state(folder, deadline) == claude_diff::GitState::not_work_tree) return std::nullopt;
    // May be negative once the state probe has used up the time; git_command then returns nothing
    // without starting git.
    auto left = deadline - std::chrono::steady_clock::now();
    auto output = claude_diff::git_command(folder, {"ls-files", "-co", "--exclude-standard", "-z"},
                                           std::chrono::duration_cast<std::chrono::nanoseconds>(left));
    if (!output) return std::nullopt;
    std::vector<std::string> pieces = utf8::split(*output, '\0');
    std::erase_if(pieces, [](const std::string& piece) { return piece.empty(); });
    Listing listing;
    if (output->size() > git_output_limit) {
        // Reading stopped there: the last name may be cut.
        if (!pieces.empty()) pieces.pop_back();
        listing.cut = true;
    }
    std::set<std::string> paths;
    for (const std::string& piece : pieces) {
        // git names no folders of tracked files, so they are derived: "src/a/b.cpp" adds "src/"
        // and "src/a/". The set keeps a parent shared by several files to one entry.
        for (size_t slash = piece.find('/'); slash != std::string::npos; slash = piece.find('/', slash + 1))
            paths.insert(piece.substr(0, slash + 1));
        // A name that ends in a slash, as git prints an untracked nested repository, was already
        // added whole by the loop.
        if (!is_folder(piece)) paths.insert(piece);
    }
    listing.paths.assign(paths.begin(), paths.end());
    return listing;
}

}  // namespace

Listing walk_folder(const fs::path& folder) {
    struct Pending {
        fs::path path;
        std::string prefix;
        size_t depth;
    };
    Listing listing;
    std::deque<Pending> queue{{folder, "", 1}};
    size_t entries = 0;
    while (!queue.empty()) {
        Pending next = std::move(queue.front());
        queue.pop_front();
        DIR* listing_dir = ::opendir(next.path.c_str());
        if (!listing_dir) continue;
        while (dirent* entry = ::readdir(listing_dir)) {
            std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            // Counted before the filter, so skipped names use up the limit too. Exactly 20,000
            // entries are not a cut; the next one is.
            if (++entries > walk_entry_limit) {
                listing.cut = true;
                ::closedir(listing_dir);
                return listing;
            }
            if (!utf8::is_valid(name) || name.starts_with('.') || name == "node_modules") continue;
            std::string relative = next.prefix + std::string(name);
            bool directory = entry->d_type == DT_DIR;
            // Some file systems report no type. lstat does not follow links, so a link to a folder
            // is listed as a file and never entered.
            if (entry->d_type == DT_UNKNOWN) {
                struct stat info {};
                directory = ::lstat((next.path / name).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
            }
            if (directory) {
                listing.paths.push_back(relative + "/");
                // The starting folder has depth 1; a folder found while reading depth 12 is listed
                // but not read.
                if (next.depth < walk_depth) queue.push_back({next.path / name, relative + "/", next.depth + 1});
            } else {
                listing.paths.push_back(std::move(relative));
            }
        }
        ::closedir(listing_dir);
    }
    return listing;
}

// An empty git listing still counts as an answer. The deadline binds git only; the walk is held by
// its entry and depth limits.
Listing folder_candidates(const fs::path& folder, std::chrono::steady_clock::time_point deadline) {
    if (auto listing = git_listing(folder, deadline)) return std::move(*listing);
    return walk_folder(folder);
}

Listing pick(Listing candidates, std::string_view query) {
    std::string lowered = text_case::lower_case(query);
    struct Keyed {
        bool folder;
        size_t chars;
        std::string path;
    };
    std::vector<Keyed> kept;
    for (std::string& path : candidates.paths) {
        if (!lowered.empty() && text_case::lower_case(path).find(lowered) == std::string::npos)
            continue;
        // Braced initializers run left to right, so the path is measured before it is moved away.
        kept.push_back({is_folder(path), char_count(path), std::move(path)});
    }
    std::stable_sort(kept.begin(), kept.end(), [](const Keyed& a, const Keyed& b) {
        if (a.folder != b.folder) return a.folder;
        if (a.chars != b.chars) return a.chars < b.chars;
        return a.path < b.path;
    });
    Listing out;
    out.cut = candidates.cut;
    // Cut after sorting, so what falls off is the end of the order: the longest file names before
    // any folder.
    if (kept.size() > answer_limit) {
        kept.resize(answer_limit);
        out.cut = true;
    }
    for (Keyed& item : kept) out.paths.push_back(std::move(item.path));
    return out;
}

claude_proto::AgentUp list_session_files(const claude_proto::AgentFilesAsk& ask) {
    claude_proto::AgentUp up;
    auto* answer = up.mutable_files_answer();
    answer->set_ask_id(ask.ask_id());
    auto folder = claude_link_ask::resolve_ask_folder(ask.session_id(), ask.cwd());
    if (!folder) {
        answer->set_error(folder.error());
        return up;
    }
    Listing listing = pick(folder_candidates(*folder, std::chrono::steady_clock::now() + git_deadline), ask.query());
    for (std::string& path : listing.paths) answer->add_paths(std::move(path));
    answer->set_cut(listing.cut);
    return up;
}

}  // namespace claude_files
