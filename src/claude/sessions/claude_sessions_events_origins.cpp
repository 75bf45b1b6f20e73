/*
 * Builds tool events out of marked-up text that reaches a transcript in the person's place.
 * prompt_source_text flattens a record's content to one string; the tag readers then locate their
 * markup by plain substring search and pass a label and a body to origin_event, which applies the
 * length limits and the masking. A missing closing tag is tolerated: the body then runs to the end
 * of the text or section at hand. No state is kept between calls.
 */
#include "claude/sessions/claude_sessions_events_origins.hpp"

#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_prompt.hpp"
#include "base/utf8.hpp"

namespace claude_sessions_events_origins {
namespace {

// The offset arithmetic relies on utf8::trim returning a view into `text`. A blank text returns
// early, so the pointer of an empty result is never used.
std::string_view trim_start(std::string_view text) {
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return {};
    return text.substr(static_cast<size_t>(trimmed.data() - text.data()));
}

std::string_view trim_end(std::string_view text) {
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return {};
    return text.substr(0, static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size());
}

// `from` must not be empty, since the search moves on by its length. The search runs over the
// untouched input and resumes after each match, so replacement text is not itself searched again.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
    std::string out;
    size_t pos = 0;
    while (true) {
        size_t found = text.find(from, pos);
        if (found == std::string::npos) break;
        out.append(text, pos, found - pos);
        out.append(to);
        pos = found + from.size();
    }
    // A match leaves `pos` past its end, so 0 means nothing was found and the text can stay as it
    // is.
    if (pos == 0) return;
    out.append(text, pos);
    text = std::move(out);
}

}  // namespace

// Blocks count by having a text, whatever their type, and are joined with one newline. The
// attachment is consulted only for empty content; a text that is present but blank does not fall
// back to it.
std::string prompt_source_text(const claude_sessions_events_line::MessageContent& content,
                               std::optional<claude_sessions_events_line::JsonView> attachment) {
    switch (content.kind) {
        case claude_sessions_events_line::MessageContent::Kind::empty:
            if (attachment)
                return std::string(claude_sessions_events_line::string_member(*attachment, "prompt").value_or(""));
            return {};
        case claude_sessions_events_line::MessageContent::Kind::text: return std::string(content.text);
        case claude_sessions_events_line::MessageContent::Kind::blocks: {
            std::string text;
            // A flag rather than a test for an empty string, so that an empty first text still
            // gets its separator: "" and "b" give "\nb".
            bool first = true;
            for (const claude_sessions_events_line::Block& block : content.blocks) {
                if (!block.text) continue;
                if (!first) text.push_back('\n');
                first = false;
                text.append(*block.text);
            }
            return text;
        }
    }
    return {};
}

// An absent or non-string member compares unequal to the literal, so each missing "type", "kind"
// or "commandMode" answers false. Only "isMeta" may be missing.
bool is_queued_human_prompt(std::optional<claude_sessions_events_line::JsonView> attachment) {
    if (!attachment || !attachment->is_object()) return false;
    if (claude_sessions_events_line::string_member(*attachment, "type") != "queued_command") return false;
    auto origin = claude_sessions_events_line::member(*attachment, "origin");
    if (!origin || !origin->is_object() || claude_sessions_events_line::string_member(*origin, "kind") != "human")
        return false;
    if (claude_sessions_events_line::string_member(*attachment, "commandMode") != "prompt") return false;
    return !claude_sessions_events_line::true_member(*attachment, "isMeta");
}

// The label ends up in two forms: `tool_label` is put on one line and cut, while `text` carries
// the label with its inner white space and full length after the word. The body alone goes through
// masking, so a secret in a label would stay readable.
TranscriptEvent origin_event(std::string_view word, std::string_view label, std::string_view body) {
    TranscriptEvent event;
    event.kind = claude_sessions_records::tool;
    std::string clean_label = claude_sessions_events_text::join_white_space(label);
    clean_label.resize(
        claude_sessions_events_text::first_chars(clean_label, claude_sessions_events_text::summary_max_chars).size());
    event.text = std::string(word);
    // Trimming after the join removes the separating blank when the label is nothing but white
    // space, leaving the bare word.
    if (!label.empty()) event.text = std::string(trim_end(event.text + " " + std::string(label)));
    event.tool_name = std::string(word);
    event.tool_label = std::move(clean_label);
    // Without a body the event's output fields keep their defaults.
    if (!body.empty()) {
        claude_sessions_events_text::CutText output =
            claude_sessions_events_text::cut_masked(body, claude_sessions_events_text::tool_output_max_bytes);
        event.tool_output = std::move(output.text);
        event.output_truncated = output.truncated;
    }
    return event;
}

// The blank in front of the name keeps one attribute from matching inside another: looking up
// "name" skips over `from-name="A"`, because a hyphen precedes it there. The result borrows from
// `head` and still holds its entities.
std::optional<std::string_view> tag_attribute(std::string_view head, std::string_view name) {
    std::string pattern = " " + std::string(name) + "=\"";
    size_t found = head.find(pattern);
    if (found == std::string_view::npos) return std::nullopt;
    size_t start = found + pattern.size();
    size_t end = head.find('"', start);
    if (end == std::string_view::npos) return std::nullopt;
    return head.substr(start, end - start);
}

