/*
 * Answers requests about a session: what lies at given paths, opening or revealing one of them,
 * and which MCP servers the session has. Path requests first resolve the session's folder, then
 * pass each path through one check that follows links and keeps the result inside the home folder;
 * later steps use only that resolved path. The server list merges JSON settings scope by scope,
 * where an earlier scope wins a shared name, and then adds the desktop app's connectors.
 * Unreadable JSON becomes null, which the lookups treat as having no members.
 */
#include "claude/workspace/claude_link_ask.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_list_resolve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

namespace claude_link_ask {
namespace {

namespace fs = std::filesystem;
using claude_proto::AgentUp;

// Keys are lower case, as the lookup compares exactly. The size must match the entries: a spare
// slot would have an empty name and give files without an extension an empty type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 38> mime_types{{
    {"png", "image/png"},       {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},     {"gif", "image/gif"},
    {"webp", "image/webp"},     {"heic", "image/heic"},     {"heif", "image/heif"},     {"tif", "image/tiff"},
    {"tiff", "image/tiff"},     {"bmp", "image/bmp"},       {"svg", "image/svg+xml"},   {"pdf", "application/pdf"},
    {"txt", "text/plain"},      {"md", "text/markdown"},    {"csv", "text/csv"},        {"json", "application/json"},
    {"zip", "application/zip"}, {"mp4", "video/mp4"},       {"mov", "video/quicktime"}, {"html", "text/html"},
    {"htm", "text/html"},       {"css", "text/css"},        {"js", "text/javascript"},  {"ts", "text/plain"},
    {"rs", "text/plain"},       {"py", "text/plain"},       {"swift", "text/plain"},    {"kt", "text/plain"},
    {"go", "text/plain"},       {"sh", "text/plain"},       {"yml", "text/plain"},      {"yaml", "text/plain"},
    {"toml", "text/plain"},     {"xml", "application/xml"}, {"log", "text/plain"},      {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},       {"m4a", "audio/mp4"},
}};

// Programs, scripts, installers and bundles of either system: opening one would run it.
constexpr std::array<std::string_view, 49> never_opened{
    "app",
    "command",
    "tool",
    "terminal",
    "sh",
    "zsh",
    "bash",
    "csh",
    "ksh",
    "fish",
    "py",
    "pl",
    "rb",
    "php",
    "scpt",
    "scptd",
    "applescript",
    "workflow",
    "wflow",
    "action",
    "pkg",
    "mpkg",
    "dmg",
    "jar",
    "webloc",
    "inetloc",
    "fileloc",
    "url",
    "shortcut",
    "prefpane",
    "kext",
    "plugin",
    "bundle",
    "osax",
    "service",
    "saver",
    "qlgenerator",
    "mdimporter",
    "framework",
    "dylib",
    "xpc",
    "appex",
    "mobileconfig",
    "configprofile",
    // Their Linux counterparts: launchers, self-running images and packages.
    "desktop",
    "appimage",
    "run",
    "deb",
    "rpm",
};

// Empty pieces are dropped, so "/home//a/" gives "home" and "a". The views point into `path`,
// which must outlive them.
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    for (size_t at = 0; at < path.size();) {
        size_t end = path.find('/', at);
        if (end == std::string_view::npos) end = path.size();
        if (end > at) out.push_back(path.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

// Component by component, so that /home/ab is not under /home/a; the folder itself counts.
bool lies_under(std::string_view path, std::string_view folder) {
    auto inner = components(path);
    auto outer = components(folder);
    // The size test must come first, since std::equal reads as many components from `inner` as
    // `outer` has.
    return inner.size() >= outer.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Resolves links, "." and ".." through the file system, so the path must exist; any failure gives
// nothing.
std::optional<fs::path> canonical(const std::string& path) {
    // A NUL byte would end the path early at the system call and name another file.
    if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
    // With a null buffer realpath allocates the result, which is ours to free once copied.
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return std::nullopt;
    fs::path out(resolved);
    std::free(resolved);
    return out;
}

// Advances at least one byte per step, so malformed text cannot stall the count.
size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); ++count) at += std::max<size_t>(1, utf8::decode_at(text, at).length);
    return count;
}

std::string_view final_component(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The final component's text after its last dot, when that dot is not its first character.
std::optional<std::string_view> raw_extension(std::string_view path) {
    std::string_view name = final_component(path);
    size_t dot = name.rfind('.');
    // ".bashrc" has no extension and "a.tar.gz" has "gz"; "a." has an empty one, which is still a
    // value and not nothing.
    if (dot == std::string_view::npos || dot == 0) return std::nullopt;
    return name.substr(dot + 1);
}

}  // namespace

