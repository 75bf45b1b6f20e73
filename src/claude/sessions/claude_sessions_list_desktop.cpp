/*
 * Finds the desktop application's session files, turns them into DesktopSessionMeta values and
 * answers name lookups from them. desktop_meta_files walks the folders and pairs each path with
 * its modification time; desktop_meta_cached uses that pair to choose between its stored result
 * and a fresh run of parse_desktop_meta. desktop_meta_lookup builds its name index on top of both.
 * The cache and the index are process-wide, each behind its own lock; a lookup takes the index
 * lock first and the cache lock inside it, so code that holds the cache lock must not call the
 * lookup.
 */
#include "claude/sessions/claude_sessions_list_desktop.hpp"

#include <sys/stat.h>

#include <map>
#include <mutex>
#include <unordered_map>

#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"
#include "claude/cli/claude_apps.hpp"

namespace fs = std::filesystem;

namespace claude_sessions_list_desktop {
namespace {

// Whole milliseconds, the rest cut off: 12 s and 345,678,901 ns give 12345. Seconds before the
// epoch give 0, because the unsigned cast would turn them into a huge time.
uint64_t mtime_ms_of(const struct stat& info) {
    if (info.st_mtim.tv_sec < 0) return 0;
    return static_cast<uint64_t>(info.st_mtim.tv_sec) * 1000 + static_cast<uint64_t>(info.st_mtim.tv_nsec) / 1'000'000;
}

// Prefix and suffix are not enough: a name whose bytes are not valid UTF-8 is passed over as well.
bool is_meta_name(const std::string& name) {
    return name.starts_with(claude_apps::desktop_session_file_prefix) && name.ends_with(".json") && utf8::is_valid(name);
}

}  // namespace

// Each walk_meta_files call goes down one level, and the innermost loop lists the files there. A
// read error ends the listing of that one folder; files already found stay in the result.
std::vector<DesktopMetaFile> desktop_meta_files(const fs::path& folder) {
    std::vector<DesktopMetaFile> files;
    for (const fs::path& first : walk_meta_files(folder)) {
        for (const fs::path& second : walk_meta_files(first)) {
            std::error_code error;
            fs::directory_iterator it(second, error);
            for (; !error && it != fs::directory_iterator(); it.increment(error)) {
                const std::string name = it->path().filename().string();
                if (!is_meta_name(name)) continue;
                struct stat info {};
                // lstat looks at the entry itself, so a link to a regular file fails the S_ISREG
                // test. A file that vanished since the listing is skipped here too.
                if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
                files.push_back({it->path(), mtime_ms_of(info)});
            }
        }
    }
    return files;
}

namespace {

using Json = json_strict::Json;

// Bounds the cache's memory; starting over costs one more parse per file.
constexpr size_t meta_cache_limit = 5000;
// The age is compared with >=, so an index exactly 60 seconds old is rebuilt.
constexpr auto name_index_max_age = std::chrono::seconds(60);
// One session's metadata: a few kilobytes; a file far beyond that is not one the application wrote.
constexpr uint64_t meta_file_max_bytes = 8 * 1024 * 1024;

// A list key: absent is empty; when present (null included) it must be an array.
std::expected<const Json*, std::string> list_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    if (found == object.end()) return nullptr;
    if (!found->is_array()) return std::unexpected("wrong kind: " + std::string(key));
    // Points into the caller's document, so it is valid only while that document lives.
    return &*found;
}

// An absent key and an explicit null both come out as a null JSON value, so callers cannot tell
// them apart.
Json any_member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? Json(nullptr) : *found;
}

// An empty meta is a remembered failure: the file was tried at this modification time and could
// not be read or parsed.
struct CachedMeta {
    uint64_t mtime_ms = 0;
    std::optional<DesktopSessionMeta> meta;
};

// The lock guards entries, which are keyed by the path's native text.
struct MetaCache {
    std::mutex lock;
    std::unordered_map<std::string, CachedMeta> entries;
};

MetaCache& meta_cache() {
    static auto* cache = new MetaCache;  // never destroyed: pool threads read it until the process ends
    return *cache;
}

