#pragma once
// The agent link's wire format: the generated messages (claude_proto.pb.h), the one encoder of upward
// frames, the encoded-length operations that producers measure with, and the strict decoder of frames
// from the service. Any thread.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "claude_proto.pb.h"
#include "claude_proto_zephyn.pb.h"

namespace claude_proto {

// Appends the envelope's encoding (member key, length, fields) to `out`, in one pass into a buffer
// grown to its final size.
void encode_up(const AgentUp& frame, std::string& out);

// The bytes `encode_up` writes for a frame.
size_t up_len(const AgentUp& frame);

// Encoded lengths of one message's fields, without the message's own key and length prefix.
size_t turn_event_len(const AgentTurnEvent& event);
size_t session_page_len(const AgentSessionAnswer& page);
size_t session_row_len(const SessionRow& row);

// Encoded lengths of lists as their answers hold them: each element with its one-byte key and its
// length prefix.
size_t session_rows_len(const google::protobuf::RepeatedPtrField<SessionRow>& rows);
size_t scheduled_tasks_len(const google::protobuf::RepeatedPtrField<AgentScheduledTask>& tasks);
size_t artifacts_len(const google::protobuf::RepeatedPtrField<SessionArtifact>& artifacts);

// The bytes of a varint, and of a length-delimited field with a one-byte key around a body.
size_t varint_len(uint64_t value);
size_t delimited_len(size_t body_len);

// Checks `bytes` against a message's descriptor by the link's decode rules, which are stricter than
// libprotobuf's parser: a known field with another wire type than its type's, a key past 32 bits, field
// number 0, wire type 6 or 7, a length past the end, invalid UTF-8 in a string, or nesting past 100
// levels is "decode error". Unknown fields are skipped by their wire type.
std::expected<void, std::string> check_wire(std::string_view bytes, const google::protobuf::Descriptor& type);

// Decodes one message by those rules: the message, or "decode error".
template <typename Message>
std::expected<Message, std::string> decode(std::string_view bytes) {
    if (auto checked = check_wire(bytes, *Message::descriptor()); !checked) return std::unexpected(checked.error());
    Message message;
    if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
        return std::unexpected(std::string("decode error"));
    return message;
}

}  // namespace claude_proto
