/*
 * Checks protobuf bytes against a message descriptor, and measures and writes outgoing messages.
 * check_wire runs a WireChecker over the whole input; it descends into submessages whose type it
 * knows and steps over unknown fields by their framing alone. The length functions give encoded
 * sizes, with or without the key and length prefix a list entry needs, so that callers can budget
 * a frame before building it. encode_up appends a finished frame to a buffer.
 */
#include "claude/proto/claude_proto.hpp"

#include "base/utf8.hpp"

#include <google/protobuf/io/coded_stream.h>

#include <limits>

namespace claude_proto {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;

// The outermost message is depth 1, so 100 levels pass and the 101st is refused. Submessages and
// groups both count.
constexpr int max_depth = 100;

// The numbers are those of the protobuf wire format, compared directly with the low three bits of
// a key; 6 and 7 are not assigned and are refused.
enum WireType : uint32_t { varint = 0, fixed64 = 1, delimited = 2, group_start = 3, group_end = 4, fixed32 = 5 };

// What a field of this type is written as; repeated numbers may also come packed (delimited).
WireType wire_type_of(const FieldDescriptor& field) {
    switch (field.type()) {
        case FieldDescriptor::TYPE_DOUBLE:
        case FieldDescriptor::TYPE_FIXED64:
        case FieldDescriptor::TYPE_SFIXED64: return fixed64;
        case FieldDescriptor::TYPE_FLOAT:
        case FieldDescriptor::TYPE_FIXED32:
        case FieldDescriptor::TYPE_SFIXED32: return fixed32;
        case FieldDescriptor::TYPE_STRING:
        case FieldDescriptor::TYPE_BYTES:
        case FieldDescriptor::TYPE_MESSAGE: return delimited;
        case FieldDescriptor::TYPE_GROUP: return group_start;
        default: return varint;
    }
}

// One cursor, m_at, is shared by all the recursive calls and only moves forward. Each call is
// bounded by an end it must not pass, and after a false result the position means nothing.
class WireChecker {
public:
    explicit WireChecker(std::string_view bytes) : m_bytes(bytes) {}

    // Walks one message's fields up to `end`; `group` is the number of the group being closed, or 0.
    bool message(size_t end, const Descriptor* type, int depth, uint32_t group) {
        if (depth > max_depth) return false;
        while (m_at < end) {
            uint64_t key = 0;
            if (!read_varint(end, key) || key > std::numeric_limits<uint32_t>::max()) return false;
            // The key packs the field number above three bits of wire type: 0x22 is field 4,
            // delimited.
            uint32_t number = static_cast<uint32_t>(key >> 3);
            uint32_t wire = static_cast<uint32_t>(key & 7);
            if (number == 0 || wire > fixed32) return false;
            if (wire == group_end) {
                // Outside a group the expected number is 0, which no field has, so a stray end key
                // fails here too.
                if (group != number) return false;
                return true;
            }
            // Inside a skipped group there is no type, so every field counts as unknown and only
            // its framing is checked.
            const FieldDescriptor* field = type ? type->FindFieldByNumber(static_cast<int>(number)) : nullptr;
            if (field == nullptr) {
                if (!skip(end, wire, number, depth)) return false;
                continue;
            }
            WireType expected = wire_type_of(*field);
            // Repeated numbers are accepted both one by one and packed; a packed run is stepped
            // over by its length.
            bool packed_ok = field->is_packable() && wire == delimited;
            if (wire != expected && !packed_ok) return false;
            if (wire != delimited) {
                if (!skip(end, wire, number, depth)) return false;
                continue;
            }
            size_t length = 0;
            if (!read_length(end, length)) return false;
            size_t body_end = m_at + length;
            if (field->type() == FieldDescriptor::TYPE_MESSAGE) {
                if (!message(body_end, field->message_type(), depth + 1, 0)) return false;
                if (m_at != body_end) return false;
            } else {
                if (field->type() == FieldDescriptor::TYPE_STRING && !utf8::is_valid(m_bytes.substr(m_at, length)))
                    return false;
                m_at = body_end;
            }
        }
        // A group must be closed by its end key, inside the bytes it started in.
        return group == 0 && m_at == end;
    }

private:
    bool read_varint(size_t end, uint64_t& value) {
        value = 0;
        for (int shift = 0; shift < 70; shift += 7) {
            if (m_at >= end) return false;
            uint8_t byte = static_cast<uint8_t>(m_bytes[m_at++]);
            // The tenth byte has room only for bit 63, so anything above 1, including a
            // continuation bit, would overflow 64 bits.
            if (shift == 63 && byte > 1) return false;
            value |= static_cast<uint64_t>(byte & 0x7f) << shift;
            if ((byte & 0x80) == 0) return true;
        }
        return false;
    }

