/*
 * Loads the saved files switch and folder grants from zephyn.json into one state shared by the
 * whole process. Parsing is strict and rejects the file as a whole, while usable_grants then drops
 * single grants that no longer fit the disk. Both steps run before the state's lock is taken, and
 * only the first load to finish is stored.
 */
#include "claude/workspace/zephyn_scope.hpp"

#include "base/json_strict.hpp"

#include <algorithm>
#include <fstream>
#include <sstream>

namespace zephyn_scope {
namespace {

namespace fs = std::filesystem;
using json_strict::Json;

constexpr size_t max_grants = 100;

// Each getter's result has two layers: an error means the key holds the wrong kind of value, an
// empty optional means the key is absent. The double dereference at the end relies on both checks.
std::expected<KeptGrant, std::string> read_grant(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("wrong kind: grants"));
    auto id = json_strict::get_string(value, "id");
    auto root = json_strict::get_string(value, "root");
    auto name = json_strict::get_string(value, "name");
    auto writable = json_strict::get_bool(value, "writable");
    auto added = json_strict::get_i64(value, "added_ms");
    if (!id || !root || !name || !writable || !added) return std::unexpected(std::string("wrong kind: grants"));
    if (!*id || !*root || !*name || !*writable || !*added) return std::unexpected(std::string("missing grant key"));
    return KeptGrant{**id, **root, **name, **writable, **added};
}

bool same_path(const std::string& a, const std::string& b) { return fs::path(a) == fs::path(b); }

}  // namespace

// The mutex is not recursive: a thread that still holds the returned object must not call this
// again.
locked::Locked<ZephynState> lock_state() {
    static auto* mutex = new std::mutex;  // never destroyed: link and pool threads ask it until the process ends
    static auto* state = new ZephynState;
    return locked::Locked<ZephynState>(*mutex, *state);
}

bool files_allowed() { return lock_state()->files; }

// One bad grant fails the whole read. An absent "files" key means off, and absent "grants" means
// an empty list.
std::expected<Kept, std::string> read_kept(std::string_view bytes) {
    auto parsed = json_strict::parse(bytes);
    if (!parsed) return std::unexpected(parsed.error());
    if (!parsed->is_object()) return std::unexpected(std::string("not an object"));
    Kept kept;
    auto files = json_strict::get_bool(*parsed, "files");
    if (!files) return std::unexpected(files.error());
    kept.files = files->value_or(false);
    auto grants = json_strict::get_array(*parsed, "grants");
    if (!grants) return std::unexpected(grants.error());
    if (*grants != nullptr) {
        for (const Json& item : **grants) {
            auto grant = read_grant(item);
            if (!grant) return std::unexpected(grant.error());
            kept.grants.push_back(std::move(*grant));
        }
    }
    return kept;
}

// Keeps the file's order, and the first of two grants sharing an id or a root wins. The limit of
// 100 counts grants kept, not those skipped.
std::vector<KeptGrant> usable_grants(const std::vector<KeptGrant>& grants) {
    std::vector<KeptGrant> kept;
    for (const KeptGrant& grant : grants) {
        if (kept.size() >= max_grants) break;
        if (grant.id.size() <= 3 || !grant.id.starts_with("grt_")) continue;
        std::error_code error;
        fs::path canonical = fs::canonical(grant.root, error);
        // The root must still exist as a directory and already be written in canonical form. A
        // root that now leads through a symbolic link resolves to another path and is dropped.
        if (error || !same_path(canonical.string(), grant.root) || !fs::is_directory(canonical, error)) continue;
        bool repeated = std::any_of(kept.begin(), kept.end(), [&](const KeptGrant& earlier) {
            return earlier.id == grant.id || same_path(earlier.root, grant.root);
        });
        if (repeated) continue;
        kept.push_back(grant);
    }
    return kept;
}

// A missing or rejected file leaves the defaults, but its path is still stored.
void load_state(const std::optional<std::filesystem::path>& app_data_folder) {
    if (!app_data_folder) return;
    fs::path path = *app_data_folder / "zephyn.json";
    Kept loaded;
    std::ifstream file(path, std::ios::binary);
    if (file) {
        std::ostringstream bytes;
        bytes << file.rdbuf();
        if (auto kept = read_kept(bytes.str())) loaded = std::move(*kept);
    }
    loaded.grants = usable_grants(loaded.grants);
    auto state = lock_state();
    // A non-empty path marks the state as loaded, so a later load cannot overwrite changes made
    // since.
    if (!state->file_path.empty()) return;
    state->files = loaded.files;
    state->grants = std::move(loaded.grants);
    state->file_path = path;
}

}  // namespace zephyn_scope
