#include "claude/sessions/claude_sessions_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>

#include <simdjson.h>

#include "claude/sessions/claude_sessions_events.hpp"
#include "claude/sessions/claude_sessions_told_background.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"

namespace claude_sessions_read {
namespace {

using claude_sessions_records::SessionSummary;
using claude_sessions_records::TranscriptEvent;

constexpr size_t mark_tail_bytes = 32;

std::string error_text(const char* what, int error) { return std::string(what) + ": " + std::strerror(error); }

std::string_view trim_end(std::string_view line) {
    while (!line.empty()) {
        unsigned char last = static_cast<unsigned char>(line.back());
        if (last == ' ' || (last >= 0x09 && last <= 0x0D)) {
            line.remove_suffix(1);
            continue;
        }
        if (last < 0x80) break;
        size_t start = line.size() - 1;
        while (start > 0 && line.size() - start < 4 && !utf8::is_char_boundary(line, start)) --start;
        utf8::Decoded d = utf8::decode_at(line, start);
        if (!d.ok || start + d.length != line.size() || !utf8::is_white_space(d.code)) break;
        line.remove_suffix(d.length);
    }
    return line;
}

// Buffered reading of whole lines with the line cap. Lines that fit the buffer are handed out in place;
// longer ones are gathered in one reusable string.
class LineReader {
public:
    enum class Kind { line, unfinished, error };
    struct Step {
        Kind kind;
        std::string_view bytes = {};  // a complete line including its LF
        uint64_t consumed = 0;        // bytes the line takes in the file (more than `bytes` for a skipped line)
        bool skipped = false;         // over the cap: dropped unread
        std::string error = {};
    };

    // Every line handed out is followed by simdjson's padding in memory, so it is parsed in place.
    LineReader(int fd, uint64_t line_cap)
        : m_fd(fd), m_line_cap(line_cap), m_buffer(new char[read_buffer_bytes + simdjson::SIMDJSON_PADDING]()) {}

    Step next() {
        m_long.clear();
        size_t scanned = m_begin;  // the buffer before this holds no LF of the current line
        while (true) {
            char* base = m_buffer.get();
            if (m_long.empty()) {
                // The line lies in the buffer so far.
                if (const void* lf = std::memchr(base + scanned, '\n', m_end - scanned)) {
                    size_t end = static_cast<size_t>(static_cast<const char*>(lf) - base) + 1;
                    std::string_view line(base + m_begin, end - m_begin);
                    m_begin = end;
                    if (line.size() > m_line_cap) return {Kind::line, {}, line.size(), true};
                    return {Kind::line, line, line.size()};
                }
                // A cap below the buffer's size is reached before the buffer fills.
                if (m_end - m_begin >= m_line_cap) {
                    m_begin += static_cast<size_t>(m_line_cap);
                    return skip_rest();
                }
                // Keep the partial line and read on behind it.
                if (m_begin > 0) {
                    std::memmove(base, base + m_begin, m_end - m_begin);
                    m_end -= m_begin;
                    m_begin = 0;
                }
                scanned = m_end;
                if (m_end == read_buffer_bytes) {
                    // Longer than the buffer: gather it.
                    m_long.append(base, m_end);
                    m_begin = m_end = 0;
                }
            } else if (m_begin < m_end) {
                const char* data = base + m_begin;
                size_t available = m_end - m_begin;
                size_t scan = static_cast<size_t>(std::min<uint64_t>(available, m_line_cap - m_long.size()));
                if (const void* lf = std::memchr(data, '\n', scan)) {
                    size_t length = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
                    m_begin += length;
                    m_long.append(data, length);
                    if (m_long.capacity() - m_long.size() < simdjson::SIMDJSON_PADDING)
                        m_long.reserve(m_long.size() + simdjson::SIMDJSON_PADDING);
                    return {Kind::line, m_long, m_long.size()};
                }
                m_long.append(data, scan);
                m_begin += scan;
                if (m_long.size() == m_line_cap) return skip_rest();
                m_begin = m_end = 0;
            } else {
                m_begin = m_end = 0;
            }
            auto filled = fill();
            if (!filled) return {Kind::error, {}, 0, false, filled.error()};
            if (!*filled) return {Kind::unfinished};
        }
    }

private:
    // Reads more behind what the buffer holds: false at the end of the file.
    std::expected<bool, std::string> fill() {
        while (true) {
            ssize_t n = ::read(m_fd, m_buffer.get() + m_end, read_buffer_bytes - m_end);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return std::unexpected(error_text("read", errno));
            m_end += static_cast<size_t>(n);
            return n > 0;
        }
    }

