#pragma once
// Long texts of the stream as upward pieces of one key. Any thread; pure.

#include "claude/proto/claude_proto.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace claude_stream_partial {

inline constexpr size_t max_piece_bytes = 16384;

// Pieces of at most 16,384 bytes, each ending at a character boundary; nothing for an empty text.
std::vector<claude_proto::AgentTurnEvent> text_pieces(std::string_view key, std::string_view text, bool thinking);

}  // namespace claude_stream_partial
