/*
 * Builds the answers to two asks, a page of one session's events and the list of sessions, and
 * hands each to the caller's sender as an AgentUp message. Both find transcripts on disk, take
 * summaries by way of a cache, join them by session id with the desktop application's facts and
 * turn them into rows. The page path works on its cache entry under the page cache's lock and
 * builds the message after releasing it. Fitting an answer to the server's frame comes last,
 * because it measures the fields already set.
 */
#include "claude/sessions/claude_sessions_list_answers.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <set>
#include <unordered_map>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/sessions/claude_leveldb.hpp"
#include "claude/sessions/claude_sessions_list_folders.hpp"
#include "claude/sessions/claude_sessions_list_resolve.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"
#include "claude/sessions/claude_sessions_read_page.hpp"
#include "claude/sessions/claude_sessions_time.hpp"
#include "base/clocks.hpp"
#include "base/text_case.hpp"
#include "base/files.hpp"
#include "base/json_strict.hpp"
#include "lib/log.hpp"
#include "base/utf8.hpp"

namespace claude_sessions_list_answers {
namespace {

namespace fs = std::filesystem;
using claude_leveldb::DesktopSessionFacts;
using claude_sessions_read_page::PageEntry;
using claude_sessions_records::TranscriptEvent;
using claude_sessions_records::TranscriptEventKind;

using FactsMap = std::unordered_map<std::string, DesktopSessionFacts>;

// The desktop application's list of scheduled tasks: far more tasks than anyone keeps, and still a size
// that is parsed at once.
constexpr uint64_t scheduled_tasks_file_max_bytes = 8 * 1024 * 1024;

std::optional<DesktopSessionFacts> facts_of(const FactsMap& facts, const std::string& session_id) {
    if (auto found = facts.find(session_id); found != facts.end()) return found->second;
    return std::nullopt;
}

// What a row needs of a summary, without the fold's memory (which grows with the transcript).
claude_sessions_records::SessionSummary row_part(const claude_sessions_records::SessionSummary& summary) {
    // Fields are copied by hand: one that cli_session_rows starts to read must be added here too,
    // or it stays at its default on the page path, while list_rows and session_row pass the full
    // summary.
    claude_sessions_records::SessionSummary part;
    part.cwd = summary.cwd;
    part.custom_title = summary.custom_title;
    part.ai_title = summary.ai_title;
    part.summary = summary.summary;
    part.first_prompt = summary.first_prompt;
    part.model = summary.model;
    part.background_tasks = summary.background_tasks;
    part.context_tokens = summary.context_tokens;
    part.message_count = summary.message_count;
    part.busy = summary.busy;
    return part;
}

struct Page {
    std::vector<TranscriptEvent> events;
    size_t first = 0;  // the index of the first of them in the list they were chosen from
    // The id of the page's oldest event, to be sent back as "before" for the next older page;
    // empty when there is nothing older to fetch.
    std::string cursor;
};

// Takes the last page_size events before the cursor. With 100 events, a size of 30 and no cursor,
// the page is 70 to 99 and its cursor is the id of event 70; asking before that id gives 40 to 69.
Page choose_page(const std::vector<TranscriptEvent>& events, const std::string& before, size_t page_size) {
    size_t end = events.size();
    if (!before.empty()) {
        auto found =
            std::find_if(events.begin(), events.end(), [&](const TranscriptEvent& e) { return e.id == before; });
        // An id that is not in the list gives an empty page without a cursor, not the newest page.
        end = found == events.end() ? 0 : static_cast<size_t>(found - events.begin());
    }
    size_t start = end > page_size ? end - page_size : 0;
    // The start may move back by at most tool_run_look_back events, so a very long run of tool
    // events cannot make the page grow without limit.
    const size_t bound = start > tool_run_look_back ? start - tool_run_look_back : 0;
    // Moves the start back so that a run of tool events is not split between two pages. If events
    // 67 to 70 are tools and the start is 70, it moves to 67 and a page of 30 becomes 33.
    while (start > bound && start < end && events[start].kind == TranscriptEventKind::tool &&
           events[start - 1].kind == TranscriptEventKind::tool)
        --start;
    Page page;
    page.first = start;
    // Copies, because the originals stay with the entry that goes back into the page cache.
    for (size_t i = start; i < end; ++i) page.events.push_back(claude_sessions_read_page::clone_event(events[i]));
    // Index 0 means the beginning is reached: 20 events with a page size of 30 give no cursor.
    if (start > 0 && start < events.size()) page.cursor = events[start].id;
    return page;
}

// Cuts whole events from the oldest end, then the text of the one left; logs what was left out.
void fit_page(claude_proto::AgentSessionAnswer& answer, uint64_t max_frame_bytes) {
    // Measured afresh at each call, since both the events and the cursor change while cutting. The
    // answer is not yet wrapped in its AgentUp here, hence the added envelope_bytes.
    auto size = [&] { return claude_proto::session_page_len(answer) + envelope_bytes; };
    size_t removed = 0;
    bool cut = false;
    while (answer.events_size() >= 2 && size() > max_frame_bytes) {
        answer.mutable_events()->DeleteSubrange(0, 1);
        // The cursor moves with the cut, so removed events are not lost to the reader: if a is
        // dropped from a, b, c, the cursor becomes b and the next older page ends with a.
        answer.set_cursor(answer.events(0).id());
        ++removed;
    }
    if (answer.events_size() == 1 && size() > max_frame_bytes) {
        // The 3 makes room for the ellipsis, which takes three bytes in UTF-8. At 1050 bytes with
        // 1000 allowed, over is 53; a text of 200 bytes keeps at most 147 and ends at 150 or less,
        // at least 50 shorter.
        const uint64_t over = size() - max_frame_bytes + 3;
        std::string text = answer.events(0).text();
        size_t keep = over >= text.size() ? 0 : text.size() - static_cast<size_t>(over);
        text = std::string(utf8::cut(text, keep)) + "\u2026";
        answer.mutable_events(0)->set_text(std::move(text));
        cut = true;
    }
    if (removed > 0 || cut)
        lib::log_line(
            fmt::format("claude link: a session's page over the server's frame ({}): the {} oldest left out{}",
                        max_frame_bytes, removed, cut ? ", the one left cut" : ""));
}

void send_page(claude_proto::AgentSessionAnswer answer, uint64_t max_frame_bytes, const AnswerSender& send) {
    fit_page(answer, max_frame_bytes);
    claude_proto::AgentUp up;
    *up.mutable_session_answer() = std::move(answer);
    send(std::move(up));
}

size_t page_size_of(uint32_t limit) {
    // Read as signed before clamping: 0 gives a page of 1, and so does a value above the signed
    // range, such as 4294967295, which becomes -1.
    const int32_t asked = static_cast<int32_t>(limit);
    return static_cast<size_t>(std::clamp(asked, 1, page_events_max));
}

// Below: a proper prefix sorts below the longer text.
bool id_below(std::string_view id, std::string_view before) { return id < before; }

// A folder that cannot be opened gives an empty list, and a failure midway keeps what was found
// before it.
std::vector<fs::path> subfolders(const fs::path& folder) {
    std::vector<fs::path> found;
    std::error_code error;
    fs::directory_iterator entries(folder, error);
    for (; !error && entries != fs::directory_iterator(); entries.increment(error)) {
        std::error_code type_error;
        // The status of the entry itself, so a link to a folder is not followed.
        if (entries->symlink_status(type_error).type() == fs::file_type::directory) found.push_back(entries->path());
    }
    return found;
}

struct TaskRecord {
    std::string id;
    std::optional<std::string> display_name, cron, cwd, file_path, last_run_at;
    bool enabled = false;
};

// The tasks of one scheduled-tasks file; none when the file is unusable.
std::optional<std::vector<TaskRecord>> parse_tasks_file(std::string_view bytes) {
    auto document = json_strict::parse(bytes);
    if (!document || !document->is_object()) return std::nullopt;
    auto list = json_strict::get_array(*document, "scheduledTasks");
    if (!list) return std::nullopt;
    std::vector<TaskRecord> tasks;
    // A file without a task list is usable and has no tasks, unlike one where the list is of the
    // wrong kind.
    if (*list == nullptr) return tasks;
    for (const auto& task : **list) {
        // One unusable record rejects the whole file; the tasks read before it are not returned.
        if (!task.is_object()) return std::nullopt;
        TaskRecord record;
        // The getters answer on two levels: a failed one makes the file unusable, while a
        // successful one may still hold no value, which leaves the field absent.
        auto text = [&](const char* key, std::optional<std::string>& out) {
            auto value = json_strict::get_string(task, key);
            if (!value) return false;
            out = *value;
            return true;
        };
        std::optional<std::string> id;
        if (!text("id", id) || !text("displayName", record.display_name) || !text("cronExpression", record.cron) ||
            !text("cwd", record.cwd) || !text("filePath", record.file_path) || !text("lastRunAt", record.last_run_at))
            return std::nullopt;
        auto enabled = json_strict::get_bool(task, "enabled");
        if (!enabled) return std::nullopt;
        // A missing id becomes an empty one here, and scheduled_tasks then skips the record.
        record.id = id.value_or("");
        record.enabled = enabled->value_or(false);
        tasks.push_back(std::move(record));
    }
    return tasks;
}

bool blank(std::string_view text) { return utf8::trim(text).empty(); }

// Quotes need not be paired: a value with a quote only at its end loses that one too.
std::string_view strip_quotes(std::string_view text) {
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return text;
}

// Only rows are given up for space; folders and tasks keep their places. Rows arrive newest first,
// so taking from the end drops the oldest.
void fit_list(claude_proto::AgentSessionsAnswer& answer, uint64_t max_frame_bytes) {
    using claude_proto::varint_len;
    auto size = [&] {
        uint64_t total = envelope_bytes;
        // Fields at their default value are not sent and so count nothing. A text field costs one
        // tag byte, its length as a varint and its bytes: a folder of 200 bytes takes 1 + 2 + 200
        // = 203.
        if (answer.ask_id() != 0) total += 1 + varint_len(answer.ask_id());
        if (!answer.error().empty()) total += 1 + varint_len(answer.error().size()) + answer.error().size();
        if (answer.cut()) total += 2;
        total += claude_proto::session_rows_len(answer.rows());
        for (const auto& folder : answer.folders()) total += 1 + varint_len(folder.size()) + folder.size();
        total += claude_proto::scheduled_tasks_len(answer.tasks());
        return total;
    };
    size_t dropped = 0;
    while (answer.rows_size() > 0 && size() > max_frame_bytes) {
        answer.mutable_rows()->RemoveLast();
        // Tells the asker that older sessions remain. The flag takes two bytes itself, which the
        // next call of size() includes.
        answer.set_cut(true);
        ++dropped;
    }
    if (dropped > 0)
        lib::log_line(fmt::format("claude link: the sessions over the server's frame ({}): the {} oldest left out",
                                  max_frame_bytes, dropped));
}

struct Candidate {
    int64_t sort_ms = 0;
    // Points into the transcripts vector of list_rows, which must stay alive and unchanged while
    // candidates are in use.
    const claude_sessions_list::TranscriptFile* transcript = nullptr;
};

// Sorts on cheap facts first and reads summaries afterwards, one by one from the newest, until the
// limit is reached. An unusable HOME or a failed listing sets the error and leaves the rows empty.
void list_rows(const claude_proto::AgentSessionsAsk& ask, claude_proto::AgentSessionsAnswer& answer) {
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) {
        answer.set_error("unreadable");
        return;
    }
    const FactsMap facts = claude_leveldb::desktop_session_rows(claude_apps::desktop_sessions_folder(roots->home));
    auto transcripts = claude_sessions_list_resolve::list_transcripts(roots->roots);
    if (!transcripts) {
        answer.set_error("unreadable");
        return;
    }
    std::vector<Candidate> candidates;
    candidates.reserve(transcripts->size());
    for (const claude_sessions_list::TranscriptFile& transcript : *transcripts) {
        // The clamp keeps a huge file time from turning negative in the cast and sorting last.
        int64_t sort_ms = static_cast<int64_t>(std::min<uint64_t>(transcript.mtime_ms, INT64_MAX));
        // The desktop application's activity time, where it has one, replaces the file time as the
        // sort key. The asker's before_ms is compared with this key, not with the file time.
        if (auto found = facts.find(transcript.session_id); found != facts.end() && found->second.last_activity_ms > 0)
            sort_ms = found->second.last_activity_ms;
        candidates.push_back({sort_ms, &transcript});
    }
    // The id settles equal times, which gives one fixed order. Paging depends on it: the test on
    // before_ms and before_id below must follow the same order, or rows would repeat or go missing
    // between pages.
    std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        if (a.sort_ms != b.sort_ms) return a.sort_ms > b.sort_ms;
        return a.transcript->session_id > b.transcript->session_id;
    });
    const std::vector<std::string> words = search_words(ask.query());
    const int32_t asked = static_cast<int32_t>(ask.limit());
    // Unlike a page of events, a limit of 0, or one that reads as negative, means the default
    // number of rows and not one.
    const int limit = asked < 1 ? list_rows_default : std::min(asked, list_rows_max);
    const int64_t now = clocks::unix_millis(clocks::real());
    const int64_t before_ms = static_cast<int64_t>(std::min<uint64_t>(ask.before_ms(), INT64_MAX));
    for (const Candidate& candidate : candidates) {
        const claude_sessions_list::TranscriptFile& transcript = *candidate.transcript;
        // Skips all rows up to and including the one named by the asker. With before_ms 500 and
        // before_id "b", a row at 501 is skipped, and so are "b" and "c" at 500; "a" at 500 and
        // anything at 499 go on.
        if (ask.before_ms() != 0 &&
            (candidate.sort_ms > before_ms ||
             (candidate.sort_ms == before_ms && !id_below(transcript.session_id, ask.before_id()))))
            continue;
        // Comes after the paging test so that no summary is fetched for rows the asker already
        // has. A transcript without a usable summary is left out and does not fail the list.
        auto summary = claude_sessions_read_cache::session_summary(transcript, roots->home);
        if (!summary) continue;
        std::optional<DesktopSessionFacts> session_facts = facts_of(facts, transcript.session_id);
        if (session_facts && (session_facts->side_session || session_facts->superseded)) continue;
        {
            // The inner block ends the hold on the host state before the row is built and
            // searched.
            auto state = claude_host_state::host_state_lock();
            const auto& side = state->kept.side;
            if (std::find(side.begin(), side.end(), transcript.session_id) != side.end()) continue;
        }
        // Sessions without messages and the program's own agent runs are not listed.
        if (summary->message_count == 0 || claude_sessions_list::is_own_run_folder(summary->cwd, roots->home)) continue;
        claude_proto::SessionRow row =
            claude_sessions_list_rows::cli_session_rows(transcript, *summary, session_facts, roots->home, now);
        if (!words.empty()) {
            const std::string title = text_case::lower_case(row.title());
            const std::string folder = text_case::lower_case(row.folder());
            // Each word must occur in the title or the folder, not all in the same one: "fix app"
            // finds "Fix login" in "~/app". The words are already in lower case from search_words.
            const bool all = std::all_of(words.begin(), words.end(), [&](const std::string& word) {
                return title.find(word) != std::string::npos || folder.find(word) != std::string::npos;
            });
            if (!all) continue;
        }
        // Tested only once a further row has passed all filters, so the flag means that at least
        // one more exists. Exactly as many matches as the limit leave it unset.
        if (answer.rows_size() >= limit) {
            answer.set_cut(true);
            break;
        }
        *answer.add_rows() = std::move(row);
    }
}

}  // namespace

