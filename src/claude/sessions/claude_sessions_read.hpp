#pragma once
// The incremental transcript reader: reads a transcript line by line from a byte offset, hands every
// complete line to the record pipeline and says where to resume. Only LF-terminated lines are handled, so
// a read that races with the CLI appending stops at the start of the half-written line and reads it again,
// whole, next time. Synchronous and blocking: run it on a blocking worker. Any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "claude/sessions/claude_sessions_records.hpp"
#include "base/files.hpp"

namespace claude_sessions_read {

inline constexpr size_t read_buffer_bytes = 262'144;
// A line of up to 32 MiB plus its LF is handled; a longer one is skipped whole. The readers take their cap
// as an argument that defaults to this one.
inline constexpr uint64_t line_cap_bytes = 33'554'433;

struct ReadProgress {
    uint64_t offset = 0;  // where the next read resumes
    uint64_t lines = 0;   // lines consumed by this read: handled, filtered, unreadable or skipped
    bool operator==(const ReadProgress&) const = default;
};

// What tells a transcript that grew from one that was replaced: the file's identity and the bytes just
// before the resume offset. A replaced transcript is read again from its start.
struct ResumeMark {
    uint64_t device = 0;
    uint64_t inode = 0;
    std::string tail;  // up to 32 bytes ending at the offset
    bool operator==(const ResumeMark&) const = default;
};

// Where an event's tool output lies when a read leaves outputs unread: the line of the record whose tool
// result answered the event, and the result's index among that record's tool results.
struct OutputPlace {
    uint64_t offset = 0;
    uint64_t length = 0;  // 0: the event took no result
    uint64_t index = 0;
    bool operator==(const OutputPlace&) const = default;
};

// A transcript opened once. A refresh checks where to resume, reads and takes the next mark through this
// one descriptor: a file renamed over the path meanwhile is then never taken for the one that was read.
class Transcript {
public:
    // Its reads skip whole every line longer than `line_cap` bytes with its LF.
    static std::expected<Transcript, std::string> open(const std::filesystem::path& path,
                                                       uint64_t line_cap = line_cap_bytes);

    // The mark of this file at `offset`; none when it does not reach the offset or cannot be read.
    std::optional<ResumeMark> mark(uint64_t offset) const;
    // This file holds, before `offset`, what the marked file held when the mark was taken.
    bool resumable(uint64_t offset, const std::optional<ResumeMark>& mark) const;

    // Reads from `start` to the end of the file, folding into `summary` (changed in place) and appending
    // events when `events` is given. `plain`, when given, folds the same lines as a read without events
    // would (what rows and the summary cache show), so one read serves a page and the summary both. With
    // `places` (beside `events`, one place for each event) tool outputs are left unread and their places
    // kept instead: a long transcript's outputs are most of its events, and a page sends a few of them
    // (read_outputs). A caller that resumes must pass the summaries (and event list and places) the
    // earlier read left. Errors are those of the seek or a read; the summaries may then hold part of the
    // read.
    std::expected<ReadProgress, std::string> read_tail(uint64_t start, std::string_view home,
                                                       claude_sessions_records::SessionSummary& summary,
                                                       std::vector<claude_sessions_records::TranscriptEvent>* events,
                                                       claude_sessions_records::SessionSummary* plain = nullptr,
                                                       std::vector<OutputPlace>* places = nullptr) const;

    // Reads the tool outputs a read left unread into events, the i-th at places[i]; false when a line
    // cannot be read.
    bool read_outputs(std::string_view home, std::span<claude_sessions_records::TranscriptEvent> events,
                      std::span<const OutputPlace> places) const;

private:
    Transcript(files::Fd file, uint64_t line_cap) : m_file(std::move(file)), m_line_cap(line_cap) {}
    files::Fd m_file;
    uint64_t m_line_cap;
};

// Opens the transcript and reads its tail (Transcript::read_tail); errors also those of the open.
std::expected<ReadProgress, std::string> read_transcript_tail(
    const std::filesystem::path& path, uint64_t start, std::string_view home,
    claude_sessions_records::SessionSummary& summary, std::vector<claude_sessions_records::TranscriptEvent>* events,
    uint64_t line_cap = line_cap_bytes);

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
