#pragma once
// What kind of content block a file the person attached becomes, the limit of each kind, and the blocks
// themselves. Any thread; pure.

#include <nlohmann/json.hpp>

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace claude_attach_kind {

enum class AttachmentKind { Image, Document, Text };

inline constexpr uint64_t text_limit = 1'048'576;
inline constexpr uint64_t file_limit = 20'971'520;  // images and documents

// The three words an attachment fails with.
inline constexpr std::string_view failed = "attachment";
inline constexpr std::string_view bad_type = "attachment_type";
inline constexpr std::string_view too_big = "attachment_too_big";

uint64_t limit_of(AttachmentKind kind);

// By media type (parameters and case ignored); none for a type that says nothing.
std::optional<AttachmentKind> kind_by_mime(std::string_view mime);
// By the name's extension (case ignored); none without a known one.
std::optional<AttachmentKind> kind_by_name(std::string_view name);
// The media type first, then the name.
std::optional<AttachmentKind> kind_of(std::string_view mime, std::string_view name);

// The image format the bytes begin with, whatever the file claims to be; none for any other.
std::optional<std::string> image_media_type(std::string_view bytes);

// {"source":{"data":…,"media_type":…,"type":"base64"},"type":<block type>}
nlohmann::json base64_source(std::string_view block_type, std::string_view media_type, std::string_view bytes);

// The file's text, labelled by its name and fenced so that no backtick run in it closes the fence;
// "attachment" when the bytes are not UTF-8.
std::expected<nlohmann::json, std::string> text_block(std::string_view name, std::string_view bytes);

}  // namespace claude_attach_kind
