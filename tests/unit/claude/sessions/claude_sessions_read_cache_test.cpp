/*
 * These tests check that a cache of session summaries gives the same answer as reading the
 * transcript afresh, while reading no more than it must. A test writes a transcript under a
 * temporary home, takes its directory entry, asks the cache for the summary, then changes the file
 * and asks again. What the cache kept from the first call decides whether the second reuses it,
 * resumes or starts over. The exact entry counts expected further down hold only if the cache is
 * empty when a test begins.
 */
#include "claude/sessions/claude_sessions_read.hpp"
#include "claude/sessions/claude_sessions_read_cache.hpp"

#include <gtest/gtest.h>

#include "claude/cli/claude_apps.hpp"
#include "sessions_fixture.hpp"
#include "support/transcript_corpus.hpp"

namespace {

using namespace sessions_test;
using claude_sessions_list::TranscriptFile;
using claude_sessions_read_cache::read_session_state;
using claude_sessions_read_cache::session_summary;
using claude_sessions_records::SessionSummary;

class SummaryCache : public SessionsHome {
protected:
    const std::string id = session_id(1);

    // Takes a new entry on each call, so a size or mtime the test has just changed reaches the
    // cache.
    TranscriptFile file() { return *claude_sessions_list::transcript_entry(transcript_path(id)); }

    // The reference value: a read from byte 0 into an empty summary that goes around the cache.
    // EXPECT is used because gtest's ASSERT macros need a function that returns void.
    SessionSummary fresh(const TranscriptFile& f) {
        SessionSummary s;
        EXPECT_TRUE(claude_sessions_read::read_transcript_tail(f.path, 0, home_text(), s, nullptr));
        return s;
    }
};

TEST_F(SummaryCache, UnchangedFileIsNotReadAgain) {
    write_transcript(id, prompt_line("a", "one", "/w"), 1'000'000);
    // One entry serves both calls, since it could not be taken again once the file is removed.
    TranscriptFile f = file();
    auto first = read_session_state(f, home_text());
    ASSERT_TRUE(first);
    EXPECT_EQ(first->message_count, 1u);
    fs::remove(f.path);  // a read now would fail
    auto second = read_session_state(f, home_text());
    ASSERT_TRUE(second);
    EXPECT_EQ(*second, *first);
    EXPECT_EQ(second.get(), first.get());  // the kept summary itself, not a copy
}

TEST_F(SummaryCache, GrownFileResumesAndEqualsAFreshRead) {
    const std::string first_line = prompt_line("a", "one", "/w");
    // The file ends inside record b and has no line feed there, so the first read can count only
    // a.
    write_transcript(id, first_line + R"({"type":"user","uuid":"b","message":{"content":"tw)", 1'000'000);
    ASSERT_TRUE(read_session_state(file(), home_text()));
    // Completes b and adds c. A read resumed at the old file size instead of behind the last whole
    // line would lose b, and the count would be 2 instead of 3.
    std::ofstream(transcript_path(id), std::ios::binary | std::ios::app) << "o\"}}\n"
                                                                         << prompt_line("c", "three", "/w");
    set_mtime(transcript_path(id), 1'001'000);
    auto grown = read_session_state(file(), home_text());
    ASSERT_TRUE(grown);
    EXPECT_EQ(grown->message_count, 3u);
    EXPECT_EQ(*grown, fresh(file()));
}

TEST_F(SummaryCache, ShrunkOrReplacedFilesAreReadFromTheStart) {
    write_transcript(id, prompt_line("a", "one", "/w") + prompt_line("b", "two", "/w"), 1'000'000);
    ASSERT_EQ(read_session_state(file(), home_text())->message_count, 2u);

    // Shorter: a fresh read.
    write_transcript(id, prompt_line("c", "x", "/v"), 1'002'000);
    auto shrunk = read_session_state(file(), home_text());
    ASSERT_TRUE(shrunk);
    // One, not three: the two prompts counted before the file shrank must not carry over.
    EXPECT_EQ(shrunk->message_count, 1u);
    EXPECT_EQ(shrunk->cwd, "/v");

    // Replaced by a larger, different file: not resumed from the old offset.
    std::string larger = prompt_line("d", "other", "/u") + prompt_line("e", "more", "/u") + prompt_line("f", "x", "/u");
    // The rename puts another file at the same path. Three lines stand where one stood and the
    // mtime is later, so by these two values alone it would pass for growth.
    fs::path replacement = home.path() / "replacement";
    std::ofstream(replacement, std::ios::binary) << larger;
    fs::rename(replacement, transcript_path(id));
    set_mtime(transcript_path(id), 1'003'000);
    auto replaced = read_session_state(file(), home_text());
    ASSERT_TRUE(replaced);
    EXPECT_EQ(*replaced, fresh(file()));
    EXPECT_EQ(replaced->cwd, "/u");
    EXPECT_EQ(replaced->message_count, 3u);
}

TEST_F(SummaryCache, BigTranscriptsAreSummarisedFromTwoWindows) {
    struct Case {
        const char* name;
        uint64_t size;
        bool windows;
    };
    // The two sizes lie on either side of the limit: a file of exactly the limit is still read
    // whole.
    const Case cases[] = {{"exactly 4 MiB", claude_sessions_read_cache::whole_read_max_bytes, false},
                          {"one byte more", claude_sessions_read_cache::whole_read_max_bytes + 1, true}};
    int n = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string big_id = session_id(++n);
        // A prompt first, a title in the middle, padding lines to the size.
        std::string text = prompt_line("a", "first", "/w");
        // The filler lines share one uuid, so the test asks only whether the message count is
        // known, not what it is.
        const std::string filler = prompt_line("f", std::string(1000, 'x'), "/w");
        while (text.size() + filler.size() < c.size / 2) text += filler;
        text += title_line("middle title");
        while (text.size() + filler.size() < c.size) text += filler;
        // A blank line fills the rest. The loop above stops strictly below the size, so at least
        // one byte is left for the line feed and the subtraction cannot wrap.
        text += std::string(c.size - text.size() - 1, ' ') + "\n";
        ASSERT_EQ(text.size(), c.size);
        write_transcript(big_id, text, 1'000'000);
        auto f = *claude_sessions_list::transcript_entry(transcript_path(big_id));
        auto summary = session_summary(f, home_text());
        ASSERT_TRUE(summary);
        EXPECT_EQ(summary->first_prompt, "first");
        // The title sits near the middle, which neither window covers. It stays empty, and the
        // messages cannot be counted.
        if (c.windows) {
            EXPECT_EQ(summary->message_count, claude_sessions_records::message_count_unknown);
            EXPECT_EQ(summary->custom_title, "");
        } else {
            EXPECT_EQ(summary->custom_title, "middle title");
            EXPECT_NE(summary->message_count, claude_sessions_records::message_count_unknown);
        }
    }
}

