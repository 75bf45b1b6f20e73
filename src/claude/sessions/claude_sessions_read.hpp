#pragma once
// The incremental transcript reader: reads a transcript line by line from a byte offset, hands every
// complete line to the record pipeline and says where to resume. Only LF-terminated lines are handled, so
// a read that races with the CLI appending stops at the start of the half-written line and reads it again,
// whole, next time. Synchronous and blocking: run it on a blocking worker. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_read {

inline constexpr size_t read_buffer_bytes = 262'144;
// A line of up to 32 MiB plus its LF is handled; a longer one is skipped whole.
inline constexpr uint64_t line_cap_bytes = 33'554'433;

struct ReadProgress {
    uint64_t offset = 0;  // where the next read resumes
    uint64_t lines = 0;   // lines consumed by this read: handled, filtered, unreadable or skipped
    bool operator==(const ReadProgress&) const = default;
};

// Reads from `start` to the end of the file, folding into `summary` (changed in place) and appending events
// when `events` is given. A caller that resumes must pass the summary (and event list) the earlier read
// left. Errors are those of the open, seek or a read; the summary may then hold part of the read.
std::expected<ReadProgress, std::string> read_transcript_tail(
    const std::filesystem::path& path, uint64_t start, std::string_view home,
    claude_sessions_records::SessionSummary& summary, std::vector<claude_sessions_records::TranscriptEvent>* events);

// Reads the lines that start before `to` (the line crossing it is read whole), from `from`; no events.
std::expected<ReadProgress, std::string> read_transcript_window(const std::filesystem::path& path, uint64_t from,
                                                                uint64_t to,
                                                                claude_sessions_records::SessionSummary& summary,
                                                                std::string_view home);

// The pipeline for one complete line as read (with its line feed, if any): skipped unless valid UTF-8,
// then trailing white space dropped, the background-task tracker, the line filter, the record parser and
// the fold.
void fold_line(std::string_view line, std::string_view home, claude_sessions_records::SessionSummary& summary,
               std::vector<claude_sessions_records::TranscriptEvent>* events);

}  // namespace claude_sessions_read
