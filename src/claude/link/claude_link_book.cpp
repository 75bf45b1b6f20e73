#include "claude/link/claude_link_book.hpp"

#include "claude/link/claude_link_state.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <string>
#include <vector>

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

// Where one text of an entry lives: a string field of a message, and its place when the field repeats.
struct TextAt {
    google::protobuf::Message* message = nullptr;
    const google::protobuf::FieldDescriptor* field = nullptr;
    int index = -1;
    size_t size = 0;
};

// The longest text anywhere in `message`, nested messages included.
void find_longest_text(google::protobuf::Message& message, TextAt& longest) {
    using google::protobuf::FieldDescriptor;
    const google::protobuf::Reflection* reflection = message.GetReflection();
    std::vector<const FieldDescriptor*> fields;
    reflection->ListFields(message, &fields);
    for (const FieldDescriptor* field : fields) {
        if (field->type() == FieldDescriptor::TYPE_STRING) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i) {
                    size_t size = reflection->GetRepeatedStringReference(message, field, i, nullptr).size();
                    if (size > longest.size) longest = TextAt{&message, field, i, size};
                }
            } else {
                size_t size = reflection->GetStringReference(message, field, nullptr).size();
                if (size > longest.size) longest = TextAt{&message, field, -1, size};
            }
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
            if (field->is_repeated()) {
                for (int i = 0; i < reflection->FieldSize(message, field); ++i)
                    find_longest_text(*reflection->MutableRepeatedMessage(&message, field, i), longest);
            } else {
                find_longest_text(*reflection->MutableMessage(&message, field), longest);
            }
        }
    }
}

void cut_text_at(const TextAt& at, size_t excess) {
    const google::protobuf::Reflection* reflection = at.message->GetReflection();
    std::string text = at.index < 0 ? reflection->GetString(*at.message, at.field)
                                    : reflection->GetRepeatedString(*at.message, at.field, at.index);
    cut_by(text, excess);
    if (at.index < 0) reflection->SetString(at.message, at.field, std::move(text));
    else reflection->SetRepeatedString(at.message, at.field, at.index, std::move(text));
}

uint64_t excess_over(const claude_proto::AgentTurnEvent& event, uint64_t max_frame_bytes) {
    uint64_t length = claude_proto::turn_event_len(event) + envelope_bytes;
    return length > max_frame_bytes ? length - max_frame_bytes : 0;
}

}  // namespace

void fit_to_frame(claude_proto::AgentTurnEvent& event, uint64_t max_frame_bytes) {
    uint64_t excess = excess_over(event, max_frame_bytes);
    if (excess == 0) return;
    if (std::string* text = cuttable_text(event)) cut_by(*text, static_cast<size_t>(excess));
    // An entry the send rule would drop leaves a gap in its turn: rather than lose it, its other texts
    // give way too, the longest first, until it fits.
    while ((excess = excess_over(event, max_frame_bytes)) != 0) {
        TextAt longest;
        find_longest_text(event, longest);
        if (longest.size == 0) return;
        cut_text_at(longest, static_cast<size_t>(excess));
    }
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

bool end_booked(uint64_t turn_id) {
    auto state = claude_link_state::lock_link();
    auto found = state->book.find(turn_id);
    // Nothing is booked after a turn's terminal entry, and the book always keeps that entry.
    return found != state->book.end() && !found->second.empty() && is_terminal(found->second.back().frame.turn_event());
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
