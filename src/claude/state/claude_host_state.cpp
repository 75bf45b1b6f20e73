#include "claude/state/claude_host_state.hpp"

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

// Drops the entries of `map` beyond `bound` with the smallest times, among equal times those whose session id
// sorts first; `spare` (just written) never goes. One partition of the entries, however many go: a file may
// hold far more than the bound.
template <typename Value, typename TimeOf>
void keep_latest(std::map<std::string, Value>& map, size_t bound, TimeOf time_of, const std::string* spare = nullptr) {
    if (map.size() <= bound) return;
    using Entry = typename std::map<std::string, Value>::iterator;
    std::vector<Entry> candidates;
    candidates.reserve(map.size());
    for (auto it = map.begin(); it != map.end(); ++it)
        if (spare == nullptr || it->first != *spare) candidates.push_back(it);
    const size_t drop = std::min(map.size() - bound, candidates.size());
    auto older = [&](Entry a, Entry b) {
        auto at = time_of(a->second), bt = time_of(b->second);
        return at != bt ? at < bt : a->first < b->first;
    };
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(drop), candidates.end(),
                     older);
    for (size_t i = 0; i < drop; ++i) map.erase(candidates[i]);
}

// The first entries of `map` beyond `bound` go: the smallest session ids.
template <typename Value>
void keep_greatest_ids(std::map<std::string, Value>& map, size_t bound) {
    if (map.size() > bound)
        map.erase(map.begin(), std::next(map.begin(), static_cast<std::ptrdiff_t>(map.size() - bound)));
}

template <typename Item>
void keep_last(std::vector<Item>& list, size_t bound) {
    if (list.size() > bound) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(bound));
}

int64_t seen_time(int64_t time) { return time; }
int64_t session_time(const Session& session) { return session.mark_ms; }

}  // namespace

void bound_tables(Kept& kept) {
    if (kept.folders.size() > max_folders) kept.folders.resize(max_folders);
    keep_latest(kept.seen, max_seen, seen_time);
    keep_last(kept.side, max_side);
    keep_last(kept.ultra_runs, max_ultra_runs);
    keep_greatest_ids(kept.runs, max_runs);
    keep_latest(kept.sessions, max_sessions, session_time);
    for (auto& [id, session] : kept.sessions) keep_last(session.own, max_own_ids);
}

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
    std::string text = render_kept(state.kept);
    // Pretty text is some three times the bytes of one line (eight with many short entries): a record of many
    // titled sessions that the load took in one line is written back so, rather than past the load's cap.
    if (text.size() > kept_file_max_bytes) text = render_kept(state.kept, Form::compact);
    return PendingSave{state.file_path, std::move(text), ++generation};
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
    if (save.text.size() > kept_file_max_bytes) {
        // The next start would refuse it; the file on disk keeps the last record it would take.
        lib::log_line(fmt::format("claude: claude.json not written: {} bytes, more than the {} a start reads",
                                  save.text.size(), kept_file_max_bytes));
        writer->written_ok = false;
        return false;
    }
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
    namespace fs = std::filesystem;
    fs::path path = app_data_folder / "claude.json";
    Kept loaded;
    std::optional<std::string> refused;
    // A pipe, a device, a folder or a file past the cap is refused as bad JSON is.
    if (auto bytes = state_file::read_text(path, kept_file_max_bytes); !bytes) {
        refused = std::move(bytes.error());
    } else if (*bytes) {
        auto kept = read_kept(**bytes);
        if (kept) loaded = std::move(*kept);
        else refused = std::move(kept.error());
    }
    Shared& instance = shared();
    std::lock_guard lock(instance.mutex);
    if (!instance.state.file_path.empty()) return;
    if (refused) {
        // What it holds (the pairing among it) may be worth more than a fresh record: it stays for a person.
        static auto* file = new state_file::KeptFile(  // never destroyed, as the record
            kept_file_max_bytes, [](const std::string& told) { lib::log_line("claude: " + told); });
        if (!file->refuse(path, *refused)) {
            instance.state.kept = std::move(loaded);
            return;
        }
    }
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
    keep_last(kept.side, max_side);
}

void set_ultra_run(Kept& kept, const std::string& session_id, bool ultra) {
    remove_all(kept.ultra_runs, session_id);
    if (ultra) kept.ultra_runs.push_back(session_id);
    keep_last(kept.ultra_runs, max_ultra_runs);
}

void set_run_settings(Kept& kept, const std::string& session_id, RunSettings settings) {
    kept.runs[session_id] = std::move(settings);
    keep_greatest_ids(kept.runs, max_runs);
}

void put_session(Kept& kept, const std::string& session_id, Session session) {
    kept.sessions[session_id] = std::move(session);
    keep_latest(kept.sessions, max_sessions, session_time, &session_id);
}

void add_own(Session& session, uint64_t reply_id) {
    if (std::find(session.own.begin(), session.own.end(), reply_id) == session.own.end())
        session.own.push_back(reply_id);
    keep_last(session.own, max_own_ids);
}

void set_seen(Kept& kept, const std::string& session_id, int64_t now_ms) {
    kept.seen[session_id] = now_ms;
    keep_latest(kept.seen, max_seen, seen_time);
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
