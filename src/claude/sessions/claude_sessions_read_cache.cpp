#include "claude/sessions/claude_sessions_read_cache.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <limits>
#include <mutex>
#include <unordered_map>

#include "claude/sessions/claude_sessions_read.hpp"
#include "base/files.hpp"

namespace claude_sessions_read_cache {
namespace {

using claude_sessions_list::TranscriptFile;
using claude_sessions_records::SessionSummary;

constexpr size_t mark_tail_bytes = 32;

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

void insert_bounded(Cache& cache, const std::string& path, StateEntry entry) {
    if (cache.entries.size() >= cache_entries_max) cache.entries.clear();
    cache.entries.insert_or_assign(path, std::move(entry));
}

}  // namespace

std::optional<ResumeMark> resume_mark(const std::filesystem::path& path, uint64_t offset) {
    auto file = files::open_regular(path);
    if (!file) return std::nullopt;
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return std::nullopt;
    ResumeMark mark;
    mark.device = static_cast<uint64_t>(status.st_dev);
    mark.inode = static_cast<uint64_t>(status.st_ino);
    uint64_t from = offset > mark_tail_bytes ? offset - mark_tail_bytes : 0;
    mark.tail.resize(static_cast<size_t>(offset - from));
    ssize_t got = ::pread(file->get(), mark.tail.data(), mark.tail.size(), static_cast<off_t>(from));
    if (got != static_cast<ssize_t>(mark.tail.size())) return std::nullopt;
    return mark;
}

bool still_resumable(const std::filesystem::path& path, uint64_t offset, const std::optional<ResumeMark>& mark) {
    if (!mark) return false;
    auto now = resume_mark(path, offset);
    return now && *now == *mark;
}

std::optional<SessionSummary> read_session_state(const TranscriptFile& file, std::string_view home) {
    Cache& cache = state_cache();
    std::lock_guard lock(cache.mutex);
    const std::string key = file.path.string();
    uint64_t start = 0;
    uint64_t lines = 0;
    SessionSummary summary;
    if (auto found = cache.entries.find(key); found != cache.entries.end()) {
        const StateEntry& entry = found->second;
        if (entry.size == file.size && entry.mtime_ms == file.mtime_ms) return entry.summary;
        if (entry.size < file.size && entry.offset != 0 && entry.offset <= file.size &&
            still_resumable(file.path, entry.offset, entry.mark)) {
            start = entry.offset;
            summary = entry.summary;
            lines = entry.lines;
        }
    }
    auto progress = claude_sessions_read::read_transcript_tail(file.path, start, home, summary, nullptr);
    if (!progress) return std::nullopt;
    insert_bounded(cache, key,
                   StateEntry{file.size, file.mtime_ms, progress->offset, lines + progress->lines, summary,
                              resume_mark(file.path, progress->offset)});
    return summary;
}

std::optional<SessionSummary> session_summary(const TranscriptFile& file, std::string_view home) {
    if (file.size <= whole_read_max_bytes) return read_session_state(file, home);
    const std::string key = file.path.string();
    {
        Cache& cache = state_cache();
        std::unique_lock lock(cache.mutex);
        if (cache.entries.contains(key)) {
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
    if (!claude_sessions_read::read_transcript_window(file.path, 0, window_bytes, summary, home)) return std::nullopt;
    if (!claude_sessions_read::read_transcript_window(file.path, file.size - window_bytes,
                                                      std::numeric_limits<uint64_t>::max(), summary, home))
        return std::nullopt;
    summary.message_count = claude_sessions_records::message_count_unknown;
    Cache& cache = big_cache();
    std::lock_guard lock(cache.mutex);
    insert_bounded(cache, key, StateEntry{file.size, file.mtime_ms, 0, 0, summary, std::nullopt});
    return summary;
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
