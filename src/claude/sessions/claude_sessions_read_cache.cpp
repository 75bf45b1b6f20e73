/*
 * Answers for a transcript's summary from memory where it can and reads the file where it cannot.
 * session_summary picks the way: small files, and big ones already in the state cache, go through
 * read_session_state, which can resume at a stored offset; other big files are folded from two
 * windows. Entries of the big cache, stored with offset 0 and no mark, only answer for an
 * unchanged file.
 */
#include "claude/sessions/claude_sessions_read_cache.hpp"

#include <limits>
#include <mutex>
#include <unordered_map>

#include "claude/sessions/claude_sessions_read.hpp"

namespace claude_sessions_read_cache {
namespace {

using claude_sessions_list::TranscriptFile;
using claude_sessions_records::SessionSummary;

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, StateEntry> entries;
};

Cache& state_cache() {
    static Cache* cache = new Cache;  // used by pool threads until the process ends
    return *cache;
}

Cache& big_cache() {
    static Cache* cache = new Cache;
    return *cache;
}

// The caller holds the cache's lock. Once 2,000 entries are kept, the next insert, even for a path
// already there, leaves just the new one; summaries handed out earlier live on through their
// shared pointers.
void insert_bounded(Cache& cache, const std::string& path, StateEntry entry) {
    if (cache.entries.size() >= cache_entries_max) cache.entries.clear();
    cache.entries.insert_or_assign(path, std::move(entry));
}

}  // namespace

SharedSummary read_session_state(const TranscriptFile& file, std::string_view home) {
    Cache& cache = state_cache();
    std::lock_guard lock(cache.mutex);
    const std::string key = file.path.string();
    const StateEntry* grown = nullptr;
    if (auto found = cache.entries.find(key); found != cache.entries.end()) {
        const StateEntry& entry = found->second;
        if (entry.size == file.size && entry.mtime_ms == file.mtime_ms) return entry.summary;
        // `grown` points into the map, so it must not be used after the insert below, which may
        // empty the map. A shorter file, or one of the same size with a new time, is read from its
        // start.
        if (entry.size < file.size && entry.offset != 0 && entry.offset <= file.size) grown = &entry;
    }
    auto transcript = claude_sessions_read::Transcript::open(file.path);
    if (!transcript) return nullptr;
    uint64_t start = 0;
    uint64_t lines = 0;
    SessionSummary summary;
    if (grown && transcript->resumable(grown->offset, grown->mark)) {
        start = grown->offset;
        summary = *grown->summary;
        lines = grown->lines;
    }
    auto progress = transcript->read_tail(start, home, summary, nullptr);
    if (!progress) return nullptr;
    auto shared = std::make_shared<const SessionSummary>(std::move(summary));
    // The size is the listing's, the offset is where the read ended: a file listed at 1,000 bytes
    // but read to 1,200 is read afresh if next listed at 1,100.
    insert_bounded(cache, key,
                   StateEntry{file.size, file.mtime_ms, progress->offset, lines + progress->lines, shared,
                              transcript->mark(progress->offset)});
    return shared;
}

SharedSummary session_summary(const TranscriptFile& file, std::string_view home) {
    if (file.size <= whole_read_max_bytes) return read_session_state(file, home);
    const std::string key = file.path.string();
    {
        Cache& cache = state_cache();
        std::unique_lock lock(cache.mutex);
        if (cache.entries.contains(key)) {
            // read_session_state takes this same mutex, which one thread cannot lock twice.
            lock.unlock();
            return read_session_state(file, home);
        }
    }
    {
        Cache& cache = big_cache();
        std::lock_guard lock(cache.mutex);
        if (auto found = cache.entries.find(key);
            found != cache.entries.end() && found->second.size == file.size && found->second.mtime_ms == file.mtime_ms)
            return found->second.summary;
    }
    SessionSummary summary;
    if (!claude_sessions_read::read_transcript_window(file.path, 0, window_bytes, summary, home)) return nullptr;
    // The size is above 4 MiB here, so the subtraction cannot wrap and this window starts more
    // than 3 MiB in.
    if (!claude_sessions_read::read_transcript_window(file.path, file.size - window_bytes,
                                                      std::numeric_limits<uint64_t>::max(), summary, home))
        return nullptr;
    summary.message_count = claude_sessions_records::message_count_unknown;
    auto shared = std::make_shared<const SessionSummary>(std::move(summary));
    // No lock was held during the reads, so two threads may both summarise the file; the later
    // insert replaces the earlier.
    Cache& cache = big_cache();
    std::lock_guard lock(cache.mutex);
    insert_bounded(cache, key, StateEntry{file.size, file.mtime_ms, 0, 0, shared, std::nullopt});
    return shared;
}

void store_session_state(const std::string& path, StateEntry entry) {
    Cache& cache = state_cache();
    std::lock_guard lock(cache.mutex);
    cache.entries.insert_or_assign(path, std::move(entry));
}

std::pair<size_t, size_t> summary_cache_sizes() {
    std::scoped_lock lock(state_cache().mutex, big_cache().mutex);
    return {state_cache().entries.size(), big_cache().entries.size()};
}

void clear_summary_caches() {
    std::scoped_lock lock(state_cache().mutex, big_cache().mutex);
    state_cache().entries.clear();
    big_cache().entries.clear();
}

}  // namespace claude_sessions_read_cache
