/*
 * Finds one image inside a transcript and returns its decoded bytes with media type and time.
 * read_transcript_image splits the request into record uuid and index, resolves the session, and
 * lets find_record scan the file for the record. array_at then picks the block list, and
 * nth_image_block counts through it to the wanted block. The JSON pointers and views passed
 * between these steps point into the parsed record, so it must outlive them all; only the finished
 * TranscriptImage owns its data.
 */
#include "claude/sessions/claude_sessions_images_read.hpp"

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "claude/sessions/claude_sessions_time.hpp"
#include "platform/base64.hpp"

#include <unistd.h>

#include <optional>

namespace claude_sessions_images_read {
namespace {

// Accepts decimal digits after an optional single '+', so "+7" gives 7, while "" and "+" give
// nothing.
std::optional<uint64_t> parse_index(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t digit = static_cast<uint64_t>(c - '0');
        // Checks before multiplying, so the value cannot wrap. With 1844674407370955161 gathered,
        // a further 5 just fits, giving UINT64_MAX, while a 6 lowers the bound to
        // 1844674407370955160 and is refused.
        if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// The first record whose uuid is the one asked; only lines that hold the uuid as the transcript writes it
// are parsed.
std::expected<std::optional<nlohmann::json>, std::string> find_record(const std::filesystem::path& path,
                                                                      const std::string& uuid) {
    auto fd = files::open_regular(path);
    if (!fd) return std::unexpected("unreadable");
    // The uuid goes in unescaped, which works because the caller has already checked it with
    // is_uuid.
    const std::string needle = "\"uuid\":\"" + uuid + "\"";
    std::string line;
    bool skipping = false;
    std::string chunk(1 << 16, '\0');
    for (;;) {
        ssize_t got = ::read(fd->get(), chunk.data(), chunk.size());
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected("unreadable");
        }
        // A last line without a line feed is not examined, since matching happens only once the
        // line feed is seen. An empty optional means no such record, as opposed to a failed read.
        if (got == 0) return std::optional<nlohmann::json>{};
        std::string_view data(chunk.data(), static_cast<size_t>(got));
        while (!data.empty()) {
            size_t end = data.find('\n');
            std::string_view part = data.substr(0, end);
            if (!skipping) {
                // Once a line passes the limit its text is dropped and the rest is skipped up to
                // the line feed, so memory stays bounded and the next line starts afresh.
                if (line.size() + part.size() > max_line_bytes) {
                    skipping = true;
                    line.clear();
                } else {
                    line.append(part);
                }
            }
            // The line goes on in the next chunk, so `line` and `skipping` must keep their state.
            if (end == std::string_view::npos) break;
            data.remove_prefix(end + 1);
            if (!skipping && line.find(needle) != std::string::npos && utf8::is_valid(line)) {
                // With exceptions turned off, broken JSON yields a discarded value, which fails
                // the is_object test. The uuid is compared again because the needle may have
                // matched in a nested object.
                nlohmann::json record = nlohmann::json::parse(line, nullptr, false);
                if (record.is_object()) {
                    auto found = record.find("uuid");
                    if (found != record.end() && found->is_string() && found->get_ref<const std::string&>() == uuid)
                        return std::optional<nlohmann::json>(std::move(record));
                }
            }
            line.clear();
            skipping = false;
        }
    }
}

// Gives the array at value[outer][inner], or null when a step is missing or has another type. The
// pointer aims into `value`.
const nlohmann::json* array_at(const nlohmann::json& value, const char* outer, const char* inner) {
    if (!value.is_object()) return nullptr;
    auto first = value.find(outer);
    if (first == value.end() || !first->is_object()) return nullptr;
    auto second = first->find(inner);
    return second != first->end() && second->is_array() ? &*second : nullptr;
}

bool has_type(const nlohmann::json& block, std::string_view type) {
    if (!block.is_object()) return false;
    auto found = block.find("type");
    return found != block.end() && found->is_string() && found->get_ref<const std::string&>() == type;
}

}  // namespace

const nlohmann::json* nth_image_block(const nlohmann::json& blocks, uint64_t n) {
    if (!blocks.is_array()) return nullptr;
    // Counts from 0 across the whole list. For an image, a tool result holding a text and an
    // image, and another image, n = 1 gives the one inside the tool result and n = 2 the last.
    uint64_t seen = 0;
    auto visit = [&](const nlohmann::json& block) -> const nlohmann::json* {
        if (!has_type(block, "image")) return nullptr;
        return seen++ == n ? &block : nullptr;
    };
    for (const auto& block : blocks) {
        if (has_type(block, "tool_result")) {
            auto content = block.find("content");
            // A tool result without an array as content uses up no index.
            if (content == block.end() || !content->is_array()) continue;
            for (const auto& inner : *content)
                if (const nlohmann::json* hit = visit(inner)) return hit;
            continue;
        }
        if (const nlohmann::json* hit = visit(block)) return hit;
    }
    return nullptr;
}

std::expected<std::shared_ptr<const TranscriptImage>, std::string> read_transcript_image(std::string_view session_id,
                                                                                         std::string_view rest) {
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return std::unexpected("unreadable");
    // Splits at the last dot. A malformed index or uuid ends as "not_found" before the session is
    // even looked up.
    size_t dot = rest.rfind('.');
    if (dot == std::string_view::npos) return std::unexpected("not_found");
    std::optional<uint64_t> index = parse_index(rest.substr(dot + 1));
    std::string uuid(rest.substr(0, dot));
    if (!index || !claude_sessions_list::is_uuid(uuid)) return std::unexpected("not_found");
    auto transcript = claude_sessions_list::find_transcript(roots->roots, session_id);
    if (!transcript) return std::unexpected("unknown_session");
    auto summary = claude_sessions_read_cache::read_session_state(*transcript, roots->home);
    // Sessions whose working folder is_own_run_folder accepts are answered as if they did not
    // exist.
    if (!summary || claude_sessions_list::is_own_run_folder(summary->cwd, roots->home))
        return std::unexpected("unknown_session");
    auto record = find_record(transcript->path, uuid);
    if (!record) return std::unexpected(record.error());
    if (!*record) return std::unexpected("not_found");
    const nlohmann::json* blocks = array_at(**record, "message", "content");
    // Tried only when the record has no message content array; both places are counted by the same
    // rule.
    if (!blocks) blocks = array_at(**record, "attachment", "prompt");
    if (!blocks) return std::unexpected("not_found");
    const nlohmann::json* block = nth_image_block(*blocks, *index);
    if (!block) return std::unexpected("not_found");
    auto source = block->find("source");
    if (source == block->end() || !source->is_object()) return std::unexpected("not_found");
    auto data = source->find("data");
    if (data == source->end() || !data->is_string()) return std::unexpected("not_found");
    // Trailing '=' signs may be absent; data that does not decode counts as "not_found".
    std::optional<std::string> bytes = base64::decode(data->get_ref<const std::string&>(), base64::Padding::optional);
    if (!bytes) return std::unexpected("not_found");
    auto image = std::make_shared<TranscriptImage>();
    image->bytes = std::move(*bytes);
    auto media = source->find("media_type");
    image->media_type = media != source->end() && media->is_string() ? media->get<std::string>() : "image/png";
    // Views the string inside the record, so it is used while the record is still alive.
    std::optional<std::string_view> stamp;
    if (auto found = (*record)->find("timestamp"); found != (*record)->end() && found->is_string())
        stamp = found->get_ref<const std::string&>();
    // A missing or unparsable stamp becomes 0. Negative times are raised to 0 first, because the
    // cast would turn -1 into the largest 64-bit number.
    image->stamp_ms =
        static_cast<uint64_t>(std::max<int64_t>(0, claude_sessions_time::parse_timestamp_ms(stamp).value_or(0)));
    return std::shared_ptr<const TranscriptImage>(std::move(image));
}

}  // namespace claude_sessions_images_read
