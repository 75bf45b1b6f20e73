/*
 * These tests check the transcript reader, which takes a file from a byte offset, folds each
 * complete line into a summary and, on request, into a list of events, and returns the offset to
 * resume at with the number of lines consumed. Small hand-written files pin the edges: unfinished,
 * broken and over-long lines, and windows that end inside a line. Generated transcripts are then
 * read whole, in pieces, in windows and with tool outputs deferred, and compared with a plain fold
 * of one line after another. Resuming works only when the same summary and the returned offset are
 * passed to the next read.
 */
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_read.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "support/temp_home.hpp"
#include "support/transcript_corpus.hpp"

namespace {

namespace fs = std::filesystem;
using claude_sessions_read::read_transcript_tail;
using claude_sessions_read::read_transcript_window;
using claude_sessions_read::ReadProgress;
using claude_sessions_records::SessionSummary;
using claude_sessions_records::TranscriptEvent;

const std::string id_a = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Doubled braces are fmt's escape for a single one. The text goes into the JSON as it is, so it
// must not hold quotes or backslashes that would need escaping.
std::string prompt(const std::string& uuid, const std::string& text) {
    return fmt::format(R"({{"type":"user","uuid":"{}","cwd":"/w","message":{{"content":"{}"}}}})", uuid, text) + "\n";
}

class TranscriptRead : public ::testing::Test {
protected:
    // Must stay declared before the path below, whose initialiser uses it; members are initialised
    // in the order of declaration.
    test_support::TempHome home;
    fs::path file = home.path() / "t.jsonl";

    // Replaces the whole file. The temporary stream closes at the end of the statement, so the
    // bytes are in the file before the next read.
    void write(const std::string& text) { std::ofstream(file, std::ios::binary) << text; }
    void append(const std::string& text) { std::ofstream(file, std::ios::binary | std::ios::app) << text; }

    // Folds on top of what the summary and the events already hold. To go on after an earlier
    // read, pass the offset it returned and the same two objects.
    std::expected<ReadProgress, std::string> tail(uint64_t start, SessionSummary& s,
                                                  std::vector<TranscriptEvent>* events) {
        return read_transcript_tail(file, start, home.path().string(), s, events);
    }
};

TEST_F(TranscriptRead, UnfinishedLastLineIsReadAgainOnceComplete) {
    std::string first = prompt("A", "one");
    write(first + R"({"type":"user","uuid":"B","message":{"content":"tw)");
    SessionSummary s;
    std::vector<TranscriptEvent> events;
    auto progress = tail(0, s, &events);
    ASSERT_TRUE(progress);
    // The offset stops behind the first line feed, not at the end of the file, so the half-written
    // record B is neither counted nor passed over.
    EXPECT_EQ(*progress, (ReadProgress{first.size(), 1}));
    EXPECT_EQ(events.size(), 1u);
    // Finishes B with CR LF. The resumed read takes it as one line, and the carriage return does
    // not spoil the JSON.
    append("o\"}}\r\n");
    auto more = tail(progress->offset, s, &events);
    ASSERT_TRUE(more);
    EXPECT_EQ(more->lines, 1u);
    EXPECT_EQ(more->offset, fs::file_size(file));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "two");
}

TEST_F(TranscriptRead, BadLinesAreCountedAndSkipped) {
    // Five lines: a prompt, text that is not JSON, a record with invalid UTF-8 (0x28 cannot follow
    // 0xC3), an empty line and another prompt. All five move the offset and the line count, but
    // just the two prompts give events.
    std::string text = prompt("A", "one") + "not json\n" +
                       "{\"type\":\"user\",\"uuid\":\"X\",\"message\":{\"content\":\"\xC3\x28\"}}\n" + "\n" +
                       prompt("B", "two");
    write(text);
    SessionSummary s;
    std::vector<TranscriptEvent> events;
    auto progress = tail(0, s, &events);
    ASSERT_TRUE(progress);
    EXPECT_EQ(*progress, (ReadProgress{text.size(), 5}));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].text, "two");
}

