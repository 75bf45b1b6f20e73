#pragma once
// Images that a person pasted into a CLI conversation, read back from the session's transcript: the
// record's uuid and the image's index name one image block, whose base64 data is decoded. Blocking: runs
// on the file workers. Any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace claude_sessions_images_read {

inline constexpr size_t max_line_bytes = 33'554'432;

struct TranscriptImage {
    std::string bytes;
    std::string media_type;
    uint64_t stamp_ms = 0;  // the record's time stamp; 0 when it has none that parses
};

// The image that `rest` ("<record uuid>.<index>") names in the session's transcript, or "unreadable",
// "not_found" or "unknown_session".
std::expected<std::shared_ptr<const TranscriptImage>, std::string> read_transcript_image(std::string_view session_id,
                                                                                         std::string_view rest);

// The n-th image block; a tool result's content counts in its place, one level deep. Null when none.
const nlohmann::json* nth_image_block(const nlohmann::json& blocks, uint64_t n);

}  // namespace claude_sessions_images_read
