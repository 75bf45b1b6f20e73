#include "claude/state/claude_host_state.hpp"

#include "lib/log.hpp"
#include "base/state_file.hpp"
#include "base/origin.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <system_error>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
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

std::filesystem::path json_tmp_path(const std::filesystem::path& path) {
    return state_file::temporary_sibling(path, "json.tmp");
}

namespace {

// A record that had to give way is brought this far under the cap, so that the next ones do not at once.
constexpr uint64_t room_after_giving_way = kept_file_max_bytes / 16;

// A table's value in `form`, rendered again only when the table changed since or the form differs.
template <typename Table, typename Render>
const std::string& table_text(TableText& cached, const Stamped<Table>& table, Form form, Render render) {
    if (!cached.rendered || cached.stamp != table.stamp() || cached.form != form) {
        cached.text = render(*table, form);
        cached.rendered = true;
        cached.stamp = table.stamp();
        cached.form = form;
        cached.entries = table->size();
    }
    return cached.text;
}

// The bytes of a table's value in `form`, told from its current text in either form.
size_t text_size(const TableText& cached, Form form, size_t (*pretty_extra)(size_t)) {
    if (cached.form == form) return cached.text.size();
    const size_t extra = pretty_extra(cached.entries);
    return form == Form::pretty ? cached.text.size() + extra : cached.text.size() - extra;
}

}  // namespace