TEST_F(TranscriptRead, EmptyFileAndOffsetAtTheEnd) {
    write("");
    SessionSummary s;
    // Nothing to read is a success, not an error: the offset comes back as it was given, with no
    // lines.
    EXPECT_EQ(*tail(0, s, nullptr), (ReadProgress{0, 0}));
    write(prompt("A", "one"));
    uint64_t size = fs::file_size(file);
    EXPECT_EQ(*tail(size, s, nullptr), (ReadProgress{size, 0}));
}

TEST_F(TranscriptRead, OpenErrorsAreReturned) {
    SessionSummary s;
    EXPECT_FALSE(read_transcript_tail(home.path() / "missing.jsonl", 0, "", s, nullptr));
    // A plain open of a FIFO for reading waits until a writer appears, so a reader that did this
    // would hang the test instead of failing it.
    ASSERT_EQ(::mkfifo((home.path() / "pipe.jsonl").c_str(), 0600), 0);
    EXPECT_FALSE(read_transcript_tail(home.path() / "pipe.jsonl", 0, "", s, nullptr));  // never blocks on a pipe
}

TEST(TranscriptLineCap, IsThirtyTwoMebibytesAndTheLineFeed) {
    EXPECT_EQ(claude_sessions_read::line_cap_bytes, 32u * 1024 * 1024 + 1);
}

// A line of `length` bytes, its LF included.
std::string line_of(const std::string& uuid, size_t length) {
    // Pads with blanks behind the closing brace, where JSON allows them, so the record stays valid
    // at the wanted length. The length must exceed that of the bare object, or the subtraction
    // below wraps around.
    std::string line = fmt::format(R"({{"type":"user","uuid":"{}","message":{{"content":"a"}}}})", uuid);
    return line + std::string(length - 1 - line.size(), ' ') + "\n";
}

// The reader's cap is its argument; a small one stands in for the program's. Caps below and above the
// reader's buffer take its two ways of finding the end of a line.
TEST_F(TranscriptRead, LinesOverTheCapAreSkippedWhole) {
    // The first cap is 4096 bytes, the second lies 4096 bytes above the reader's buffer, so the
    // second kind of line cannot fit into the buffer at once.
    for (const uint64_t cap : {uint64_t{4096}, uint64_t{claude_sessions_read::read_buffer_bytes + 4096}}) {
        SCOPED_TRACE(cap);
        auto capped = [&](uint64_t start, SessionSummary& s, std::vector<TranscriptEvent>* events) {
            return read_transcript_tail(file, start, home.path().string(), s, events, cap);
        };
        std::string head = prompt("A", "one");
        // Three caps of text and no line feed: the line is known to be too long well before its
        // end has been written.
        std::string huge = R"({"type":"user","uuid":"H","message":{"content":")" + std::string(3 * cap, 'x');
        write(head + huge);
        SessionSummary s;
        std::vector<TranscriptEvent> events;
        // Without its LF the over-long line is waited for, however often the reader comes back.
        for (int i = 0; i < 2; ++i) EXPECT_EQ(*capped(0, s, &events), (ReadProgress{head.size(), 1}));
        append("\"}}\n" + prompt("B", "two"));
        // The reading starts at 0 again, so it needs an empty summary; the old one has already
        // taken in A.
        events.clear();
        s = {};
        auto progress = capped(0, s, &events);
        ASSERT_TRUE(progress);
        // The skipped line still counts: A, the long one and B make three, and the offset reaches
        // the end of the file.
        EXPECT_EQ(*progress, (ReadProgress{fs::file_size(file), 3}));
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].text, "two");

        // The line feed belongs to the length. With a cap of 4096, 4095 bytes and the line feed
        // are handled, while 4096 bytes and the line feed are skipped. B after it shows that
        // reading goes on in both cases.
        struct Case {
            const char* name;
            uint64_t length;
            std::vector<std::string> texts;
        } cases[] = {
            {"exactly the cap with its LF is handled", cap, {"a", "two"}},
            {"one byte over is skipped", cap + 1, {"two"}},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            write(line_of("E", c.length) + prompt("B", "two"));
            events.clear();
            s = {};
            EXPECT_EQ(*capped(0, s, &events), (ReadProgress{fs::file_size(file), 2}));
            std::vector<std::string> texts;
            for (const TranscriptEvent& event : events) texts.push_back(event.text);
            EXPECT_EQ(texts, c.texts);
        }
    }
}