// A session id takes precedence and `cwd` is then ignored. The resolver's own error text is passed
// on.
std::expected<fs::path, std::string> resolve_ask_folder(std::string_view session_id, std::string_view cwd) {
    if (!session_id.empty()) {
        auto session = claude_sessions_list_resolve::resolve_cli_session(session_id);
        if (!session) return std::unexpected(session.error());
        return session->folder;
    }
    return claude_sessions_list_resolve::resolve_session_folder(cwd);
}

// Builds a candidate from "~", absolute or relative text, then judges it by where it really leads.
// Returns the resolved path, which callers must use in place of the text they were given, or else
// an error code.
std::expected<fs::path, std::string> check_session_path(const fs::path& home, const fs::path& ask_folder,
                                                        std::string_view path) {
    std::string candidate;
    // Only "~" alone or "~/..." means home; "~bob" is taken as a name relative to the session's
    // folder.
    if (!path.empty() && path[0] == '~' && (path.size() == 1 || path[1] == '/')) {
        // Leading slashes must go: joining an absolute path replaces the left side, so "~//etc"
        // would otherwise become "/etc".
        std::string_view rest = path.substr(1);
        while (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
        candidate = rest.empty() ? home.string() : (home / fs::path(std::string(rest))).string();
    } else if (!path.empty() && path[0] == '/') {
        candidate = std::string(path);
    } else {
        candidate = (ask_folder / fs::path(std::string(path))).string();
    }
    // Home is resolved too, because it may itself be reached through a link, and a resolved path
    // would then never match its plain spelling.
    std::optional<fs::path> real_home = canonical(home.string());
    if (!real_home) return std::unexpected("outside_home");
    std::optional<fs::path> real = canonical(candidate);
    if (!real) return std::unexpected("not_found");
    if (lies_under(real->native(), real_home->native())) return *real;
    // Here the resolved path is outside home. If the text as written lies under either spelling of
    // home, the error says so, apart from a path that was outside from the start.
    if (lies_under(candidate, home.native()) || lies_under(candidate, real_home->native()))
        return std::unexpected("link_out");
    return std::unexpected("outside_home");
}

// Empty both for no extension and for one that is not UTF-8, so callers cannot tell the two apart.
std::string lower_extension(std::string_view path) {
    std::optional<std::string_view> extension = raw_extension(path);
    if (!extension || !utf8::is_valid(*extension)) return {};
    return utf8::ascii_lower(*extension);
}

// "Photo.JPG" is looked up as "jpg" and gives image/jpeg; an extension not in the table gets the
// generic binary type.
std::string_view mime_type_for(std::string_view path) {
    std::string extension = lower_extension(path);
    for (const auto& [name, type] : mime_types)
        if (name == extension) return type;
    return "application/octet-stream";
}

// Times before 1970 give 0, as a negative value would wrap in the unsigned cast. Fractions are
// dropped: 5 s and 7,900,000 ns give 5007.
uint64_t modified_ms(int64_t seconds, int64_t nanoseconds) {
    if (seconds < 0) return 0;
    return static_cast<uint64_t>(seconds) * 1000 + static_cast<uint64_t>(nanoseconds) / 1'000'000;
}

// Compares exactly, so the caller must pass the extension already lower-cased.
bool refused_extension(std::string_view lower) {
    return std::find(never_opened.begin(), never_opened.end(), lower) != never_opened.end();
}

// Adds one entry per path taken, in the order asked. A path that fails a check keeps its entry
// without a kind, and the reason is not reported.
AgentUp path_entries(const claude_proto::AgentPathsAsk& ask) {
    AgentUp up;
    auto* answer = up.mutable_paths_answer();
    answer->set_ask_id(ask.ask_id());
    fs::path home = claude_sessions_list::home_dir();
    auto folder = resolve_ask_folder(ask.session_id(), ask.cwd());
    if (!folder) {
        answer->set_error("unknown_session");
        return up;
    }
    // Paths beyond the limit get no entry at all.
    size_t taken = std::min<size_t>(ask.paths_size(), max_paths_per_ask);
    for (size_t i = 0; i < taken; ++i) {
        const std::string& path = ask.paths(static_cast<int>(i));
        auto* entry = answer->add_entries();
        // Set before the checks, so that even a failed entry can be matched to its path.
        entry->set_path(path);
        if (char_count(path) > max_path_chars) continue;
        auto real = check_session_path(home, *folder, path);
        if (!real) continue;
        struct stat info {};
        if (::stat(real->c_str(), &info) != 0) continue;
        if (S_ISDIR(info.st_mode)) {
            // Opened and closed at once, only to learn whether the folder can be read; stat
            // succeeds without that permission.
            DIR* listing = ::opendir(real->c_str());
            if (!listing) continue;
            ::closedir(listing);
            entry->set_kind("dir");
        } else if (S_ISREG(info.st_mode)) {
            // Non-blocking, so that a pipe put in the file's place meanwhile cannot hold the job.
            int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
            if (fd < 0) continue;
            ::close(fd);
            entry->set_kind("file");
            entry->set_size(static_cast<uint64_t>(info.st_size));
            entry->set_mime(std::string(mime_type_for(real->native())));
        } else {
            // Sockets, pipes and devices stay without a kind.
            continue;
        }
        entry->set_modified_ms(modified_ms(info.st_mtim.tv_sec, info.st_mtim.tv_nsec));
        entry->set_resolved(utf8::lossy(real->native()));
    }
    return up;
}

// Resolves and checks the path like path_entries, but reports why it failed. The refusals by kind
// come last and apply to opening alone.
AgentUp open_path(const claude_proto::AgentFileOpen& ask, platform::opener::Opener& opener) {
    AgentUp up;
    auto* answer = up.mutable_file_open_answer();
    answer->set_ask_id(ask.ask_id());
    // `answer` points into `up`, so the error is already in the message when the lambda returns
    // its copy.
    auto fail = [&](std::string error) {
        answer->set_error(std::move(error));
        return up;
    };
    fs::path home = claude_sessions_list::home_dir();
    auto folder = resolve_ask_folder(ask.session_id(), ask.cwd());
    if (!folder) return fail("unknown_session");
    auto real = check_session_path(home, *folder, ask.path());
    if (!real) return fail(real.error());
    struct stat info {};
    if (::stat(real->c_str(), &info) != 0) return fail("unreadable");
    // Returns before the refusals below, so a program or bundle can be revealed though it cannot
    // be opened.
    if (ask.reveal()) {
        if (!opener.reveal(*real, open_limit)) return fail("unreadable");
        return up;
    }
    // One execute bit is enough, whoever it is for: mode 0644 passes, 0755 and 0645 do not.
    bool executable = S_ISREG(info.st_mode) && (info.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    // Any folder with an extension counts as a bundle, so "site.v2" is refused as well as
    // "Some.app"; ".config" is not.
    bool bundle = S_ISDIR(info.st_mode) && raw_extension(real->native()).has_value();
    // The resolved path is judged, so a link "notes.txt" that leads to "run.sh" is refused for
    // "sh".
    if (executable || bundle || refused_extension(lower_extension(real->native()))) return fail("not_allowed");
    if (!opener.open(*real, open_limit)) return fail("unreadable");
    return up;
}

// A file that cannot be read and text that does not parse both give null; parsing is told not to
// throw.
nlohmann::json read_json_value(const fs::path& path) {
    auto bytes = files::read_regular(path, max_json_file_bytes);
    if (!bytes) return nullptr;
    nlohmann::json value = nlohmann::json::parse(*bytes, nullptr, false);
    return value.is_discarded() ? nlohmann::json(nullptr) : value;
}

namespace {

// A missing key or a value that is not an array counts as not listed. The string test guards
// get_ref, which throws on another type.
bool listed(const nlohmann::json& project, std::string_view key, std::string_view name) {
    if (!project.is_object()) return false;
    auto found = project.find(std::string(key));
    if (found == project.end() || !found->is_array()) return false;
    return std::any_of(found->begin(), found->end(), [&](const nlohmann::json& item) {
        return item.is_string() && item.get_ref<const std::string&>() == name;
    });
}

// A string "type" decides alone, and any value but "sse" or "http" means stdio, even beside a
// "url". Without one, a string "url" means http.
std::string_view transport_of(const nlohmann::json& config) {
    if (!config.is_object()) return "stdio";
    if (auto type = config.find("type"); type != config.end() && type->is_string()) {
        const auto& text = type->get_ref<const std::string&>();
        if (text == "sse") return "sse";
        if (text == "http") return "http";
        return "stdio";
    }
    if (auto url = config.find("url"); url != config.end() && url->is_string()) return "http";
    return "stdio";
}

// Returns a reference into `value`, or to one shared null, so calls can be nested without checks.
// `value` must outlive the result.
const nlohmann::json& member(const nlohmann::json& value, std::string_view key) {
    static const nlohmann::json null_value;
    if (!value.is_object()) return null_value;
    auto found = value.find(std::string(key));
    return found == value.end() ? null_value : *found;
}

}  // namespace

// On unless named as disabled, so a project without settings allows the server.
bool mcp_server_allowed(const nlohmann::json& project, std::string_view name) {
    return !listed(project, "disabledMcpServers", name);
}

// Off by default, unlike mcp_server_allowed: the server must be named or all must be enabled. The
// disabled list is read first and beats both.
bool project_mcp_allowed(const nlohmann::json& project, std::string_view name) {
    if (listed(project, "disabledMcpjsonServers", name)) return false;
    const nlohmann::json& all = member(project, "enableAllProjectMcpServers");
    if (all.is_boolean() && all.get<bool>()) return true;
    return listed(project, "enabledMcpjsonServers", name);
}

void mcp_server_entries(std::vector<claude_proto::AgentMcpServer>& list, const nlohmann::json& servers,
                        std::string_view scope, const nlohmann::json& project, EnabledTest enabled) {
    if (!servers.is_object()) return;
    std::vector<std::string> names;
    for (const auto& [name, config] : servers.items()) names.push_back(name);
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        // The first scope to add a name keeps it, even if that server is disabled, so the order of
        // calls sets the precedence.
        if (std::any_of(list.begin(), list.end(), [&](const auto& server) { return server.name() == name; })) continue;
        claude_proto::AgentMcpServer server;
        server.set_name(name);
        server.set_scope(std::string(scope));
        server.set_transport(std::string(transport_of(servers.at(name))));
        server.set_enabled(enabled(project, name));
        server.set_id(name);
        list.push_back(std::move(server));
    }
}

std::vector<claude_proto::AgentMcpServer> connector_entries(
    const std::vector<claude_sessions_list_desktop::Server>& connectors, const nlohmann::json& enabled_tools) {
    std::vector<claude_proto::AgentMcpServer> out;
    for (const auto& connector : connectors) {
        // The uuid serves as the id and as the prefix of the tool keys, so a connector without one
        // cannot be listed.
        if (connector.uuid.empty()) continue;
        claude_proto::AgentMcpServer server;
        server.set_name(std::string(utf8::trim(connector.name)));
        server.set_scope(std::string(connector_scope));
        server.set_transport("http");
        server.set_id(connector.uuid);
        bool any = false;
        bool on = false;
        if (enabled_tools.is_object()) {
            std::string prefix = connector.uuid + ":";
            for (const auto& [key, value] : enabled_tools.items()) {
                if (!key.starts_with(prefix)) continue;
                any = true;
                // Only an explicit false turns a tool off; a value of another type counts as on.
                if (!(value.is_boolean() && !value.get<bool>())) on = true;
            }
        }
        // Without tool keys the connector is on; with them, one tool that is on suffices.
        // "u1:read" false and "u1:send" true leave "u1" enabled, both false disable it.
        server.set_enabled(!any || on);
        out.push_back(std::move(server));
    }
    return out;
}

AgentUp list_mcp_servers(const claude_proto::AgentConnectorsAsk& ask) {
    AgentUp up;
    auto* answer = up.mutable_connectors_answer();
    answer->set_ask_id(ask.ask_id());
    fs::path home = claude_sessions_list::home_dir();
    auto session = claude_sessions_list_resolve::resolve_cli_session(ask.session_id());
    if (!session) {
        answer->set_error("unknown_session");
        return up;
    }
    nlohmann::json settings = read_json_value(claude_apps::cli_settings_file(home));
    nlohmann::json project_file = read_json_value(session->folder / ".mcp.json");
    std::string folder_text = utf8::lossy(session->folder.native());
    // Points into `settings`, which must stay alive and unchanged while the entries are built. It
    // is null when the folder has no project entry.
    const nlohmann::json& project = member(member(settings, "projects"), folder_text);
    std::vector<claude_proto::AgentMcpServer> list;
    // Local comes before project and project before user, because mcp_server_entries skips names
    // already in the list.
    mcp_server_entries(list, member(project, "mcpServers"), "local", project, mcp_server_allowed);
    mcp_server_entries(list, member(project_file, "mcpServers"), "project", project, project_mcp_allowed);
    mcp_server_entries(list, member(settings, "mcpServers"), "user", project, mcp_server_allowed);
    auto meta_files = claude_sessions_list_desktop::desktop_meta_files(claude_apps::desktop_sessions_folder(home));
    for (const auto& file : meta_files) {
        auto meta = claude_sessions_list_desktop::desktop_meta_cached(file.path, file.mtime_ms);
        if (!meta || meta->cli_session_id != ask.session_id()) continue;
        // Connectors are appended without the name check, so one may share its name with a
        // configured server. Only the first matching desktop record is used.
        for (auto& server : connector_entries(meta->remote_mcp_servers_config, meta->enabled_mcp_tools))
            list.push_back(std::move(server));
        break;
    }
    for (auto& server : list) *answer->add_servers() = std::move(server);
    return up;
}

}  // namespace claude_link_ask
