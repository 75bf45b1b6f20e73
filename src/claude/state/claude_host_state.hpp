#pragma once
// The agent host's process-wide state: the record kept in claude.json behind one lock, its file form,
// its load and save, and the small readers several parts of the agent share. Any thread; every read and
// change takes the lock briefly, and a change's file is written after the lock is released.

#include "lib/config.hpp"
#include "base/locked.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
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

// A kept table without a limit, whose every write goes through edit(), which gives it a new stamp: a change of
// the record tells whether it touched the table by its stamp, without a copy of it to compare, and a table's
// rendered text stays good for as long as its stamp. Equal stamps mean equal entries (copies share theirs).
template <typename Table>
class Stamped {
public:
    Stamped() = default;
    Stamped(const Stamped&) = default;
    Stamped& operator=(const Stamped&) = default;
    // What a move leaves behind is the empty table of stamp 0, as a fresh one.
    Stamped(Stamped&& other) noexcept : m_table(std::move(other.m_table)), m_stamp(std::exchange(other.m_stamp, 0)) {
        other.m_table.clear();
    }
    Stamped& operator=(Stamped&& other) noexcept {
        m_table = std::move(other.m_table);
        m_stamp = std::exchange(other.m_stamp, 0);
        other.m_table.clear();
        return *this;
    }

    const Table& operator*() const { return m_table; }
    const Table* operator->() const { return &m_table; }
    Table& edit() {
        m_stamp = next_stamp();
        return m_table;
    }
    uint64_t stamp() const { return m_stamp; }
    bool operator==(const Stamped& other) const { return m_table == other.m_table; }

private:
    static uint64_t next_stamp() {
        static std::atomic<uint64_t> last{0};
        return ++last;
    }

    Table m_table;
    uint64_t m_stamp = 0;
};

// What the agent host remembers between runs but its three tables without a limit: small enough to copy and
// compare at each change.
struct KeptBounded {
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
    std::map<std::string, int64_t> seen;      // at most 1000
    std::vector<std::string> side;            // oldest first, at most 1000
    int32_t sign_in = 0;                      // 0 unknown, 1 signed in, 2 signed out
    std::map<std::string, Session> sessions;  // at most 500
    std::map<std::string, RunSettings> runs;  // at most 1000
    std::vector<std::string> ultra_runs;      // oldest first, at most 1000
    bool operator==(const KeptBounded&) const = default;
};

// What the agent host remembers between runs. The titles and keep-awake ids have no limit of their own: when
// the file would pass its cap, those the person set the longest ago give way (give_way).
struct Kept : KeptBounded {
    Stamped<std::map<std::string, Meta>> metas;
    Stamped<std::vector<std::string>> awake;  // oldest first
    // The sessions whose title, pin or keep-awake the person set, each once, the one set last last: while it has
    // a title, a pin or keep-awake. Neither the time a session was opened nor its id tells what the person chose
    // lately, and a record at its cap must keep what was just chosen.
    Stamped<std::vector<std::string>> chosen;
    bool operator==(const Kept&) const = default;
};

// The file's two forms: pretty with two spaces of indentation, or in one line.
enum class Form { pretty, compact };

// The last known device-token answer for one backend origin (never saved).
struct TokenCache {
    std::string origin;
    std::optional<std::string> token;
};

// The text of one unbounded table's value in one form, as of the table's stamp, kept between saves so that a
// change elsewhere in the record renders none of it again.
struct TableText {
    bool rendered = false;
    uint64_t stamp = 0;
    Form form = Form::pretty;
    std::string text;
    size_t entries = 0;
};

struct HostState {
    Kept kept;
    std::filesystem::path file_path;  // empty: nothing is saved
    std::optional<TokenCache> token_cache;
    // Raised by every store and forget of the token, so that a read that overlapped one does not put
    // back what it read before.
    uint64_t token_generation = 0;
    TableText metas_text;
    TableText awake_text;
    TableText chosen_text;
};

// The lock over the one HostState, created with its defaults on first use.
locked::Locked<HostState> host_state_lock();