// A window owns the lines that start inside it. It reads the last one to its end even past the
// window, and drops a line that began before the window, so windows laid end to end take each line
// once.
TEST_F(TranscriptRead, WindowReadsTheLineThatCrossesItsEnd) {
    std::string text;
    while (text.size() < 1'100'000) text += prompt("U" + std::to_string(text.size()), std::string(900, 'p'));
    write(text);
    SessionSummary s;
    auto progress = read_transcript_window(file, 0, 1'048'576, s, home.path().string());
    ASSERT_TRUE(progress);
    // The search starts at the window's last byte. If that byte were itself a line feed, the line
    // would end exactly at the window's end and nothing beyond it would be read.
    size_t line_end = text.find('\n', 1'048'575) + 1;
    EXPECT_EQ(progress->offset, line_end);
    EXPECT_GT(s.message_count, 0u);
    // An empty window reads nothing, even though byte 50 lies inside a line.
    EXPECT_EQ(*read_transcript_window(file, 50, 50, s, ""), (ReadProgress{50, 0}));
    // A window that starts inside a line drops its remainder.
    SessionSummary inner;
    // Byte 10 lies inside the first record, whose uuid is U0 because the text was still empty when
    // it was made.
    auto rest = read_transcript_window(file, 10, text.size(), inner, "");
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->offset, text.size());
    EXPECT_FALSE(inner.seen_uuids.contains("U0"));
}

