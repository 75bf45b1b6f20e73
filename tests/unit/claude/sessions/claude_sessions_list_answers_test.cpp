/*
 * Writes transcripts and task files into a temporary home, asks for session pages and session
 * lists, and checks the answers caught by a sender that stores them. The helpers page and list
 * share the vector sent, which they clear before each ask, so an answer has to be copied out
 * before the next one. Several tests ask again after appending to, replacing or swapping a
 * transcript, because the answers come partly from caches that last from one ask to the next.
 * Modification times are set by hand: they order the list and take part in deciding whether a
 * cached read still holds.
 */
#include "claude/sessions/claude_sessions_list_answers.hpp"
#include "claude/sessions/claude_sessions_list_resolve.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "platform/base64.hpp"
#include "platform/paths.hpp"
#include "claude/sessions/claude_sessions_events.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "sessions_fixture.hpp"
#include "support/read_fault.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"
#include "support/transcript_corpus.hpp"

namespace {

using namespace sessions_test;
using claude_sessions_list_answers::answer_session_page;
using claude_sessions_list_answers::answer_sessions_list;

// The tool call's id is "tu" plus n, which a tool_result line must repeat to be matched with it.
// Doubled braces are fmt's way of writing one brace.
std::string tool_line(const std::string& uuid, int n) {
    return fmt::format(
               R"({{"type":"assistant","uuid":"{}","timestamp":"2026-01-02T03:04:05Z","message":{{"role":"assistant","model":"claude-opus-4","content":[{{"type":"tool_use","id":"tu{}","name":"Bash","input":{{"command":"ls {}"}}}}]}}}})",
               uuid, n, n) +
           "\n";
}

// content is raw JSON placed inside the content array, so a caller passes complete blocks,
// separated by commas if there are several.
std::string reply_line(const std::string& uuid, const std::string& model, int tokens, const std::string& content) {
    return fmt::format(
               R"({{"type":"assistant","uuid":"{}","timestamp":"2026-01-02T03:04:05Z","message":{{"role":"assistant","model":"{}","usage":{{"input_tokens":{},"cache_read_input_tokens":0,"cache_creation_input_tokens":0}},"content":[{}]}}}})",
               uuid, model, tokens, content) +
           "\n";
}

// Base fixture of the tests below. The SessionsHome base is built before these members, which is
// why cwd can already use home_text().
class Answers : public SessionsHome {
protected:
    std::vector<claude_proto::AgentUp> sent;
    // Returning true reports the answer as sent. The answers stay in order in sent, so the helpers
    // can check that one ask gives exactly one answer.
    claude_sessions_list_answers::AnswerSender sender = [this](claude_proto::AgentUp up) {
        sent.push_back(std::move(up));
        return true;
    };
    std::string cwd = home_text() + "/proj";

    Answers() { fs::create_directories(cwd); }

    // Asks for up to limit events before the event id in before, where an empty id means the end
    // of the transcript. If nothing was sent, the expectation fails and an empty answer is
    // returned, since back() on an empty vector is undefined.
    claude_proto::AgentSessionAnswer page(const std::string& id, const std::string& before, uint32_t limit,
                                          uint64_t max_frame = 65'536) {
        claude_proto::AgentSessionAsk ask;
        ask.set_ask_id(9);
        ask.set_session_id(id);
        ask.set_before(before);
        ask.set_limit(limit);
        sent.clear();
        answer_session_page(ask, max_frame, sender);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? claude_proto::AgentSessionAnswer() : sent.back().session_answer();
    }

    // before_ms and before_id together name the last row already seen; the id is needed because
    // several sessions can share one time.
    claude_proto::AgentSessionsAnswer list(uint32_t limit, const std::string& query = "", uint64_t before_ms = 0,
                                           const std::string& before_id = "", uint64_t max_frame = 1'000'000) {
        claude_proto::AgentSessionsAsk ask;
        ask.set_ask_id(3);
        ask.set_limit(limit);
        ask.set_query(query);
        ask.set_before_ms(before_ms);
        ask.set_before_id(before_id);
        sent.clear();
        answer_sessions_list(ask, max_frame, sender);
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? claude_proto::AgentSessionsAnswer() : sent.back().sessions_answer();
    }

    std::vector<std::string> ids(const claude_proto::AgentSessionsAnswer& answer) {
        std::vector<std::string> out;
        for (const auto& row : answer.rows()) out.push_back(row.session_id());
        return out;
    }