std::string unescape_entities(std::string_view text) {
    std::string out(text);
    replace_all(out, "&quot;", "\"");
    replace_all(out, "&lt;", "<");
    replace_all(out, "&gt;", ">");
    replace_all(out, "&#39;", "'");
    // The ampersand has to come last. "&amp;lt;" thus becomes "&lt;"; decoded first, it would turn
    // into "<" by a second round.
    replace_all(out, "&amp;", "&");
    return out;
}

// The first '>' ends the opening tag. The name is cut out before its entities are decoded, so a
// "&gt;" in it cannot be mistaken for that end. With no '>' the whole text serves as the body
// under an empty label.
TranscriptEvent scheduled_task_origin(std::string_view text) {
    std::string_view s = trim_start(text);
    std::string label;
    std::string_view rest;
    size_t close = s.find('>');
    if (close != std::string_view::npos) {
        if (auto name = tag_attribute(s.substr(0, close), "name")) label = unescape_entities(*name);
        rest = s.substr(close + 1);
    } else {
        rest = text;
    }
    std::string_view body = utf8::trim(rest.substr(0, rest.find("</scheduled-task>")));
    return origin_event(origin_scheduled, label, body);
}

// Walks the text message by message, with `rest` holding what is still unread. Text between
// messages is dropped, and so is an opening tag without '>' once an earlier message was found. If
// no message was found, the whole trimmed text becomes the single event.
std::vector<TranscriptEvent> cross_session_message(std::string_view text, std::optional<std::string_view> fallback) {
    constexpr std::string_view open = "<cross-session-message";
    constexpr std::string_view close = "</cross-session-message>";
    std::vector<TranscriptEvent> events;
    std::string_view rest = text;
    while (true) {
        size_t start = rest.find(open);
        if (start == std::string_view::npos) break;
        size_t head_end = rest.find('>', start);
        if (head_end == std::string_view::npos) break;
        std::string_view head = rest.substr(start, head_end - start);
        std::string_view after = rest.substr(head_end + 1);
        std::string_view body;
        size_t end = after.find(close);
        if (end != std::string_view::npos) {
            body = after.substr(0, end);
            rest = after.substr(end + close.size());
        } else {
            body = after;
            // An unclosed message swallows the remainder; emptying `rest` makes the next search
            // fail and ends the loop.
            rest = {};
        }
        // The sender's label is the first one present of "from-name", "name" and the caller's
        // fallback. An attribute that is present but empty still wins over the later choices.
        std::optional<std::string_view> label = tag_attribute(head, "from-name");
        if (!label) label = tag_attribute(head, "name");
        if (!label) label = fallback;
        events.push_back(origin_event(origin_received, unescape_entities(label.value_or("")), utf8::trim(body)));
    }
    if (events.empty()) events.push_back(origin_event(origin_received, fallback.value_or(""), utf8::trim(text)));
    return events;
}

// `section` starts just behind the opening tag. The summary is used twice, as the unmasked label
// and as the masked output.
TranscriptEvent task_notification_origin(std::string_view section) {
    section = section.substr(0, section.find("</task-notification>"));
    auto status = claude_sessions_prompt::tag_content(section, "status");
    std::string_view summary = claude_sessions_prompt::tag_content(section, "summary").value_or("");
    TranscriptEvent event = origin_event(origin_task, summary, summary);
    // A missing or empty status is not an error; a status such as "failed" is, as is any other
    // word but "completed".
    event.tool_error = status && !status->empty() && *status != "completed";
    return event;
}

// Each section reaches from the end of one opening tag to the start of the next, or to the end of
// the text for the last one. An unclosed notification therefore cannot absorb its successor.
std::vector<TranscriptEvent> task_notification_origins(std::string_view text) {
    constexpr std::string_view tag = "<task-notification>";
    std::vector<TranscriptEvent> events;
    size_t start = text.find(tag);
    while (start != std::string_view::npos) {
        start += tag.size();
        size_t next = text.find(tag, start);
        events.push_back(
            task_notification_origin(text.substr(start, next == std::string_view::npos ? next : next - start)));
        start = next;
    }
    return events;
}

TranscriptEvent compact_origin(std::string_view text) { return origin_event(origin_compact, "", utf8::trim(text)); }

// The first candidate text that starts with the marker decides, and later ones are not looked at.
std::optional<TranscriptEvent> interrupted_origin(const claude_sessions_events_line::MessageContent& content) {
    for (std::string_view candidate : claude_sessions_prompt::candidate_texts(content)) {
        std::string_view trimmed = utf8::trim(candidate);
        // The prefix stops before the closing bracket so that it also matches the longer form:
        // "[Request interrupted by user for tool use]" gets the label "tool use", the short form
        // an empty one.
        if (!trimmed.starts_with("[Request interrupted by user")) continue;
        return origin_event(origin_interrupted,
                            claude_sessions_events_line::contains(trimmed, "for tool use") ? "tool use" : "", "");
    }
    return std::nullopt;
}

}  // namespace claude_sessions_events_origins