TEST(TranscriptCorpus, ResumingEqualsReadingWholeAndEveryLineIsConsumed) {
    test_support::TempHome home;
    std::string text = test_support::make_transcript(3 * 1024 * 1024, 7, id_a, "/home/dev/p");
    fs::path file = home.write("t.jsonl", text);
    // Runs once without and once with an event list, as the reader may treat a line differently
    // when no events are wanted.
    for (bool collect : {false, true}) {
        SCOPED_TRACE(collect);
        SessionSummary whole;
        std::vector<TranscriptEvent> whole_events;
        auto all = read_transcript_tail(file, 0, "/home/dev", whole, collect ? &whole_events : nullptr);
        ASSERT_TRUE(all);
        EXPECT_EQ(all->offset, text.size());
        // Together with the offset check this shows that the text ends in a line feed and that no
        // line was left out of the count.
        EXPECT_EQ(all->lines, static_cast<uint64_t>(std::count(text.begin(), text.end(), '\n')));
        EXPECT_GT(whole.message_count, 10u);
        EXPECT_EQ(whole.cwd, "/home/dev/p");
        EXPECT_FALSE(whole.model.empty());
        EXPECT_FALSE(whole.first_prompt.empty());
        EXPECT_FALSE(whole.busy);  // every generated turn ends with a turn_duration record

        // The same file read in pieces, as a watch does while the CLI writes.
        fs::path growing = home.path() / "g.jsonl";
        // Empties the file, which in the second round still holds the text of the first.
        std::ofstream(growing, std::ios::binary).close();
        SessionSummary pieces;
        std::vector<TranscriptEvent> piece_events;
        uint64_t offset = 0, lines = 0;
        for (size_t cut = 0; cut < text.size();) {
            // The piece size ignores line ends, so a cut may fall inside a record. The returned
            // offset stays in front of such a half line, and the next step reads it from its
            // beginning.
            size_t next = std::min(text.size(), cut + 300'001);
            std::ofstream(growing, std::ios::binary | std::ios::app) << text.substr(cut, next - cut);
            cut = next;
            auto step = read_transcript_tail(growing, offset, "/home/dev", pieces, collect ? &piece_events : nullptr);
            ASSERT_TRUE(step);
            offset = step->offset;
            lines += step->lines;
        }
        EXPECT_EQ(offset, text.size());
        EXPECT_EQ(lines, all->lines);
        EXPECT_EQ(pieces, whole);
        EXPECT_EQ(piece_events, whole_events);
        if (collect) {
            // Guards the comparison above: without tool outputs and images in the generated text,
            // equal event lists would prove nothing about them.
            bool any_output = false, any_image = false;
            for (const auto& e : whole_events) {
                any_output = any_output || !e.tool_output.empty();
                any_image = any_image || !e.images.empty();
            }
            EXPECT_TRUE(any_output);
            EXPECT_TRUE(any_image);
        }
    }
}

// The plain pipeline: every line through fold_line, which judges the busy flag on each line it may concern.
struct PlainFold {
    // The fold that also collects events, if they are wanted.
    SessionSummary summary;
    // The same lines folded without events. It stays empty unless collecting, since the summary
    // above is then the plain one already.
    SessionSummary plain;
    std::vector<TranscriptEvent> events;
    // Splits the text behind each line feed and folds the lines in order; a last line without one
    // runs to the end of the text. Successive calls continue the same state, so a text may be
    // passed in consecutive parts.
    void lines(std::string_view text, std::string_view home, bool collect) {
        for (size_t at = 0; at < text.size();) {
            size_t end = text.find('\n', at);
            end = end == std::string_view::npos ? text.size() : end + 1;
            std::string_view line = text.substr(at, end - at);
            claude_sessions_read::fold_line(line, home, summary, collect ? &events : nullptr);
            if (collect) claude_sessions_read::fold_line(line, home, plain, nullptr);
            at = end;
        }
    }
};

TEST(TranscriptCorpus, ReadsGiveWhatTheLineByLinePipelineGivesAtEveryCut) {
    test_support::TempHome home;
    const std::string text = test_support::make_transcript(2 * 1024 * 1024, 11, id_a, "/home/dev/p");
    fs::path file = home.write("t.jsonl", text);
    std::vector<size_t> ends;  // the offset after each line
    for (size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) ends.push_back(at + 1);

    // Summaries read in windows of 1 to 23 lines, compared with the plain fold after each: the busy flag
    // is judged at places where a turn runs and where it has ended.
    SessionSummary read;
    PlainFold plain;
    size_t from = 0, seen_busy = 0, seen_idle = 0;
    // The index moves on by the step just read before the next step is derived from it: 1, then 1
    // + 7 % 23 = 8, then 1 + 56 % 23 = 11. The remainder is at most 22, which keeps a step within
    // 1 to 23 lines.
    for (size_t i = 0, step = 1; i < ends.size(); i += step, step = 1 + (step * 7) % 23) {
        // The end of the last line in this window, held at the end of the file when fewer lines
        // are left. With i = 1 and a step of 8 it is ends[8], behind the ninth line.
        size_t to = ends[std::min(i + step, ends.size()) - 1];
        auto progress = read_transcript_window(file, from, to, read, "/home/dev");
        ASSERT_TRUE(progress);
        ASSERT_EQ(progress->offset, to);
        plain.lines(std::string_view(text).substr(from, to - from), "/home/dev", false);
        // Compared after each window, so a difference shows at the first window that causes it and
        // not only in the final summary.
        ASSERT_EQ(read, plain.summary) << "after byte " << to;
        (read.busy ? seen_busy : seen_idle) += 1;
        from = to;
    }
    // Makes sure the windows stopped both inside running turns and after finished ones; otherwise
    // the flag would have been compared in one state only.
    EXPECT_GT(seen_busy, 3u);
    EXPECT_GT(seen_idle, 3u);

    // A page's read: events and the plain summary from one pass.
    auto transcript = claude_sessions_read::Transcript::open(file);
    ASSERT_TRUE(transcript);
    SessionSummary summary, page_plain;
    std::vector<TranscriptEvent> events;
    ASSERT_TRUE(transcript->read_tail(0, "/home/dev", summary, &events, &page_plain));
    PlainFold both;
    both.lines(text, "/home/dev", true);
    EXPECT_EQ(summary, both.summary);
    EXPECT_EQ(page_plain, both.plain);
    EXPECT_EQ(events, both.events);

    // A page's read that leaves the tool outputs unread, in two parts, and then reads every one of them.
    SessionSummary unread, unread_plain;
    std::vector<TranscriptEvent> unread_events;
    std::vector<claude_sessions_read::OutputPlace> places;
    // The cut lies behind a whole line, so the first read consumes its file entirely and the
    // second can start at the same offset of the full file.
    const size_t half = ends[ends.size() / 2];
    std::ofstream(home.path() / "half.jsonl", std::ios::binary) << text.substr(0, half);
    auto first_half = claude_sessions_read::Transcript::open(home.path() / "half.jsonl");
    ASSERT_TRUE(first_half);
    auto read_half = first_half->read_tail(0, "/home/dev", unread, &unread_events, &unread_plain, &places);
    ASSERT_TRUE(read_half);
    ASSERT_EQ(read_half->offset, half);
    ASSERT_TRUE(transcript->read_tail(half, "/home/dev", unread, &unread_events, &unread_plain, &places));
    // The places run parallel to the events, one for each. A length of 0 marks an event with no
    // output left to read.
    ASSERT_EQ(places.size(), unread_events.size());
    size_t left_unread = 0;
    for (const auto& place : places) left_unread += place.length > 0 ? 1 : 0;
    EXPECT_GT(left_unread, 100u);
    // The places of the first half were noted in the shorter file. That file is a byte-for-byte
    // beginning of the full one, so they can be read from the full file too.
    ASSERT_TRUE(transcript->read_outputs("/home/dev", unread_events, places));
    EXPECT_EQ(unread, both.summary);
    EXPECT_EQ(unread_plain, both.plain);
    EXPECT_EQ(unread_events, both.events);
}

// A page's read folds each line once for both summaries; the plain one must still be what a read without
// events gives, also where the two folds see a line differently.
TEST_F(TranscriptRead, APageReadGivesThePlainSummaryOfAReadWithoutEvents) {
    // The tool call with id t1, which the results in several cases below answer.
    const std::string call =
        R"({"type":"assistant","uuid":"d1","message":{"model":"m","stop_reason":"tool_use","usage":{"input_tokens":7},"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}}]}})"
        "\n";
    struct Case {
        const char* name;
        std::string text;
    } cases[] = {
        {"a working directory only a tool call names, its key escaped",
         R"({"type":"assistant","uuid":"c1","c\u0077d":"/x","message":{"content":[{"type":"tool_use","id":"t0","name":"Read","input":{}}]}})"
         "\n" +
             prompt("p1", "later")},
        {"a record of tool calls only, read again with a prompt",
         prompt("p0", "go") + call +
             R"({"type":"user","uuid":"d1","message":{"content":"again"}})"
             "\n"},
        {"a result twice in one record, and one of an image",
         prompt("p0", "go") + call +
             R"({"type":"user","uuid":"r2","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"first"},{"type":"tool_result","tool_use_id":"t1","content":"second"},{"type":"tool_result","tool_use_id":"t9","content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBORw0KGgo="}}]}]}})"
             "\n"},
        {"a prompt beside a tool result",
         prompt("p0", "go") + call +
             R"({"type":"user","uuid":"r1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"},{"type":"text","text":"and this"}]}})"
             "\n"},
        {"a queued prompt of a peer and of the person",
         prompt("p0", "go") +
             R"({"type":"attachment","uuid":"q1","attachment":{"type":"queued_command","prompt":"hi","origin":{"kind":"peer","name":"n"}}})"
             "\n"
             R"({"type":"attachment","uuid":"q2","attachment":{"type":"queued_command","prompt":"mine","commandMode":"prompt"},"origin":{"kind":"human"}})"
             "\n" +
             prompt("q3", "mine")},
        {"lines that are not UTF-8",
         "{\"type\":\"user\",\"uuid\":\"b1\",\"cwd\":\"/b\",\"message\":{\"content\":\"\xC3\x28\"}}\n" + call +
             "{\"type\":\"user\",\"uuid\":\"b2\",\"message\":{\"content\":[{\"type\":\"tool_result\",\"tool_use_id\":"
             "\"t1\",\"content\":\"\xFF\"}]}}\n"
             "{\"type\":\"custom-title\",\"customTitle\":\"\xE2\x82\"}\n"},
        {"titles and a summary", R"({"type":"custom-title","customTitle":"Mine"})"
                                 "\n"
                                 R"({"type":"ai-title","aiTitle":"Theirs"})"
                                 "\n"
                                 R"({"type":"summary","summary":"Short"})"
                                 "\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string text = c.text;
        write(text);
        auto transcript = claude_sessions_read::Transcript::open(file);
        ASSERT_TRUE(transcript);
        SessionSummary summary, plain;
        std::vector<TranscriptEvent> events;
        ASSERT_TRUE(transcript->read_tail(0, home.path().string(), summary, &events, &plain));
        PlainFold expected;
        expected.lines(text, home.path().string(), true);
        EXPECT_EQ(summary, expected.summary);
        EXPECT_EQ(plain, expected.plain);
        EXPECT_EQ(events, expected.events);
        // A third, separate read without events. The plain summary must match both this and the
        // line-by-line fold.
        SessionSummary alone;
        ASSERT_TRUE(transcript->read_tail(0, home.path().string(), alone, nullptr));
        EXPECT_EQ(plain, alone);
        // And with the tool outputs left unread, then read.
        SessionSummary unread, unread_plain;
        std::vector<TranscriptEvent> unread_events;
        // Filled by the read and then handed to read_outputs with the same events, which puts the
        // missing outputs into them.
        std::vector<claude_sessions_read::OutputPlace> places;
        ASSERT_TRUE(transcript->read_tail(0, home.path().string(), unread, &unread_events, &unread_plain, &places));
        ASSERT_TRUE(transcript->read_outputs(home.path().string(), unread_events, places));
        EXPECT_EQ(unread, expected.summary);
        EXPECT_EQ(unread_plain, expected.plain);
        EXPECT_EQ(unread_events, expected.events);
    }
}