    // The line is over the cap, whose bytes are consumed: skip past its LF, or stop at its start when the file
    // ends first.
    Step skip_rest() {
        uint64_t skipped = 0;
        m_long.clear();
        while (true) {
            if (m_begin < m_end) {
                const char* data = m_buffer.get() + m_begin;
                size_t available = m_end - m_begin;
                if (const void* lf = std::memchr(data, '\n', available)) {
                    size_t length = static_cast<size_t>(static_cast<const char*>(lf) - data) + 1;
                    m_begin += length;
                    return {Kind::line, {}, m_line_cap + skipped + length, true};
                }
                skipped += available;
            }
            m_begin = m_end = 0;
            auto filled = fill();
            if (!filled) return {Kind::error, {}, 0, false, filled.error()};
            if (!*filled) return {Kind::unfinished};
        }
    }

    int m_fd;
    uint64_t m_line_cap;
    std::unique_ptr<char[]> m_buffer;
    size_t m_begin = 0;
    size_t m_end = 0;
    std::string m_long;
};

// Reads exactly bytes.size() bytes at the offset.
bool read_at(int fd, uint64_t offset, std::string& bytes) {
    size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, static_cast<off_t>(offset + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
    }
    return true;
}

// A line read again for what an earlier read left of it: it was complete when first read.
bool read_line_again(int fd, uint64_t offset, uint64_t length, std::string& bytes) {
    bytes.resize(static_cast<size_t>(length));
    if (!read_at(fd, offset, bytes) || !simdjson::validate_utf8(bytes.data(), bytes.size())) return false;
    bytes.reserve(bytes.size() + simdjson::SIMDJSON_PADDING);
    return true;
}

// The line filter, the record parser and the fold for one summary.
void fold_records(claude_sessions_events_line::LineDoc& doc, std::string_view home, SessionSummary& summary,
                  std::vector<TranscriptEvent>* events) {
    bool collecting = events != nullptr;
    if (!claude_sessions_events::line_may_matter(doc, collecting, summary.cwd.empty())) return;
    auto facts = claude_sessions_events::parse_transcript_record(doc, collecting, home);
    if (facts) claude_sessions_events::apply_transcript_event(summary, std::move(*facts), events);
}

void fold_any_line(std::string_view line, std::string_view home, SessionSummary& summary,
                   std::vector<TranscriptEvent>* events) {
    if (!simdjson::validate_utf8(line.data(), line.size())) return;
    claude_sessions_events_line::LineDoc doc(trim_end(line));
    claude_sessions_told_background::track_background_tasks(summary, doc);
    fold_records(doc, home, summary, events);
}

// The busy flag is what the last line with a verdict says, so no line is judged while the read goes on: the
// lines that may have a verdict are noted by place, and once the read is done they are read again from the
// newest back until one gives its verdict, which usually is the first one tried.
class BusyLines {
public:
    BusyLines(int fd, SessionSummary& summary, SessionSummary* plain) : m_fd(fd), m_summary(summary), m_plain(plain) {}

    void see(claude_sessions_events_line::LineDoc& doc, uint64_t offset, uint64_t length) {
        if (claude_sessions_told_background::may_decide_busy(doc)) m_unjudged.push_back({offset, length});
    }

