/*
 * Builds one sessions-list row for a CLI transcript by merging its summary, the desktop
 * application's facts, this host's kept state and the CLI's process records. cli_session_rows asks
 * cli_process about the session's process, conditions turns the answer into running, awaiting and
 * closed, and a fixed order of tests then picks one state word. The process records are read into
 * a process-wide snapshot behind a mutex, which later calls share until it is too old, the home
 * folder differs or it is forgotten. Until setup supplies the process information, the process
 * state is list_unavailable.
 */
#include "claude/sessions/claude_sessions_list_rows.hpp"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/state/claude_run_host.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "base/utf8.hpp"

namespace claude_sessions_list_rows {
namespace {

namespace fs = std::filesystem;
using claude_leveldb::DesktopSessionFacts;
using claude_sessions_records::SessionSummary;

// 30 minutes: how recent the transcript's last write must be to count as running when the process
// list is unavailable.
constexpr int64_t running_recently_ms = 1'800'000;
// A background task may have started up to 5 seconds before the recorded process start and still
// belong to that process.
constexpr int64_t task_start_slack_ms = 5'000;
// An error stays visible until activity more than 2 minutes later than the error; the present time
// plays no part.
constexpr int64_t error_shown_ms = 120'000;
// Counted in characters, not bytes.
constexpr size_t facts_title_chars = 200;

// What one pass over the process records found. listed stays false when the folder could not be
// opened, which keeps "no such process" apart from "cannot tell".
struct Snapshot {
    std::string home;
    std::chrono::steady_clock::time_point taken;
    bool listed = false;
    std::map<std::string, CliProcess> sessions;
};

// The mutex guards both the snapshot and the process information it is taken with.
struct LiveCliProcesses {
    std::mutex mutex;
    std::optional<Snapshot> snapshot;
    std::shared_ptr<platform::process_info::ProcessInfo> info;
};

LiveCliProcesses& live() {
    static LiveCliProcesses* instance = new LiveCliProcesses;  // used by pool threads until the process ends
    return *instance;
}

// Reads each record file and keeps those whose process still exists and fits the record. Records
// that are unreadable, malformed, without a session id or with a pid below 1 are skipped one by
// one.
Snapshot take_snapshot(std::string_view home, std::chrono::steady_clock::time_point now,
                       const platform::process_info::ProcessInfo& info) {
    Snapshot snapshot{std::string(home), now, false, {}};
    std::error_code error;
    fs::directory_iterator entries(claude_apps::cli_sessions_folder(fs::path(home)), error);
    if (error) return snapshot;
    snapshot.listed = true;
    size_t examined = 0;
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        if (entries->path().extension() != ".json") continue;
        // Only .json names count towards the limit, and they count before they are read, so
        // unreadable ones use it up too.
        if (++examined > process_records_max) break;
        auto bytes = files::read_regular(entries->path(), process_record_max_bytes - 1);
        if (!bytes) continue;
        auto record = parse_record(*bytes);
        if (!record || record->session_id.empty() || record->pid < 1) continue;
        auto start = info.start_ms(record->pid);
        // No start time for the pid means the record is not counted as a running process, as with
        // one left behind by a process that ended.
        if (!start) continue;
        // A pid can be reused by an unrelated process, so the recorded start must lie within the
        // slack of the actual one, in either direction. A record without a start time skips this
        // test.
        if (record->started_at != 0) {
            int64_t difference = record->started_at - *start;
            if (difference < 0) difference = -difference;
            if (difference > process_start_slack_ms) continue;
        }
        // Any status other than "busy" or "waiting", an empty one included, shows only that the
        // process is alive.
        CliProcessState state = record->status == "busy"      ? CliProcessState::busy
                                : record->status == "waiting" ? CliProcessState::waiting
                                                              : CliProcessState::alive;
        auto [found, added] = snapshot.sessions.try_emplace(record->session_id, CliProcess{state, record->started_at});
        // Several processes can name the same session. The greater enumerator wins, so the
        // declaration order of CliProcessState matters here, and the earliest start is kept so
        // that tasks of either process still count.
        if (!added) {
            found->second.state = std::max(found->second.state, state);
            found->second.started_at = std::min(found->second.started_at, record->started_at);
        }
    }
    return snapshot;
}

// The transcript's ms as a signed number.
int64_t signed_ms(uint64_t ms) { return static_cast<int64_t>(std::min<uint64_t>(ms, INT64_MAX)); }

// Steps one byte and then on to the next character boundary, so a multi-byte character is never
// split: two characters of "aéb" are three bytes. A shorter text comes back whole.
std::string first_chars(std::string_view text, size_t chars) {
    size_t at = 0;
    for (size_t count = 0; at < text.size() && count < chars; ++count) {
        ++at;
        while (at < text.size() && !utf8::is_char_boundary(text, at)) ++at;
    }
    return std::string(text.substr(0, at));
}

struct Conditions {
    bool running = false;
    bool awaiting = false;
    bool closed = false;
};

// A host entry counts only while it has a turn id other than 0. The hosts stay locked during the
// search.
bool held_by_host(const std::string& session_id) {
    auto hosts = claude_run_host::lock_hosts();
    for (const auto& host : hosts->hosts)
        if (host.session_id == session_id && host.turn_id && *host.turn_id != 0) return true;
    return false;
}

Conditions conditions(const std::string& session_id, CliProcess process, const SessionSummary& summary,
                      int64_t mtime_ms, int64_t now_ms) {
    Conditions result;
    // A turn held by this host counts as running whatever the process records say; they only add
    // whether it is waiting.
    if (held_by_host(session_id)) {
        result.running = true;
        result.awaiting = process.state == CliProcessState::waiting;
        return result;
    }
    auto has_task = [&](auto accept) {
        return std::any_of(summary.background_tasks.begin(), summary.background_tasks.end(),
                           [&](const auto& task) { return accept(static_cast<int64_t>(task.started_ms)); });
    };
    switch (process.state) {
        case CliProcessState::not_running: result.closed = true; break;
        // Without a process list the transcript has to do: it must look busy or have a background
        // task, and have been written less than 30 minutes ago.
        case CliProcessState::list_unavailable:
            if (summary.busy || has_task([](int64_t started) { return started >= 0; }))
                result.running = now_ms - mtime_ms < running_recently_ms;
            break;
        // A process that is merely alive runs only through a background task of its own. With a
        // start at 100,000 ms, a task from 96,000 counts and one from 94,000 belongs to an earlier
        // process.
        case CliProcessState::alive:
            result.running =
                has_task([&](int64_t started) { return started >= process.started_at - task_start_slack_ms; });
            break;
        case CliProcessState::busy:
        case CliProcessState::waiting:
            result.running = true;
            result.awaiting = process.state == CliProcessState::waiting;
            break;
    }
    return result;
}

}  // namespace

