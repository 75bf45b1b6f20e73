#pragma once
// The assistant Zephyn's asks on the agent link: the table of asks in transit, the three steps of a
// `ZephynDown` frame (a piece of an ask, a pull of a piece of the answer, a cancel), the hand-off of a
// complete ask to a blocking job and the keeper that forgets an answer nobody pulls any more. The steps
// run on the link's task; the table may be reached from any thread under its lock.

#include "base/locked.hpp"
#include "claude/proto/claude_proto_fwd.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace zephyn_link {

// Limits of the transport, all fixed. Pieces stay well below the link's frame limit in both directions.
inline constexpr uint64_t max_ask_bytes = 16 * 1024 * 1024;
inline constexpr size_t max_piece_bytes = 0xC000;
// A new ask finding more entries than this is refused "busy": at most four asks are held.
inline constexpr size_t busy_after_entries = 3;
// An idle entry is forgotten once its last touch is this old; the keeper looks this often.
inline constexpr int64_t idle_seconds = 120;

using SteadyTime = std::chrono::steady_clock::time_point;

// One ask in transit, keyed by its call id.
struct PendingAsk {
    std::string request;                // the bytes received so far; room for the whole ask is reserved
    uint64_t total = 0;                 // the size the first piece announced
    std::optional<std::string> answer;  // the encoded ZephynAnswer, once the job has finished
    SteadyTime touched;                 // last piece, pull or finished answer
    bool running = false;               // the answer job holds the request
    bool stopped = false;               // a cancel or the connection's end came while it ran
    // Which entry of this call id this is: a keeper or a job only ever acts on the entry it was made for,
    // so a later ask that reuses the call id is never touched by the earlier one's keeper.
    uint64_t generation = 0;
};

using PendingTable = std::map<uint64_t, PendingAsk>;

// The process-wide table, created empty on first use.
locked::Locked<PendingTable> lock_pending();

// Puts one frame on the link's outgoing queue without waiting; false when the queue is closed.
using Send = std::function<bool(claude_proto::AgentUp)>;

// What every reply needs: the link's sender and the two ids of the frame being handled.
struct ZephynReplyTo {
    Send sender;
    uint64_t ask_id = 0;
    uint64_t call_id = 0;
};

// A complete ask handed to the blocking job.
struct AnswerJob {
    std::string request;
    ZephynReplyTo reply;
    uint64_t call_id = 0;
    uint64_t generation = 0;
};

// Handles one ZephynDown frame; every path sends at most one ZephynUp. Never blocks beyond the table lock.
void handle_down(const claude_proto_zephyn::ZephynDown& frame, Send sender);

// Puts a ZephynUp with the reply's ids and `step` filled in on the link's queue; dropped when it is closed.
void send_step(const ZephynReplyTo& reply, const std::function<void(claude_proto_zephyn::ZephynUp&)>& step);
void send_error(const ZephynReplyTo& reply, std::string_view code);

// The piece of `answer` that begins at `offset` (empty at or past the end), at most one piece long.
claude_proto_zephyn::ZephynChunk answer_chunk(std::string_view answer, uint64_t offset);

void remove_unless_running(PendingTable& table, uint64_t call_id);
// Removes every entry that is not running and was last touched the idle time or more before `now`.
void drop_stale_asks(PendingTable& table, SteadyTime now);

// The connection's end: running entries are marked stopped, every other entry is removed, so that no
// answer of a lost connection is ever sent.
void end_of_connection();

// True while the files switch is on and the call's entry exists and is not stopped. Takes the table lock.
bool ask_still_wanted(uint64_t call_id);

// Starts the answer job on the blocking pool without waiting. When it cannot be started its entry is
// removed and the service is told "busy", so the slot is free again.
void spawn_answer(AnswerJob job);

// The end of an answer job. `encoded` is the answer, or none when the ask did not decode: then the entry
// is removed and "bad_ask" sent. A stopped or vanished entry takes nothing and nothing is sent; otherwise
// the answer is kept, its first piece sent and its keeper started.
void finish_answer(const AnswerJob& job, std::optional<std::string> encoded);

// An answer job that could not run to its end (it failed, or never started): its entry is removed so the
// slot is free again, and the service is told "busy" to try later.
void abandon_answer(const AnswerJob& job);

// One look of a keeper made for the entry of `call_id` and `generation`: the wait until its next look, or
// none when it is done (its entry is gone, another entry now has the call id, or it removed its entry
// once idle). A running entry is never removed here.
std::optional<std::chrono::nanoseconds> keeper_look(PendingTable& table, uint64_t call_id, uint64_t generation,
                                                    SteadyTime now);

// The keeper of one answered entry: looks every idle period and removes the entry once its last touch is
// the idle time old; ends when its entry is gone.
void spawn_keeper(uint64_t call_id, uint64_t generation);

// ---- what the transport takes at setup ----

// Where answer jobs are started; a starter that throws counts as one that could not start.
using Starter = std::function<void(std::function<void()>)>;
struct Env {
    std::chrono::nanoseconds second = std::chrono::seconds(1);  // one of the transport's seconds (120: the idle time)
    Starter job_starter;                                        // the blocking pool in the program
    std::function<bool()> files_allowed;                        // the assistant's kept switch in the program
};
// Handed in by the agent plugin at setup (tests hand in theirs). Before it no job starts and the files
// switch is off.
void setup(Env env);
std::chrono::nanoseconds idle_time();

}  // namespace zephyn_link