    bool read_length(size_t end, size_t& length) {
        uint64_t value = 0;
        if (!read_varint(end, value)) return false;
        // Compares with the bytes left instead of adding to the position, which a huge length
        // could overflow. The subtraction cannot wrap because m_at never passes end.
        if (value > end - m_at) return false;
        length = static_cast<size_t>(value);
        return true;
    }

    bool skip(size_t end, uint32_t wire, uint32_t number, int depth) {
        switch (wire) {
            case varint: {
                uint64_t ignored = 0;
                return read_varint(end, ignored);
            }
            case fixed64:
                if (end - m_at < 8) return false;
                m_at += 8;
                return true;
            case fixed32:
                if (end - m_at < 4) return false;
                m_at += 4;
                return true;
            case delimited: {
                size_t length = 0;
                if (!read_length(end, length)) return false;
                m_at += length;
                return true;
            }
            // A group has no length, so finding its end means walking its fields up to the end key
            // with the same number.
            case group_start: return message(end, nullptr, depth + 1, number);
            default: return false;
        }
    }

    std::string_view m_bytes;
    size_t m_at = 0;
};

// The size of the items as entries of a repeated field, each with its own key and length prefix.
template <typename Message>
size_t list_len(const google::protobuf::RepeatedPtrField<Message>& items) {
    size_t total = 0;
    for (const Message& item : items) total += delimited_len(item.ByteSizeLong());
    return total;
}

}  // namespace

size_t varint_len(uint64_t value) { return google::protobuf::io::CodedOutputStream::VarintSize64(value); }

// Counts one byte for the key, which holds for field numbers 1 to 15. A body of 200 bytes takes 1
// + 2 + 200 = 203.
size_t delimited_len(size_t body_len) { return 1 + varint_len(body_len) + body_len; }

void encode_up(const AgentUp& frame, std::string& out) {
    // This call also caches the sizes that SerializeWithCachedSizesToArray relies on, so the frame
    // must not change between the two.
    size_t length = frame.ByteSizeLong();
    size_t start = out.size();
    // Grows the buffer by exactly the frame's size and keeps what it already held.
    out.resize(start + length);
    frame.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + start));
}

size_t up_len(const AgentUp& frame) { return frame.ByteSizeLong(); }

size_t turn_event_len(const AgentTurnEvent& event) { return event.ByteSizeLong(); }
size_t session_page_len(const AgentSessionAnswer& page) { return page.ByteSizeLong(); }
size_t session_row_len(const SessionRow& row) { return row.ByteSizeLong(); }

size_t session_rows_len(const google::protobuf::RepeatedPtrField<SessionRow>& rows) { return list_len(rows); }
size_t scheduled_tasks_len(const google::protobuf::RepeatedPtrField<AgentScheduledTask>& tasks) {
    return list_len(tasks);
}
size_t artifacts_len(const google::protobuf::RepeatedPtrField<SessionArtifact>& artifacts) {
    return list_len(artifacts);
}

// Empty input passes, as a message with no fields set.
std::expected<void, std::string> check_wire(std::string_view bytes, const Descriptor& type) {
    WireChecker checker(bytes);
    if (!checker.message(bytes.size(), &type, 1, 0)) return std::unexpected(std::string("decode error"));
    return {};
}

}  // namespace claude_proto
