#include "claude/state/claude_host_state.hpp"

#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "lib/log.hpp"
#include "base/state_file.hpp"
#include "base/origin.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <limits>

namespace claude_host_state {
namespace {

using json_strict::Json;
using Ordered = nlohmann::ordered_json;

constexpr size_t max_folders = 100;
constexpr size_t max_seen = 1000;
constexpr size_t max_side = 1000;
constexpr size_t max_ultra_runs = 1000;
constexpr size_t max_runs = 1000;
constexpr size_t max_sessions = 500;

struct Shared {
    std::mutex mutex;
    HostState state;
};

Shared& shared() {
    static Shared* instance = new Shared;  // never destroyed: every agent thread reads it until the process ends
    return *instance;
}

// Reading fails the whole record on the first fault; the text says where, for tests.
struct Unreadable {
    std::string what;
};

template <typename T>
T need(std::expected<T, std::string> value) {
    if (!value) throw Unreadable{value.error()};
    return std::move(*value);
}

void check(bool ok, std::string_view what) {
    if (!ok) throw Unreadable{std::string(what)};
}

int64_t as_i64(const Json& value, std::string_view what) {
    check(value.is_number_integer(), what);
    if (value.is_number_unsigned()) check(value.get<uint64_t>() <= INT64_MAX, what);
    return value.get<int64_t>();
}

int32_t as_i32(const Json& value, std::string_view what) {
    int64_t wide = as_i64(value, what);
    check(wide >= INT32_MIN && wide <= INT32_MAX, what);
    return static_cast<int32_t>(wide);
}

uint64_t as_u64(const Json& value, std::string_view what) {
    check(value.is_number_unsigned(), what);
    return value.get<uint64_t>();
}

std::string as_string(const Json& value, std::string_view what) {
    check(value.is_string(), what);
    return value.get<std::string>();
}

bool as_bool(const Json& value, std::string_view what) {
    check(value.is_boolean(), what);
    return value.get<bool>();
}

// A member that must be of one kind when present; null counts as absent only where the record allows it.
const Json* member(const Json& object, std::string_view key) {
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::vector<std::string> string_list(const Json& value, std::string_view what) {
    check(value.is_array(), what);
    std::vector<std::string> out;
    for (const Json& item : value) out.push_back(as_string(item, what));
    return out;
}

const Json& object_of(const Json& value, std::string_view what) {
    check(value.is_object(), what);
    return value;
}

Session read_session(const Json& value) {
    const Json& object = object_of(value, "sessions");
    Session session;
    if (const Json* v = member(object, "started")) session.started = as_bool(*v, "started");
    if (const Json* v = member(object, "mark_ms")) session.mark_ms = as_i64(*v, "mark_ms");
    if (const Json* v = member(object, "own")) {
        check(v->is_array(), "own");
        for (const Json& id : *v) session.own.push_back(as_u64(id, "own"));
    }
    return session;
}

Kept read_record(const Json& root) {
    check(root.is_object(), "not an object");
    Kept kept;
    if (const Json* v = member(root, "device_id")) kept.device_id = as_u64(*v, "device_id");
    if (const Json* v = member(root, "org_id")) kept.org_id = as_u64(*v, "org_id");
    if (const Json* v = member(root, "user_id")) kept.user_id = as_u64(*v, "user_id");
    if (const Json* v = member(root, "off")) kept.off = as_bool(*v, "off");
    if (const Json* v = member(root, "local_tools")) kept.local_tools = as_bool(*v, "local_tools");
    if (const Json* v = member(root, "mode")) kept.mode = as_string(*v, "mode");
    if (const Json* v = member(root, "model")) kept.model = as_string(*v, "model");
    if (const Json* v = member(root, "effort")) kept.effort = as_string(*v, "effort");
    if (const Json* v = member(root, "ultracode"); v && !v->is_null()) kept.ultracode = as_bool(*v, "ultracode");
    if (const Json* v = member(root, "folders")) kept.folders = string_list(*v, "folders");
    if (const Json* v = member(root, "limits"); v && !v->is_null()) {
        check(v->is_array() && v->size() == 4, "limits");
        kept.limits = UsageLimits{as_i32((*v)[0], "limits"), as_i64((*v)[1], "limits"), as_i32((*v)[2], "limits"),
                                  as_i64((*v)[3], "limits")};
    }
    if (const Json* v = member(root, "metas")) {
        for (const auto& [id, meta] : object_of(*v, "metas").items()) {
            check(meta.is_array() && meta.size() == 3, "metas");
            kept.metas[id] = Meta{as_string(meta[0], "metas"), as_bool(meta[1], "metas"), as_i64(meta[2], "metas")};
        }
    }
    if (const Json* v = member(root, "seen")) {
        for (const auto& [id, time] : object_of(*v, "seen").items()) kept.seen[id] = as_i64(time, "seen");
    }
    if (const Json* v = member(root, "awake")) kept.awake = string_list(*v, "awake");
    if (const Json* v = member(root, "side")) kept.side = string_list(*v, "side");
    if (const Json* v = member(root, "sign_in")) kept.sign_in = as_i32(*v, "sign_in");
    if (const Json* v = member(root, "sessions")) {
        for (const auto& [id, session] : object_of(*v, "sessions").items()) kept.sessions[id] = read_session(session);
    }
    if (const Json* v = member(root, "runs")) {
        for (const auto& [id, run] : object_of(*v, "runs").items()) {
            check(run.is_array() && run.size() == 2, "runs");
            kept.runs[id] = RunSettings{as_string(run[0], "runs"), as_string(run[1], "runs")};
        }
    }
    if (const Json* v = member(root, "ultra_runs")) kept.ultra_runs = string_list(*v, "ultra_runs");
    return kept;
}

// The four maps keep the later of two equal session ids; every other object refuses duplicates.
bool is_map(std::span<const std::string> path) {
    return path.size() == 1 && (path[0] == "metas" || path[0] == "seen" || path[0] == "sessions" || path[0] == "runs");
}

Ordered render_record(const Kept& kept) {
    Ordered root = Ordered::object();
    root["device_id"] = kept.device_id;
    root["org_id"] = kept.org_id;
    root["user_id"] = kept.user_id;
    root["off"] = kept.off;
    root["local_tools"] = kept.local_tools;
    root["mode"] = kept.mode;
    root["model"] = kept.model;
    root["effort"] = kept.effort;
    root["ultracode"] = kept.ultracode ? Ordered(*kept.ultracode) : Ordered(nullptr);
    root["folders"] = kept.folders;
    root["limits"] = kept.limits ? Ordered::array({kept.limits->five_hour_pct, kept.limits->five_hour_resets_ms,
                                                   kept.limits->week_pct, kept.limits->week_resets_ms})
                                 : Ordered(nullptr);
    Ordered metas = Ordered::object();
    for (const auto& [id, meta] : kept.metas) metas[id] = Ordered::array({meta.title, meta.pinned, meta.pin_ms});
    root["metas"] = std::move(metas);
    Ordered seen = Ordered::object();
    for (const auto& [id, time] : kept.seen) seen[id] = time;
    root["seen"] = std::move(seen);
    root["awake"] = kept.awake;
    root["side"] = kept.side;
    root["sign_in"] = kept.sign_in;
    Ordered sessions = Ordered::object();
    for (const auto& [id, session] : kept.sessions) {
        Ordered entry = Ordered::object();
        entry["started"] = session.started;
        entry["mark_ms"] = session.mark_ms;
        entry["own"] = session.own;
        sessions[id] = std::move(entry);
    }
    root["sessions"] = std::move(sessions);
    Ordered runs = Ordered::object();
    for (const auto& [id, run] : kept.runs) runs[id] = Ordered::array({run.model, run.effort});
    root["runs"] = std::move(runs);
    root["ultra_runs"] = kept.ultra_runs;
    return root;
}

void remove_all(std::vector<std::string>& list, const std::string& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// The kept lists at their limits, with paths of any length, stay well below this; a larger file is broken.
constexpr uint64_t kept_file_max_bytes = 32 * 1024 * 1024;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = files::read_regular(path, kept_file_max_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

locked::Locked<HostState> host_state_lock() {
    Shared& instance = shared();
    return locked::Locked<HostState>(instance.mutex, instance.state);
}

Kept clone_kept(const Kept& kept) { return kept; }

bool kept_changed(const Kept& a, const Kept& b) { return !(a == b); }

std::filesystem::path json_tmp_path(const std::filesystem::path& path) {
    return state_file::temporary_sibling(path, "json.tmp");
}

std::expected<Kept, std::string> read_kept(std::string_view bytes) {
    auto parsed = json_strict::parse_with_maps(bytes, is_map);
    if (!parsed) return std::unexpected(parsed.error());
    try {
        return read_record(*parsed);
    } catch (const Unreadable& fault) {
        return std::unexpected("wrong kind: " + fault.what);
    }
}

std::string render_kept(const Kept& kept) {
    // Paths picked by the person may hold bytes that are not UTF-8; they are written replaced.
    return render_record(kept).dump(2, ' ', false, Ordered::error_handler_t::replace);
}

PendingSave prepare_save(const HostState& state) {
    // Raised under the state's lock only, so the numbers follow the order of the changes.
    static std::atomic<uint64_t> generation{0};
    return PendingSave{state.file_path, render_kept(state.kept), ++generation};
}

bool write_save(const PendingSave& save) {
    struct Writer {
        std::mutex mutex;
        uint64_t written = 0;  // the generation of the newest record written or tried
        bool written_ok = true;
    };
    static auto* writer = new Writer;  // never destroyed: agent threads save until the process ends
    std::lock_guard lock(writer->mutex);
    if (save.generation <= writer->written) return writer->written_ok;
    writer->written = save.generation;
    std::error_code error;
    std::filesystem::create_directories(save.path.parent_path(), error);
    if (error) {
        lib::log_line(fmt::format("claude: claude.json not written: {}", error.message()));
        writer->written_ok = false;
        return false;
    }
    auto written = state_file::write_whole(save.path, save.text, "json.tmp");
    if (!written) lib::log_line(fmt::format("claude: claude.json not written: {}", written.error()));
    writer->written_ok = written.has_value();
    return writer->written_ok;
}

void load_host_state(const std::optional<std::filesystem::path>& app_data_folder) {
    if (!app_data_folder) return;
    std::filesystem::path path = *app_data_folder / "claude.json";
    Kept loaded;
    if (auto bytes = read_whole(path)) {
        if (auto kept = read_kept(*bytes)) loaded = std::move(*kept);
    }
    auto state = host_state_lock();
    if (!state->file_path.empty()) return;
    state->kept = std::move(loaded);
    state->file_path = path;
}

void pick_folder(Kept& kept, const std::string& folder) {
    remove_all(kept.folders, folder);
    kept.folders.insert(kept.folders.begin(), folder);
    if (kept.folders.size() > max_folders) kept.folders.resize(max_folders);
}

void add_side(Kept& kept, const std::string& session_id) {
    kept.side.push_back(session_id);
    if (kept.side.size() > max_side) kept.side.erase(kept.side.begin());
}

void set_ultra_run(Kept& kept, const std::string& session_id, bool ultra) {
    remove_all(kept.ultra_runs, session_id);
    if (ultra) kept.ultra_runs.push_back(session_id);
    // A kept file may hold more than the limit: the oldest beyond it go.
    if (kept.ultra_runs.size() > max_ultra_runs)
        kept.ultra_runs.erase(kept.ultra_runs.begin(),
                              kept.ultra_runs.end() - static_cast<std::ptrdiff_t>(max_ultra_runs));
}

void set_run_settings(Kept& kept, const std::string& session_id, RunSettings settings) {
    kept.runs[session_id] = std::move(settings);
    while (kept.runs.size() > max_runs) kept.runs.erase(kept.runs.begin());
}

void put_session(Kept& kept, const std::string& session_id, Session session) {
    kept.sessions[session_id] = std::move(session);
    while (kept.sessions.size() > max_sessions) {
        // The map is in session-id order, so the first smallest time found is the one whose id sorts first.
        auto oldest = kept.sessions.end();
        for (auto it = kept.sessions.begin(); it != kept.sessions.end(); ++it) {
            if (it->first == session_id) continue;
            if (oldest == kept.sessions.end() || it->second.mark_ms < oldest->second.mark_ms) oldest = it;
        }
        kept.sessions.erase(oldest);
    }
}

void set_seen(Kept& kept, const std::string& session_id, int64_t now_ms) {
    kept.seen[session_id] = now_ms;
    while (kept.seen.size() > max_seen) {
        auto oldest = kept.seen.begin();
        for (auto it = kept.seen.begin(); it != kept.seen.end(); ++it)
            if (it->second < oldest->second) oldest = it;
        kept.seen.erase(oldest);
    }
}

std::optional<Meta> session_meta(const std::string& session_id) {
    auto state = host_state_lock();
    auto found = state->kept.metas.find(session_id);
    if (found == state->kept.metas.end()) return std::nullopt;
    return found->second;
}

SessionRunSettings session_run_settings(const std::string& session_id) {
    auto state = host_state_lock();
    const Kept& kept = state->kept;
    SessionRunSettings settings;
    if (auto found = kept.runs.find(session_id); found != kept.runs.end()) {
        settings.model = found->second.model;
        settings.effort = found->second.effort;
    }
    // The session's own kept effort, never the host-wide one: that only applies to runs still to start.
    if (settings.effort == "ultracode") return {settings.model, "", true};
    settings.ultra = std::find(kept.ultra_runs.begin(), kept.ultra_runs.end(), session_id) != kept.ultra_runs.end();
    return settings;
}

bool keeps_awake(const std::string& session_id) {
    auto state = host_state_lock();
    const auto& awake = state->kept.awake;
    return std::find(awake.begin(), awake.end(), session_id) != awake.end();
}

bool local_tools_allowed() { return host_state_lock()->kept.local_tools; }

std::optional<std::string> backend_origin(const lib::AppContext& context) {
    std::optional<origin::Origin> frontend = origin::of(context.frontend_url);
    if (!frontend) return std::nullopt;
    return origin::text(*frontend);
}

}  // namespace claude_host_state
