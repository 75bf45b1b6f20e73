#include "claude/zephyn/zephyn_scope.hpp"

#include "base/json_strict.hpp"
#include "base/state_file.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace zephyn_scope {
namespace {

namespace fs = std::filesystem;
using json_strict::Json;

// A hundred grants with the longest paths stay well below this. The load refuses a larger file, so no save
// writes one.
constexpr uint64_t kept_file_max_bytes = 4 * 1024 * 1024;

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

state_file::KeptFile& kept_file() {
    static auto* instance = new state_file::KeptFile(  // never destroyed, as the state
        kept_file_max_bytes, [](const std::string& told) { lib::log_line("zephyn: " + told); }, "broken");
    return *instance;
}

}  // namespace

locked::Locked<ZephynState> lock_state() {
    static auto* mutex = new std::mutex;  // never destroyed: link and pool threads ask it until the process ends
    static auto* state = new ZephynState;
    return locked::Locked<ZephynState>(*mutex, *state);
}

bool files_allowed() { return lock_state()->files; }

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

Salvaged salvage_kept(std::string_view bytes) {
    Salvaged salvaged;
    auto parsed = json_strict::parse(bytes);
    if (!parsed) {
        salvaged.problem = parsed.error();
        return salvaged;
    }
    if (!parsed->is_object()) {
        salvaged.problem = "not an object";
        return salvaged;
    }
    auto files = json_strict::get_bool(*parsed, "files");
    auto grants = json_strict::get_array(*parsed, "grants");
    if (!files || !grants) {
        salvaged.problem = !files ? files.error() : grants.error();
        return salvaged;
    }
    if (*grants != nullptr) {
        for (const Json& item : **grants) {
            auto grant = read_grant(item);
            if (grant) salvaged.kept.grants.push_back(std::move(*grant));
            else if (!salvaged.problem) salvaged.problem = grant.error();
        }
    }
    // A file broken in part may have been changed by hand or by a fault: the switch is asked for again.
    salvaged.kept.files = salvaged.problem ? false : files->value_or(false);
    return salvaged;
}

std::string kept_text(const Kept& kept) {
    nlohmann::ordered_json root;
    root["files"] = kept.files;
    root["grants"] = nlohmann::ordered_json::array();
    for (const KeptGrant& grant : kept.grants) {
        nlohmann::ordered_json item;
        item["id"] = grant.id;
        item["root"] = grant.root;
        item["name"] = grant.name;
        item["writable"] = grant.writable;
        item["added_ms"] = grant.added_ms;
        root["grants"].push_back(std::move(item));
    }
    return root.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void save_grants(const ZephynState& state) {
    if (state.file_path.empty()) return;
    std::string text = kept_text(Kept{state.files, state.grants});
    auto not_written = [](const std::string& why) {
        lib::log_line(fmt::format("zephyn: zephyn.json not written: {}", why));
    };
    if (auto fits = kept_file().fits(text); !fits) return not_written(fits.error());
    std::error_code error;
    fs::create_directories(state.file_path.parent_path(), error);
    if (error) return not_written(error.message());
    if (auto written = state_file::write_whole(state.file_path, text); !written) not_written(written.error());
}

std::vector<KeptGrant> usable_grants(const std::vector<KeptGrant>& grants) {
    std::vector<KeptGrant> kept;
    for (const KeptGrant& grant : grants) {
        if (kept.size() >= max_grants) break;
        if (grant.id.size() <= 3 || !grant.id.starts_with("grt_")) continue;
        std::error_code error;
        fs::path canonical = fs::canonical(grant.root, error);
        if (error || !same_path(canonical.string(), grant.root) || !fs::is_directory(canonical, error)) continue;
        bool repeated = std::any_of(kept.begin(), kept.end(), [&](const KeptGrant& earlier) {
            return earlier.id == grant.id || same_path(earlier.root, grant.root);
        });
        if (repeated) continue;
        kept.push_back(grant);
    }
    return kept;
}

void load_state(const std::optional<std::filesystem::path>& app_data_folder) {
    if (!app_data_folder) return;
    fs::path path = *app_data_folder / "zephyn.json";
    Kept loaded;
    std::optional<std::string> problem;
    // A pipe, a device, a folder or a file far past any hundred grants is as broken as bad JSON.
    if (auto bytes = state_file::read_text(path, kept_file_max_bytes); !bytes) {
        problem = bytes.error();
    } else if (*bytes) {
        Salvaged salvaged = salvage_kept(**bytes);
        loaded = std::move(salvaged.kept);
        problem = std::move(salvaged.problem);
    }
    auto state = lock_state();
    if (!state->file_path.empty()) return;
    if (problem) {
        // The broken file stays for a person to look at, and the grants that could be read stay kept
        // (a grant whose folder is away for now included), instead of all being lost at the next save.
        if (!kept_file().refuse(path, *problem)) {
            // Never written over: the grants read stay in memory for this run, and nothing is saved.
            state->files = loaded.files;
            state->grants = usable_grants(loaded.grants);
            return;
        }
        save_grants(ZephynState{loaded.files, loaded.grants, path});
    }
    state->files = loaded.files;
    state->grants = usable_grants(loaded.grants);
    state->file_path = path;
}

}  // namespace zephyn_scope