// Holds the names for one home folder at a time. Server uuids and desktop session ids share the
// one map, and the lock guards every other field.
struct NameIndex {
    std::mutex lock;
    bool built = false;
    std::string home;
    std::chrono::steady_clock::time_point built_at;
    std::map<std::string, std::string> names;
};

NameIndex& name_index() {
    static auto* index = new NameIndex;  // never destroyed: pool threads read it until the process ends
    return *index;
}

// Later files overwrite earlier ones, so for a uuid named in several files the last in directory
// order wins. Names and titles that are blank after trimming are left out and so never replace a
// usable one.
std::map<std::string, std::string> build_names(std::string_view home) {
    std::map<std::string, std::string> names;
    const fs::path folder = claude_apps::desktop_sessions_folder(fs::path(std::string(home)));
    for (const auto& file : desktop_meta_files(folder)) {
        const auto meta = desktop_meta_cached(file.path, file.mtime_ms);
        if (!meta) continue;
        for (const Server& server : meta->remote_mcp_servers_config) {
            const std::string_view name = utf8::trim(server.name);
            if (!server.uuid.empty() && !name.empty()) names[server.uuid] = std::string(name);
        }
        if (meta->title && meta->session_id) {
            const std::string_view title = utf8::trim(*meta->title);
            if (!title.empty()) names[*meta->session_id] = std::string(title);
        }
    }
    return names;
}

}  // namespace

std::vector<fs::path> walk_meta_files(const fs::path& folder) {
    std::vector<fs::path> folders;
    std::error_code error;
    fs::directory_iterator it(folder, error);
    for (; !error && it != fs::directory_iterator(); it.increment(error)) {
        // The entry gets its own error code, so one whose type cannot be read is skipped without
        // ending the loop over the others.
        std::error_code type_error;
        if (it->symlink_status(type_error).type() == fs::file_type::directory) folders.push_back(it->path());
    }
    return folders;
}

// All or nothing: one wrong value refuses the whole file, and no partly filled meta gets out.
std::expected<DesktopSessionMeta, std::string> parse_desktop_meta(std::string_view bytes) {
    auto document = json_strict::parse(bytes);
    if (!document) return std::unexpected(document.error());
    const Json& object = *document;
    if (!object.is_object()) return std::unexpected("not an object");

    DesktopSessionMeta meta;
    std::string error;
    // The two helpers note a fault in error and let the reading go on; the check after the last
    // plain key turns it into the result.
    auto text = [&](std::string_view key, std::optional<std::string>& field) {
        auto value = json_strict::get_string(object, key);
        if (!value) error = value.error();
        else field = std::move(*value);
    };
    auto number = [&](std::string_view key, std::optional<int64_t>& field) {
        auto value = json_strict::get_i64(object, key);
        if (!value) error = value.error();
        else field = *value;
    };
    text("sessionId", meta.session_id);
    text("cliSessionId", meta.cli_session_id);
    text("title", meta.title);
    text("cwd", meta.cwd);
    text("originCwd", meta.origin_cwd);
    text("forkedFromSessionId", meta.forked_from_session_id);
    if (auto archived = json_strict::get_bool(object, "isArchived"); !archived) error = archived.error();
    else meta.is_archived = *archived;
    number("createdAt", meta.created_at);
    text("scheduledTaskId", meta.scheduled_task_id);
    number("lastActivityAt", meta.last_activity_at);
    number("lastFocusedAt", meta.last_focused_at);
    text("model", meta.model);
    text("effort", meta.effort);
    meta.session_settings = any_member(object, "sessionSettings");
    text("permissionMode", meta.permission_mode);
    meta.spawned_from = any_member(object, "spawnedFrom");
    // This is the error value stored in the file; the local variable error holds this parser's own
    // message.
    meta.error = any_member(object, "error");
    number("errorAt", meta.error_at);
    // Each fault overwrites the one before, so when both title and model have the wrong kind, the
    // message is the one for model. The lists below are read only when no plain key failed.
    if (!error.empty()) return std::unexpected(error);

    auto prior = list_member(object, "priorCliSessionIds");
    if (!prior) return std::unexpected(prior.error());
    if (*prior != nullptr) {
        for (const Json& id : **prior) {
            if (!id.is_string()) return std::unexpected("wrong kind: priorCliSessionIds");
            meta.prior_cli_session_ids.push_back(id.get<std::string>());
        }
    }
    auto servers = list_member(object, "remoteMcpServersConfig");
    if (!servers) return std::unexpected(servers.error());
    if (*servers != nullptr) {
        for (const Json& entry : **servers) {
            if (!entry.is_object()) return std::unexpected("wrong kind: remoteMcpServersConfig");
            auto uuid = json_strict::get_string(entry, "uuid");
            if (!uuid) return std::unexpected(uuid.error());
            auto name = json_strict::get_string(entry, "name");
            if (!name) return std::unexpected(name.error());
            // A missing uuid or name is kept as empty text instead of refusing the file;
            // build_names skips such servers.
            meta.remote_mcp_servers_config.push_back({uuid->value_or(""), name->value_or("")});
        }
    }
    meta.enabled_mcp_tools = any_member(object, "enabledMcpTools");
    return meta;
}

