/*
 * Turns one reading of a session into frames that respect the connection's size limit.
 * update_frames first measures with update_room what is left beside the fixed fields, has
 * batch_records cut and group the records to that room, then wraps each batch in a frame. Cutting
 * goes in two stages: cut_record shortens the main texts, and cut_further gives up images and the
 * other texts only when a fresh measurement still exceeds the room. Nothing is kept between calls.
 */
#include "claude/link/claude_link_watch_fit.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <fmt/format.h>

#include <string_view>

#include "lib/log.hpp"

namespace claude_link_watch_fit {
namespace {

constexpr std::string_view ellipsis = "\xE2\x80\xA6";  // "…"

uint64_t varint_size(uint64_t value) { return google::protobuf::io::CodedOutputStream::VarintSize64(value); }

bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

// Cuts one text by the excess (plus room for the ellipsis); the bytes it saved.
uint64_t cut_text(std::string& text, uint64_t excess) {
    // An ellipsis takes 3 bytes, so only a text of 4 or more can get shorter.
    if (excess == 0 || text.size() < 4) return 0;
    const uint64_t before = text.size();
    // With 100 bytes and an excess of 10, 87 are kept and the ellipsis makes 90, which saves
    // exactly 10. The loop below then backs up to the start of a character, which can only save
    // more.
    size_t length = before > excess + 3 ? static_cast<size_t>(before - (excess + 3)) : 0;
    while (length > 0 && is_continuation(text[length])) --length;
    text.resize(length);
    text.append(ellipsis);
    return before > text.size() ? before - text.size() : 0;
}

}  // namespace

// The key of field 4 takes one byte. A record of 300 bytes needs a 2-byte length prefix and so
// costs 303.
uint64_t record_cost(const claude_proto::TranscriptEvent& record) {
    const uint64_t size = record.ByteSizeLong();
    return size + varint_size(size) + 1;
}

void cut_record(claude_proto::TranscriptEvent& record, uint64_t room) {
    uint64_t cost = record_cost(record);
    if (cost <= room) return;
    uint64_t excess = cost - room;
    // The excess is unsigned, so a cut that saves more than was asked stops at 0 instead of
    // wrapping.
    auto lower = [&](uint64_t saved) { excess = saved >= excess ? 0 : excess - saved; };
    lower(cut_text(*record.mutable_text(), excess));
    // The same 4-byte minimum as in cut_text, so the flag is not set on a body that was left
    // whole.
    if (excess > 0 && record.body().size() >= 4) {
        lower(cut_text(*record.mutable_body(), excess));
        record.set_body_cut(true);
    }
    lower(cut_text(*record.mutable_command(), excess));
}

void cut_further(claude_proto::TranscriptEvent& record, uint64_t room) {
    const uint64_t before = record_cost(record);
    record.clear_images();
    for (std::string* text : {record.mutable_subject(), record.mutable_detail(), record.mutable_text(),
                              record.mutable_body(), record.mutable_command()}) {
        // Measured anew for each text, since the images and earlier cuts have already lowered the
        // cost.
        const uint64_t cost = record_cost(record);
        if (cost <= room) break;
        cut_text(*text, cost - room);
    }
    lib::log_line(
        fmt::format("claude link: a watched record of {} bytes cut to {} to fit a frame", before, record_cost(record)));
}

std::vector<std::vector<claude_proto::TranscriptEvent>> batch_records(
    std::vector<claude_proto::TranscriptEvent> records, uint64_t room) {
    // Starting with one empty batch means that no records still give one frame, which carries the
    // row and the new end position.
    std::vector<std::vector<claude_proto::TranscriptEvent>> batches(1);
    uint64_t used = 0;
    for (auto& record : records) {
        if (record_cost(record) > room) cut_record(record, room);
        // Sent as it is, a record over the frame size would be refused by the sender and lost while the
        // update's end position moves past it; its other texts and images are given up instead.
        if (record_cost(record) > room) cut_further(record, room);
        const uint64_t cost = record_cost(record);
        // With a room of 100, costs of 60 and 30 share a batch and a following 20 opens the next.
        // The empty check lets an oversized record into a batch of its own without leaving an
        // empty one before it.
        if (!batches.back().empty() && used + cost > room) {
            batches.emplace_back();
            used = 0;
        }
        batches.back().push_back(std::move(record));
        used += cost;
    }
    return batches;
}

uint64_t update_room(const std::string& session_id, uint64_t from, uint64_t to,
                     const std::optional<claude_proto::SessionRow>& row, bool flag, uint64_t max_frame_bytes) {
    claude_proto::AgentSessionUpdate base;
    base.set_session_id(session_id);
    base.set_from(from);
    base.set_to(to);
    if (row) *base.mutable_row() = *row;
    base.set_watch_flag(flag);
    const uint64_t needed = base.ByteSizeLong() + envelope_bytes;
    // A room of 0 instead of an unsigned wrap when the fixed fields alone fill the frame; each
    // record then travels alone.
    return max_frame_bytes > needed ? max_frame_bytes - needed : 0;
}

std::vector<claude_proto::AgentUp> update_frames(const std::string& session_id, uint64_t from, uint64_t to,
                                                 std::vector<claude_proto::TranscriptEvent> records,
                                                 std::optional<claude_proto::SessionRow> row, bool flag,
                                                 uint64_t max_frame_bytes) {
    const uint64_t room = update_room(session_id, from, to, row, flag, max_frame_bytes);
    auto batches = batch_records(std::move(records), room);
    std::vector<claude_proto::AgentUp> frames;
    for (size_t i = 0; i < batches.size(); ++i) {
        const bool last = i + 1 == batches.size();
        claude_proto::AgentUp up;
        auto* update = up.mutable_session_update();
        update->set_session_id(session_id);
        update->set_from(from);
        // The end position advances only with the last frame, once all records before it are
        // queued in order.
        update->set_to(last ? to : from);
        for (auto& record : batches[i]) *update->add_events() = std::move(record);
        if (last && row) *update->mutable_row() = *row;
        update->set_watch_flag(flag);
        frames.push_back(std::move(up));
    }
    return frames;
}

}  // namespace claude_link_watch_fit
