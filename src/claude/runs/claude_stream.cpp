/*
 * Turns the CLI's output, one JSON line at a time, into entries to book and into running state for
 * the end of the turn. apply_stream_line parses a line and picks the apply function by its type.
 * Text can come as deltas or whole in an assistant line, and streamed_messages keeps it from being
 * emitted twice; a tool call is remembered in state.tools until a user line brings its result. The
 * result line combines its own figures with the model and context size gathered earlier. Rate
 * limits are shared by the whole process instead, behind a mutex, and mirrored into the kept host
 * state.
 */
#include "claude/runs/claude_stream.hpp"

#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/runs/claude_stream_partial.hpp"
#include "claude/runs/claude_stream_tasks.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

namespace claude_stream {
namespace {

using simdjson::SUCCESS;
using simdjson::dom::element_type;

// A missing value and one of another type both become none, so callers have a single case to
// handle.
std::optional<JsonView> array_or_none(std::optional<JsonView> value) {
    if (value && value->is_array()) return value;
    return std::nullopt;
}

// The elements are views into the parser's document and hold only until the next line is parsed.
// Anything but an array gives an empty list.
std::vector<JsonView> elements_of(std::optional<JsonView> value) {
    std::vector<JsonView> elements;
    simdjson::dom::array array;
    if (value && value->get(array) == SUCCESS)
        for (JsonView element : array) elements.push_back(element);
    return elements;
}

void append_pieces(std::vector<Entry>& entries, std::vector<Entry> pieces) {
    for (auto& piece : pieces) entries.push_back(std::move(piece));
}

// Depends on order: message_start sets the message id under which the deltas after it are keyed.
void apply_stream_event(StreamState& state, JsonView line, std::vector<Entry>& entries) {
    auto event = at(line, {"event"});
    std::string type = string_or_empty(at(event, {"type"}));
    if (type == "content_block_delta") {
        auto index = integer_read(at(event, {"index"}));
        // Block 2 of message "abc" gets the key "abc:2"; a missing or negative index counts as 0.
        std::string key = fmt::format("{}:{}", state.message_id, index && *index >= 0 ? *index : 0);
        std::string delta = string_or_empty(at(event, {"delta", "type"}));
        if (delta == "text_delta")
            append_pieces(
                entries, claude_stream_partial::text_pieces(key, string_or_empty(at(event, {"delta", "text"})), false));
        else if (delta == "thinking_delta")
            append_pieces(entries, claude_stream_partial::text_pieces(
                                       key, string_or_empty(at(event, {"delta", "thinking"})), true));
    } else if (type == "message_start") {
        state.message_id = string_or_empty(at(event, {"message", "id"}));
        // Makes apply_assistant skip the text of this message when it arrives again as a whole.
        state.streamed_messages.insert(state.message_id);
        // The count in message_delta is a running total for its message, so it overwrites the
        // current one and is added up only when the next message starts: 40, then 90, then a new
        // message gives 90 done and 0 current.
        state.output_tokens_done += state.output_tokens_current;
        state.output_tokens_current = 0;
    } else if (type == "message_delta") {
        if (auto tokens = integer_read(at(event, {"usage", "output_tokens"}))) state.output_tokens_current = *tokens;
    }
}

void apply_assistant(StreamState& state, JsonView line, std::string_view parent, std::string_view text,
                     std::vector<Entry>& entries) {
    auto message = at(line, {"message"});
    // A message without a usage object keeps the previous context size instead of resetting it to
    // 0.
    if (parent.empty() && message) {
        if (auto usage = at(message, {"usage"}); usage && usage->is_object())
            state.context_tokens = context_tokens(*message);
    }
    std::vector<JsonView> content = elements_of(array_or_none(at(message, {"content"})));
    auto error = at(line, {"error"});
    // A reported error yields no entries. Its text collects in error_text, which run_turn also
    // searches for the hint that decides on a retry.
    if ((error && !error->is_null()) || is_true(at(line, {"is_api_error_message"}))) {
        std::string texts;
        for (JsonView element : content)
            if (auto block_text = at(element, {"text"}); block_text && block_text->is_string()) {
                if (!texts.empty()) texts += ' ';
                texts += string_or_empty(block_text);
            }
        state.error_text += fmt::format("{} {}\n", texts, string_or_empty(error));
        return;
    }
    std::string message_id = string_or_empty(at(message, {"id"}));
    // The raw line is parsed a second time only when it holds an "mcp__" tool, and once however
    // many there are; the inputs are then looked up by tool id.
    std::map<std::string, std::string> mcp_inputs;
    for (JsonView element : content)
        if (string_or_empty(at(element, {"name"})).starts_with("mcp__")) {
            mcp_inputs = claude_sessions_events_line::parse_line(text);
            break;
        }
    for (JsonView element : content) {
        std::string type = string_or_empty(at(element, {"type"}));
        if (type == "tool_use") {
            std::string id = string_or_empty(at(element, {"id"}));
            // A tool id seen before is skipped, so a repeated line neither shows the step twice
            // nor restarts its clock.
            if (id.empty() || state.tools.contains(id)) continue;
            std::string name = string_or_empty(at(element, {"name"}));
            auto input = at(element, {"input"});
            std::optional<std::string_view> mcp_input;
            if (auto found = mcp_inputs.find(id); found != mcp_inputs.end()) mcp_input = found->second;
            std::string summary = claude_sessions_events_text::summarize_tool_call(name, input, mcp_input, state.home);
            std::string description = claude_sessions_events_text::tool_description_or(input, summary);
            // The command text is filled in only when the turn shows details; otherwise it stays
            // empty.
            std::string command =
                state.details ? claude_sessions_events_text::bash_command_text(input).text : std::string();
            // Kept for finished_tool, whose closing entry repeats these texts and measures the
            // duration from this start time.
            state.tools[id] = PendingTool{name, summary, description, std::string(parent), state.clock->steady_now()};
            Entry entry;
            auto* tool = entry.mutable_tool();
            tool->set_id(id);
            tool->set_name(name);
            tool->set_status(1);
            tool->set_summary(summary);
            tool->set_parent(std::string(parent));
            tool->set_description(description);
            tool->set_command(command);
            entries.push_back(std::move(entry));
            if (parent.empty())
                if (auto todos = claude_stream_tasks::tool_use_hook(state.tasks, id, name, input, summary)) {
                    Entry todo_entry;
                    *todo_entry.mutable_todos() = std::move(*todos);
                    entries.push_back(std::move(todo_entry));
                }
        } else if ((type == "text" || type == "thinking") && parent.empty() &&
                   !state.streamed_messages.contains(message_id)) {
            // Counted in the state, not per line, so blocks of one message spread over several
            // lines get different keys. The first two of "abc" are "abc:m1" and "abc:m2"; the "m"
            // sets them apart from streamed keys such as "abc:1".
            uint32_t count = ++state.block_counts[message_id];
            std::string key = fmt::format("{}:m{}", message_id, count);
            append_pieces(entries, claude_stream_partial::text_pieces(key, string_or_empty(at(element, {type})),
                                                                      type == "thinking"));
        }
    }
}

void apply_user(StreamState& state, JsonView line, std::string_view parent, std::vector<Entry>& entries) {
    auto content = array_or_none(at(line, {"message", "content"}));
    if (!content) return;
    std::vector<JsonView> results;
    for (JsonView element : elements_of(content))
        if (string_or_empty(at(element, {"type"})) == "tool_result") results.push_back(element);
    // One reading of the clock for the whole line, so results that arrive together are measured to
    // the same moment.
    auto now = state.clock->steady_now();
    for (JsonView block : results)
        if (auto entry = finished_tool(state.tools, state.details, parent, block, now))
            entries.push_back(std::move(*entry));
    for (JsonView block : results) {
        // Content is either a plain string or an array of blocks, whose texts are joined by line
        // breaks: "a" and "b" become "a\nb". Other content leaves the text empty.
        std::string text;
        auto result_content = at(block, {"content"});
        if (result_content && result_content->is_string()) {
            text = string_or_empty(result_content);
        } else if (result_content && result_content->is_array()) {
            for (auto each : claude_sessions_events_text::block_texts(*result_content)) {
                if (!text.empty()) text += '\n';
                text += each;
            }
        }
        std::string id = string_or_empty(at(block, {"tool_use_id"}));
        if (auto todos =
                claude_stream_tasks::tool_result_hook(state.tasks, id, text, is_true(at(block, {"is_error"})))) {
            Entry entry;
            *entry.mutable_todos() = std::move(*todos);
            entries.push_back(std::move(entry));
        }
    }
}

void apply_system(StreamState& state, JsonView line) {
    std::string subtype = string_or_empty(at(line, {"subtype"}));
    // init_seen is what lets run_turn mark the session as started and move its mark on.
    if (subtype == "init") {
        state.session_id = string_or_empty(at(line, {"session_id"}));
        state.model = string_or_empty(at(line, {"model"}));
        state.init_seen = true;
        return;
    }
    // Beyond init, only lines that name a task and are not ambient reach the task tracking.
    if (string_or_empty(at(line, {"task_id"})).empty() || is_true(at(line, {"ambient"}))) return;
    claude_stream_tasks::task_line_hook(state.tasks, subtype, line);
}

// Setting state.result at the end is the signal run_turn's line callback returns. A further result
// line would replace the record, while error_text keeps growing.
void apply_result(StreamState& state, JsonView line) {
    StreamResult record;
    auto& usage = record.usage;
    // A count that is missing or not a signed integer is taken as 0.
    auto count = [&](std::initializer_list<std::string_view> path) { return integer_read(at(line, path)).value_or(0); };
    usage.set_input_tokens(static_cast<uint64_t>(count({"usage", "input_tokens"})));
    usage.set_output_tokens(static_cast<uint64_t>(count({"usage", "output_tokens"})));
    usage.set_cache_read_input_tokens(static_cast<uint64_t>(count({"usage", "cache_read_input_tokens"})));
    usage.set_cache_creation_input_tokens(static_cast<uint64_t>(count({"usage", "cache_creation_input_tokens"})));
    usage.set_duration_ms(static_cast<uint64_t>(count({"duration_ms"})));
    usage.set_total_cost_usd(number_read(at(line, {"total_cost_usd"})).value_or(0.0));
    int64_t turns = count({"num_turns"});
    // Clamped before narrowing: -1 becomes 0 and 3000000000 becomes 2147483647.
    usage.set_num_turns(static_cast<int32_t>(std::clamp<int64_t>(turns, 0, std::numeric_limits<int32_t>::max())));

    // The model named by the init line wins. Only without one is the model with the most output
    // tokens in modelUsage taken, where the any flag admits the first member whatever its count.
    std::string model = state.model;
    auto model_usage = at(line, {"modelUsage"});
    if (model.empty() && model_usage) {
        simdjson::dom::object members;
        if (model_usage->get(members) == SUCCESS) {
            bool any = false;
            int64_t best_tokens = 0;
            for (simdjson::dom::key_value_pair member : members) {
                int64_t tokens = integer_read(at(member.value, {"outputTokens"})).value_or(0);
                if (!any || busiest_model(model, best_tokens, member.key, tokens)) {
                    model = std::string(member.key);
                    best_tokens = tokens;
                    any = true;
                }
            }
        }
    }
    usage.set_model(model);
    std::optional<JsonView> window;
    // Looked up under the model just chosen; without a matching member the context window is
    // reported as 0.
    if (model_usage) window = claude_sessions_events_line::member(*model_usage, model);
    usage.set_context_window(
        static_cast<uint64_t>(std::max<int64_t>(0, integer_read(at(window, {"contextWindow"})).value_or(0))));
    // Taken from the latest main-conversation message with usage, not from this line's own token
    // counts.
    usage.set_context_tokens(static_cast<uint64_t>(std::max<int64_t>(0, state.context_tokens)));

    std::string subtype = string_or_empty(at(line, {"subtype"}));
    auto subtype_value = at(line, {"subtype"});
    // Either sign is enough: the flag, or a subtype that begins with "error" even when the flag is
    // absent or false.
    record.is_error = is_true(at(line, {"is_error"})) || (subtype_value && subtype_value->is_string() &&
                                                          subtype.size() >= 5 && subtype.starts_with("error"));
    if (auto errors = array_or_none(at(line, {"errors"})))
        for (JsonView element : elements_of(errors)) state.error_text += fmt::format("{}\n", string_or_empty(element));
    // The result text counts as error text only for a failed run; a successful answer must not be
    // searched for error hints.
    if (record.is_error) state.error_text += string_or_empty(at(line, {"result"}));

    record.session_id = string_or_empty(at(line, {"session_id"}));
    record.result = string_or_empty(at(line, {"result"}));
    state.result = std::move(record);
}

// The bound is the largest value that can still be multiplied by 1000, so extreme input saturates
// instead of overflowing; 5 gives 5000.
int64_t saturating_ms(int64_t seconds) {
    constexpr int64_t limit = std::numeric_limits<int64_t>::max() / 1000;
    return std::clamp<int64_t>(seconds, -limit, limit) * 1000;
}

// Takes a fraction: 0.427 gives 43, while 1.3 is held at 100 and -0.2 at 0.
int32_t percent_of(double utilization) {
    double percent = std::round(utilization * 100.0);
    return static_cast<int32_t>(std::clamp(percent, 0.0, 100.0));
}

// Starts from the known limits and overwrites only the windows the line describes, so news about
// one window keeps the figures of the other.
void apply_rate_limit(StreamState& state, JsonView line) {
    auto info = at(line, {"rate_limit_info"});
    RateLimits known;
    {
        // The inner scope must end before publish_limits, which locks the same non-recursive mutex
        // again.
        auto limits = known_limits();
        known = limits->limits;
    }
    RateLimits fresh = known;
    if (info) {
        if (auto window = limit_window(*info, "five_hour"))
            std::tie(fresh.five_hour_percent, fresh.five_hour_resets_ms) = *window;
        if (auto window = limit_window(*info, "seven_day"))
            std::tie(fresh.seven_day_percent, fresh.seven_day_resets_ms) = *window;
    }
    publish_limits(fresh);
    // Stored as it was sent, not multiplied to milliseconds like the window resets; 0 when the
    // line gives no whole number.
    if (string_or_empty(at(info, {"status"})) == "rejected")
        state.rejected_until = integer_read(at(info, {"resetsAt"})).value_or(0);
}

// Pairs the limits with the mutex that guards them; known_limits hands both out as one guard.
struct KnownLimitsCell {
    std::mutex mutex;
    KnownLimits limits;
};

KnownLimitsCell& known_cell() {
    static auto* cell = new KnownLimitsCell;  // never destroyed: turn threads publish limits until the process ends
    return *cell;
}

}  // namespace

// Follows the keys one level at a time and gives none as soon as a step is missing, so callers can
// chain reads without testing each level.
std::optional<JsonView> at(std::optional<JsonView> value, std::initializer_list<std::string_view> path) {
    for (std::string_view key : path) {
        if (!value) return std::nullopt;
        value = claude_sessions_events_line::member(*value, key);
    }
    return value;
}

// Missing, non-string and empty all look alike here; a caller that must tell them apart checks
// is_string itself, as apply_result does for the subtype.
std::string string_or_empty(std::optional<JsonView> value) {
    if (!value) return {};
    auto text = claude_sessions_events_line::as_string(*value);
    return text ? std::string(*text) : std::string();
}

// Accepts only what the parser typed as a signed integer: 5.0 and numbers above the int64 range
// give none.
std::optional<int64_t> integer_read(std::optional<JsonView> value) {
    if (!value || value->type() != element_type::INT64) return std::nullopt;
    return value->get_int64().value();
}

// Needs a real JSON boolean; the string "true" or the number 1 counts as false.
bool is_true(std::optional<JsonView> value) {
    bool flag = false;
    return value && value->get(flag) == SUCCESS && flag;
}

// All three number types are accepted because a whole amount such as 1 is parsed as an integer,
// not as a double.
std::optional<double> number_read(std::optional<JsonView> value) {
    if (!value) return std::nullopt;
    switch (value->type()) {
        case element_type::INT64: return static_cast<double>(value->get_int64().value());
        case element_type::UINT64: return static_cast<double>(value->get_uint64().value());
        case element_type::DOUBLE: return value->get_double().value();
        default: return std::nullopt;
    }
}

// On equal tokens the greater key wins, so the choice does not depend on the order of the members:
// with 50 each, "b" beats "a" either way round.
bool busiest_model(std::string_view best_key, int64_t best_tokens, std::string_view key, int64_t tokens) {
    if (tokens != best_tokens) return tokens > best_tokens;
    return key >= best_key;
}

// Counts the input side only, cached parts included: 10 fresh, 2000 read from cache and 300
// written to it give 2310.
int64_t context_tokens(JsonView message) {
    auto usage = claude_sessions_events_line::member(message, "usage");
    return integer_read(at(usage, {"input_tokens"})).value_or(0) +
           integer_read(at(usage, {"cache_read_input_tokens"})).value_or(0) +
           integer_read(at(usage, {"cache_creation_input_tokens"})).value_or(0);
}

// Builds the closing entry from what was remembered at the start, and none for an unknown tool id.
// The map is only read: the tool stays in it, so apply_assistant still recognises its id
// afterwards.
std::optional<Entry> finished_tool(const std::unordered_map<std::string, PendingTool>& tools, bool details,
                                   std::string_view parent, JsonView block, std::chrono::steady_clock::time_point now) {
    auto pending = tools.find(string_or_empty(at(block, {"tool_use_id"})));
    if (pending == tools.end()) return std::nullopt;
    claude_sessions_events_text::CutText output;
    if (details) output = claude_sessions_events_text::tool_result_text(at(block, {"content"}));
    Entry entry;
    auto* tool = entry.mutable_tool();
    tool->set_id(pending->first);
    tool->set_name(pending->second.name);
    // 3 marks a failed tool and 2 a finished one; the opening entry carried 1.
    tool->set_status(is_true(at(block, {"is_error"})) ? 3 : 2);
    tool->set_summary(pending->second.summary);
    // The parent noted when the tool started takes precedence; the result line's own is used only
    // when none was noted.
    tool->set_parent(pending->second.parent_id.empty() ? std::string(parent) : pending->second.parent_id);
    tool->set_description(pending->second.description);
    tool->set_result(std::move(output.text));
    tool->set_result_cut(output.truncated);
    tool->set_duration_ms(claude_stream_tasks_task::elapsed_ms(pending->second.started, now));
    return entry;
}

// The views taken from the line die with the next parse, so whatever has to last is copied into
// the state or the entries.
std::vector<Entry> apply_stream_line(StreamState& state, std::string_view line) {
    std::vector<Entry> entries;
    JsonView root;
    // The last argument lets the parser copy the line into a padded buffer, which a plain string
    // view does not promise. A line that is not valid JSON gives no entries and changes nothing
    // else in the state.
    if (state.parser->parse(line.data(), line.size(), true).get(root) != SUCCESS) return entries;
    // Passed on before the dispatch, so the task hooks work with the same details flag and clock
    // as this stream.
    state.tasks.details = state.details;
    state.tasks.clock = state.clock;
    std::string parent = string_or_empty(at(root, {"parent_tool_use_id"}));
    std::string type = string_or_empty(at(root, {"type"}));
    if (type == "rate_limit_event") {
        apply_rate_limit(state, root);
    } else if (type == "stream_event") {
        // Deltas from inside a tool's own conversation are dropped; they would also disturb the
        // message id and token counts.
        if (parent.empty()) apply_stream_event(state, root, entries);
    } else if (type == "assistant") {
        apply_assistant(state, root, parent, line, entries);
    } else if (type == "system") {
        apply_system(state, root);
    } else if (type == "result") {
        apply_result(state, root);
    } else if (type == "user") {
        apply_user(state, root, parent, entries);
    }
    return entries;
}

// Returns with the mutex still held by the guard. The first call fills the limits from the kept
// host state, or with defaults when none are kept. The lock order is this mutex first, then the
// host state, so a caller must not already hold the host state lock.
locked::Locked<KnownLimits> known_limits() {
    auto& cell = known_cell();
    locked::Locked<KnownLimits> guard(cell.mutex, cell.limits);
    if (!guard->initialised) {
        // The one place where the host state is taken under this lock.
        auto host = claude_host_state::host_state_lock();
        if (const auto& kept = host->kept.limits)
            guard->limits =
                RateLimits{kept->five_hour_pct, kept->five_hour_resets_ms, kept->week_pct, kept->week_resets_ms};
        else guard->limits = RateLimits{};
        guard->initialised = true;
    }
    return guard;
}

// Looks first for the window's own object under unifiedWindows, then at the flat fields. A window
// without a utilization gives none, while a missing reset time just becomes 0.
std::optional<std::pair<int32_t, int64_t>> limit_window(JsonView info, std::string_view window) {
    auto named = at(info, {"unifiedWindows", window});
    if (auto utilization = number_read(at(named, {"utilization"})))
        return std::pair{percent_of(*utilization), saturating_ms(integer_read(at(named, {"resetsAt"})).value_or(0))};
    // The flat form describes a single window: type "five_hour", utilization 0.5 and reset 100
    // give 50 and 100000 for "five_hour", and none for "seven_day".
    if (string_or_empty(at(info, {"rateLimitType"})) == window && at(info, {"rateLimitType"})->is_string()) {
        if (auto utilization = number_read(at(info, {"utilization"})))
            return std::pair{percent_of(*utilization), saturating_ms(integer_read(at(info, {"resetsAt"})).value_or(0))};
    }
    return std::nullopt;
}

// Unchanged limits return early, so repeated rate-limit lines cause neither a write of the kept
// state nor a notification.
void publish_limits(const RateLimits& limits) {
    {
        auto known = known_limits();
        if (known->initialised && known->limits == limits) return;
        known->limits = limits;
    }
    // Runs after the scope above has released the limits, so the host state is not changed while
    // their mutex is held.
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        kept.limits = claude_host_state::UsageLimits{limits.five_hour_percent, limits.five_hour_resets_ms,
                                          limits.seven_day_percent, limits.seven_day_resets_ms};
    });
    claude_link_state::mark_state_changed();
}

}  // namespace claude_stream