// Splits at Unicode white space and puts the words in lower case: "Fix  Login" gives "fix" and
// "login", and a query of spaces alone gives no words, which list_rows takes as no filter.
std::vector<std::string> search_words(std::string_view query) {
    std::vector<std::string> words;
    std::string word;
    size_t at = 0;
    auto flush = [&] {
        if (!word.empty()) words.push_back(text_case::lower_case(word));
        word.clear();
    };
    // The decoding below reckons with well-formed sequences, so the query is made valid first.
    // This string must outlive the view taken of it on the next line.
    const std::string valid = utf8::lossy(query);
    std::string_view rest = valid;
    while (at < rest.size()) {
        size_t next = at + 1;
        while (next < rest.size() && !utf8::is_char_boundary(rest, next)) ++next;
        std::string_view piece = rest.substr(at, next - at);
        // The piece is one whole character: decode it to test for white space.
        char32_t code = 0;
        unsigned char lead = static_cast<unsigned char>(piece[0]);
        if (piece.size() == 1) code = lead;
        else {
            // The mask drops the length bits of the lead byte, and each further byte adds six
            // bits. For the ideographic space, E3 80 80, the lead gives 3, then 0xC0, then 0x3000,
            // which is white space.
            code = lead & (0xFF >> (piece.size() + 1));
            for (size_t i = 1; i < piece.size(); ++i)
                code = (code << 6) | (static_cast<unsigned char>(piece[i]) & 0x3F);
        }
        if (utf8::is_white_space(code)) flush();
        else word.append(piece);
        at = next;
    }
    // The last word has no white space after it to end it.
    flush();
    return words;
}

