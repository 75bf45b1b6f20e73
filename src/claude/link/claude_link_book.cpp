#include "claude/link/claude_link_book.hpp"

#include "claude/link/claude_link_state.hpp"

#include <string>

namespace claude_link_book {
namespace {

// Cuts `text` by `excess` bytes from its end, never inside a UTF-8 sequence.
void cut_by(std::string& text, size_t excess) {
    size_t length = text.size() > excess ? text.size() - excess : 0;
    while (length > 0 && length < text.size() && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80) --length;
    text.resize(length);
}

std::string* cuttable_text(claude_proto::AgentTurnEvent& event) {
    using Event = claude_proto::AgentTurnEvent;
    switch (event.event_case()) {
        case Event::kText: return event.mutable_text()->mutable_text();
        case Event::kThinking: return event.mutable_thinking()->mutable_text();
        case Event::kTool: {
            auto* tool = event.mutable_tool();
            return tool->result().empty() ? tool->mutable_summary() : tool->mutable_result();
        }
        case Event::kAsk: return event.mutable_ask()->mutable_command();
        case Event::kEnd: return event.mutable_end()->mutable_result();
        case Event::kFailure: return event.mutable_failure()->mutable_text();
        default: return nullptr;
    }
}

bool is_terminal(const claude_proto::AgentTurnEvent& event) { return event.has_end() || event.has_failure(); }

}  // namespace

void fit_to_frame(claude_proto::AgentTurnEvent& event, uint64_t max_frame_bytes) {
    uint64_t length = claude_proto::turn_event_len(event);
    if (length + envelope_bytes <= max_frame_bytes) return;
    if (std::string* text = cuttable_text(event))
        cut_by(*text, static_cast<size_t>(length + envelope_bytes - max_frame_bytes));
}

void book(claude_proto::AgentTurnEvent event) {
    auto state = claude_link_state::lock_link();
    fit_to_frame(event, state->max_frame_bytes);
    claude_proto::AgentUp frame;
    *frame.mutable_turn_event() = std::move(event);
    const auto& booked = frame.turn_event();
    auto& kept = state->book[booked.turn_id()];
    if (kept.size() < max_kept_per_turn || is_terminal(booked))
        kept.push_back(claude_link_state::BookEntry{booked.seq(), frame});
    if (state->online) {
        state->sent[booked.turn_id()] = booked.seq();
        state->pending.push_back(std::move(frame));
    }
}

void book_next(TurnSeq& seq, claude_proto::AgentTurnEvent event) {
    seq.last_seq += 1;
    event.set_turn_id(seq.turn_id);
    event.set_seq(seq.last_seq);
    if (is_terminal(event)) seq.ended = true;
    book(std::move(event));
    claude_link_state::state_kick().notify();
}

}  // namespace claude_link_book