    // Sessions 1..n, session i changed at time 1000 * i, with a title "title i".
    void write_sessions(int n) {
        // A higher number means a later change: session 3 is stamped 3000 ms and so is listed
        // ahead of session 2.
        for (int i = 1; i <= n; ++i)
            write_transcript(session_id(i), prompt_line("u", "prompt", cwd) + title_line(fmt::format("title {}", i)),
                             1000 * i);
    }
};

TEST_F(Answers, PagesEndBeforeTheGivenEventAndCarryTheRow) {
    const std::string id = session_id(1);
    std::string text;
    for (int i = 0; i < 10; ++i) text += prompt_line(fmt::format("p{}", i), fmt::format("prompt {}", i), cwd);
    write_transcript(id, text, 1'000'000);

    auto first = page(id, "", 50);
    EXPECT_EQ(first.error(), "");
    ASSERT_EQ(first.events_size(), 10);
    EXPECT_EQ(first.events(0).id(), "p0");
    // The cursor is the id to pass as before for the next older page. It is empty here because p0,
    // the first event of the file, is already on the page.
    EXPECT_EQ(first.cursor(), "");
    EXPECT_EQ(first.row().session_id(), id);
    EXPECT_EQ(first.row().folder(), "~/proj");
    // read_bytes is 10 for a file with ten prompt lines, far below its size in bytes.
    EXPECT_EQ(first.read_bytes(), 10u);

    auto older = page(id, "p0", 50);
    EXPECT_EQ(older.events_size(), 0);
    EXPECT_EQ(older.cursor(), "");

    // The two events right before p5 are p3 and p4, in file order, and the oldest one returned
    // becomes the cursor.
    auto middle = page(id, "p5", 2);
    ASSERT_EQ(middle.events_size(), 2);
    EXPECT_EQ(middle.events(0).id(), "p3");
    EXPECT_EQ(middle.cursor(), "p3");

    // An id that is not in the transcript gives an empty page without an error, not the newest
    // events.
    auto gone = page(id, "nothing-like-it", 50);
    EXPECT_EQ(gone.events_size(), 0);
    EXPECT_EQ(gone.error(), "");

    // The page marked the session seen.
    auto state = claude_host_state::host_state_lock();
    EXPECT_TRUE(state->kept.seen.contains(id));
}

TEST_F(Answers, ARunOfToolEventsIsNotSplitWithinAHundredEvents) {
    const std::string id = session_id(2);
    std::string text;
    for (int i = 0; i < 300; ++i) text += tool_line(fmt::format("t{}", i), i);
    write_transcript(id, text, 1'000'000);
    auto answer = page(id, "", 50);
    // All 300 events form one run, so the page would have to reach back to t0 to keep it whole. It
    // stops after 100 more than the 50 asked for: t150 to t299.
    ASSERT_EQ(answer.events_size(), 150);
    EXPECT_EQ(answer.cursor(), "t150");
    EXPECT_EQ(answer.events(0).kind(), 3);
    EXPECT_EQ(answer.events(0).subject(), "Bash");
}

// A page's tool outputs are read from their result lines when the page is sent: text, error, a cut output
// and an image, on a first page, on an older page and after the file grew.
TEST_F(Answers, APageCarriesTheOutputsOfItsToolCalls) {
    const std::string id = session_id(14);
    // content is raw JSON, and extra is pasted right behind it, so a non-empty extra has to begin
    // with a comma.
    auto result_line = [](const std::string& uuid, int n, const std::string& content, const std::string& extra) {
        return fmt::format(
                   R"({{"type":"user","uuid":"{}","timestamp":"2026-01-02T03:04:07Z","message":{{"role":"user","content":[{{"type":"tool_result","tool_use_id":"tu{}","content":{}{}}}]}}}})",
                   uuid, n, content, extra) +
               "\n";
    };
    // The first 24 bytes are a PNG signature and the start of its IHDR chunk, with width 0x20 = 32
    // and height 0x10 = 16. The length is given because the literal holds zero bytes, at which a
    // plain C string would end. The rest is filler, so the size checked below can only come from
    // the header.
    const std::string png = base64::encode(
        std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x20\0\0\0\x10", 24) + std::string(64, 'x'));
    std::string text = prompt_line("p", "go", cwd);
    text += tool_line("t0", 0) + result_line("r0", 0, R"("first output")", "");
    text += tool_line("t1", 1) + result_line("r1", 1, R"("it failed")", R"(,"is_error":true)");
    text += tool_line("t2", 2) + result_line("r2", 2, "\"" + std::string(20'000, 'y') + "\"", "");
    text +=
        tool_line("t3", 3) +
        result_line(
            "r3", 3,
            R"([{"type":"text","text":"a shot"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":")" +
                png + R"("}}])",
            "");
    text += tool_line("t4", 4);  // still running
    write_transcript(id, text, 1'000'000);

