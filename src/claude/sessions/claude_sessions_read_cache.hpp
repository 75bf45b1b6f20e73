#pragma once
// The two process-wide caches of session summaries: a transcript that has not changed costs one lookup,
// one that grew costs only its new lines, and one above 4 MiB is summarised from its first and last MiB.
// Any thread; each cache has one lock, and a whole read runs under the summary cache's lock.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_records.hpp"

namespace claude_sessions_read_cache {

inline constexpr uint64_t whole_read_max_bytes = 4'194'304;
inline constexpr uint64_t window_bytes = 1'048'576;
// An insert that finds this many entries empties the map first: a cheap bound on memory.
inline constexpr size_t cache_entries_max = 2'000;

struct StateEntry {
    uint64_t size = 0;
    uint64_t mtime_ms = 0;
    uint64_t offset = 0;
    uint64_t lines = 0;
    // Shared with every caller that asked for it: a big session's fold memory is never copied per ask.
    std::shared_ptr<const claude_sessions_records::SessionSummary> summary;
    std::optional<claude_sessions_read::ResumeMark> mark;
};

using SharedSummary = std::shared_ptr<const claude_sessions_records::SessionSummary>;

// Reads what is new of the transcript and keeps the result; null when it cannot be opened or read. The
// summary is the cache's own, never changed once kept.
SharedSummary read_session_state(const claude_sessions_list::TranscriptFile& file, std::string_view home);

// The same for files up to 4 MiB; larger ones not already known whole are summarised from two windows,
// with an unknown message count.
SharedSummary session_summary(const claude_sessions_list::TranscriptFile& file, std::string_view home);

// Stores an entry read elsewhere (the page answer, the tail tasks), without the emptying rule.
void store_session_state(const std::string& path, StateEntry entry);

// For tests: the entry counts of the summary cache and of the big-transcript cache, and emptying both.
std::pair<size_t, size_t> summary_cache_sizes();
void clear_summary_caches();

}  // namespace claude_sessions_read_cache