// Reads the name and description lines between two "---" lines at the top of a text. Without the
// opening line nothing is found; without a closing one the search runs to the end of the text.
FrontMatter front_matter(std::string_view text) {
    FrontMatter found;
    size_t at = 0;
    auto next_line = [&](std::string_view& line) {
        // Greater than, not equal: the last line moves the position one past the size, while a
        // text that ends in a newline still yields a final empty line.
        if (at > text.size()) return false;
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        line = text.substr(at, end - at);
        at = end + 1;
        return true;
    };
    std::string_view line;
    if (!next_line(line) || utf8::trim(line) != "---") return found;
    while (next_line(line)) {
        if (utf8::trim(line) == "---") break;
        auto take = [&](std::string_view key, std::string& out) {
            // The first value that is not empty wins, and the key must stand at the very start of
            // the line, so an indented "name:" is not taken.
            if (!out.empty() || !line.starts_with(key)) return;
            out = std::string(strip_quotes(utf8::trim(line.substr(key.size()))));
        };
        take("name:", found.name);
        take("description:", found.description);
    }
    return found;
}

// Collects tasks from the files two folder levels below the desktop application's sessions folder.
// A file that is missing or unusable is passed over and the others still count.
std::vector<claude_proto::AgentScheduledTask> scheduled_tasks(const std::string& home) {
    std::vector<claude_proto::AgentScheduledTask> tasks;
    std::set<std::string> ids;
    for (const fs::path& a : subfolders(claude_apps::desktop_sessions_folder(home))) {
        for (const fs::path& b : subfolders(a)) {
            auto bytes =
                files::read_regular(b / claude_apps::desktop_scheduled_tasks_name, scheduled_tasks_file_max_bytes);
            if (!bytes) continue;
            auto records = parse_tasks_file(*bytes);
            if (!records) continue;
            for (const TaskRecord& record : *records) {
                // The set spans all files, so a task id that occurs again is dropped and the first
                // one found stays.
                if (record.id.empty() || !ids.insert(record.id).second) continue;
                FrontMatter matter;
                if (record.file_path) {
                    // Another application names this file: only a regular file, and only its first 64 KiB.
                    if (auto text = files::read_regular_prefix(fs::path(*record.file_path), task_file_max_bytes)) {
                        std::string_view whole = *text;
                        if (text->size() == task_file_max_bytes) {
                            size_t keep = whole.size();
                            while (keep > 0 && !utf8::is_char_boundary(whole, keep)) --keep;
                            whole = whole.substr(0, keep);
                        }
                        // A text that is not valid UTF-8 gives no front matter, and the task then
                        // does without its name and description.
                        if (utf8::is_valid(whole)) matter = front_matter(whole);
                    }
                }
                claude_proto::AgentScheduledTask task;
                task.set_id(record.id);
                // The name comes from the record, then from the front matter, then from the id.
                // Records without an id were skipped above, so a task does not go out nameless.
                if (record.display_name && !blank(*record.display_name)) task.set_name(*record.display_name);
                else if (!matter.name.empty()) task.set_name(matter.name);
                else task.set_name(record.id);
                task.set_description(matter.description);
                task.set_cron(record.cron.value_or(""));
                task.set_enabled(record.enabled);
                auto last_run = claude_sessions_time::parse_timestamp_ms(record.last_run_at);
                // A run time that is absent or cannot be parsed is sent as 0.
                task.set_last_run_ms(last_run ? static_cast<uint64_t>(*last_run) : 0);
                task.set_folder(claude_sessions_list::tilde_path(record.cwd.value_or(""), home));
                tasks.push_back(std::move(task));
            }
        }
    }
    return tasks;
}