// Absent keys become 0 or empty text, which take_snapshot then judges; a key of the wrong kind
// refuses the record.
std::optional<Record> parse_record(std::string_view bytes) {
    auto document = json_strict::parse(bytes);
    if (!document || !document->is_object()) return std::nullopt;
    // The getters treat null like an absent key, so an explicit null has to be refused here.
    for (const char* key : {"pid", "sessionId", "startedAt", "status"})
        if (auto found = document->find(key); found != document->end() && found->is_null()) return std::nullopt;
    auto pid = json_strict::get_i64(*document, "pid");
    auto session_id = json_strict::get_string(*document, "sessionId");
    auto started_at = json_strict::get_i64(*document, "startedAt");
    auto status = json_strict::get_string(*document, "status");
    if (!pid || !session_id || !started_at || !status) return std::nullopt;
    // Checked before the narrowing cast, which would otherwise turn 4294967297 into pid 1.
    if (pid->value_or(0) < INT32_MIN || pid->value_or(0) > INT32_MAX) return std::nullopt;
    return Record{static_cast<int32_t>(pid->value_or(0)), session_id->value_or(""), started_at->value_or(0),
                  status->value_or("")};
}

// The old snapshot is dropped together with the old source, so the next cli_process call reads the
// records through the new one.
void setup(std::shared_ptr<platform::process_info::ProcessInfo> info) {
    std::lock_guard lock(live().mutex);
    live().info = std::move(info);
    live().snapshot.reset();
}

// Makes the next cli_process call read the records again instead of waiting for the snapshot to
// age.
void forget_process_snapshot() {
    std::lock_guard lock(live().mutex);
    live().snapshot.reset();
}

CliProcess cli_process(std::string_view home, const std::string& session_id) {
    return cli_process(home, session_id, clocks::real());
}

// The mutex is held while a new snapshot is taken, so callers that arrive together share one pass
// over the records. A snapshot whose folder could not be opened is kept for the same time as a
// good one.
CliProcess cli_process(std::string_view home, const std::string& session_id, const clocks::Clock& clock) {
    LiveCliProcesses& processes = live();
    std::lock_guard lock(processes.mutex);
    auto now = clock.steady_now();
    std::optional<Snapshot>& snapshot = processes.snapshot;
    if (!snapshot || snapshot->home != home || now - snapshot->taken > process_snapshot_age) {
        if (!processes.info) return {CliProcessState::list_unavailable, 0};
        snapshot = take_snapshot(home, now, *processes.info);
    }
    if (!snapshot->listed) return {CliProcessState::list_unavailable, 0};
    auto found = snapshot->sessions.find(session_id);
    if (found == snapshot->sessions.end()) return {CliProcessState::not_running, 0};
    return found->second;
}

// Takes the first family word found anywhere in the model name, case-sensitively; a name with none
// of them gives empty text.
std::string model_family(std::string_view model) {
    for (std::string_view family : {"opus", "sonnet", "haiku", "fable"})
        if (model.find(family) != std::string_view::npos) return std::string(family);
    return {};
}