    // Judges the noted lines; a line that cannot be read again gives no verdict.
    void settle() {
        std::string bytes;
        while (!m_unjudged.empty()) {
            auto [offset, length] = m_unjudged.back();
            m_unjudged.pop_back();
            if (!read_line_again(m_fd, offset, length, bytes)) continue;
            claude_sessions_events_line::LineDoc doc(trim_end(bytes), true);
            if (std::optional<bool> busy = claude_sessions_told_background::busy_verdict(doc)) {
                m_summary.busy = *busy;
                if (m_plain != nullptr) m_plain->busy = *busy;
                m_unjudged.clear();
            }
        }
    }

private:
    struct Place {
        uint64_t offset;
        uint64_t length;
    };
    int m_fd;
    SessionSummary& m_summary;
    SessionSummary* m_plain;
    std::vector<Place> m_unjudged;  // in file order
};

// What one read folds into.
struct ReadTargets {
    std::string_view home;
    SessionSummary& summary;
    std::vector<TranscriptEvent>* events;
    SessionSummary* plain;
    std::vector<OutputPlace>* places;
    std::vector<std::pair<size_t, size_t>> answered = {};
};

// The read's pipeline for one line that lies at `offset`: that of fold_any_line, with the busy flag judged
// by `busy` and, for `plain`, the fold without events of the same line. The line is parsed as JSON at most
// once, and read as a record at most once: the plain fold takes its part of the facts the events fold read.
// The line is not checked for UTF-8 beforehand: everything a line can change follows from its parsed
// document, and the parser refuses a line that is not UTF-8 (the unjudged busy lines are checked when read
// again), so such a line still changes nothing.
void fold_read_line(std::string_view line, uint64_t offset, ReadTargets& to, BusyLines& busy) {
    claude_sessions_events_line::LineDoc doc(trim_end(line), true);
    claude_sessions_told_background::track_tasks_only(to.summary, doc);
    if (to.plain != nullptr) claude_sessions_told_background::track_tasks_only(*to.plain, doc);
    const bool collecting = to.events != nullptr;
    const bool matters = claude_sessions_events::line_may_matter(doc, collecting, to.summary.cwd.empty());
    const bool plain_matters =
        to.plain != nullptr && claude_sessions_events::line_may_matter(doc, false, to.plain->cwd.empty());
    if (matters || plain_matters) {
        if (auto facts =
                claude_sessions_events::parse_transcript_record(doc, collecting, to.home, to.places == nullptr)) {
            if (plain_matters)
                claude_sessions_events::apply_transcript_event(*to.plain, claude_sessions_events::plain_part(*facts),
                                                               nullptr);
            if (matters) {
                to.answered.clear();
                claude_sessions_events::apply_transcript_event(to.summary, std::move(*facts), to.events,
                                                               to.places != nullptr ? &to.answered : nullptr);
                if (to.places != nullptr) {
                    to.places->resize(to.events->size());
                    for (auto [event, result] : to.answered) (*to.places)[event] = {offset, line.size(), result};
                }
            }
        }
    }
    busy.see(doc, offset, line.size());
}

std::expected<ReadProgress, std::string> read_lines(int fd, uint64_t start, std::optional<uint64_t> to,
                                                    uint64_t line_cap, ReadTargets& targets) {
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) return std::unexpected(error_text("seek", errno));
    ReadProgress progress{start, 0};
    if (to && start >= *to) return progress;
    LineReader reader(fd, line_cap);
    BusyLines busy(fd, targets.summary, targets.plain);
    auto done = [&] {
        busy.settle();
        if (targets.places != nullptr) targets.places->resize(targets.events->size());
    };
    while (true) {
        LineReader::Step step = reader.next();
        if (step.kind == LineReader::Kind::error) {
            done();
            return std::unexpected(step.error);
        }
        if (step.kind == LineReader::Kind::unfinished) break;
        if (!step.skipped) fold_read_line(step.bytes, progress.offset, targets, busy);
        progress.offset += step.consumed;
        ++progress.lines;
        if (to && progress.offset >= *to) break;
    }
    done();
    return progress;
}

}  // namespace