// Answers exactly once on each path, with either a page or an error text. Transcript lookup, cache
// work and message building follow in that order, and the lock is held only for the middle part.
void answer_session_page(const claude_proto::AgentSessionAsk& ask, uint64_t max_frame_bytes, const AnswerSender& send) {
    claude_proto::AgentSessionAnswer answer;
    answer.set_ask_id(ask.ask_id());
    // Moves the answer away, so it must be the last step on its path; each use returns at once.
    // The ask id is set before it, so that errors carry it too.
    auto fail = [&](const char* error) {
        answer.set_error(error);
        send_page(std::move(answer), max_frame_bytes, send);
    };
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return fail("unreadable");
    auto transcript = claude_sessions_list::find_transcript(roots->roots, ask.session_id());
    if (!transcript) return fail("unknown");
    const size_t page_size = page_size_of(ask.limit());

    Page page;
    claude_sessions_records::SessionSummary summary;
    uint64_t lines = 0;
    bool unreadable = false;
    // Entries pushed out of the cache are collected here under the lock and let go after it, so
    // that disposing of them does not keep other asks waiting.
    std::list<PageEntry> dropped;
    {
        auto cache = claude_sessions_read_page::lock_page_cache();
        auto& entries = cache->entries;
        PageEntry entry;
        const std::string key = transcript->path.string();
        if (auto found =
                std::find_if(entries.begin(), entries.end(), [&](const PageEntry& e) { return e.path == key; });
            found != entries.end()) {
            // The entry leaves the cache while it is worked on and returns to the front only on
            // success, which puts the session asked for last at the head of the list.
            entry = std::move(*found);
            entries.erase(found);
        }
        // The outputs are read from the file when the page goes out; a file swapped under the cached entry
        // (same size and time) no longer holds them, so the page is read once more from the start.
        for (int attempt = 0; attempt < 2; ++attempt) {
            if (attempt == 1) entry = PageEntry{};
            // Must be taken before the refresh, since it tells whether the entry already matched
            // the file. Only a changed entry needs to be handed on to the other cache below.
            const bool unchanged =
                entry.read && entry.size == transcript->size && entry.mtime_ms == transcript->mtime_ms;
            // A failed read drops the entry: the next ask starts afresh.
            unreadable = !claude_sessions_read_page::refresh_entry(entry, *transcript, roots->home);
            if (unreadable) break;
            // The summary is stored as a separate constant copy, so later refreshes of this entry
            // do not alter what the other cache holds.
            if (!unchanged)
                claude_sessions_read_cache::store_session_state(
                    key, {entry.size, entry.mtime_ms, entry.offset, entry.lines,
                          std::make_shared<const claude_sessions_records::SessionSummary>(entry.plain), entry.mark});
            page = choose_page(entry.events, ask.before(), page_size);
            // The page holds copies of a slice, so page.first is needed to tell which of the
            // entry's events they belong to.
            unreadable = !claude_sessions_read_page::read_outputs(entry, page.first, page.events, roots->home);
            if (!unreadable) break;
        }
        if (!unreadable) {
            // Both values are copied out before the entry is moved into the list; afterwards it
            // can no longer be read here.
            summary = row_part(entry.plain);
            lines = entry.lines;
            entries.push_front(std::move(entry));
            dropped = claude_sessions_read_page::take_overflow(*cache);
        }
    }
    claude_sessions_read_page::let_go(std::move(dropped));
    if (unreadable) return fail("unreadable");
    // Reached only after a successful read, so a failed ask does not mark the session as seen.
    claude_sessions_read_page::mark_session_seen(ask.session_id());
    // The program's own runs get the same answer as an id that does not exist, in keeping with
    // list_rows, which leaves them out.
    if (claude_sessions_list::is_own_run_folder(summary.cwd, roots->home)) return fail("unknown");

    const FactsMap facts = claude_leveldb::desktop_session_rows(claude_apps::desktop_sessions_folder(roots->home));
    *answer.mutable_row() =
        claude_sessions_list_rows::cli_session_rows(*transcript, summary, facts_of(facts, transcript->session_id),
                                                    roots->home, clocks::unix_millis(clocks::real()));
    // Despite the field's name, the value is the cached entry's lines.
    answer.set_read_bytes(lines);
    for (const TranscriptEvent& event : page.events)
        *answer.add_events() = claude_sessions_read_page::event_message(event);
    // Set before send_page, whose fitting step may move the cursor to a newer event.
    answer.set_cursor(page.cursor);
    send_page(std::move(answer), max_frame_bytes, send);
}