// The lock is held through the read and the parse, so threads asking for the same new file parse
// it once, and callers for other files wait meanwhile. Any difference in modification time, older
// or newer, counts as changed.
std::optional<DesktopSessionMeta> desktop_meta_cached(const fs::path& path, uint64_t mtime_ms) {
    MetaCache& cache = meta_cache();
    std::lock_guard guard(cache.lock);
    if (auto found = cache.entries.find(path.native());
        found != cache.entries.end() && found->second.mtime_ms == mtime_ms)
        return found->second.meta;
    std::optional<DesktopSessionMeta> meta;
    // The listing skips links; one put in a file's place since then is not followed either.
    if (auto bytes = files::read_regular(path, meta_file_max_bytes, files::FinalLink::refuse)) {
        if (auto parsed = parse_desktop_meta(*bytes)) meta = std::move(*parsed);
    }
    // Tested before the insert, so the map never exceeds 5000 entries: at 5000 it is emptied and
    // then holds just the new one.
    if (cache.entries.size() >= meta_cache_limit) cache.entries.clear();
    // Stored even when meta is empty, which keeps a broken file from being read again on every
    // call.
    cache.entries.insert_or_assign(path.native(), CachedMeta{mtime_ms, meta});
    return meta;
}

// The position moves on before the file is read, so a file that gives nothing is not tried again.
// With file 0 unreadable and file 1 good, a start at 0 returns the meta of file 1 and leaves the
// position at 2.
std::optional<DesktopSessionMeta> next_desktop_meta(std::span<const DesktopMetaFile> files, size_t& position) {
    while (position < files.size()) {
        const auto& file = files[position++];
        if (auto meta = desktop_meta_cached(file.path, file.mtime_ms)) return meta;
    }
    return std::nullopt;
}

std::optional<std::string> desktop_meta_lookup(std::string_view home, std::string_view key) {
    return desktop_meta_lookup(home, key, clocks::real());
}

// The lock is held during a rebuild, so other lookups wait for the new index. A key that is not
// found does not trigger a rebuild; a new title shows up only after the next one.
std::optional<std::string> desktop_meta_lookup(std::string_view home, std::string_view key,
                                               const clocks::Clock& clock) {
    NameIndex& index = name_index();
    std::lock_guard guard(index.lock);
    const auto now = clock.steady_now();
    // Another home folder forces a rebuild at once, whatever the age. The age counts from before
    // the scan, not from its end.
    if (!index.built || index.home != home || now - index.built_at >= name_index_max_age) {
        index.built_at = now;
        index.names = build_names(home);
        index.home = std::string(home);
        index.built = true;
    }
    if (auto found = index.names.find(std::string(key)); found != index.names.end()) return found->second;
    return std::nullopt;
}

// Matching is exact and case-sensitive. "manual" is first turned into "default", and "acceptEdits"
// gives "accept_edits".
std::string desktop_permission_mode(std::string_view word) {
    if (word == "manual") word = "default";
    static constexpr std::pair<std::string_view, std::string_view> table[] = {
        {"default", "default"}, {"acceptEdits", "accept_edits"}, {"plan", "plan"},
        {"auto", "auto"},       {"bypassPermissions", "bypass"},
    };
    for (const auto& [desktop, row] : table)
        if (word == desktop) return std::string(row);
    return {};
}

}  // namespace claude_sessions_list_desktop