claude_proto::SessionRow cli_session_rows(const claude_sessions_list::TranscriptFile& transcript,
                                          const SessionSummary& summary,
                                          const std::optional<DesktopSessionFacts>& given_facts, std::string_view home,
                                          int64_t now_ms) {
    // Without desktop facts the unread mark is set to unknown, so the row does not claim an answer
    // the desktop application never gave.
    DesktopSessionFacts facts;
    if (given_facts) facts = *given_facts;
    else facts.unread = claude_leveldb::unread_unknown;
    const std::string& id = transcript.session_id;
    const int64_t mtime = signed_ms(transcript.mtime_ms);
    claude_proto::SessionRow row;
    row.set_session_id(id);
    row.set_folder(claude_sessions_list::tilde_path(!facts.folder.empty() ? facts.folder : summary.cwd, home));

    std::optional<claude_host_state::Meta> meta = claude_host_state::session_meta(id);
    // Title order: the one kept by this host, the desktop application's, then the first non-empty
    // text of the summary. With none of them the title stays unset.
    if (meta && !meta->title.empty()) row.set_title(meta->title);
    else if (!facts.title.empty()) row.set_title(first_chars(facts.title, facts_title_chars));
    else {
        for (const std::string* text :
             {&summary.custom_title, &summary.ai_title, &summary.summary, &summary.first_prompt})
            if (!text->empty()) {
                row.set_title(*text);
                break;
            }
    }
    row.set_activity_ms(static_cast<uint64_t>(facts.last_activity_ms > 0 ? facts.last_activity_ms : mtime));
    row.set_event_count(static_cast<int32_t>(summary.message_count));  // the unknown count travels as -1
    const bool live = claude_sessions_list::is_live_transcript(transcript, now_ms);
    row.set_live(live);
    row.set_desktop_fact_7(facts.forked_from);
    row.set_desktop_idle(facts.archived);
    row.set_created_ms(static_cast<uint64_t>(std::max<int64_t>(facts.created_ms, 0)));
    // Being hosted here outranks being live, so a live hosted session still shows the host as its
    // source.
    row.set_source(claude_run_host::is_hosted(id) ? "murmurly" : live ? "desktop" : "");
    row.set_desktop_fact_11(facts.scheduled_task_id);
    row.set_model_at_ms(summary.context_tokens);
    row.set_model(summary.model);
    if (meta) {
        row.set_pinned(meta->pinned);
        row.set_pinned_ms(static_cast<uint64_t>(std::max<int64_t>(meta->pin_ms, 0)));
    }
    row.set_desktop_fact_16(facts.fork_root);

    // Model choice: the desktop application's settings when it has any, else the kept ones.
    std::string chosen_model;
    // One setting is enough to take all three from the desktop facts, empty ones included; the two
    // sources are never mixed.
    if (!facts.model.empty() || !facts.effort.empty() || facts.ultracode) {
        chosen_model = facts.model;
        row.set_effort(facts.effort);
        row.set_ultracode(facts.ultracode);
    } else {
        claude_host_state::SessionRunSettings kept = claude_host_state::session_run_settings(id);
        chosen_model = kept.model;
        row.set_effort(kept.effort);
        row.set_ultracode(kept.ultra);
    }
    // With no chosen model, the family comes from the model the transcript names.
    row.set_family(model_family(!chosen_model.empty() ? chosen_model : summary.model));

    CliProcess process = cli_process(home, id);

    int64_t seen = 0;
    {
        // The block releases the host state lock before the calls further down, keeps_awake among
        // them.
        auto state = claude_host_state::host_state_lock();
        if (auto found = state->kept.seen.find(id); found != state->kept.seen.end()) seen = found->second;
    }
    int64_t activity = mtime;
    if (facts.last_activity_ms != 0) {
        const int64_t last = facts.last_activity_ms;
        // Makes the comparison of activity and seen follow the desktop's unread mark. With last
        // activity 1000 and seen 400, an unread mark gives seen 999, so 1000 > 999 reads as
        // unread; without the mark seen rises to at least 1000 and the row is read.
        if (seen < last && facts.unread == claude_leveldb::unread_yes) seen = std::max<int64_t>(last - 1, 1);
        else seen = std::max({seen, facts.last_focused_ms, last});
        activity = last;
    }
    // Negative times become 0 before the cast, which would turn them into huge unsigned values.
    row.set_last_ms(static_cast<uint64_t>(std::max<int64_t>(activity, 0)));
    row.set_seen_ms(static_cast<uint64_t>(std::max<int64_t>(seen, 0)));

    Conditions is = conditions(id, process, summary, mtime, now_ms);
    row.set_busy(is.running);
    row.set_keep_awake(claude_host_state::keeps_awake(id));
    std::string state;
    // The first match wins, so the order is the rule: archived sessions show idle even while
    // waiting, and unread outranks running. The busy flag set above still tells that an unread
    // session is running.
    if (is.awaiting) state = facts.archived ? "idle" : "awaiting";
    else if (facts.archived) state = "idle";
    else if (facts.error_ms >= 1 && facts.error_ms + error_shown_ms >= std::max(facts.last_activity_ms, mtime))
        state = "error";
    else if (activity > seen) state = "unread";
    else if (is.running) state = "running";
    else if (is.closed) state = "closed";
    else state = "idle";
    row.set_state(state);
    row.set_permission_mode(facts.permission_mode);
    return row;
}

}  // namespace claude_sessions_list_rows
