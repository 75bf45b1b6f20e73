/*
 * Turns message blocks and tool calls into bounded display text, and collects their images and
 * tool results. Summaries and one-line texts go through join_white_space, then token masking, then
 * a cut by characters; commands and tool outputs go through cut_masked, which limits bytes.
 * Masking precedes the final cut in both routes, because a token cut in half might no longer be
 * recognised. For results with pictures, record_images has to run first, as tool_results takes its
 * lists by block index and empties those it uses. Several functions return views that borrow from
 * their input.
 */
#include "claude/sessions/claude_sessions_events_text.hpp"

#include <algorithm>

#include "claude/cli/claude_stream_fail.hpp"
#include "base/utf8.hpp"
#include "platform/base64.hpp"

namespace claude_sessions_events_text {
namespace {

using claude_stream_fail::mask_tokens;
using simdjson::SUCCESS;

// Steps back to the start of a character so that a byte cut never splits one; index 0 ends the
// walk.
size_t boundary_at_or_below(std::string_view text, size_t index) {
    while (index > 0 && !utf8::is_char_boundary(text, index)) --index;
    return index;
}

// A thinking block is shown only when its signature says it is narration meant for the person.
bool is_narration(std::string_view signature) {
    // Four base64 characters stand for three bytes, so the prefix is rounded down to whole groups:
    // a signature of 10 characters is read up to 8, a long one up to 128, which gives 96 bytes.
    // The word has to occur within those.
    size_t k = std::min<size_t>(signature.size(), 128) / 4 * 4;
    // A cut inside a multi-byte character means the text is not base64; nothing is then decoded
    // and the answer is no.
    if (!utf8::is_char_boundary(signature, k)) k = 0;
    auto decoded = base64::decode(signature.substr(0, k), base64::Padding::optional);
    return decoded && claude_sessions_events_line::contains(*decoded, "narration");
}

}  // namespace

// Counts decoding steps, not bytes. The result is always a prefix of `text`, which lets callers
// shorten their own string with resize() to its size.
std::string_view first_chars(std::string_view text, size_t max_chars) {
    size_t i = 0;
    for (size_t n = 0; i < text.size() && n < max_chars; ++n) i += utf8::decode_at(text, i).length;
    return text.substr(0, i);
}

// A run of white space is only remembered and written as one blank when another character follows.
// Leading runs are forgotten because `out` is still empty, trailing ones because nothing follows:
// "  a \n\t b " becomes "a b".
std::string join_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool pending_blank = false;
    for (size_t i = 0; i < text.size();) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x80) {
            // The range covers tab, line feed, vertical tab, form feed and carriage return.
            if (c == ' ' || (c >= 0x09 && c <= 0x0D)) {
                pending_blank = !out.empty();
            } else {
                if (pending_blank) out.push_back(' ');
                pending_blank = false;
                out.push_back(static_cast<char>(c));
            }
            ++i;
            continue;
        }
        utf8::Decoded d = utf8::decode_at(text, i);
        // Bytes that do not decode are never taken for white space; they are copied unchanged.
        if (d.ok && utf8::is_white_space(d.code)) {
            pending_blank = !out.empty();
        } else {
            if (pending_blank) out.push_back(' ');
            pending_blank = false;
            out.append(text.substr(i, d.length));
        }
        i += d.length;
    }
    return out;
}

// Masks the whole text before cutting it, so a token that straddles the limit is replaced rather
// than left as a readable first half.
std::string one_line_text(std::string_view text) {
    std::string masked = join_white_space(text);
    claude_stream_fail::mask_tokens_in_place(masked);
    masked.resize(first_chars(masked, one_line_max_chars).size());
    return masked;
}

// A missing input, an input that is no object and a member that is no string look alike to the
// caller: all give an empty view.
std::string_view input_text(std::optional<claude_sessions_events_line::JsonView> input, std::string_view name) {
    if (!input) return {};
    return claude_sessions_events_line::string_member(*input, name).value_or(std::string_view());
}