    // Checks whichever of the five tool events a page holds, so it serves first, older and grown
    // pages alike, and returns the number of distinct ids for the caller to compare. last_body is
    // what t4 should show: empty until its result line exists.
    auto check = [&](const claude_proto::AgentSessionAnswer& answer, const std::string& last_body) -> size_t {
        std::map<std::string, claude_proto::TranscriptEvent> by_id;
        for (const auto& event : answer.events()) by_id[event.id()] = event;
        if (by_id.contains("t0")) {
            EXPECT_EQ(by_id["t0"].body(), "first output");
        }
        if (by_id.contains("t1")) {
            EXPECT_EQ(by_id["t1"].body(), "it failed");
            EXPECT_TRUE(by_id["t1"].failed());
        }
        if (by_id.contains("t2")) {
            EXPECT_TRUE(by_id["t2"].body_cut());
            EXPECT_LT(by_id["t2"].body().size(), 20'000u);
        }
        if (by_id.contains("t3")) {
            EXPECT_EQ(by_id["t3"].body(), "a shot");
            EXPECT_EQ(by_id["t3"].images_size(), 1);
            // EXPECT_EQ does not stop the test, so images(0) is read only if there is exactly one
            // image.
            if (by_id["t3"].images_size() == 1) {
                EXPECT_EQ(by_id["t3"].images(0).width(), 32);
                EXPECT_EQ(by_id["t3"].images(0).height(), 16);
            }
        }
        if (by_id.contains("t4")) {
            EXPECT_EQ(by_id["t4"].body(), last_body);
        }
        return by_id.size();
    };
    auto first = page(id, "", 50);
    // Six events are the prompt and five calls; the result lines add their output to the calls and
    // are no events of their own.
    EXPECT_EQ(check(first, ""), 6u);
    // Two before t3 reach back to the start of the run of tool calls.
    auto older = page(id, "t3", 2);
    // The limit of 2 covers t1 and t2, and t0 joins them as part of the same run. The prompt
    // before it is not a tool event and stays off the page.
    EXPECT_EQ(check(older, ""), 3u);
    EXPECT_EQ(older.cursor(), "t0");

    // The file grows: the cached page reads on, and the call that ran has its output.
    std::ofstream(transcript_path(id), std::ios::binary | std::ios::app)
        << result_line("r4", 4, R"("late output")", "");
    set_mtime(transcript_path(id), 2'000'000);
    auto grown = page(id, "", 50);
    ASSERT_EQ(grown.events_size(), 6);
    EXPECT_EQ(grown.events(5).id(), "t4");
    // The line of t4 was read before its result existed, so the event already kept has to be
    // filled in when the new line arrives.
    EXPECT_EQ(check(grown, "late output"), 6u);

    // Another file of the same size and time takes its place: the page is read afresh, not refused.
    std::string swapped = test_support::read_file(transcript_path(id));
    // Both texts are 12 bytes long, which keeps the file size equal.
    swapped.replace(swapped.find("first output"), 12, "fresh output");
    // Writing beside the transcript and renaming makes it a different file on disk. Writing into
    // the old path would keep the same file and test something else.
    const fs::path beside = transcript_path(id).string() + ".new";
    std::ofstream(beside, std::ios::binary) << swapped;
    fs::rename(beside, transcript_path(id));
    // With the time set back to the previous value, size and time both match the cached read, and
    // only the file's identity or content can tell the two apart.
    set_mtime(transcript_path(id), 2'000'000);
    auto fresh = page(id, "", 50);
    ASSERT_EQ(fresh.error(), "");
    ASSERT_EQ(fresh.events_size(), 6);
    EXPECT_EQ(fresh.events(1).id(), "t0");
    EXPECT_EQ(fresh.events(1).body(), "fresh output");
}

TEST_F(Answers, APageGrowsWithItsFileAndIsCutToTheFrame) {
    const std::string id = session_id(3);
    write_transcript(id, prompt_line("a", std::string(400, 'a'), cwd), 1'000'000);
    EXPECT_EQ(page(id, "", 50).events_size(), 1);
    std::ofstream(transcript_path(id), std::ios::binary | std::ios::app)
        << prompt_line("b", std::string(400, 'b'), cwd) << prompt_line("c", "\xc3\xa9" + std::string(400, 'c'), cwd);
    // The stamp moves on by 1000 ms, so the change shows in the time as well as in the size.
    set_mtime(transcript_path(id), 1'001'000);

    auto whole = page(id, "", 50);
    ASSERT_EQ(whole.events_size(), 3);
    EXPECT_EQ(whole.read_bytes(), 3u);

    // Room for less than one event: the two oldest go, the one left is cut.
    const uint64_t frame = claude_proto::session_page_len(whole) + 16 - 1000;
    // The frame is 1000 less than the whole page needs, while each event carries about 400 bytes
    // of text. Dropping a and b is therefore not enough, and the text of c is shortened too.
    auto cut = page(id, "", 50, frame);
    ASSERT_EQ(cut.events_size(), 1);
    // The cursor follows the events that were really sent: with a and b dropped for space it is c,
    // so asking before c can still fetch them.
    EXPECT_EQ(cut.cursor(), "c");
    EXPECT_TRUE(cut.events(0).text().ends_with("\u2026"));
    // The same 16 added when frame was computed is counted on top of the page's length here.
    EXPECT_LE(claude_proto::session_page_len(cut) + 16, frame);
}

TEST_F(Answers, APageOfATranscriptReplacedByALargerOneIsReadAfresh) {
    const std::string id = session_id(4);
    write_transcript(id, prompt_line("a", "one", cwd) + prompt_line("b", "two", cwd), 1'000'000);
    ASSERT_EQ(page(id, "", 50).events_size(), 2);
    // A larger and newer file looks just like one that was appended to. Resuming at the old end
    // would keep a and b and miss the start of the new file, which is why the ids are checked from
    // x on.
    const fs::path replacement = home.path() / "replacement";
    std::ofstream(replacement, std::ios::binary)
        << prompt_line("x", "other one", cwd) << prompt_line("y", "other two", cwd) << prompt_line("z", "three", cwd);
    fs::rename(replacement, transcript_path(id));
    set_mtime(transcript_path(id), 1'002'000);
    auto fresh = page(id, "", 50);
    ASSERT_EQ(fresh.events_size(), 3);
    EXPECT_EQ(fresh.events(0).id(), "x");
    EXPECT_EQ(fresh.read_bytes(), 3u);
}

// The process's own anonymous memory (heap, pools) in MiB.
double anonymous_mib() {
    // The kernel gives this figure in kB, hence the division by 1024. If the file cannot be opened
    // or has no such line the result is 0, and the check that the large page held over 1 MiB then
    // fails.
    std::ifstream in("/proc/self/smaps_rollup");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("Anonymous:")) return std::strtod(line.c_str() + 10, nullptr) / 1024;
    return 0;
}