PendingSave prepare_save(HostState& state) {
    // Raised under the state's lock only, so the numbers follow the order of the changes.
    static std::atomic<uint64_t> generation{0};
    Kept& kept = state.kept;
    auto current = [&] {
        table_text(state.metas_text, kept.metas, state.metas_text.form, render_metas);
        table_text(state.awake_text, kept.awake, state.awake_text.form, render_awake);
        table_text(state.chosen_text, kept.chosen, state.chosen_text.form, render_awake);
    };
    auto size_in = [&](const Around& around, Form form) {
        return around.text.size() + text_size(state.metas_text, form, pretty_metas_extra) +
               text_size(state.awake_text, form, pretty_awake_extra) +
               text_size(state.chosen_text, form, pretty_awake_extra);
    };
    auto whole = [&](const Around& around, Form form) {
        const std::string& metas = table_text(state.metas_text, kept.metas, form, render_metas);
        const std::string& awake = table_text(state.awake_text, kept.awake, form, render_awake);
        return put_together(around, metas, awake, table_text(state.chosen_text, kept.chosen, form, render_awake));
    };
    current();
    Around pretty = render_around(kept, Form::pretty);
    if (size_in(pretty, Form::pretty) <= kept_file_max_bytes)
        return PendingSave{state.file_path, whole(pretty, Form::pretty), ++generation};
    pretty = Around();
    // Pretty text is some three times the bytes of one line (eight with many short entries): a record of many
    // titled sessions is written in one line rather than past the load's cap.
    Around compact = render_around(kept, Form::compact);
    if (const size_t size = size_in(compact, Form::compact); size > kept_file_max_bytes) {
        const size_t over = size - kept_file_max_bytes;
        const size_t gone = give_way(kept, over + room_after_giving_way);
        lib::log_line(fmt::format("claude: claude.json past its cap by {} bytes: the titles and keep-awake ids "
                                  "set the longest ago gave way ({} bytes)",
                                  over, gone));
    }
    return PendingSave{state.file_path, whole(compact, Form::compact), ++generation};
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

namespace {

bool has_choice(const Kept& kept, const std::string& session_id) {
    return kept.metas->contains(session_id) || std::ranges::find(*kept.awake, session_id) != kept.awake->end();
}

// After the person's change of the session's title, pin or keep-awake: it goes last in "chosen", as the newest
// choice, or out of it when nothing of the session's is kept any more.
void note_chosen(Kept& kept, const std::string& session_id) {
    const bool keeps = has_choice(kept, session_id);
    const auto& chosen = *kept.chosen;
    if (keeps && !chosen.empty() && chosen.back() == session_id) return;
    if (!keeps && std::ranges::find(chosen, session_id) == chosen.end()) return;
    auto& edited = kept.chosen.edit();
    std::erase(edited, session_id);
    if (keeps) edited.push_back(session_id);
}

}  // namespace

void set_meta(Kept& kept, const std::string& session_id, const Meta& meta) {
    const auto found = kept.metas->find(session_id);
    if (meta.title.empty() && !meta.pinned && meta.pin_ms == 0) {
        if (found == kept.metas->end()) return;
        kept.metas.edit().erase(session_id);
    } else if (found == kept.metas->end() || found->second != meta) {
        kept.metas.edit()[session_id] = meta;
    } else {
        return;
    }
    note_chosen(kept, session_id);
}

void set_awake(Kept& kept, const std::string& session_id, bool awake) {
    const auto& ids = *kept.awake;
    const auto count = std::count(ids.begin(), ids.end(), session_id);
    // Turned on, the session goes last, as the newest.
    const bool as_wanted = awake ? count == 1 && ids.back() == session_id : count == 0;
    if (as_wanted) return;
    auto& edited = kept.awake.edit();
    std::erase(edited, session_id);
    if (awake) edited.push_back(session_id);
    note_chosen(kept, session_id);
}

void tidy_chosen(Kept& kept) {
    const auto& chosen = *kept.chosen;
    std::unordered_set<std::string_view> later;
    std::vector<bool> stays(chosen.size(), false);
    bool any_gone = false;
    for (size_t i = chosen.size(); i-- > 0;) {
        stays[i] = later.insert(chosen[i]).second && has_choice(kept, chosen[i]);
        any_gone = any_gone || !stays[i];
    }
    if (!any_gone) return;
    later.clear();
    auto& edited = kept.chosen.edit();
    std::vector<std::string> staying;
    for (size_t i = 0; i < edited.size(); ++i)
        if (stays[i]) staying.push_back(std::move(edited[i]));
    edited = std::move(staying);
}

size_t give_way(Kept& kept, size_t bytes) {
    auto last_known = [&](const std::string& session_id, int64_t time) {
        if (auto seen = kept.seen.find(session_id); seen != kept.seen.end()) time = std::max(time, seen->second);
        if (auto session = kept.sessions.find(session_id); session != kept.sessions.end())
            time = std::max(time, session->second.mark_ms);
        return time;
    };
    // Sessions the record does not say the person chose when (place 0) go first, by the old guess of their age;
    // then the chosen ones in the order of their choice.
    std::unordered_map<std::string_view, size_t> place;
    place.reserve(kept.chosen->size());
    for (size_t i = 0; i < kept.chosen->size(); ++i) place[(*kept.chosen)[i]] = i + 1;
    struct Candidate {
        size_t place;
        int64_t time;
        const std::string* session_id;
    };
    std::vector<Candidate> candidates;
    candidates.reserve(kept.metas->size() + kept.awake->size());
    std::unordered_set<std::string_view> listed;
    auto add = [&](const std::string& session_id, int64_t pin_ms) {
        if (!listed.insert(session_id).second) return;
        const auto at = place.find(session_id);
        const size_t placed = at == place.end() ? 0 : at->second;
        candidates.push_back({placed, placed == 0 ? last_known(session_id, pin_ms) : 0, &session_id});
    };
    for (const auto& [session_id, meta] : *kept.metas) add(session_id, meta.pin_ms);
    for (const std::string& session_id : *kept.awake) add(session_id, 0);
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return std::tie(a.place, a.time, *a.session_id) < std::tie(b.place, b.time, *b.session_id);
    });
    const std::string* newest = kept.chosen->empty() ? nullptr : &kept.chosen->back();
    std::unordered_set<std::string> going;
    size_t gone = 0;
    bool metas_go = false, awake_goes = false, chosen_goes = false;
    for (const Candidate& candidate : candidates) {
        if (gone >= bytes) break;
        const std::string& session_id = *candidate.session_id;
        if (newest != nullptr && session_id == *newest) continue;
        if (auto meta = kept.metas->find(session_id); meta != kept.metas->end()) {
            gone += metas_entry_bytes(session_id, meta->second);
            metas_go = true;
        }
        const size_t awake = static_cast<size_t>(std::ranges::count(*kept.awake, session_id));
        gone += awake * awake_entry_bytes(session_id);
        awake_goes = awake_goes || awake > 0;
        if (candidate.place != 0) {
            gone += awake_entry_bytes(session_id);
            chosen_goes = true;
        }
        going.insert(session_id);
    }
    // The candidates point into the tables: what goes is noted first, then taken out in one pass each.
    candidates = {};
    listed.clear();
    place.clear();
    if (metas_go) {
        auto& metas = kept.metas.edit();
        for (const std::string& session_id : going) metas.erase(session_id);
    }
    auto keep_staying = [&](std::vector<std::string>& list) {
        std::erase_if(list, [&](const std::string& session_id) { return going.contains(session_id); });
    };
    if (awake_goes) keep_staying(kept.awake.edit());
    if (chosen_goes) keep_staying(kept.chosen.edit());
    return gone;
}

void set_seen(Kept& kept, const std::string& session_id, int64_t now_ms) {
    kept.seen[session_id] = now_ms;
    keep_latest(kept.seen, max_seen, seen_time);
}

std::optional<Meta> session_meta(const std::string& session_id) {
    auto state = host_state_lock();
    auto found = state->kept.metas->find(session_id);
    if (found == state->kept.metas->end()) return std::nullopt;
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
    const auto& awake = *state->kept.awake;
    return std::find(awake.begin(), awake.end(), session_id) != awake.end();
}

bool local_tools_allowed() { return host_state_lock()->kept.local_tools; }

std::optional<std::string> backend_origin(const lib::AppContext& context) {
    std::optional<origin::Origin> frontend = origin::of(context.frontend_url);
    if (!frontend) return std::nullopt;
    return origin::text(*frontend);
}

}  // namespace claude_host_state
