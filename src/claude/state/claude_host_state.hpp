#pragma once
// The agent host's process-wide state: the record kept in claude.json behind one lock, its file form,
// its load and save, and the small readers several parts of the agent share. Any thread; every read and
// change takes the lock briefly, and a change's file is written after the lock is released.

#include "lib/config.hpp"
#include "base/locked.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_host_state {

// The ids a session keeps of its runs' turns.
inline constexpr size_t max_own_ids = 200;

// The bounded tables at their limits come to under 4 MiB (500 sessions of 200 own ids make most of it,
// with 100 folders of the longest paths); the rest leaves room for the titles and keep-awake marks of some
// tens of thousands of sessions. A larger file is refused by the load, so no save writes one.
inline constexpr uint64_t kept_file_max_bytes = 8 * 1024 * 1024;

// A session in which fresh turns of this program ran.
struct Session {
    bool started = false;
    int64_t mark_ms = 0;
    std::vector<uint64_t> own;  // each once, the max_own_ids most recent, the newest last
    bool operator==(const Session&) const = default;
};

// A session's kept title and pin.
struct Meta {
    std::string title;
    bool pinned = false;
    int64_t pin_ms = 0;
    bool operator==(const Meta&) const = default;
};

// A session's kept model and effort.
struct RunSettings {
    std::string model;
    std::string effort;
    bool operator==(const RunSettings&) const = default;
};

// The last usage windows.
struct UsageLimits {
    int32_t five_hour_pct = 0;
    int64_t five_hour_resets_ms = 0;
    int32_t week_pct = 0;
    int64_t week_resets_ms = 0;
    bool operator==(const UsageLimits&) const = default;
};

// What the agent host remembers between runs; the members in the file's key order.
struct Kept {
    uint64_t device_id = 0;  // 0 = not paired
    uint64_t org_id = 0;
    uint64_t user_id = 0;
    bool off = false;
    bool local_tools = false;
    std::string mode;
    std::string model;
    std::string effort;
    std::optional<bool> ultracode;
    std::vector<std::string> folders;  // newest first, at most 100
    std::optional<UsageLimits> limits;
    std::map<std::string, Meta> metas;
    std::map<std::string, int64_t> seen;  // at most 1000
    std::vector<std::string> awake;
    std::vector<std::string> side;            // oldest first, at most 1000
    int32_t sign_in = 0;                      // 0 unknown, 1 signed in, 2 signed out
    std::map<std::string, Session> sessions;  // at most 500
    std::map<std::string, RunSettings> runs;  // at most 1000
    std::vector<std::string> ultra_runs;      // oldest first, at most 1000
    bool operator==(const Kept&) const = default;
};

// The last known device-token answer for one backend origin (never saved).
struct TokenCache {
    std::string origin;
    std::optional<std::string> token;
};

struct HostState {
    Kept kept;
    std::filesystem::path file_path;  // empty: nothing is saved
    std::optional<TokenCache> token_cache;
    // Raised by every store and forget of the token, so that a read that overlapped one does not put
    // back what it read before.
    uint64_t token_generation = 0;
};

// The lock over the one HostState, created with its defaults on first use.
locked::Locked<HostState> host_state_lock();

Kept clone_kept(const Kept& kept);
bool kept_changed(const Kept& a, const Kept& b);

// A changed record's file form, taken under the lock and written after it is released.
struct PendingSave {
    std::filesystem::path path;
    std::string text;
    uint64_t generation = 0;
};
// Under the lock: its number orders it after every record taken before it.
PendingSave prepare_save(const HostState& state);
// Writes the record whole through the temporary sibling, by the one writer of claude.json; a failure is
// logged and answers false, and so is a text longer than the load takes (the file on disk then stays). A record older than one already written is not
// written again (the newer one holds its change too); the answer is then that of the newer one's write.
bool write_save(const PendingSave& save);

// The path with its extension replaced by "json.tmp" (claude.json -> claude.json.tmp).
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// The file form: strict reading (any fault fails the whole record), which brings every bounded table to
// its limit as its writers would have, and the writing, pretty or in one line.
std::expected<Kept, std::string> read_kept(std::string_view bytes);
enum class Form { pretty, compact };
std::string render_kept(const Kept& kept, Form form = Form::pretty);

// Loads claude.json from the app data folder once per process; without a folder nothing is ever saved. A
// file that stands there and is refused (larger than the cap, broken, no regular file) is moved aside as
// claude.json.bad and logged, never overwritten: when it cannot be moved, nothing is saved in this run.
void load_host_state(const std::optional<std::filesystem::path>& app_data_folder);

// The same load on a thread of its own, for the program's start, which goes on without waiting for the
// file: every reader of the state (host_state_lock) waits until the load has ended.
void start_loading_host_state(const std::optional<std::filesystem::path>& app_data_folder);

// One change by the shared pattern: lock, copy, change, compare, save when different (the file written
// before this returns, with the lock released). False when the
// change was to be saved and could not be (the record in memory stays changed).
template <typename Change>
bool change_kept(Change&& change) {
    PendingSave save;
    {
        auto state = host_state_lock();
        Kept before = clone_kept(state->kept);
        change(state->kept);
        if (!kept_changed(before, state->kept) || state->file_path.empty()) return true;
        save = prepare_save(*state);
    }
    // The disk's flush can take tens of milliseconds: readers of the state do not wait for it.
    return write_save(save);
}

// The limits of the kept tables, applied by their writers right after their own change.
void pick_folder(Kept& kept, const std::string& folder);
void add_side(Kept& kept, const std::string& session_id);
void set_ultra_run(Kept& kept, const std::string& session_id, bool ultra);
void set_run_settings(Kept& kept, const std::string& session_id, RunSettings settings);
void put_session(Kept& kept, const std::string& session_id, Session session);
// Notes a turn's reply id as the session's own: each id once, the max_own_ids most recent.
void add_own(Session& session, uint64_t reply_id);

// Every bounded table brought to its limit at once, as its writers keep it (the file's reader does this).
void bound_tables(Kept& kept);

// Sets a session's seen time and keeps the 1000 latest.
void set_seen(Kept& kept, const std::string& session_id, int64_t now_ms);

// Readers; each takes the lock briefly.
std::optional<Meta> session_meta(const std::string& session_id);
struct SessionRunSettings {
    std::string model;
    std::string effort;
    bool ultra = false;
};
SessionRunSettings session_run_settings(const std::string& session_id);
bool keeps_awake(const std::string& session_id);
bool local_tools_allowed();

// The frontend's origin in its text form: scheme, "://", host, and ":port" only for a port other than the
// scheme's default; none without a frontend address or when its origin is opaque.
std::optional<std::string> backend_origin(const lib::AppContext& context);

}  // namespace claude_host_state