void fold_line(std::string_view line, std::string_view home, SessionSummary& summary,
               std::vector<TranscriptEvent>* events) {
    fold_any_line(line, home, summary, events);
}

std::expected<Transcript, std::string> Transcript::open(const std::filesystem::path& path, uint64_t line_cap) {
    auto file = files::open_regular(path);
    if (!file) return std::unexpected(file.error());
    return Transcript(std::move(*file), line_cap);
}

std::optional<ResumeMark> Transcript::mark(uint64_t offset) const {
    struct stat status {};
    if (::fstat(m_file.get(), &status) != 0) return std::nullopt;
    ResumeMark mark;
    mark.device = static_cast<uint64_t>(status.st_dev);
    mark.inode = static_cast<uint64_t>(status.st_ino);
    uint64_t from = offset > mark_tail_bytes ? offset - mark_tail_bytes : 0;
    mark.tail.resize(static_cast<size_t>(offset - from));
    size_t got = 0;
    while (got < mark.tail.size()) {
        ssize_t n =
            ::pread(m_file.get(), mark.tail.data() + got, mark.tail.size() - got, static_cast<off_t>(from + got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        got += static_cast<size_t>(n);
    }
    return mark;
}

bool Transcript::resumable(uint64_t offset, const std::optional<ResumeMark>& mark) const {
    if (!mark) return false;
    auto now = this->mark(offset);
    return now && *now == *mark;
}

std::expected<ReadProgress, std::string> Transcript::read_tail(uint64_t start, std::string_view home,
                                                               SessionSummary& summary,
                                                               std::vector<TranscriptEvent>* events,
                                                               SessionSummary* plain,
                                                               std::vector<OutputPlace>* places) const {
    ReadTargets targets{home, summary, events, plain, events != nullptr ? places : nullptr};
    return read_lines(m_file.get(), start, std::nullopt, m_line_cap, targets);
}

bool Transcript::read_outputs(std::string_view home, std::span<TranscriptEvent> events,
                              std::span<const OutputPlace> places) const {
    std::string bytes;
    for (size_t i = 0; i < events.size() && i < places.size(); ++i) {
        const OutputPlace& place = places[i];
        if (place.length == 0) continue;
        if (!read_line_again(m_file.get(), place.offset, place.length, bytes)) return false;
        claude_sessions_events_line::LineDoc doc(trim_end(bytes), true);
        auto result = claude_sessions_events::output_of(doc, home, static_cast<size_t>(place.index));
        if (!result) return false;
        TranscriptEvent& event = events[i];
        event.tool_output = std::move(result->text);
        event.output_truncated = result->truncated;
        event.tool_error = result->is_error;
        event.images = std::move(result->images);
    }
    return true;
}

std::expected<ReadProgress, std::string> read_transcript_tail(const std::filesystem::path& path, uint64_t start,
                                                              std::string_view home, SessionSummary& summary,
                                                              std::vector<TranscriptEvent>* events, uint64_t line_cap) {
    auto transcript = Transcript::open(path, line_cap);
    if (!transcript) return std::unexpected(transcript.error());
    return transcript->read_tail(start, home, summary, events);
}

std::expected<ReadProgress, std::string> read_transcript_window(const std::filesystem::path& path, uint64_t from,
                                                                uint64_t to, SessionSummary& summary,
                                                                std::string_view home) {
    auto file = files::open_regular(path);
    if (!file) return std::unexpected(file.error());
    ReadTargets targets{home, summary, nullptr, nullptr, nullptr};
    return read_lines(file->get(), from, to, line_cap_bytes, targets);
}

}  // namespace claude_sessions_read