TEST_F(SummaryCache, TheInsertPastTwoThousandEntriesEmptiesTheMap) {
    const std::string line = prompt_line("a", "one", "/w");
    for (size_t i = 0; i < claude_sessions_read_cache::cache_entries_max; ++i) {
        // The entry is built by hand, with the size of the line written next and a made-up mtime
        // of 1. Each round has its own id and path, so each adds an entry.
        TranscriptFile f{session_id(static_cast<int>(i)), home.path() / fmt::format("{}.jsonl", i), line.size(), 1};
        std::ofstream(f.path, std::ios::binary) << line;
        ASSERT_TRUE(read_session_state(f, home_text()));
    }
    EXPECT_EQ(claude_sessions_read_cache::summary_cache_sizes().first, 2000u);
    TranscriptFile last{session_id(5000), home.path() / "last.jsonl", line.size(), 1};
    std::ofstream(last.path, std::ios::binary) << line;
    ASSERT_TRUE(read_session_state(last, home_text()));
    // One entry, not 2001: the insert that finds the map full drops all the others and then adds
    // its own.
    EXPECT_EQ(claude_sessions_read_cache::summary_cache_sizes().first, 1u);
}

TEST_F(SummaryCache, AnUnreadableFileGivesNoneAndLeavesNoEntry) {
    TranscriptFile f{id, home.path() / "missing.jsonl", 10, 1};
    EXPECT_FALSE(read_session_state(f, home_text()));
    EXPECT_EQ(claude_sessions_read_cache::summary_cache_sizes().first, 0u);
}

}  // namespace
