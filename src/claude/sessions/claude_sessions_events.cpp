/*
 * Filters, parses and folds transcript lines one at a time. Substring tests pick out lines worth
 * the cost of parsing; a parsed record is first classified by flags, then sent to a branch by its
 * type, and that branch fills a RecordFacts. The fold moves those facts into the session summary
 * and, if given one, an event list. Records must be folded in transcript order: a tool call leaves
 * an entry in the summary that a later record's result takes out, and a queued prompt is
 * remembered there until its user record arrives. The installed name lookup is the one piece of
 * process-wide state that changes.
 */
#include "claude/sessions/claude_sessions_events.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "claude/sessions/claude_sessions_prompt.hpp"
#include "claude/sessions/claude_sessions_time.hpp"
#include "claude/cli/claude_stream_fail.hpp"

namespace claude_sessions_events {
namespace {

using claude_sessions_records::OpenToolCall;

// Lines up to this size may carry a title; larger ones that merely quote a title key (huge tool outputs)
// are not worth parsing for it.
constexpr size_t title_line_max_bytes = 65'535;

// Null until a lookup is installed. The release store and acquire load make whatever the installer
// prepared beforehand visible to a thread that sees the pointer.
std::atomic<DesktopNameLookup> desktop_lookup{nullptr};

// Gives no name for an empty key without calling the lookup, so callers may pass an id that was
// missing from the record.
std::optional<std::string> desktop_name(std::string_view home, std::string_view key) {
    DesktopNameLookup lookup = desktop_lookup.load(std::memory_order_acquire);
    if (lookup == nullptr || key.empty()) return std::nullopt;
    return lookup(home, key);
}

bool is_true(const std::optional<bool>& flag) { return flag.value_or(false); }

// Unsigned addition wraps, and a sum smaller than an operand shows that it did: with a at the
// 64-bit maximum and b = 2 the sum is 1, so the maximum is returned instead.
uint64_t saturating_add(uint64_t a, uint64_t b) {
    uint64_t sum = a + b;
    return sum < a ? std::numeric_limits<uint64_t>::max() : sum;
}

// What the dispatch needs to know of a record before it looks at its type.
struct Flags {
    // Kept apart from the session's own conversation: such a record yields no prompt, reply or
    // token count.
    bool sidechain = false;
    // Set from the record's own origin or from a queued command's. It is not cleared for a
    // sidechain record, so the branches test both flags.
    bool peer = false;
    // Already false for sidechain records, unlike peer.
    bool task_notification = false;
    // Looks at the record's own origin but not the attachment's; read by the user branch alone.
    bool hidden = false;
    // Keeps a placeholder assistant message from becoming a reply and from replacing the session's
    // model and context size.
    bool synthetic = false;
};

// The origin can sit on the record or inside its attachment, so both are read. The attachment's
// origin and mode count just for a queued command. Members that are absent compare unequal to each
// literal, so a plain record ends with all flags false.
Flags record_flags(const claude_sessions_events_line::Raw& raw) {
    Flags f;
    f.sidechain = is_true(raw.is_sidechain);
    claude_sessions_events_line::Text origin_kind =
        raw.origin ? claude_sessions_events_line::string_member(*raw.origin, "kind") : std::nullopt;
    claude_sessions_events_line::Text attachment_type, attachment_mode, attachment_origin_kind;
    if (raw.attachment) {
        attachment_type = claude_sessions_events_line::string_member(*raw.attachment, "type");
        attachment_mode = claude_sessions_events_line::string_member(*raw.attachment, "commandMode");
        if (auto origin = claude_sessions_events_line::member(*raw.attachment, "origin"))
            attachment_origin_kind = claude_sessions_events_line::string_member(*origin, "kind");
    }
    bool queued_command = attachment_type == "queued_command";
    f.peer = origin_kind == "peer" || (queued_command && attachment_origin_kind == "peer");
    f.task_notification = !f.sidechain && (origin_kind == "task-notification" ||
                                           (queued_command && attachment_mode == "task-notification"));
    f.hidden = origin_kind == "task-notification" || origin_kind == "peer" || f.sidechain || is_true(raw.is_meta) ||
               is_true(raw.is_compact_summary) || is_true(raw.is_visible_in_transcript_only) ||
               raw.prompt_source == "system";
    // An API error carrying this model name stays unflagged, so its text still reaches the reply.
    f.synthetic = raw.message && raw.message->model == "<synthetic>" && !is_true(raw.is_api_error_message);
    return f;
}

// Spares callers the test for a missing message. The reference usually points into raw and must
// not outlive it.
const claude_sessions_events_line::MessageContent& content_of(const claude_sessions_events_line::Raw& raw) {
    // Never destroyed: pool threads read transcripts until the process ends.
    static const auto* empty = new claude_sessions_events_line::MessageContent;
    return raw.message ? raw.message->content : *empty;
}

// The empty key says that no tool result will ever be matched to these events.
void add_events(RecordFacts& facts, std::vector<TranscriptEvent> events) {
    for (TranscriptEvent& event : events) facts.events.emplace_back(std::string(), std::move(event));
}

// Records that did not come from the person: messages of other sessions, scheduled tasks, notifications.
void origin_events(RecordFacts& facts, const claude_sessions_events_line::Raw& raw, bool peer, bool collecting) {
    // These records contribute events and nothing else, so there is no work when no list is kept.
    if (!collecting) return;
    std::string text = claude_sessions_events_origins::prompt_source_text(content_of(raw), raw.attachment);
    std::optional<claude_sessions_events_line::JsonView> attachment_origin =
        raw.attachment ? claude_sessions_events_line::member(*raw.attachment, "origin") : std::nullopt;
    claude_sessions_events_line::Text name =
        raw.origin ? claude_sessions_events_line::string_member(*raw.origin, "name") : std::nullopt;
    // The record's own origin name wins; the attachment's is a fallback.
    if (!name && attachment_origin) name = claude_sessions_events_line::string_member(*attachment_origin, "name");
    claude_sessions_events_line::Text subkind =
        raw.origin ? claude_sessions_events_line::string_member(*raw.origin, "subkind") : std::nullopt;
    // The record's subkind is decided before the attachment's. In both places a peer record
    // becomes a cross-session message even if a schedule triggered it; what is neither peer nor
    // scheduled is read as a task notification.
    if (subkind == "scheduled-trigger") {
        if (peer) add_events(facts, claude_sessions_events_origins::cross_session_message(text, name));
        else add_events(facts, {claude_sessions_events_origins::scheduled_task_origin(text)});
        return;
    }
    claude_sessions_events_line::Text attachment_subkind =
        attachment_origin ? claude_sessions_events_line::string_member(*attachment_origin, "subkind") : std::nullopt;
    if (peer) add_events(facts, claude_sessions_events_origins::cross_session_message(text, name));
    else if (attachment_subkind == "scheduled-trigger")
        add_events(facts, {claude_sessions_events_origins::scheduled_task_origin(text)});
    else add_events(facts, claude_sessions_events_origins::task_notification_origins(text));
}

// Moves the images out in block order, leaving the inner lists with emptied entries, so the lists
// are spent afterwards.
std::vector<ImageRef> flatten(std::vector<std::vector<ImageRef>>& lists) {
    std::vector<ImageRef> images;
    for (auto& list : lists)
        for (ImageRef& image : list) images.push_back(std::move(image));
    return images;
}

// Whether there are images must be asked before they are moved into the facts. Without a prompt
// the images stay in the facts unused, as the fold reads them just for a prompt it shows.
void set_prompt(RecordFacts& facts, const claude_sessions_events_line::MessageContent& content,
                std::vector<ImageRef> images) {
    auto prompt = claude_sessions_prompt::user_prompt_text(content, !images.empty());
    facts.images = std::move(images);
    if (!prompt) return;
    // Prompts leave this computer for the agent service like every other text of the CLI.
    facts.prompt = claude_stream_fail::mask_tokens(prompt->text);
    facts.prompt_is_command = prompt->is_command;
}

// The tool results of a record's blocks with their tool_use ids only; their images are taken out of the
// record's lists as tool_results takes them.
std::vector<ToolResult> result_ids(const std::vector<claude_sessions_events_line::Block>& blocks,
                                   std::vector<std::vector<ImageRef>>& images) {
    // A position in this list may later be passed to output_of, which parses with outputs on, so
    // both ways of reading must list the same results in the same order.
    std::vector<ToolResult> results;
    for (size_t i = 0; i < blocks.size() && i < images.size(); ++i) {
        if (blocks[i].type != "tool_result") continue;
        // Cleared before the id is checked, so that a result without an id does not leave its
        // images to the prompt either.
        images[i].clear();
        if (blocks[i].tool_use_id) results.push_back({std::string(*blocks[i].tool_use_id), {}, false, false, {}});
    }
    return results;
}

// The order of the tests decides the outcome: foreign messages first, then compact summaries, then
// whatever is hidden, and what remains is treated as the person's own input. One record can give
// both tool results and a prompt.
void user_branch(RecordFacts& facts, const claude_sessions_events_line::Raw& raw, const Flags& f, bool collecting,
                 bool outputs) {
    if ((f.peer && !f.sidechain) || (!f.peer && f.task_notification)) {
        origin_events(facts, raw, f.peer, collecting);
        return;
    }
    const claude_sessions_events_line::MessageContent& content = content_of(raw);
    // Must come before the hidden test, because a compact summary is hidden too and would be
    // dropped there. When nothing is collected it does fall through and is dropped.
    if (!f.peer && collecting && is_true(raw.is_compact_summary) && !f.sidechain) {
        add_events(facts, {claude_sessions_events_origins::compact_origin(
                              claude_sessions_events_origins::prompt_source_text(content, raw.attachment))});
        return;
    }
    if (f.hidden) return;
    // One image list per content block. Tool results take theirs first, and what is left is
    // flattened into the prompt's images; flattening earlier would give a tool's screenshots to
    // the prompt.
    auto lists = claude_sessions_events_text::record_images(facts.uuid, content);
    if (collecting && content.kind == claude_sessions_events_line::MessageContent::Kind::blocks)
        facts.tool_results = outputs ? claude_sessions_events_text::tool_results(content.blocks, lists)
                                     : result_ids(content.blocks, lists);
    if (collecting) {
        if (auto interrupted = claude_sessions_events_origins::interrupted_origin(content))
            add_events(facts, {std::move(*interrupted)});
    }
    set_prompt(facts, content, flatten(lists));
}

// Handles prompts and messages that were queued while the CLI was busy. Peer and notification
// attachments become origin events; of the rest, just a human's queued prompt goes on.
void attachment_branch(RecordFacts& facts, const claude_sessions_events_line::Raw& raw, const Flags& f,
                       bool collecting) {
    if (f.peer) {
        if (!f.sidechain) origin_events(facts, raw, true, collecting);
        return;
    }
    if (f.task_notification) {
        origin_events(facts, raw, false, collecting);
        return;
    }
    if (f.sidechain || is_true(raw.is_meta) || !claude_sessions_events_origins::is_queued_human_prompt(raw.attachment))
        return;
    // Stays empty when the prompt member is missing or unreadable, and set_prompt then decides on
    // empty content.
    claude_sessions_events_line::MessageContent content;
    if (auto prompt = claude_sessions_events_line::member(*raw.attachment, "prompt")) {
        if (auto read = claude_sessions_events_line::content_from_value(*prompt)) content = std::move(*read);
    }
    auto lists = claude_sessions_events_text::record_images(facts.uuid, content);
    set_prompt(facts, content, flatten(lists));
    // Tells the fold to remember this text, so that the user record which later repeats it is not
    // shown as a second prompt.
    facts.queued = true;
}

// Builds the event without id or time; the fold adds both. A block with a missing or empty name is
// called "Tool".
TranscriptEvent tool_call_event(const claude_sessions_events_line::Block& block,
                                const std::vector<claude_sessions_events_line::LineInput>& first_arguments,
                                std::string_view home) {
    std::string name = block.name && !block.name->empty() ? std::string(*block.name) : "Tool";
    if (name.starts_with("mcp__")) {
        // Drops the five characters of "mcp__" and splits at the next "__". For "mcp__abc__do_it"
        // the rest is "abc__do_it", the split is at 3, the key is "abc" and the tool is "do_it";
        // if the lookup answers "Notes", the name becomes "mcp__Notes__do_it". With no answer or
        // no second separator the name stays as it was.
        std::string_view rest = std::string_view(name).substr(5);
        size_t split = rest.find("__");
        if (split != std::string_view::npos) {
            if (auto display = desktop_name(home, rest.substr(0, split)))
                name = "mcp__" + *display + "__" + std::string(rest.substr(split + 2));
        }
    }
    std::string detail;
    // The recipient may be a session id, so its display name is preferred and the raw value is the
    // fallback. Either one is masked.
    if (name == "SendMessage") {
        std::string_view to = claude_sessions_events_text::input_text(block.input, "to");
        detail = claude_stream_fail::mask_tokens(desktop_name(home, to).value_or(std::string(to)));
    } else {
        std::optional<std::string_view> first;
        if (block.id) first = claude_sessions_events_line::input_of(first_arguments, *block.id);
        detail = claude_sessions_events_text::summarize_tool_call(name, block.input, first, home);
    }
    TranscriptEvent event;
    event.kind = claude_sessions_records::tool;
    // Without a detail the name stands alone, with no trailing space.
    event.text = detail.empty() ? name : name + " " + detail;
    event.tool_label = claude_sessions_events_text::tool_description_or(block.input, detail);
    event.tool_command = claude_sessions_events_text::bash_command_text(block.input).text;
    // Moved last, since the text above still needs the name.
    event.tool_name = std::move(name);
    return event;
}

// The reply is set even when no events are collected, because the fold counts it as a message.
// Tool calls matter just to a caller that keeps events.
void assistant_branch(RecordFacts& facts, claude_sessions_events_line::LineDoc& line,
                      const claude_sessions_events_line::Raw& raw, bool collecting, std::string_view home) {
    const claude_sessions_events_line::MessageContent& content = content_of(raw);
    // Plain string content is wrapped as a single text block so that the code below handles one
    // shape. This vector must live as long as the blocks pointer that may refer to it.
    std::vector<claude_sessions_events_line::Block> text_block;
    const std::vector<claude_sessions_events_line::Block>* blocks = &content.blocks;
    if (content.kind == claude_sessions_events_line::MessageContent::Kind::text) {
        claude_sessions_events_line::Block& block = text_block.emplace_back();
        block.type = "text";
        block.text = content.text;
        blocks = &text_block;
    }
    std::vector<std::string_view> texts = claude_sessions_events_text::visible_texts(*blocks);
    if (!texts.empty()) {
        std::string reply;
        // Texts are separated by a blank line: "a" and "b" give "a\n\nb". Masking runs once over
        // the joined reply.
        for (size_t i = 0; i < texts.size(); ++i) {
            if (i > 0) reply += "\n\n";
            reply += texts[i];
        }
        facts.reply_text = claude_stream_fail::mask_tokens(reply);
    }
    if (!collecting) return;
    std::vector<claude_sessions_events_line::LineInput> first_arguments;
    // Reading the arguments from the document root is extra work, so it is done just when an MCP
    // tool is called. One read serves all blocks of the record, hence the break.
    for (const claude_sessions_events_line::Block& block : *blocks) {
        if (block.type == "tool_use" && block.name && block.name->starts_with("mcp__")) {
            if (auto root = line.root()) first_arguments = claude_sessions_events_line::line_input_views(*root);
            break;
        }
    }
    for (const claude_sessions_events_line::Block& block : *blocks) {
        if (block.type != "tool_use") continue;
        // A block without an id gets an empty key, and the fold then keeps no open call for it.
        facts.events.emplace_back(std::string(block.id.value_or("")), tool_call_event(block, first_arguments, home));
    }
}

}  // namespace

// Passing null turns names off again, since desktop_name treats a null pointer as no lookup.
void set_desktop_name_lookup(DesktopNameLookup lookup) { desktop_lookup.store(lookup, std::memory_order_release); }

// A match proves nothing about the record's type, as the words may be quoted inside other text;
// the parser settles that. A record kind that the parser learns to read needs a matching test
// here, or its lines may never reach it.
bool line_may_matter(claude_sessions_events_line::LineDoc& line, bool collecting, bool cwd_unknown) {
    using N = claude_sessions_events_line::Needle;
    // While the working directory is unknown, a line naming one is worth parsing whatever its
    // type.
    if (cwd_unknown && line.has(N::cwd_key)) return true;
    if (line.text().size() <= title_line_max_bytes) {
        // Both title keys end alike: one search rules both out in the common case.
        if (line.has(N::title_suffix) && (line.has(N::custom_title_key) || line.has(N::ai_title_key))) return true;
        if (line.has(N::type_summary)) return true;
    }
    // Without collecting, a user line that mentions a tool_use id is passed over, because tool
    // results have no use without events.
    if (line.has(N::type_user) && (collecting || !line.has(N::tool_use_id_key))) return true;
    if (line.has(N::queued_command)) {
        if (line.has(N::human)) return true;
        if (collecting && (line.has(N::peer) || line.has(N::task_notification_word))) return true;
    }
    if (line.has(N::type_assistant)) {
        if (line.has(N::type_text)) return true;
        if (collecting && line.has(N::type_tool_use)) return true;
        // An assistant line with nothing but empty thinking is passed over; it needs text or, when
        // collecting, a tool use to get through.
        if (line.has(N::type_thinking) && !line.has(N::empty_thinking)) return true;
    }
    return false;
}

bool line_may_matter(std::string_view line, bool collecting, bool cwd_unknown) {
    claude_sessions_events_line::LineDoc doc(line);
    return line_may_matter(doc, collecting, cwd_unknown);
}

// Fills the common fields first and then dispatches on the type. A readable record of an unknown
// type still returns facts, so its working directory and uuid are not lost.
std::optional<RecordFacts> parse_transcript_record(claude_sessions_events_line::LineDoc& line, bool collecting,
                                                   std::string_view home, bool outputs) {
    auto raw = line.raw();
    if (!raw) return std::nullopt;
    Flags f = record_flags(*raw);

    RecordFacts facts;
    facts.uuid = raw->uuid.value_or("");
    facts.cwd = raw->cwd.value_or("");
    // A missing, unreadable or non-positive timestamp leaves the time at 0, which also keeps a
    // negative value from turning huge in the unsigned cast.
    if (auto ms = claude_sessions_time::parse_timestamp_ms(raw->timestamp); ms && *ms > 0)
        facts.time_ms = static_cast<uint64_t>(*ms);

    // Sidechain and synthetic messages are left out because the fold lets each counted record
    // overwrite the session's model and context size.
    if (raw->message && raw->message->usage && !f.sidechain && !f.synthetic) {
        const claude_sessions_events_line::Usage& usage = *raw->message->usage;
        facts.counted = true;
        facts.model = raw->message->model.value_or("");
        // Cached tokens fill the context as well: 10 input, 5000 read from cache and 200 written
        // to it give 5210.
        facts.context_tokens = saturating_add(saturating_add(usage.input_tokens, usage.cache_read_input_tokens),
                                              usage.cache_creation_input_tokens);
    }

    std::string_view type = raw->type.value_or("");
    if (type == "user") user_branch(facts, *raw, f, collecting, outputs);
    else if (type == "attachment") attachment_branch(facts, *raw, f, collecting);
    else if (type == "assistant") {
        if (!f.sidechain && !f.synthetic) assistant_branch(facts, line, *raw, collecting, home);
    } else if (type == "custom-title") {
        if (raw->custom_title) facts.custom_title = std::string(*raw->custom_title);
    } else if (type == "ai-title") {
        if (raw->ai_title) facts.ai_title = std::string(*raw->ai_title);
    } else if (type == "summary") {
        if (raw->summary) facts.summary = std::string(*raw->summary);
    }
    return facts;
}

// The document is local to this call, which works because the facts hold their own strings. Tool
// results are read in full here.
std::optional<RecordFacts> parse_transcript_record(std::string_view line, bool collecting, std::string_view home) {
    claude_sessions_events_line::LineDoc doc(line);
    return parse_transcript_record(doc, collecting, home);
}

// Parses with collecting on, as the parser fills no tool results otherwise. An index past the end
// gives none.
std::optional<ToolResult> output_of(claude_sessions_events_line::LineDoc& line, std::string_view home, size_t index) {
    auto facts = parse_transcript_record(line, true, home);
    if (!facts || index >= facts->tool_results.size()) return std::nullopt;
    return std::move(facts->tool_results[index]);
}

// The call is moved out before the erase invalidates the iterator. As the entry is gone
// afterwards, a second result for the same id finds nothing.
std::optional<OpenToolCall> take_tool_call(claude_sessions_records::ToolCalls& tool_calls,
                                           std::string_view tool_use_id) {
    auto found = tool_calls.find(tool_use_id);
    if (found == tool_calls.end()) return std::nullopt;
    OpenToolCall call = std::move(found->second);
    tool_calls.erase(found);
    return call;
}

// Images, events and tool results are left out. A fold without an event list registers no open
// calls, so it has none for results to close. A new RecordFacts field that such a fold reads must
// be copied here too.
RecordFacts plain_part(const RecordFacts& facts) {
    RecordFacts plain;
    plain.uuid = facts.uuid;
    plain.cwd = facts.cwd;
    plain.custom_title = facts.custom_title;
    plain.ai_title = facts.ai_title;
    plain.summary = facts.summary;
    plain.prompt = facts.prompt;
    plain.prompt_is_command = facts.prompt_is_command;
    if (facts.reply_text) plain.reply_text.emplace();
    plain.counted = facts.counted;
    plain.model = facts.model;
    plain.context_tokens = facts.context_tokens;
    plain.time_ms = facts.time_ms;
    plain.queued = facts.queued;
    return plain;
}

// Works in stages: session-wide fields, prompt, tool results, then the record's own events. The
// first non-empty working directory is kept, while titles, model and context size take the latest
// value.
void apply_transcript_event(SessionSummary& summary, RecordFacts facts, std::vector<TranscriptEvent>* events,
                            std::vector<std::pair<size_t, size_t>>* answered) {
    if (summary.cwd.empty()) summary.cwd = facts.cwd;
    auto set_title = [](std::string& field, const std::optional<std::string>& value) {
        if (!value) return;
        // A title that cleans down to nothing leaves the earlier one in place.
        std::string cleaned = claude_sessions_events_text::title_text(*value);
        if (!cleaned.empty()) field = std::move(cleaned);
    };
    set_title(summary.custom_title, facts.custom_title);
    set_title(summary.ai_title, facts.ai_title);
    set_title(summary.summary, facts.summary);
    if (facts.counted) {
        summary.model = facts.model;
        summary.context_tokens = facts.context_tokens;
    }
    // Records without a uuid can still set the fields above, but they add no prompts, results or
    // events, since event ids are built from the uuid.
    if (facts.uuid.empty()) return;

    bool prompt_shown = false;
    // A queued "fix it" is inserted and shown. When the user record "fix it" follows, the erase
    // returns 1, so it is not shown again; the entry is now gone, and the same text typed once
    // more is shown. Queuing a text that is still waiting shows nothing new.
    if (facts.prompt) {
        if (!facts.queued) {
            prompt_shown = summary.queued_prompts.erase(*facts.prompt) == 0;  // else already shown as queued
        } else {
            prompt_shown = summary.queued_prompts.insert(*facts.prompt).second;
        }
        // Commands are passed over, so the first prompt is the first real text shown.
        if (prompt_shown && !facts.prompt_is_command && summary.first_prompt.empty())
            summary.first_prompt = claude_sessions_events_text::title_text(*facts.prompt);
    }

    // Runs before the duplicate check and for records with no events of their own, because a
    // record holding just results must still complete earlier calls. Reading it twice does no
    // harm, as each call is taken out on first use.
    for (size_t r = 0; r < facts.tool_results.size(); ++r) {
        ToolResult& result = facts.tool_results[r];
        auto call = take_tool_call(summary.tool_calls, result.tool_use_id);
        // Only the very event the call was folded into, in the list it was folded into.
        if (!call || events == nullptr || call->index >= events->size()) continue;
        TranscriptEvent& target = (*events)[call->index];
        // An index alone could point at an unrelated event in a different or rebuilt list; the id
        // confirms the match.
        if (target.id != call->event_id) continue;
        target.tool_output = std::move(result.text);
        target.output_truncated = result.truncated;
        target.tool_error = result.is_error;
        // A call at 3500 and a result at 5000 give 1500 ms. A result that is not later gives 0,
        // where the unsigned subtraction could wrap.
        target.duration_ms = facts.time_ms > call->time_ms ? facts.time_ms - call->time_ms : 0;
        target.images = std::move(result.images);
        if (answered != nullptr) answered->emplace_back(static_cast<size_t>(call->index), r);
    }

    // The record's fresh events: its prompt, its reply, then the events the parser gave in order.
    const size_t leading = (prompt_shown ? 1 : 0) + (facts.reply_text ? 1 : 0);
    // Leaves before the uuid is stored, so records that add nothing do not grow the set.
    if (leading + facts.events.size() == 0) return;
    if (!summary.seen_uuids.insert(facts.uuid)) return;  // a record read twice counts once

    // Tool events do not count as messages: a reply with two tool calls adds 1.
    size_t messages = leading;
    for (const auto& keyed : facts.events)
        if (keyed.second.kind != claude_sessions_records::tool) ++messages;
    // Added in 64 bits and capped, so the 32-bit count cannot wrap round to a small number.
    summary.message_count = static_cast<uint32_t>(
        std::min<uint64_t>(uint64_t{summary.message_count} + messages, claude_sessions_records::message_count_unknown));
    if (events == nullptr) return;
    size_t j = 0;
    // The first event takes the bare uuid and later ones a suffix: "u", "u#1", "u#2". The returned
    // reference holds just until the next append, which may move the list's storage.
    auto add = [&](TranscriptEvent&& event) -> TranscriptEvent& {
        event.id = j == 0 ? facts.uuid : facts.uuid + "#" + std::to_string(j);
        event.time_ms = facts.time_ms;
        ++j;
        return events->emplace_back(std::move(event));
    };
    if (prompt_shown) {
        TranscriptEvent prompt;
        prompt.kind = claude_sessions_records::prompt;
        prompt.text = std::move(*facts.prompt);
        prompt.images = std::move(facts.images);
        add(std::move(prompt));
    }
    if (facts.reply_text) {
        TranscriptEvent reply;
        reply.kind = claude_sessions_records::reply;
        reply.text = std::move(*facts.reply_text);
        add(std::move(reply));
    }
    // The record's tool events take its keys in order.
    size_t next_key = 0;
    for (auto& keyed : facts.events) {
        // Taken before the append, so it is the position the new event will have.
        const size_t index = events->size();
        const TranscriptEvent& added = add(std::move(keyed.second));
        if (added.kind != claude_sessions_records::tool || next_key == facts.events.size()) continue;
        const std::string& key = facts.events[next_key++].first;
        // Keeps what the matching result needs later: the index to find the event, the id to
        // confirm it and the time to compute the duration. A repeated id replaces the earlier open
        // call.
        if (!key.empty()) summary.tool_calls[key] = OpenToolCall{index, facts.time_ms, added.id};
    }
}

}  // namespace claude_sessions_events
