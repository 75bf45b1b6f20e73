/*
 * Decides whether a folder lies under the home folder and converts between real paths and the
 * home-relative texts shown for them. The containment checks resolve links on both sides with
 * resolved_path and then compare component by component through rest_after, which also yields the
 * part shown after "~/". Failures come back as an empty optional or an error word, and no state is
 * kept here; the picked folders are copied from the host state.
 */
#include "claude/sessions/claude_sessions_list_folders.hpp"

#include "claude/state/claude_host_state.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace claude_sessions_list_folders {
namespace {

// The components of `path` after those of `prefix`, joined; none when it is not under `prefix`.
std::optional<fs::path> rest_after(const fs::path& path, const fs::path& prefix) {
    // An empty prefix would match every path, so it counts as no match.
    if (prefix.empty()) return std::nullopt;
    auto at = path.begin();
    for (const fs::path& component : prefix) {
        if (component.empty()) continue;  // a trailing separator of the prefix
        if (at == path.end() || *at != component) return std::nullopt;
        ++at;
    }
    // A path equal to the prefix gives an empty rest, which is still a value and differs from no
    // match. Empty components are dropped, so "/h/x/" after "/h" gives "x".
    fs::path rest;
    for (; at != path.end(); ++at)
        if (!at->empty()) rest /= *at;
    return rest;
}

// canonical needs the path to exist, so a missing folder gives none just like an unreadable one.
std::optional<fs::path> resolved_path(const fs::path& path) {
    std::error_code error;
    fs::path resolved = fs::canonical(path, error);
    if (error) return std::nullopt;
    return resolved;
}

bool is_folder(const fs::path& path) {
    std::error_code error;
    return fs::is_directory(path, error);
}

}  // namespace

bool starts_with_components(const fs::path& path, const fs::path& prefix) {
    return rest_after(path, prefix).has_value();
}

// Both sides are resolved before they are compared, so a link below the root that leads elsewhere
// is judged by its target.
std::optional<fs::path> canonical_under(const fs::path& folder, const fs::path& root) {
    const auto canonical_root = resolved_path(root);
    if (!canonical_root) return std::nullopt;
    auto canonical_folder = resolved_path(folder);
    if (!canonical_folder) return std::nullopt;
    if (!starts_with_components(*canonical_folder, *canonical_root) || !is_folder(*canonical_folder))
        return std::nullopt;
    return canonical_folder;
}

// Only home is resolved here. The path is compared as given, so callers pass a canonical one if it
// is to match; a home that cannot be resolved is used as it stands.
std::string home_relative(const fs::path& path, const fs::path& home) {
    const fs::path base = resolved_path(home).value_or(home);
    if (const auto rest = rest_after(path, base)) {
        if (rest->empty()) return "~";
        return "~/" + utf8::lossy(rest->native());
    }
    return utf8::lossy(path.native());
}

std::vector<std::string> host_folders() { return claude_host_state::host_state_lock()->kept.folders; }

std::vector<std::string> known_folders(const fs::path& home) { return known_folders(home, host_folders()); }

std::vector<std::string> known_folders(const fs::path& home, const std::vector<std::string>& kept) {
    std::vector<std::string> folders;
    for (const std::string& folder : kept) {
        if (const auto resolved = canonical_under(fs::path(folder), home))
            folders.push_back(home_relative(*resolved, home));
    }
    return folders;
}

// Works on text only and checks nothing on disk: with home "/home/a/", the key "~/x" gives
// "/home/a/x".
fs::path folder_key_path(std::string_view key, std::string_view home) {
    if (key.empty()) return fs::path(std::string(home));
    if (key.starts_with('~')) {
        const std::string_view rest = key.substr(1);
        if (rest.empty() || rest.starts_with('/')) {
            std::string_view base = home;
            while (base.ends_with('/')) base.remove_suffix(1);
            return fs::path(std::string(base) + std::string(rest));
        }
    }
    return fs::path(std::string(key));
}

std::expected<fs::path, std::string> folder_in_home(const fs::path& folder, const fs::path& home) {
    const auto canonical_home = resolved_path(home);
    if (!canonical_home) return std::unexpected("outside_home");
    // A relative path would otherwise be resolved against the process's working directory.
    if (!folder.native().starts_with('/')) return std::unexpected("outside_home");
    const auto canonical_folder = resolved_path(folder);
    if (!canonical_folder) return std::unexpected("outside_home");
    if (!starts_with_components(*canonical_folder, *canonical_home) || !is_folder(*canonical_folder))
        return std::unexpected("outside_home");
    return *canonical_folder;
}

}  // namespace claude_sessions_list_folders