// A large transcript's page, once two other sessions' pages have pushed it out of the cache, gives back the
// memory it held, most of it: the allocator no longer keeps its freed events for the rest of the program's life
// (the session's row stays in the summary cache). The pages are read on a thread of their own,
// as the answers' pool reads them.
TEST_F(Answers, ALargePagePushedOutOfTheCacheGivesItsMemoryBack) {
#if defined(MURMURLY_SANITIZED)
    GTEST_SKIP() << "the sanitizer's allocator takes glibc's place and holds freed memory back on purpose";
#endif
    const std::string big = session_id(7);
    write_transcript(big, test_support::make_transcript(13'000'000, 3, big, cwd), 1'000'000);
    for (int n : {8, 9}) write_transcript(session_id(n), prompt_line("p", "small", cwd), 1'000'000 + n);
    double before = 0, held = 0, after = 0;
    std::thread pool([&] {
        // The thread's own pool of the allocator, and the small pages, are there before the large one comes.
        for (int n : {8, 9}) EXPECT_EQ(page(session_id(n), "", 50).events_size(), 1);
        before = anonymous_mib();
        // The 4 MiB frame replaces the helper's default of 65,536 bytes, giving the large page
        // much more room in the answer.
        EXPECT_GT(page(big, "", 50, 4 * 1024 * 1024).events_size(), 0);
        held = anonymous_mib();
        // These asks do two things: they push the large page out of the cache, and page clears
        // sent, which frees the test's own copy of the large answer. Without the second, that copy
        // would count as memory not given back.
        for (int n : {8, 9}) EXPECT_EQ(page(session_id(n), "", 50).events_size(), 1);
        after = anonymous_mib();
    });
    // The three figures are written by the thread, so they may be read only after the join.
    pool.join();
    std::printf("anonymous memory: %.2f MiB before, %.2f while the large page was kept, %.2f after\n", before, held,
                after);
    // This has to hold before the next check means anything. With 10 MiB before and 50 held, for
    // example, after must stay below 30; with nothing held, the limit would be no growth at all.
    ASSERT_GT(held - before, 1.0) << "the large page held less than its events take";
    // Before, all of it stayed, and more; a few pages the allocator still uses in part stay all the same.
    EXPECT_LT(after - before, (held - before) / 2)
        << "of " << held - before << " MiB the large page held, " << after - before << " MiB stayed";
}

