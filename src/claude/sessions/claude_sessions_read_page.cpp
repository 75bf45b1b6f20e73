#include "claude/sessions/claude_sessions_read_page.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include "base/allocator.hpp"
#include "claude/state/claude_host_state.hpp"

namespace claude_sessions_read_page {
namespace {

// The time of the last save of a seen mark, for this function only.
std::atomic<int64_t> last_seen_save_ms{INT64_MIN};

// A transcript this large, once dropped, leaves megabytes of freed events behind.
constexpr uint64_t large_transcript_bytes = 1'048'576;

}  // namespace

locked::Locked<TranscriptPageCache> lock_page_cache() {
    static std::mutex* mutex = new std::mutex;  // used by pool threads until the process ends
    static TranscriptPageCache* cache = new TranscriptPageCache;
    return locked::Locked<TranscriptPageCache>(*mutex, *cache);
}

std::list<PageEntry> take_overflow(TranscriptPageCache& cache) {
    std::list<PageEntry> dropped;
    if (cache.entries.size() > page_cache_entries)
        dropped.splice(dropped.end(), cache.entries, std::next(cache.entries.begin(), page_cache_entries),
                       cache.entries.end());
    return dropped;
}

void let_go(std::list<PageEntry> dropped) {
    const bool large = std::any_of(dropped.begin(), dropped.end(),
                                   [](const PageEntry& entry) { return entry.size >= large_transcript_bytes; });
    dropped.clear();
    // A large transcript's events are tens of thousands of small pieces, spread over the pages of the
    // allocator's pools: the allocator keeps those pages once they are free, and the next large read lands
    // elsewhere, so a paged transcript's memory stayed with the program for its life.
    if (large) allocator::give_back();
}

claude_sessions_records::TranscriptEvent clone_event(const claude_sessions_records::TranscriptEvent& event) {
    return event;
}

claude_proto::TranscriptEvent event_message(const claude_sessions_records::TranscriptEvent& event) {
    claude_proto::TranscriptEvent message;
    message.set_id(event.id);
    message.set_kind(static_cast<int32_t>(event.kind));
    message.set_text(event.text);
    message.set_time_ms(event.time_ms);
    message.set_subject(event.tool_name);
    message.set_detail(event.tool_label);
    message.set_duration_ms(event.duration_ms);
    message.set_body(event.tool_output);
    message.set_command(event.tool_command);
    message.set_failed(event.tool_error);
    message.set_body_cut(event.output_truncated);
    for (const auto& image : event.images) {
        auto* out = message.add_images();
        out->set_key(image.id);
        out->set_media_type(image.media_type);
        out->set_width(static_cast<int32_t>(image.width));
        out->set_height(static_cast<int32_t>(image.height));
        out->set_size(image.size);
    }
    return message;
}

void mark_session_seen(const std::string& session_id) { mark_session_seen(session_id, clocks::real()); }

void mark_session_seen(const std::string& session_id, const clocks::Clock& clock) {
    const int64_t now = clocks::unix_millis(clock);
    {
        auto state = claude_host_state::host_state_lock();
        auto found = state->kept.seen.find(session_id);
        const int64_t last_save = last_seen_save_ms.load();
        if (found != state->kept.seen.end() && now - found->second <= seen_save_gap_ms && last_save != INT64_MIN &&
            now - last_save <= seen_save_gap_ms) {
            claude_host_state::set_seen(state->kept, session_id, now);
            return;
        }
    }
    last_seen_save_ms.store(now);
    claude_host_state::change_kept(
        [&](claude_host_state::Kept& kept) { claude_host_state::set_seen(kept, session_id, now); });
}

// Reads the transcript into its page cache entry (taken out of the cache); false on a read error.
bool refresh_entry(PageEntry& entry, const claude_sessions_list::TranscriptFile& file, std::string_view home) {
    if (entry.read && entry.size == file.size && entry.mtime_ms == file.mtime_ms) return true;
    auto transcript = claude_sessions_read::Transcript::open(file.path);
    if (!transcript) return false;
    const bool grew = entry.read && file.size > entry.size && entry.offset > 0 && entry.offset <= file.size &&
                      transcript->resumable(entry.offset, entry.mark);
    if (!grew) {
        entry = PageEntry();
        entry.path = file.path.string();
    }
    auto progress =
        transcript->read_tail(entry.offset, home, entry.summary, &entry.events, &entry.plain, &entry.places);
    if (!progress) return false;
    entry.read = true;
    entry.size = file.size;
    entry.mtime_ms = file.mtime_ms;
    entry.offset = progress->offset;
    entry.lines += progress->lines;
    entry.mark = transcript->mark(entry.offset);
    return true;
}

bool read_outputs(const PageEntry& entry, size_t first, std::vector<claude_sessions_records::TranscriptEvent>& events,
                  std::string_view home) {
    if (first > entry.places.size()) return false;
    const std::span<const claude_sessions_read::OutputPlace> places =
        std::span(entry.places).subspan(first, std::min(events.size(), entry.places.size() - first));
    if (std::all_of(places.begin(), places.end(), [](const auto& place) { return place.length == 0; })) return true;
    auto transcript = claude_sessions_read::Transcript::open(entry.path);
    if (!transcript || !transcript->resumable(entry.offset, entry.mark)) return false;
    return transcript->read_outputs(home, events, places);
}

}  // namespace claude_sessions_read_page
