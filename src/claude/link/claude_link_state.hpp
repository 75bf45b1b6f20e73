#pragma once
// The agent link's shared records and signals: what the link has sent and still has to send
// (`LinkState`), the primary, state-changed and on-the-line flags, the state kick, and the throttle of the
// usage probe. Any thread; each lock is taken briefly and never across a wait.

#include "claude/proto/claude_proto.hpp"
#include "base/kick.hpp"
#include "base/locked.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <vector>

namespace claude_link_state {

// One booked turn event with its sequence number, kept for sending again after a reconnect.
struct BookEntry {
    uint32_t seq = 0;
    claude_proto::AgentUp frame;  // an AgentUp holding the AgentTurnEvent
};

// Why a turn is stopped: the service's number (AgentTurnCancel, 0 to 4), or the link's own stop of a running
// turn that its welcome does not resume. The service tells no meaning of 1, 2 and 4, and the turn stops alike
// for every reason: they stay numbers, which the stop's log line gives.
enum class TurnStop : uint32_t { unsaid = 0, not_resumed = 3, highest = 4 };

// The service's number as a reason: one above `highest` counts as `unsaid`.
TurnStop turn_stop(uint32_t reason);

// The frame limit until a welcome says otherwise.
inline constexpr uint64_t default_max_frame_bytes = 65536;

using Marks = std::map<uint64_t, uint32_t>;

struct LinkState {
    std::deque<claude_proto::AgentUp> pending;  // queued only while online
    size_t writing = 0;                         // frames taken from `pending` whose write has not ended
    std::deque<Marks> marks;                    // one copy of `sent` per queued heartbeat
    std::map<uint64_t, std::vector<BookEntry>> book;
    Marks sent;  // the last sequence number put into `pending`, by turn
    uint64_t max_frame_bytes = default_max_frame_bytes;
    bool online = false;
    // Closes the online connection's own outgoing queues (answers and watch frames); empty offline.
    std::function<void()> close_queues;
};

// The lock over the one LinkState, created empty on first use.
locked::Locked<LinkState> lock_link();

// Empties what the link holds for sending, the book included, and marks it offline; the frame limit stays.
// The online connection's queues are closed too, so that nothing queued before leaves after it.
void reset_link_state();

// The next sequence number of a turn: one past the highest booked or sent, never below `after` + 1.
uint32_t next_seq(uint64_t turn_id, uint32_t after);

// Rebuilds the book against the welcome's resume marks and queues again what the service lacks, each
// entry fitted to the current frame limit; the caller holds the lock. Turns without a mark leave the book.
void replay_book(LinkState& state, const google::protobuf::RepeatedPtrField<claude_proto::AgentTurnMark>& resume);

// The heartbeat acknowledgement's pruning: consumes the oldest snapshot of `marks`.
void prune_book(LinkState& state);

// This machine is the person's primary agent host.
std::atomic<bool>& primary_flag();

// A fresh AgentState is to be sent.
std::atomic<bool>& state_changed();

// Wakes the connection loop to look at `pending` and the changed flags again.
kick::Kick& state_kick();

// Sets the state changed flag, then notifies the state kick.
void mark_state_changed();

// Appends the frame to `pending` while the link is online (else drops it), then notifies the state kick:
// the sink of the frames that the session watch and the run hosts send on their own.
void queue_while_online(claude_proto::AgentUp frame);

// True from the welcome to the end of that connection.
std::atomic<bool>& on_the_line();

// For the program's exit: waits, at most `limit`, until what is queued while online has been written to the
// socket (a turn's end among it); at once when offline. True when nothing is left to write.
bool wait_until_written(std::chrono::nanoseconds limit);

// The usage probe's throttle, which starts a probe at most once a minute and never twice at once, and the
// watchdog's body. The probe must clear `probe_running` when it ends.
std::atomic<bool>& probe_running();
// Starts `probe` on the blocking pool unless the throttle forbids it; true when it started one.
bool spawn_usage_probe(const std::function<void()>& probe,
                       std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// From now on, every `period` (300 s): probe when on the line. A timer on the run time.
void start_usage_watchdog(std::function<void()> probe,
                          std::chrono::steady_clock::duration period = std::chrono::seconds(300));

}  // namespace claude_link_state
