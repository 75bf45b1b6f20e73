// One transcript line through the whole reading pipeline (tracker, filter, parser, fold), with and without
// events, plus the line's other readers. Nothing may crash, hang or leak, whatever the line holds, and the
// line's one-pass needle tests say what a plain substring search says.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "claude/sessions/claude_sessions_events.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_time.hpp"
#include "claude/cli/claude_stream_fail.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view line(reinterpret_cast<const char*>(data), size);
    claude_sessions_records::SessionSummary summary;
    // A summary that waits for task results and holds an open tool call, so those paths run too.
    summary.background_tasks.push_back({"toolu_1", "", 0});
    summary.tool_calls["toolu_1"] = {0, 0, "U"};
    std::vector<claude_sessions_records::TranscriptEvent> events(1);
    events[0].id = "U";
    claude_sessions_read::fold_line(line, "/Users/a", summary, &events);
    claude_sessions_records::SessionSummary quiet;
    claude_sessions_read::fold_line(line, "/Users/a", quiet, nullptr);
    claude_sessions_events_line::LineDoc doc(line);
    for (size_t n = 0; n < static_cast<size_t>(claude_sessions_events_line::Needle::count_); ++n) {
        const auto needle = static_cast<claude_sessions_events_line::Needle>(n);
        if (doc.has(needle) !=
            claude_sessions_events_line::contains(line, claude_sessions_events_line::needle_text(needle)))
            std::abort();
    }
    claude_sessions_events_line::parse_line(line);
    claude_sessions_events_line::image_info(line);
    claude_sessions_time::parse_timestamp_ms(line);
    claude_stream_fail::mask_tokens(line);
    claude_sessions_events_text::one_line_text(line);
    return 0;
}