// The page reads with events, which lets more lines through than a plain read: none of that may reach the
// row or the summary cache.
TEST_F(Answers, ARowIsTheSameWhetherOrNotItsPageWasOpened) {
    // The text reply and the tool call differ in model and in token count, so a row that took its
    // values from the wrong one of the two shows it.
    const std::string text_reply = reply_line("r", "claude-sonnet-4", 100, R"({"type":"text","text":"done"})");
    const std::string tool_call = reply_line(
        "t", "claude-opus-4", 5000, R"({"type":"tool_use","id":"tu1","name":"Bash","input":{"command":"ls"}})");
    const std::string tool_result =
        R"({"type":"user","uuid":"res","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":"a b"}]}})"
        "\n";
    const std::string compacted =
        R"({"type":"user","uuid":"cs","isCompactSummary":true,"message":{"role":"user","content":"what came before"}})"
        "\n";
    struct Case {
        const char* name;
        std::string text;
    };
    const Case cases[] = {
        {"a reply that only calls a tool", prompt_line("p", "go", cwd) + text_reply + tool_call},
        {"a tool call and its result", prompt_line("p", "go", cwd) + tool_call + tool_result + text_reply},
        {"a compacted conversation", prompt_line("p", "go", cwd) + compacted + text_reply},
        {"a generated transcript", test_support::make_transcript(200'000, 7, session_id(0), cwd)},
    };
    int n = 20;
    // Each case gets its own session, from 21 on, so a summary cached for one case cannot answer
    // for another.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = session_id(++n);
        write_transcript(id, c.text, 1'000'000 + n);
        // The list has to come before the page: it gives the row as it is without the page having
        // been opened, which is the reference for everything below.
        auto listed = list(100);
        auto before = std::find_if(listed.rows().begin(), listed.rows().end(),
                                   [&](const claude_proto::SessionRow& row) { return row.session_id() == id; });
        ASSERT_NE(before, listed.rows().end());
        auto opened = page(id, "", 50);
        ASSERT_EQ(opened.error(), "");
        auto after = claude_sessions_list_answers::session_row(id);
        ASSERT_TRUE(after);
        // Two rows are compared with the listed one: the row sent along with the page, and the one
        // asked for afterwards, when the page's read may already have fed the summary cache.
        const claude_proto::SessionRow* rows[] = {&opened.row(), &*after};
        for (const claude_proto::SessionRow* row : rows) {
            EXPECT_EQ(row->model(), before->model());
            EXPECT_EQ(row->model_at_ms(), before->model_at_ms());
            EXPECT_EQ(row->family(), before->family());
            EXPECT_EQ(row->event_count(), before->event_count());
            EXPECT_EQ(row->title(), before->title());
            EXPECT_EQ(row->busy(), before->busy());
        }
        // What the page stored is what a plain read gives.
        const auto file = *claude_sessions_list::transcript_entry(transcript_path(id));
        claude_sessions_records::SessionSummary plain;
        // Reads from offset 0 with no place to put events, past the cache. Comparing whole
        // summaries also covers fields that the row checks above leave out.
        ASSERT_TRUE(claude_sessions_read::read_transcript_tail(file.path, 0, home_text(), plain, nullptr));
        auto kept = claude_sessions_read_cache::session_summary(file, home_text());
        ASSERT_TRUE(kept);
        EXPECT_EQ(*kept, plain);
    }
}

// Swaps a replacement over the transcript in the middle of a read: the desktop name lookup runs while the
// read is under way.
fs::path swap_from;
// The lookup receives nothing but two strings, so the paths reach it through these two globals.
fs::path swap_to;

// Renames once: afterwards swap_from no longer exists, and further lookups during the same read do
// nothing. An empty swap_from switches it off. It finds no name, so the result is nullopt each
// time.
std::optional<std::string> swap_while_reading(std::string_view, std::string_view) {
    if (!swap_from.empty() && fs::exists(swap_from)) fs::rename(swap_from, swap_to);
    return std::nullopt;
}

TEST_F(Answers, ATranscriptRenamedOverDuringAReadIsLaterReadAfresh) {
    const std::string id = session_id(6);
    // The mcp__ tool name is what makes the reader call the lookup, and with it the swap; the test
    // depends on this call being in the transcript.
    const std::string mcp_call = reply_line(
        "m", "claude-opus-4", 10, R"({"type":"tool_use","id":"tu1","name":"mcp__srv__do","input":{"q":"x"}})");
    const std::string first = prompt_line("a", "one", cwd) + mcp_call;
    write_transcript(id, first, 1'000'000);
    // Another session's transcript, longer than what the first read reaches.
    const std::string other = home_text() + "/other";
    swap_from = home.path() / "replacement";
    swap_to = transcript_path(id);
    // The text alone is as long as the whole first transcript, so the new file is longer than the
    // offset where the first read ended. A check on size alone would accept resuming in the middle
    // of this line.
    std::ofstream(swap_from, std::ios::binary) << prompt_line("x", std::string(first.size(), 'x'), other);
    claude_sessions_events::set_desktop_name_lookup(swap_while_reading);
    auto read = page(id, "", 50);
    // The hook is global and is taken out right after the read, so that later reads, here and in
    // other tests, run without it.
    claude_sessions_events::set_desktop_name_lookup(nullptr);
    swap_from.clear();
    ASSERT_EQ(read.error(), "");
    // The two events are those of the first file: renaming over a path leaves an already open file
    // readable to its end.
    ASSERT_EQ(read.events_size(), 2);
    // The replacement is gone, which proves that the lookup ran and the swap took place during
    // that read.
    ASSERT_FALSE(fs::exists(home.path() / "replacement"));

    // The replacement grows: neither the page nor the summary resumes the first file's read in it.
    std::ofstream(transcript_path(id), std::ios::binary | std::ios::app) << prompt_line("y", "more", other);
    set_mtime(transcript_path(id), 1'001'000);
    const auto file = *claude_sessions_list::transcript_entry(transcript_path(id));
    claude_sessions_records::SessionSummary fresh;
    // An uncached read from the start of the file now in place gives the summary that the cache
    // has to match.
    ASSERT_TRUE(claude_sessions_read::read_transcript_tail(file.path, 0, home_text(), fresh, nullptr));
    auto kept = claude_sessions_read_cache::session_summary(file, home_text());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, fresh);
    auto again = page(id, "", 50);
    ASSERT_EQ(again.events_size(), 2);
    EXPECT_EQ(again.events(0).id(), "x");
    EXPECT_EQ(again.events(1).id(), "y");
    // The folder comes from the replacement's cwd, so no part of the row is left over from the
    // first file.
    EXPECT_EQ(again.row().folder(), "~/other");
}

