#pragma once
// The frames of one session update: records cut where one alone would not fit, and batched so that each
// frame fits the service's frame size with 16 bytes to spare for the envelope. Any thread; pure.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "claude/proto/claude_proto.hpp"

namespace claude_link_watch_fit {

inline constexpr uint64_t envelope_bytes = 16;

// Cuts the record's texts 3, 8 and 9, in that order, until its cost fits `room` or all three are cut; a
// cut text ends in "…" and keeps whole characters; cutting field 8 sets field 11.
void cut_record(claude_proto::TranscriptEvent& record, uint64_t room);

// Cuts what is left (images, then texts 5, 6, 3, 8 and 9) until the record fits `room` or nothing is left to
// cut; logs the cut.
void cut_further(claude_proto::TranscriptEvent& record, uint64_t room);

// What a record adds to an update as field 4: its size, its length prefix and its key.
uint64_t record_cost(const claude_proto::TranscriptEvent& record);

// The records cut where needed and split into batches, each one frame's worth; no record is dropped, and
// one that cannot be cut to fit travels alone.
std::vector<std::vector<claude_proto::TranscriptEvent>> batch_records(
    std::vector<claude_proto::TranscriptEvent> records, uint64_t room);

// The room for records in one update frame of this session, position, row and flag.
uint64_t update_room(const std::string& session_id, uint64_t from, uint64_t to,
                     const std::optional<claude_proto::SessionRow>& row, bool flag, uint64_t max_frame_bytes);

// The frames of one update: the row and `to` on the last frame only, `from` in place of `to` on the others.
std::vector<claude_proto::AgentUp> update_frames(const std::string& session_id, uint64_t from, uint64_t to,
                                                 std::vector<claude_proto::TranscriptEvent> records,
                                                 std::optional<claude_proto::SessionRow> row, bool flag,
                                                 uint64_t max_frame_bytes);

}  // namespace claude_link_watch_fit