// Skips blank lines and trims the one it returns: "\n  \n ls -l \n" yields "ls -l". Blank text
// yields none.
std::optional<std::string_view> first_text_line(std::string_view text) {
    while (true) {
        size_t end = text.find('\n');
        std::string_view line = utf8::trim(text.substr(0, end));
        if (!line.empty()) return line;
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// A home of "/" shrinks to nothing here and disables the replacement; otherwise each absolute path
// would match it.
std::string home_tilde(std::string_view path, std::string_view home) {
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    // The character after the prefix must be a slash or the end, so with home "/home/a" the path
    // "/home/a/x" becomes "~/x" while "/home/ab/x" stays whole.
    if (!home.empty() && path.starts_with(home) && (path.size() == home.size() || path[home.size()] == '/'))
        return "~" + std::string(path.substr(home.size()));
    return std::string(path);
}

// Picks the one argument that best tells what the call does, then joins, masks and cuts it. Tools
// without a branch here get an empty summary, as do calls lacking the expected argument.
std::string summarize_tool_call(std::string_view name, std::optional<claude_sessions_events_line::JsonView> input,
                                std::optional<std::string_view> first_string_argument, std::string_view home) {
    std::string source;
    if (name == "Read" || name == "Edit" || name == "Write" || name == "MultiEdit") {
        source = home_tilde(input_text(input, "file_path"), home);
    } else if (name == "NotebookEdit") {
        source = home_tilde(input_text(input, "notebook_path"), home);
    } else if (name == "Grep" || name == "Glob") {
        source = input_text(input, "pattern");
    } else if (name == "WebFetch") {
        source = input_text(input, "url");
    } else if (name == "WebSearch") {
        source = input_text(input, "query");
    } else if (name == "Bash") {
        source = first_text_line(input_text(input, "command")).value_or(std::string_view());
    } else if (name.starts_with("mcp__")) {
        // An argument supplied by the caller wins even when it is empty; the input is searched
        // only when none was supplied.
        if (first_string_argument) {
            source = *first_string_argument;
        } else if (simdjson::dom::object object; input && input->get(object) == SUCCESS) {
            // The first member in key order whose value (the last, for a repeated key) is a string.
            std::vector<std::pair<std::string_view, claude_sessions_events_line::JsonView>> members;
            for (simdjson::dom::key_value_pair field : object) members.emplace_back(field.key, field.value);
            // The sort must be stable: it keeps repeated keys in document order, so the last of an
            // equal run is also the last one in the document.
            std::stable_sort(members.begin(), members.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; });
            for (size_t i = 0; i < members.size(); ++i) {
                // Passes over all but the last of a repeated key. For {"b":"x","a":"y","a":1} the
                // deciding "a" is 1, no string, so the search goes on and finds "x".
                if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
                if (auto text = claude_sessions_events_line::as_string(members[i].second)) {
                    source = *text;
                    break;
                }
            }
        }
    }
    std::string masked = join_white_space(source);
    claude_stream_fail::mask_tokens_in_place(masked);
    masked.resize(first_chars(masked, summary_max_chars).size());
    return masked;
}

// A description that is blank counts as missing. The fallback is returned as given, neither masked
// nor cut.
std::string tool_description_or(std::optional<claude_sessions_events_line::JsonView> input, std::string_view fallback) {
    if (auto description = input ? claude_sessions_events_line::string_member(*input, "description") : std::nullopt) {
        std::string line = one_line_text(*description);
        if (!line.empty()) return line;
    }
    return std::string(fallback);
}

// Masks only a window of the limit plus a margin, which keeps the cost bounded for huge texts
// while letting a token that begins before the limit be seen beyond it.
CutText cut_masked(std::string_view text, size_t limit) {
    size_t i = boundary_at_or_below(text, std::min(text.size(), limit + mask_margin_bytes));
    std::string masked = mask_tokens(text.substr(0, i));
    size_t e = boundary_at_or_below(masked, std::min(masked.size(), limit));
    // Text counts as truncated if the window left some out or the second cut dropped something.
    // Taking the smaller size keeps masking that lengthens a text from counting as a cut: 10 bytes
    // masked to 14 under a limit of 10 keep 10 and are not reported.
    bool truncated = i < text.size() || e < std::min(masked.size(), text.size());
    masked.resize(e);
    return {std::move(masked), truncated};
}

// Without a string "command" the input's JSON is shown instead, minus the description of an
// object. compact_json returns more than the requested bytes when it stops early, so cut_masked
// still notices that text was left out.
CutText bash_command_text(std::optional<claude_sessions_events_line::JsonView> input) {
    if (!input) return {};
    if (auto command = claude_sessions_events_line::string_member(*input, "command"))
        return cut_masked(*command, command_max_bytes);
    // The cut reads no further than its limit and margin, and one character more to see where it ends.
    return cut_masked(claude_sessions_events_line::compact_json(*input, input->is_object() ? "description" : "",
                                                                command_max_bytes + mask_margin_bytes + 4),
                      command_max_bytes);
}

// Elements without a string "text", such as images, are passed over, and anything but an array
// gives an empty list. The views live as long as the parsed line.
std::vector<std::string_view> block_texts(claude_sessions_events_line::JsonView elements) {
    std::vector<std::string_view> texts;
    simdjson::dom::array array;
    if (elements.get(array) != SUCCESS) return texts;
    for (claude_sessions_events_line::JsonView element : array)
        if (auto text = claude_sessions_events_line::string_member(element, "text")) texts.push_back(*text);
    return texts;
}

// A string is used directly and an array contributes its texts, one per line. Other kinds of value
// give an empty text that is not marked truncated.
CutText tool_result_text(std::optional<claude_sessions_events_line::JsonView> content) {
    if (!content) return {};
    if (auto text = claude_sessions_events_line::as_string(*content)) return cut_masked(*text, tool_output_max_bytes);
    if (!content->is_array()) return {};
    std::string joined;
    bool first = true;
    for (std::string_view text : block_texts(*content)) {
        if (!first) joined.push_back('\n');
        first = false;
        joined.append(text);
        // Nothing past the masking window is ever kept.
        if (joined.size() > tool_output_max_bytes + mask_margin_bytes) break;
    }
    CutText cut = cut_masked(joined, tool_output_max_bytes);
    if (joined.size() > tool_output_max_bytes + mask_margin_bytes) cut.truncated = true;
    return cut;
}

// Texts come out trimmed and blank ones are left out, so positions in the result do not correspond
// to block positions.
std::vector<std::string_view> visible_texts(const std::vector<claude_sessions_events_line::Block>& blocks) {
    std::vector<std::string_view> texts;
    for (const claude_sessions_events_line::Block& block : blocks) {
        if (block.type == "text" && block.text) {
            std::string_view text = utf8::trim(*block.text);
            if (!text.empty()) texts.push_back(text);
        } else if (block.type == "thinking" && block.thinking && block.signature) {
            std::string_view thinking = utf8::trim(*block.thinking);
            // The blank test comes first and spares decoding the signature of an empty thinking
            // block.
            if (!thinking.empty() && is_narration(*block.signature)) texts.push_back(thinking);
        }
    }
    return texts;
}

// Gives one list per block, empty for blocks without images, so that list i belongs to block i.
// Content that is not made of blocks gives no lists at all.
std::vector<std::vector<ImageRef>> record_images(std::string_view uuid,
                                                 const claude_sessions_events_line::MessageContent& content) {
    std::vector<std::vector<ImageRef>> lists;
    if (content.kind != claude_sessions_events_line::MessageContent::Kind::blocks) return lists;
    uint64_t n = 0;
    // The counter runs through the whole record, so each image must take exactly one id, in
    // document order. A tool result with two images followed by an image block gives uuid.0 and
    // uuid.1 in the first list and uuid.2 in the second. Changing which images are counted shifts
    // the later ids.
    auto next_id = [&] { return std::string(uuid) + "." + std::to_string(n++); };
    for (const claude_sessions_events_line::Block& block : content.blocks) {
        std::vector<ImageRef>& images = lists.emplace_back();
        if (block.type == "image" && block.source) {
            const claude_sessions_events_line::Source& source = *block.source;
            images.push_back({next_id(), std::string(source.media_type.value_or("")), source.data.size,
                              source.data.width, source.data.height});
        } else if (block.type == "tool_result" && block.content && block.content->is_array()) {
            // The unchecked access relies on the is_array() test in the condition above.
            simdjson::dom::array elements = block.content->get_array().value_unsafe();
            for (claude_sessions_events_line::JsonView element : elements) {
                if (claude_sessions_events_line::string_member(element, "type") != "image") continue;
                std::string_view media_type, data;
                // Inside a tool result an image without a source still gets an entry and uses up
                // an id, unlike an image block without one.
                if (auto source = claude_sessions_events_line::member(element, "source")) {
                    media_type = claude_sessions_events_line::string_member(*source, "media_type").value_or("");
                    data = claude_sessions_events_line::string_member(*source, "data").value_or("");
                }
                claude_sessions_events_line::ImageInfo info = claude_sessions_events_line::image_info(data);
                images.push_back({next_id(), std::string(media_type), info.size, info.width, info.height});
            }
        }
    }
    return lists;
}

// Takes the images over in either case: the caller's list is empty afterwards even if the block
// has no tool_use_id and no result is returned.
std::optional<ToolResult> tool_result(const claude_sessions_events_line::Block& block, std::vector<ImageRef>& images) {
    std::vector<ImageRef> taken = std::move(images);
    images.clear();
    if (!block.tool_use_id) return std::nullopt;
    CutText text = tool_result_text(block.content);
    // An absent error flag counts as no error.
    return ToolResult{std::string(*block.tool_use_id), std::move(text.text), text.truncated, block.is_error == true,
                      std::move(taken)};
}

// `images` must be the lists made from these same blocks. Lists of other block types are left in
// place, so the caller can still use them afterwards.
std::vector<ToolResult> tool_results(const std::vector<claude_sessions_events_line::Block>& blocks,
                                     std::vector<std::vector<ImageRef>>& images) {
    std::vector<ToolResult> results;
    for (size_t i = 0; i < blocks.size() && i < images.size(); ++i) {
        if (blocks[i].type != "tool_result") continue;
        if (auto result = tool_result(blocks[i], images[i])) results.push_back(std::move(*result));
    }
    return results;
}

std::string title_text(std::string_view text) {
    // The first cut bounds the work on a very long title, the second sets the final length once
    // blanks are joined. A title whose first 800 characters are blank therefore comes back empty.
    // No masking happens here.
    std::string joined = join_white_space(first_chars(text, 800));
    joined.resize(first_chars(joined, 200).size());
    return joined;
}

}  // namespace claude_sessions_events_text
