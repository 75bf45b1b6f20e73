/*
 * Sorts attached files into images, documents and text, and builds the JSON content blocks for
 * them. The kind comes from the claimed media type or, failing that, from the name's extension,
 * and it decides the size limit and the block. Images and documents go out as base64, with an
 * image's format read from its first bytes; text goes out readable, under a label and inside a
 * fence. The functions share no state, so they can be called in any order.
 */
#include "claude/runs/claude_attach_kind.hpp"

#include "base/utf8.hpp"
#include "platform/base64.hpp"

#include <algorithm>
#include <array>

namespace claude_attach_kind {
namespace {

// Counted in decoded characters, not bytes.
constexpr size_t max_label_chars = 200;

// The control ranges on both sides of printable ASCII, with DEL. A line feed in a file's name
// would otherwise break the label's line in text_block.
bool is_control(char32_t code) { return code <= 0x1F || (code >= 0x7F && code <= 0x9F); }

}  // namespace

uint64_t limit_of(AttachmentKind kind) { return kind == AttachmentKind::Text ? text_limit : file_limit; }

std::optional<AttachmentKind> kind_by_mime(std::string_view mime) {
    // "Text/Plain; charset=utf-8" becomes "text/plain"; without a semicolon the whole value is
    // taken.
    std::string type = utf8::ascii_lower(utf8::trim(mime.substr(0, mime.find(';'))));
    static constexpr std::array<std::string_view, 5> images = {"image/png", "image/jpeg", "image/jpg", "image/gif",
                                                               "image/webp"};
    if (std::find(images.begin(), images.end(), type) != images.end()) return AttachmentKind::Image;
    if (type == "application/pdf") return AttachmentKind::Document;
    if (type == "application/json" || type == "application/xml" || type.starts_with("text/"))
        return AttachmentKind::Text;
    // A type such as application/octet-stream ends here, which lets kind_of go on to the name.
    return std::nullopt;
}

std::optional<AttachmentKind> kind_by_name(std::string_view name) {
    // Only what follows the last dot counts: "notes.md" is text, "a.tar.gz" is looked up as "gz"
    // and has no kind.
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos) return std::nullopt;
    std::string extension = utf8::ascii_lower(name.substr(dot + 1));
    static constexpr std::array<std::string_view, 5> images = {"jpeg", "webp", "png", "jpg", "gif"};
    static constexpr std::array<std::string_view, 21> texts = {"md",   "txt",  "rs",   "ts",    "js",   "py",  "json",
                                                               "yaml", "yml",  "toml", "csv",   "html", "css", "sh",
                                                               "go",   "java", "kt",   "swift", "c",    "h",   "cpp"};
    if (std::find(images.begin(), images.end(), extension) != images.end()) return AttachmentKind::Image;
    if (extension == "pdf") return AttachmentKind::Document;
    if (std::find(texts.begin(), texts.end(), extension) != texts.end()) return AttachmentKind::Text;
    return std::nullopt;
}

// A media type that is recognised wins over the name: "photo.png" sent as text/plain is text.
std::optional<AttachmentKind> kind_of(std::string_view mime, std::string_view name) {
    if (auto kind = kind_by_mime(mime)) return kind;
    return kind_by_name(name);
}

std::optional<std::string> image_media_type(std::string_view bytes) {
    if (bytes.size() >= 8 && bytes.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return "image/png";
    if (bytes.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
    if (bytes.size() >= 6 && (bytes.starts_with("GIF87a") || bytes.starts_with("GIF89a"))) return "image/gif";
    // Bytes 4 to 7 hold the RIFF chunk's size, which differs from file to file, so they are not
    // compared.
    if (bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP") return "image/webp";
    return std::nullopt;
}

nlohmann::json base64_source(std::string_view block_type, std::string_view media_type, std::string_view bytes) {
    return {{"source", {{"data", base64::encode(bytes)}, {"media_type", media_type}, {"type", "base64"}}},
            {"type", block_type}};
}

std::expected<nlohmann::json, std::string> text_block(std::string_view name, std::string_view bytes) {
    if (!utf8::is_valid(bytes)) return std::unexpected(std::string(failed));
    std::string_view text = bytes;
    // The byte order mark and the line ends at the file's end are dropped; the block adds its own
    // line feed before the closing fence.
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);

    size_t longest = 0;
    size_t run = 0;
    for (char byte : text) {
        // Any other byte ends the run, so `longest` is the longest unbroken row of backticks.
        run = byte == '`' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    // One longer than any run inside, and at least three: text with a run of three gets a fence of
    // four, text without backticks gets three.
    std::string fence(std::max<size_t>(longest + 1, 3), '`');

    std::string label;
    std::string_view trimmed_name = utf8::trim(name);
    size_t chars = 0;
    // Walks whole characters, so the cut never splits one; control characters are dropped and do
    // not count towards the limit.
    for (size_t at = 0; at < trimmed_name.size() && chars < max_label_chars;) {
        utf8::Decoded decoded = utf8::decode_at(trimmed_name, at);
        if (!is_control(decoded.code)) {
            label.append(trimmed_name.substr(at, decoded.length));
            ++chars;
        }
        at += decoded.length;
    }
    // A name that is empty, blank or made of control characters only still gets a label.
    if (utf8::trim(label).empty()) label = "file";

    std::string block = label + ":\n" + fence + "\n" + std::string(text) + "\n" + fence;
    return nlohmann::json{{"text", std::move(block)}, {"type", "text"}};
}

}  // namespace claude_attach_kind
