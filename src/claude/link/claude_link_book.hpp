#pragma once
// The one door through which every upward turn entry passes: fitted to the link's frame size, kept per
// turn for sending again after a reconnect, and queued at once while the link is online. Any thread; the
// LinkState lock is held for one booking only.

#include "claude/proto/claude_proto_fwd.hpp"

#include <cstddef>
#include <cstdint>

namespace claude_link_book {

// Entries kept per turn for resending; a turn's `end` or `failure` is kept even past it, so a turn that
// ends while the link is down still ends upward after the next welcome.
inline constexpr size_t max_kept_per_turn = 20000;

// Room left in a frame for the envelope's key and length.
inline constexpr uint64_t envelope_bytes = 16;

// The numbering of one turn's entries; owned by the task that runs the turn at the time.
struct TurnSeq {
    uint64_t turn_id = 0;
    uint32_t last_seq = 0;  // 0 before the first entry
    bool ended = false;     // the turn's `end` or `failure` has been booked
};

// Shortens the entry's one cuttable text by the excess over `max_frame_bytes` (envelope included), back to
// a character boundary. An entry still too long then has its other texts cut too, the longest first, until
// it fits; an entry that fits is never touched.
void fit_to_frame(claude_proto::AgentTurnEvent& event, uint64_t max_frame_bytes);

// Books an entry whose turn id and sequence number are set. Cannot fail.
void book(claude_proto::AgentTurnEvent event);

// The producer's pattern: numbers the entry with the turn's next sequence number, books it and wakes the
// link's sender.
void book_next(TurnSeq& seq, claude_proto::AgentTurnEvent event);

// Whether the turn's `end` or `failure` is in the book: the turn is over for the service, even while its task
// still lets go of it. False again once the service's acknowledgement has pruned it. Takes the link's lock.
bool end_booked(uint64_t turn_id);

}  // namespace claude_link_book