TEST_F(Answers, PageErrors) {
    EXPECT_EQ(page(session_id(404), "", 10).error(), "unknown");
    const std::string own = session_id(5);
    // A session whose folder lies in the program's own data folder is answered like one that does
    // not exist: the same error, with no events and no row.
    write_transcript(
        own, prompt_line("a", "x", (platform::paths::data_root(home.path()) / "Murmurly/Claude/run1").string()), 1'000);
    auto in_own = page(own, "", 10);
    EXPECT_EQ(in_own.error(), "unknown");
    EXPECT_EQ(in_own.events_size(), 0);
    EXPECT_FALSE(in_own.has_row());
    // Changing HOME affects each later call, so this case stands last. The same session now gives
    // unreadable instead of unknown, so the home is checked before the session is.
    home.set_env("HOME", "relative/home");
    EXPECT_EQ(page(own, "", 10).error(), "unreadable");
}

TEST_F(Answers, ListsNewestFirstWithLimitsAndPaging) {
    write_sessions(120);
    struct Case {
        const char* name;
        uint32_t limit;
        int rows;
        bool more;
    };
    // A limit of 0 means 50 rows, and 100 is the ceiling. 2^31, which does not fit a signed 32-bit
    // integer, gets the default of 50 and not the ceiling. There are 120 sessions, so each of
    // these answers leaves some out and is marked cut.
    const Case cases[] = {{"limit 0", 0, 50, true},
                          {"limit 500", 500, 100, true},
                          {"limit 2^31", 1u << 31, 50, true},
                          {"limit 120", 120, 100, true},
                          {"limit 3", 3, 3, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = list(c.limit);
        EXPECT_EQ(answer.rows_size(), c.rows);
        EXPECT_EQ(answer.cut(), c.more);
        EXPECT_EQ(answer.rows(0).session_id(), session_id(120));
    }
    // The next page starts right after the last row, also among equal times.
    write_transcript(session_id(200), prompt_line("u", "p", cwd), 119'000);
    // Session 200 was just given the same time as session 119. Going on after 200 has to return
    // 119 first: comparing times alone would skip it, or repeat 200.
    auto next = list(3, "", 119'000, session_id(200));
    EXPECT_EQ(ids(next), (std::vector<std::string>{session_id(119), session_id(118), session_id(117)}));
    // Only session 1 is older than session 2, so the page is not full and nothing more is
    // announced.
    auto last = list(2, "", 2'000, session_id(2));
    EXPECT_EQ(ids(last), (std::vector<std::string>{session_id(1)}));
    EXPECT_FALSE(last.cut());
}

TEST_F(Answers, SearchWordsMustAllOccurInTheTitleOrFolder) {
    write_transcript(session_id(1), prompt_line("u", "p", cwd) + title_line("Fix the PARSER"), 1'000);
    write_transcript(session_id(2), prompt_line("u", "p", cwd) + title_line("Fix the build"), 2'000);
    write_transcript(session_id(3), prompt_line("u", "p", home_text() + "/other") + title_line("\xc4\xb0stanbul"),
                     3'000);
    fs::create_directories(home_text() + "/other");
    // The two words match in different places, parser in the title and proj in the folder, and
    // neither case nor the extra white space matters.
    EXPECT_EQ(ids(list(10, "  parser\t PROJ ")), (std::vector<std::string>{session_id(1)}));
    EXPECT_EQ(ids(list(10, "fix")), (std::vector<std::string>{session_id(2), session_id(1)}));
    EXPECT_EQ(ids(list(10, "\xc4\xb0STANBUL")), (std::vector<std::string>{session_id(3)}));
    // parser does match session 1, but one word that is not found is enough to leave the row out.
    EXPECT_EQ(list(10, "parser nothing").rows_size(), 0);
}

TEST_F(Answers, HiddenAndEmptySessionsAreNotListed) {
    write_sessions(3);
    // It is the newest of the four, yet a transcript with a title and no message is not listed.
    write_transcript(session_id(4), title_line("no messages"), 4'000);
    // Sessions named in kept.side are left out, although their transcript is still there.
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) { kept.side.push_back(session_id(2)); });
    EXPECT_EQ(ids(list(10)), (std::vector<std::string>{session_id(3), session_id(1)}));
}

TEST_F(Answers, ExactlyLimitRowsHaveNoMoreAndATinyFrameDropsAllRows) {
    write_sessions(3);
    auto exact = list(3);
    EXPECT_EQ(exact.rows_size(), 3);
    // Three rows for a limit of three do not mean there are more: cut stays false when the limit
    // is reached exactly.
    EXPECT_FALSE(exact.cut());
    auto tiny = list(3, "", 0, "", 40);
    EXPECT_EQ(tiny.rows_size(), 0);
    // cut is true with no rows at all, so the asker can tell rows that did not fit from an empty
    // list. The ask id is still filled in.
    EXPECT_TRUE(tiny.cut());
    EXPECT_EQ(tiny.ask_id(), 3u);
}

TEST_F(Answers, WithoutAnAbsoluteHomeTheListIsUnreadable) {
    home.set_env("HOME", "rel");
    auto answer = list(10);
    EXPECT_EQ(answer.error(), "unreadable");
    EXPECT_EQ(answer.rows_size(), 0);
    // cut stays false along with the error, so the answer does not suggest that another page
    // exists.
    EXPECT_FALSE(answer.cut());
}

TEST_F(Answers, ScheduledTasks) {
    const fs::path base = claude_apps::desktop_sessions_folder(home.path());
    // The indented name is passed over, the quotes around Daily check are removed, and the empty
    // description gives way to the next one. Of the value Looks "around" only the last quote goes,
    // since just the ends are trimmed. The name after the closing dashes is no longer front
    // matter.
    const fs::path task_file = home.write(
        "tasks/daily.md",
        "---\n name: indented\nname: \"Daily check\"\ndescription:\ndescription: Looks \"around\"\n---\nname: later\n");
    // The first line is not three dashes, so there is no front matter and the name in it is not
    // used; t2 falls back to its id.
    home.write("tasks/plain.md", "no front matter\n---\nname: x\n");
    fs::create_directories(home.path() / "tasks");
    // Opening a pipe that has no writer blocks by default, so a reader that did not check the
    // file's kind could hang here.
    ASSERT_EQ(::mkfifo((home.path() / "tasks/pipe").c_str(), 0600), 0);
    // Folders are read in listing order, which the file system decides: the t1 that another folder repeats
    // is the same task there, and the one that differs comes later in the same list.
    const std::string first_t1 = fmt::format(
        R"({{"id":"t1","displayName":"  ","filePath":"{}","cronExpression":"0 9 * * *","enabled":true,"cwd":"{}/proj","lastRunAt":"2026-01-02T03:04:05Z"}})",
        task_file.string(), home_text());
    // The list mixes a second t1, a t2 whose blank display name counts as none, a t3 that points
    // at the pipe, and two entries without a usable id, which are left out.
    const std::string tasks = fmt::format(
        R"({{"scheduledTasks":[{},{{"id":"t1","displayName":"second"}},)"
        R"({{"id":"t2","displayName":"  ","filePath":"{}/tasks/plain.md","enabled":false,"cwd":"/elsewhere"}},)"
        R"({{"id":"t3","filePath":"{}/tasks/pipe"}},)"
        R"({{"id":"","displayName":"no id"}},{{"displayName":null}}]}})",
        first_t1, home_text(), home_text());
    home.write(fs::relative(base / "a/b/scheduled-tasks.json", home.path()), tasks);
    home.write(fs::relative(base / "a/c/scheduled-tasks.json", home.path()),
               fmt::format(R"({{"scheduledTasks":[{},{{"id":"t4","displayName":"Four"}}]}})", first_t1));
    // enabled is a string here where a boolean is expected, and t5 does not appear in the answer.
    home.write(fs::relative(base / "d/e/scheduled-tasks.json", home.path()),
               R"({"scheduledTasks":[{"id":"t5","enabled":"yes"}]})");

    auto answer = list(10);
    std::map<std::string, claude_proto::AgentScheduledTask> by_id;
    for (const auto& task : answer.tasks()) by_id[task.id()] = task;
    ASSERT_EQ(by_id.size(), 4u) << "t1 once, t2, t3, t4; not the file with a wrong kind";
    // The name is found in steps: the display name if it is not blank, then the name in the task
    // file, then the id. t1 gets its name from the file, t4 from its display name.
    EXPECT_EQ(by_id["t1"].name(), "Daily check");
    EXPECT_EQ(by_id["t1"].description(), "Looks \"around");
    EXPECT_EQ(by_id["t1"].cron(), "0 9 * * *");
    EXPECT_TRUE(by_id["t1"].enabled());
    // A folder in the home is shortened to ~, while /elsewhere further down stays as written.
    EXPECT_EQ(by_id["t1"].folder(), "~/proj");
    EXPECT_EQ(by_id["t1"].last_run_ms(), 1767323045000u);
    EXPECT_EQ(by_id["t2"].name(), "t2");
    EXPECT_EQ(by_id["t2"].folder(), "/elsewhere");
    EXPECT_EQ(by_id["t3"].name(), "t3");  // a pipe is never read
    EXPECT_EQ(by_id["t4"].name(), "Four");
}

TEST_F(Answers, ATaskFileThatFailsPartWayIsNotReadAsAShorterOne) {
    const fs::path base = claude_apps::desktop_sessions_folder(home.path());
    // The front matter lies in the part that reads well; the disk fails after it.
    const fs::path task_file = home.write(
        "tasks/failing.md", "---\nname: From the file\ndescription: read in part\n---\n" + std::string(8000, 'x'));
    // The task has no display name, so its name depends on whether the file counts as read.
    home.write(fs::relative(base / "a/b/scheduled-tasks.json", home.path()),
               fmt::format(R"({{"scheduledTasks":[{{"id":"t1","filePath":"{}"}}]}})", task_file.string()));

    std::vector<claude_proto::AgentScheduledTask> tasks;
    // Reads give the first 4096 bytes and then fail. The file is over 8000 bytes long, so a reader
    // that took the error for the end of the file would still find the whole front matter.
    auto ran = test_support::run_with_failing_reads(
        task_file, 4096, [&] { tasks = claude_sessions_list_answers::scheduled_tasks(home_text()); });
    if (ran == test_support::ReadFault::unavailable) GTEST_SKIP() << "the kernel gives no seccomp notifications here";
    ASSERT_EQ(tasks.size(), 1u);
    // Falling back to the id, with an empty description, shows that the part already read was
    // thrown away.
    EXPECT_EQ(tasks[0].name(), "t1");
    EXPECT_EQ(tasks[0].description(), "");
}

TEST_F(Answers, SearchWordsSplitAtUnicodeWhiteSpaceAndLowerCaseFully) {
    using claude_sessions_list_answers::search_words;
    // The three escaped bytes are the ideographic space U+3000. The literal is split in two
    // because the B and A of BAR are hex digits and would otherwise become part of the last
    // escape.
    EXPECT_EQ(search_words("  Foo\xe3\x80\x80"
                           "BAR\n"),
              (std::vector<std::string>{"foo", "bar"}));
    EXPECT_EQ(search_words("\xc4\xb0"
                           "X"),
              (std::vector<std::string>{"i\xcc\x87x"}));
    // The same capital sigma turns into two different letters, the ordinary small one at the start
    // and the final form at the end of the word, so letters cannot be mapped one by one.
    EXPECT_EQ(search_words("\xce\xa3\xce\x91\xce\xa3"), (std::vector<std::string>{"\xcf\x83\xce\xb1\xcf\x82"}));
    EXPECT_TRUE(search_words(" \t ").empty());
}

TEST_F(Answers, ResolvingASessionsFolder) {
    using claude_sessions_list_resolve::resolve_cli_session;
    fs::create_directories(home.path() / "proj");
    const test_support::TempFolder outside("murmurly-outside");
    // The link lies in the home by its path but leads out of it. Session 2 is therefore refused as
    // outside_home, which requires following links before comparing folders.
    fs::create_symlink(outside.path(), home.path() / "link");
    const fs::path runs = platform::paths::data_root(home.path()) / "Murmurly/Claude/run";
    fs::create_directories(runs);
    write_transcript(session_id(1), prompt_line("u", "p", home_text() + "/proj"), 1'000);
    write_transcript(session_id(2), prompt_line("u", "p", home_text() + "/link"), 2'000);
    write_transcript(session_id(3), title_line("no folder"), 3'000);
    write_transcript(session_id(4), prompt_line("u", "p", runs.string()), 4'000);
    write_transcript(session_id(5), prompt_line("u", "p", home_text()), 5'000);
    struct Case {
        std::string id;
        std::string error;
    };
    // A transcript that records no folder gives outside_home, like one whose folder is elsewhere.
    // A session run in the program's own data folder gives the same unknown_session as an id with
    // no transcript.
    const Case cases[] = {{session_id(1), ""},
                          {session_id(2), "outside_home"},
                          {session_id(3), "outside_home"},
                          {session_id(4), "unknown_session"},
                          {session_id(404), "unknown_session"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        auto resolved = resolve_cli_session(c.id);
        EXPECT_EQ(resolved ? "" : resolved.error(), c.error);
        if (resolved) {
            EXPECT_EQ(resolved->folder, fs::canonical(home.path() / "proj"));
        }
    }

    using claude_sessions_list_resolve::resolve_session_folder;
    struct KeyCase {
        std::string key;
        std::string error;
    };
    // An empty key and ~ both mean the home itself. ~proj is not read as a path below the home,
    // and a folder that does not exist is unknown_folder.
    const KeyCase keys[] = {
        {"", ""}, {"~/proj", ""}, {"~", ""}, {"~proj", "unknown_folder"}, {"~/nothing", "unknown_folder"}};
    for (const KeyCase& k : keys) {
        SCOPED_TRACE(k.key);
        auto resolved = resolve_session_folder(k.key);
        EXPECT_EQ(resolved ? "" : resolved.error(), k.error);
    }
    EXPECT_EQ(*resolve_session_folder(""), fs::canonical(home.path()));
    // With a relative HOME the two functions fail differently: unknown_session for the session and
    // outside_home for the folder. This comes last because it changes the home for each later
    // call.
    home.set_env("HOME", "relative");
    EXPECT_EQ(resolve_cli_session(session_id(1)).error(), "unknown_session");
    EXPECT_EQ(resolve_session_folder("").error(), "outside_home");
}

}  // namespace
