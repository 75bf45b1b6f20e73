#pragma once
// The stream parser: one turn's stream-json output of the CLI, line by line, into upward turn entries and
// the run's state (session, model, result, error texts, token counts, tracked tasks); and the account's
// usage windows that rate-limit lines report. A StreamState is used by one task at a time; the known
// limits are process-wide behind their own lock.

#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/runs/claude_stream_tasks_task.hpp"
#include "base/clocks.hpp"
#include "base/locked.hpp"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace claude_stream {

using claude_sessions_events_line::JsonView;
using Entry = claude_proto::AgentTurnEvent;  // turn id and sequence number left for the booking

inline constexpr std::string_view pending_status_value = "pending";

struct PendingTool {
    std::string name;
    std::string summary;
    std::string description;
    std::string parent_id;  // empty at top level
    std::chrono::steady_clock::time_point started{};
};

// The last result line of a run: the members of the `end` entry, plus whether the run failed.
struct StreamResult {
    std::string session_id;
    std::string result;
    bool stopped = false;
    claude_proto::AgentRunUsage usage;
    bool is_error = false;
};

// The account's two usage windows; a percent of -1 and a reset of 0 are unknown.
struct RateLimits {
    int32_t five_hour_percent = -1;
    int64_t five_hour_resets_ms = 0;
    int32_t seven_day_percent = -1;
    int64_t seven_day_resets_ms = 0;
    bool operator==(const RateLimits&) const = default;
};

struct StreamState {
    StreamState(std::string home_folder, bool keep_details) : home(std::move(home_folder)), details(keep_details) {}

    std::string home;
    std::string message_id;
    std::string model;
    std::string session_id;
    claude_stream_tasks_task::TaskTracker tasks;
    std::string error_text;  // only appended to
    std::optional<StreamResult> result;
    std::unordered_set<std::string> streamed_messages;
    std::unordered_map<std::string, uint32_t> block_counts;
    std::unordered_map<std::string, PendingTool> tools;  // never shrinks while the turn runs
    int64_t context_tokens = 0;
    int64_t output_tokens_done = 0;
    int64_t output_tokens_current = 0;
    int64_t rejected_until = 0;  // seconds since the epoch
    bool details = false;        // keep command texts, tool outputs, agent prompts and shell outputs
    bool init_seen = false;
    const clocks::Clock* clock = &clocks::real();
    // One parser for all of the turn's lines: its buffers are reused instead of allocated per line.
    std::shared_ptr<simdjson::dom::parser> parser = std::make_shared<simdjson::dom::parser>();
};

// Folds one line of the child's standard output (without its line feed) into the state and gives the
// entries it gives rise to, in order. Never fails: a line it cannot use gives nothing.
std::vector<Entry> apply_stream_line(StreamState& state, std::string_view line);

// The finished entry of a started tool call, when the result's tool_use_id was started.
std::optional<Entry> finished_tool(const std::unordered_map<std::string, PendingTool>& tools, bool details,
                                   std::string_view parent, JsonView block, std::chrono::steady_clock::time_point now);

// Input, cache-read and cache-creation tokens of an assistant message's usage, added up.
int64_t context_tokens(JsonView message);

// The reading rules of stream lines: a member path (null when missing or below a non-object), the text of
// a value, the integer read (fits a signed 64-bit integer) and the test for JSON true.
std::optional<JsonView> at(std::optional<JsonView> value, std::initializer_list<std::string_view> path);
std::string string_or_empty(std::optional<JsonView> value);
std::optional<int64_t> integer_read(std::optional<JsonView> value);
bool is_true(std::optional<JsonView> value);
std::optional<double> number_read(std::optional<JsonView> value);

// Of two modelUsage members, the one with more outputTokens (the later one when equal).
bool busiest_model(std::string_view best_key, int64_t best_tokens, std::string_view key, int64_t tokens);

// The process-wide known limits, filled from the host state on first use.
struct KnownLimits {
    bool initialised = false;
    RateLimits limits;
};
locked::Locked<KnownLimits> known_limits();

// One window of a rate_limit_info: its percent used (0..100) and its reset in ms since the epoch.
std::optional<std::pair<int32_t, int64_t>> limit_window(JsonView info, std::string_view window);

// Stores new windows; on a change saves them in the host state and has the link send its state again.
void publish_limits(const RateLimits& limits);

}  // namespace claude_stream