// A changed record's file form, taken under the lock and written after it is released.
struct PendingSave {
    std::filesystem::path path;
    std::string text;
    uint64_t generation = 0;
};
// Under the lock: its number orders it after every record taken before it. The text is pretty when that fits
// the cap, else in one line (pretty text is some three times the bytes, eight with many short entries); when
// neither fits, the titles and keep-awake ids the person set the longest ago give way (give_way) until one line
// fits with room to spare, so that the pairing and the settings are always written.
PendingSave prepare_save(HostState& state);
// Writes the record whole through the temporary sibling, by the one writer of claude.json; a failure is
// logged and answers false, and so is a text longer than the load takes (the file on disk then stays). A record older than one already written is not
// written again (the newer one holds its change too); the answer is then that of the newer one's write.
bool write_save(const PendingSave& save);

// The path with its extension replaced by "json.tmp" (claude.json -> claude.json.tmp).
std::filesystem::path json_tmp_path(const std::filesystem::path& path);

// The file form: strict reading (any fault fails the whole record), which brings every bounded table to
// its limit as its writers would have, and the writing, pretty or in one line.
std::expected<Kept, std::string> read_kept(std::string_view bytes);
std::string render_kept(const Kept& kept, Form form = Form::pretty);

// The pieces a save puts together: the record's text without the three tables' values and where each goes,
// that text with the values (of the same form) put in, each table's value alone, and what a table's entry
// takes in one line (its comma included). "chosen" is a list of ids as "awake" is, rendered and counted alike.
struct Around {
    std::string text;
    size_t metas_at = 0;
    size_t awake_at = 0;
    size_t chosen_at = 0;
};
Around render_around(const KeptBounded& kept, Form form);
std::string put_together(const Around& around, std::string_view metas, std::string_view awake,
                         std::string_view chosen);
std::string render_metas(const std::map<std::string, Meta>& metas, Form form);
std::string render_awake(const std::vector<std::string>& awake, Form form);
size_t metas_entry_bytes(const std::string& session_id, const Meta& meta);
size_t awake_entry_bytes(const std::string& session_id);
// The bytes the pretty form adds to a table's value in one line: the same for every entry of a table, since
// each is written at the same depth.
size_t pretty_metas_extra(size_t entries);
size_t pretty_awake_extra(size_t entries);

// Loads claude.json from the app data folder once per process; without a folder nothing is ever saved. A
// file that stands there and is refused (larger than the cap, broken, no regular file) is moved aside as
// claude.json.bad and logged, never overwritten: when it cannot be moved, nothing is saved in this run.
void load_host_state(const std::optional<std::filesystem::path>& app_data_folder);

// The same load on a thread of its own, for the program's start, which goes on without waiting for the
// file: every reader of the state (host_state_lock) waits until the load has ended.
void start_loading_host_state(const std::optional<std::filesystem::path>& app_data_folder);

// One change by the shared pattern: lock, note, change, compare, save when different (the file written
// before this returns, with the lock released). The bounded part of the record is copied and compared, the
// three unbounded tables only by their stamps, so that a change costs what it changes. False when the change
// was to be saved and could not be (the record in memory stays changed).
template <typename Change>
bool change_kept(Change&& change) {
    PendingSave save;
    {
        auto state = host_state_lock();
        const KeptBounded before = state->kept;
        const uint64_t metas_stamp = state->kept.metas.stamp(), awake_stamp = state->kept.awake.stamp(),
                       chosen_stamp = state->kept.chosen.stamp();
        change(state->kept);
        const bool same = static_cast<const KeptBounded&>(state->kept) == before &&
                          state->kept.metas.stamp() == metas_stamp && state->kept.awake.stamp() == awake_stamp &&
                          state->kept.chosen.stamp() == chosen_stamp;
        if (same || state->file_path.empty()) return true;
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

// Sets or drops a session's kept title and pin (an entry without title, pin or pin time goes), and adds
// or drops it from the keep-awake ids (an added one goes last); either edits its table only when it changes,
// and then makes the session the one chosen last (or drops it from "chosen" when it keeps neither).
void set_meta(Kept& kept, const std::string& session_id, const Meta& meta);
void set_awake(Kept& kept, const std::string& session_id, bool awake);

// Drops the titles and keep-awake ids of whole sessions until what their entries took in the text in one line
// reaches `bytes`, and gives that: those the person set the longest ago first; those of a record that did not
// say when (written before "chosen" was kept) before any other, the sessions last seen, run or pinned the
// longest ago first, at equal times in the order of the session ids. The session chosen last never goes: its
// save is the one that brought the record to its cap.
size_t give_way(Kept& kept, size_t bytes);

// "chosen" as its writers keep it: each session once (its last place), and only while it has a title, a pin or
// keep-awake (the file's reader does this).
void tidy_chosen(Kept& kept);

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