void answer_sessions_list(const claude_proto::AgentSessionsAsk& ask, uint64_t max_frame_bytes,
                          const AnswerSender& send) {
    claude_proto::AgentSessionsAnswer answer;
    answer.set_ask_id(ask.ask_id());
    // An error from here does not end the answer: folders and tasks are still added.
    list_rows(ask, answer);
    // Uses home_dir and not the roots, so known folders can be offered even where HOME is unusable
    // and the rows have failed.
    for (std::string& folder :
         claude_sessions_list_folders::known_folders(fs::path(utf8::lossy(claude_sessions_list::home_dir().string()))))
        answer.add_folders(std::move(folder));
    if (auto roots = claude_sessions_list::cli_projects_dir())
        for (auto& task : scheduled_tasks(roots->home)) *answer.add_tasks() = std::move(task);
    // Must follow the folders and tasks, because their size decides how many rows still fit.
    fit_list(answer, max_frame_bytes);
    claude_proto::AgentUp up;
    *up.mutable_sessions_answer() = std::move(answer);
    send(std::move(up));
}

// Looks only for the file and reads none of its content, so true does not promise that session_row
// will succeed.
bool has_transcript(const std::string& session_id) {
    if (!claude_sessions_list::is_uuid(session_id)) return false;
    auto roots = claude_sessions_list::cli_projects_dir();
    return roots && claude_sessions_list::find_transcript(roots->roots, session_id).has_value();
}

// Builds the row of one session by id, without the filters of list_rows: side, superseded and
// empty sessions get a row here as well. A bad id, an unusable HOME and a missing transcript share
// one error; "unreadable" means that the file is there but gave no summary.
std::expected<claude_proto::SessionRow, std::string> session_row(const std::string& session_id) {
    if (!claude_sessions_list::is_uuid(session_id)) return std::unexpected(std::string("unknown_session"));
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return std::unexpected(std::string("unknown_session"));
    std::optional<claude_sessions_list::TranscriptFile> transcript =
        claude_sessions_list::find_transcript(roots->roots, session_id);
    if (!transcript) return std::unexpected(std::string("unknown_session"));
    auto summary = claude_sessions_read_cache::session_summary(*transcript, roots->home);
    if (!summary) return std::unexpected(std::string("unreadable"));
    const FactsMap facts = claude_leveldb::desktop_session_rows(claude_apps::desktop_sessions_folder(roots->home));
    return claude_sessions_list_rows::cli_session_rows(*transcript, *summary, facts_of(facts, session_id), roots->home,
                                                       clocks::unix_millis(clocks::real()));
}

}  // namespace claude_sessions_list_answers