TEST_F(TranscriptRead, TheBusyFlagIsTheLastVerdictOfAnyLineKind) {
    const std::string running =
        R"({"type":"assistant","uuid":"a1","message":{"model":"m","stop_reason":"tool_use","content":[{"type":"tool_use","id":"t1","name":"Bash","input":{}}]}})"
        "\n";
    const std::string answered =
        R"({"type":"assistant","uuid":"a2","message":{"model":"m","stop_reason":"end_turn","content":[{"type":"text","text":"done"}]}})"
        "\n";
    const std::string result =
        R"({"type":"user","uuid":"u1","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"ok"}]}})"
        "\n";
    const std::string closed = R"({"type":"system","subtype":"turn_duration","uuid":"s1","durationMs":5})"
                               "\n";
    // Lines that a summary fold skips unparsed (they name a tool_use_id) but that may judge the flag.
    const std::string broken_result = R"({"type":"user","uuid":"u2","tool_use_id":"t1","message":)"
                                      "\n";
    // The byte 0xFF makes the line invalid although its structure is that of a tool result.
    const std::string bad_utf8 = "{\"type\":\"user\",\"tool_use_id\":\"t1\",\"x\":\"\xFF\"}\n";
    const std::string duplicate_type = R"({"type":"user","type":"user","uuid":"u4","tool_use_id":"t1"})"
                                       "\n";
    // A line a summary fold does parse and that gives no verdict.
    const std::string broken_prompt = R"({"type":"user","uuid":"u5","message":)"
                                      "\n";
    // The expected flag is that of the last line able to judge it. For an answer, a result and a
    // broken result, the answer clears the flag, the result sets it and the broken line leaves it,
    // so it ends as true.
    struct Case {
        const char* name;
        std::string text;
        bool busy;
    } cases[] = {
        {"a tool call runs", running, true},
        {"a result after a text answer", answered + result, true},
        {"a closed turn after a result", result + closed, false},
        {"an unparsable result decides nothing", answered + broken_result, false},
        {"an unparsable result after unjudged lines", running + broken_result, true},
        {"invalid UTF-8 decides nothing", answered + bad_utf8, false},
        {"a head that cannot be read decides nothing", answered + duplicate_type, false},
        {"unjudged lines before a parsed line without a verdict", running + broken_prompt, true},
        {"an answer after unjudged results", result + result + answered, false},
        {"unjudged results after an answer", answered + result + broken_result, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The leading prompt sets the flag, so a case that expects false needs a later line to
        // clear it.
        write(prompt("p0", "go") + c.text);
        SessionSummary read;
        ASSERT_TRUE(tail(0, read, nullptr));
        PlainFold plain;
        plain.lines(prompt("p0", "go") + c.text, home.path().string(), false);
        EXPECT_EQ(read, plain.summary);
        // The fixed value is checked as well, since both ways of reading could agree on a wrong
        // flag.
        EXPECT_EQ(read.busy, c.busy);
    }
}

}  // namespace
