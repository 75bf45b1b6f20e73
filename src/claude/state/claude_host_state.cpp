#include "claude/state/claude_host_state.hpp"

#include "base/files.hpp"
#include "lib/log.hpp"
#include "base/state_file.hpp"
#include "base/origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <thread>

namespace claude_host_state {
namespace {

constexpr size_t max_folders = 100;
constexpr size_t max_seen = 1000;
constexpr size_t max_side = 1000;
constexpr size_t max_ultra_runs = 1000;
constexpr size_t max_runs = 1000;
constexpr size_t max_sessions = 500;

struct Shared {
    std::mutex mutex;
    HostState state;
    // A load under way: readers wait for it rather than see the defaults it is about to replace.
    std::atomic<bool> loading{false};
    std::mutex load_mutex;
    std::condition_variable loaded;
};

Shared& shared() {
    static Shared* instance = new Shared;  // never destroyed: every agent thread reads it until the process ends
    return *instance;
}

void remove_all(std::vector<std::string>& list, const std::string& value) {
    list.erase(std::remove(list.begin(), list.end(), value), list.end());
}

// The bounded tables at their limits come to under 4 MiB (500 sessions of 200 own ids make most of it,
// with 100 folders of the longest paths); the rest leaves room for the titles and keep-awake marks of some
// tens of thousands of sessions. A larger file is broken, and the load stays within a few times this.
constexpr uint64_t kept_file_max_bytes = 8 * 1024 * 1024;

std::optional<std::string> read_whole(const std::filesystem::path& path) {
    auto bytes = files::read_regular(path, kept_file_max_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

}  // namespace

locked::Locked<HostState> host_state_lock() {
    Shared& instance = shared();
    if (instance.loading.load()) {
        std::unique_lock lock(instance.load_mutex);
        instance.loaded.wait(lock, [&] { return !instance.loading.load(); });
    }
    return locked::Locked<HostState>(instance.mutex, instance.state);
}

Kept clone_kept(const Kept& kept) { return kept; }

bool kept_changed(const Kept& a, const Kept& b) { return !(a == b); }

std::filesystem::path json_tmp_path(const std::filesystem::path& path) {
    return state_file::temporary_sibling(path, "json.tmp");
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

namespace {

void load_file(const std::filesystem::path& app_data_folder) {
    std::filesystem::path path = app_data_folder / "claude.json";
    Kept loaded;
    if (auto bytes = read_whole(path)) {
        if (auto kept = read_kept(*bytes)) loaded = std::move(*kept);
    }
    Shared& instance = shared();
    std::lock_guard lock(instance.mutex);
    if (!instance.state.file_path.empty()) return;
    instance.state.kept = std::move(loaded);
    instance.state.file_path = path;
}

void end_load() {
    Shared& instance = shared();
    {
        std::lock_guard lock(instance.load_mutex);
        instance.loading.store(false);
    }
    instance.loaded.notify_all();
}

}  // namespace

void load_host_state(const std::optional<std::filesystem::path>& app_data_folder) {
    if (!app_data_folder) return;
    (void)host_state_lock();  // after a load under way
    load_file(*app_data_folder);
}

void start_loading_host_state(const std::optional<std::filesystem::path>& app_data_folder) {
    if (!app_data_folder) return;
    Shared& instance = shared();
    {
        std::lock_guard lock(instance.load_mutex);
        if (instance.loading.load()) return;
        instance.loading.store(true);
    }
    try {
        // A thread of its own: a job of the blocking pool could wait behind others that wait for the load.
        // Detached, since it touches only the folder it holds and the record that is never destroyed; an exit
        // during the read ends it with the process, before anything is written.
        std::thread([folder = *app_data_folder] {
            try {
                load_file(folder);
            } catch (...) {
                lib::log_caught("claude: claude.json not loaded");
            }
            end_load();
        }).detach();
    } catch (const std::system_error&) {
        end_load();
        load_file(*app_data_folder);
    }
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
