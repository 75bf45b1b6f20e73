#pragma once
// The typed views of one CLI transcript line (also used on the CLI's stream-json lines), read strictly on
// top of simdjson's DOM: a key given twice or a value of the wrong kind fails the whole view, null is
// absent, text after the value fails, unknown keys are skipped, an array stands for an object positionally.
// Values kept raw ("origin", "attachment", a tool call's "input", a tool result's "content") are not checked
// for duplicates: looking a member up finds its last occurrence.
//
// Everything a view holds (texts, kept values) borrows from the LineDoc it was read from and is valid only
// while that LineDoc lives. Any thread; each thread parses with its own reusable parsers.

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <simdjson.h>

namespace claude_sessions_events_line {

using JsonView = simdjson::dom::element;
using Text = std::optional<std::string_view>;

// Substrings that the line filter and the background-task tracker test on the raw line. A LineDoc finds
// them all in one pass over the line, on the first test.
enum class Needle : uint8_t {
    cwd_key,                 // "cwd"
    custom_title_key,        // "customTitle"
    ai_title_key,            // "aiTitle"
    type_summary,            // "type":"summary"
    type_user,               // "type":"user"
    type_assistant,          // "type":"assistant"
    type_text,               // "type":"text"
    type_tool_use,           // "type":"tool_use"
    type_thinking,           // "type":"thinking"
    empty_thinking,          // "thinking":""
    tool_use_id_key,         // "tool_use_id"
    queued_command,          // "queued_command"
    human,                   // "human"
    peer,                    // "peer"
    task_notification_word,  // task-notification
    run_in_background,       // "run_in_background":true
    task_notification_tag,   // <task-notification>
    tool_result_word,        // "tool_result"
    stop_hook_summary,       // "stop_hook_summary"
    turn_duration,           // "turn_duration"
    request_interrupted,     // [Request interrupted
    title_suffix,            // Title" (the end of both title keys)
    count_
};

// The text a needle stands for.
std::string_view needle_text(Needle needle);

struct Raw;
struct Head;

// One complete line: its text, the substring tests made on it, and its JSON document, parsed on first use
// and shared by every reader of the line.
class LineDoc {
public:
    explicit LineDoc(std::string_view line) : m_text(line) {}
    // `padded`: at least simdjson::SIMDJSON_PADDING readable bytes follow the line in memory, so it is
    // parsed where it lies instead of being copied first.
    LineDoc(std::string_view line, bool padded) : m_text(line), m_padded(padded) {}
    ~LineDoc();
    LineDoc(const LineDoc&) = delete;
    LineDoc& operator=(const LineDoc&) = delete;

    std::string_view text() const { return m_text; }
    bool has(Needle needle);
    // The parsed value, or none when the line is not JSON (or nests deeper than 128).
    std::optional<JsonView> root();
    // read_raw and read_head of root(); the head of a line whose record view was read skips the repeated-key
    // tests that reading already passed.
    std::optional<Raw> raw();
    std::optional<Head> head();

private:
    void find_needles();

    std::string_view m_text;
    bool m_searched = false;
    uint32_t m_found = 0;
    bool m_padded = false;
    int m_parsed = 0;         // 0 not yet, 1 parsed, -1 failed
    bool m_raw_read = false;  // raw() gave a record
    JsonView m_root;
    std::unique_ptr<simdjson::dom::parser> m_parser;
};

// Byte-wise substring test.
bool contains(std::string_view text, std::string_view needle);

// Kept values: the last member of that name when `value` is an object (null members included).
std::optional<JsonView> member(JsonView value, std::string_view key);
// The member when it is a string.
Text string_member(JsonView value, std::string_view key);
// The member is JSON true.
bool true_member(JsonView value, std::string_view key);
Text as_string(JsonView value);

struct Usage {
    uint64_t input_tokens = 0;
    uint64_t cache_read_input_tokens = 0;
    uint64_t cache_creation_input_tokens = 0;
};

// What a base64 image tells without decoding it whole.
struct ImageInfo {
    uint64_t size = 0;  // estimated decoded size
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const ImageInfo&) const = default;
};

struct Source {
    Text media_type;
    ImageInfo data;
};

struct Block {
    Text type;
    Text text;
    Text name;
    Text id;
    std::optional<JsonView> input;
    Text tool_use_id;
    std::optional<JsonView> content;
    std::optional<bool> is_error;
    Text thinking;
    Text signature;
    std::optional<Source> source;
};

struct MessageContent {
    enum class Kind { empty, text, blocks };
    Kind kind = Kind::empty;
    std::string_view text;
    std::vector<Block> blocks;
};

struct Message {
    MessageContent content;
    Text model;
    std::optional<Usage> usage;
};

// One transcript record.
struct Raw {
    Text type;
    Text uuid;
    Text timestamp;
    Text cwd;
    std::optional<bool> is_meta;
    std::optional<bool> is_sidechain;
    std::optional<bool> is_compact_summary;
    std::optional<bool> is_visible_in_transcript_only;
    std::optional<bool> is_api_error_message;
    Text prompt_source;
    std::optional<JsonView> origin;
    std::optional<Message> message;
    Text summary;
    Text custom_title;
    Text ai_title;
    std::optional<JsonView> attachment;
};

struct Stop {
    Text stop_reason;
};

// Type, subtype and stop reason only (the busy flag's view).
struct Head {
    std::string_view type;
    std::string_view subtype;
    std::optional<Stop> message;
};

std::optional<Raw> read_raw(JsonView root);
std::optional<Head> read_head(JsonView root);

// A message's content from an already parsed (kept) value: null is Empty, a string Text, an array Blocks;
// anything else fails.
std::optional<MessageContent> content_from_value(JsonView value);

// The tool-call inputs view of a parsed line: tool_use id -> the first string member of its input in
// document order. Empty when the view cannot be read.
std::map<std::string, std::string> line_inputs(JsonView root);
// The same as borrowed texts, in block order (an id given twice appears twice), and the lookup that
// answers as the map does: the last block with that id.
struct LineInput {
    std::string_view id;
    std::string_view first_text;
};
std::vector<LineInput> line_input_views(JsonView root);
std::optional<std::string_view> input_of(const std::vector<LineInput>& inputs, std::string_view id);
// The same from the text of a line.
std::map<std::string, std::string> parse_line(std::string_view line);

ImageInfo image_info(std::string_view base64);

// The decoded bytes [start, start + count) of what the base64 text encodes (fewer when the text is
// shorter; empty when that stretch does not decode). Only the needed stretch is decoded.
std::string decode_base64_range(std::string_view text, uint64_t start, uint64_t count);

// Compact JSON text of a kept value: object members in ascending key order (the last of a repeated key),
// optionally without one top-level member. With `max_bytes`, only the text's beginning: the whole text when it
// is no longer than that, else more than `max_bytes` of its first bytes.
std::string compact_json(JsonView value, std::string_view skip_top_level_key = {},
                         size_t max_bytes = std::string::npos);

}  // namespace claude_sessions_events_line
