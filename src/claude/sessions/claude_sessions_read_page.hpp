#pragma once
// The parsed events of the two most recently paged transcripts, kept so that a further page, or a page
// after the file grew, costs only the appended tail; and the session's seen mark. Any thread: the page
// cache has one lock, held for a whole read.

#include <cstdint>
#include <filesystem>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_records.hpp"
#include "base/clocks.hpp"
#include "base/locked.hpp"

namespace claude_sessions_read_page {

inline constexpr size_t page_cache_entries = 2;
inline constexpr int64_t seen_save_gap_ms = 9'999;  // seen marks this close to the last save stay in memory

struct PageEntry {
    bool read = false;
    uint64_t size = 0;
    uint64_t mtime_ms = 0;
    uint64_t offset = 0;
    uint64_t lines = 0;
    std::string path;
    claude_sessions_records::SessionSummary summary;  // the fold's memory for the events
    // The same lines folded without events: what a plain read gives, so a session's row and the summary
    // cache are the same whether or not its page was opened.
    claude_sessions_records::SessionSummary plain;
    // Tool outputs are read when a page sends them: `places` says where each event's lies.
    std::vector<claude_sessions_records::TranscriptEvent> events;
    std::vector<claude_sessions_read::OutputPlace> places;
    std::optional<claude_sessions_read::ResumeMark> mark;
};

// Most recently used first, at most two entries.
struct TranscriptPageCache {
    std::list<PageEntry> entries;
};

locked::Locked<TranscriptPageCache> lock_page_cache();

// Takes the entries past the cache's two out of it, to be let go of once its lock is released.
std::list<PageEntry> take_overflow(TranscriptPageCache& cache);

// Frees entries dropped from the cache; when one was a large transcript's, gives the freed memory back to the
// system. Call it without the cache's lock.
void let_go(std::list<PageEntry> dropped);

// Reads what is new of the transcript into its entry (taken out of the cache): a grown file from the
// entry's offset, anything else afresh. False on a read error.
bool refresh_entry(PageEntry& entry, const claude_sessions_list::TranscriptFile& file, std::string_view home);

// Reads the tool outputs of the entry's events from `first` on into `events` (copies of them), from the
// file the entry was read from; false when it is no longer that file or cannot be read.
bool read_outputs(const PageEntry& entry, size_t first, std::vector<claude_sessions_records::TranscriptEvent>& events,
                  std::string_view home);

claude_sessions_records::TranscriptEvent clone_event(const claude_sessions_records::TranscriptEvent& event);

// The event as it travels to the agent service.
claude_proto::TranscriptEvent event_message(const claude_sessions_records::TranscriptEvent& event);

// Stamps the session as seen now; written to disk at most about every 10 s.
void mark_session_seen(const std::string& session_id);
void mark_session_seen(const std::string& session_id, const clocks::Clock& clock);

}  // namespace claude_sessions_read_page
