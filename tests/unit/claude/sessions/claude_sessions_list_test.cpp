/*
 * Checks the file side of the session list: which names count as session ids, where transcripts
 * are looked for, which file is picked for an id and when it counts as live. The tests use real
 * files in a temporary home and set modification times themselves, since both the newest-file
 * choice and the liveness window depend on them. A TranscriptFile holds the values read at that
 * moment, so after a change on disk the entry has to be read again.
 */
#include "claude/sessions/claude_sessions_list.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include "claude/cli/claude_apps.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_sessions_list;

const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";

// AT_SYMLINK_NOFOLLOW changes a link itself, not its target. A failed ASSERT returns only from
// this helper, so the calling test goes on.
void set_mtime(const fs::path& path, int64_t seconds) {
    timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

TEST(TranscriptFiles, SessionIds) {
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    } cases[] = {
        {"lower case", id, true},
        {"upper-case digit", "0F8FAD5B-d9cb-469f-a165-70867728950e", true},
        {"braces", "{0f8fad5b-d9cb-469f-a165-70867728950}", false},
        {"35 characters", id.substr(1), false},
        {"37 characters", id + "0", false},
        {"dash misplaced", "0f8fad5bd-9cb-469f-a165-70867728950e", false},
        {"non-hex", "0f8fad5b-d9cb-469f-a165-70867728950g", false},
        {"non-ASCII", "0f8fad5b-d9cb-469f-a165-7086772895\xC3\xA9", false},
    };
    // The non-ASCII text is 36 bytes long, 34 plus one two-byte character, so its length is right
    // and the check of the characters has to reject it.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_uuid(c.text), c.valid);
    }
}

TEST(TranscriptFiles, ProjectsFolderNeedsAnAbsoluteHome) {
    test_support::TempHome home;
    auto roots = cli_projects_dir();
    ASSERT_TRUE(roots);
    EXPECT_EQ(roots->roots, std::vector<fs::path>{home.path() / ".claude" / "projects"});
    EXPECT_EQ(roots->home, home.path().string());
    // An unset, empty or relative home gives no result at all, not a folder that depends on the
    // current directory.
    for (std::optional<std::string> value :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("relative/home")}) {
        home.set_env("HOME", value);
        EXPECT_FALSE(cli_projects_dir());
    }
}

TEST(TranscriptFiles, FindTranscriptTakesTheNewestRealFile) {
    test_support::TempHome home;
    fs::path projects = claude_apps::cli_projects_folder(home.path());
    fs::path older = home.write(".claude/projects/p1/" + id + ".jsonl", "a\n");
    fs::path newer = home.write(".claude/projects/p2/" + id + ".jsonl", "bb\n");
    set_mtime(older, 1'700'000'000);
    set_mtime(newer, 1'700'000'100);
    // Neither a linked project folder, a linked transcript nor a folder named like one counts.
    fs::path outside = home.write("elsewhere/" + id + ".jsonl", "ccc\n");
    // Later than both real files, so a lookup that followed either link would return this file and
    // fail the test.
    set_mtime(outside, 1'800'000'000);
    fs::create_directory_symlink(home.path() / "elsewhere", projects / "linked");
    fs::create_directories(projects / "p3");
    fs::create_symlink(outside, projects / "p3" / (id + ".jsonl"));
    fs::create_directories(projects / "p4" / (id + ".jsonl"));

    auto found = find_transcript({projects}, id);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path, newer);
    EXPECT_EQ(found->session_id, id);
    EXPECT_EQ(found->size, 3u);
    EXPECT_EQ(found->mtime_ms, 1'700'000'100'000u);
    EXPECT_FALSE(find_transcript({projects}, "../" + id));
    EXPECT_FALSE(find_transcript({home.path() / "missing"}, id));
    EXPECT_FALSE(transcript_entry(projects / "p3" / (id + ".jsonl")));
    EXPECT_FALSE(transcript_entry(projects / "p4" / (id + ".jsonl")));
    EXPECT_FALSE(transcript_entry(home.write("x/notes.jsonl", "")));
}

TEST(TranscriptFiles, LivenessAndOwnWrites) {
    test_support::TempHome home;
    fs::path projects = claude_apps::cli_projects_folder(home.path());
    fs::path path = home.write(".claude/projects/p/" + id + ".jsonl", "x\n");
    set_mtime(path, 1'700'000'000);
    TranscriptFile file = *transcript_entry(path);
    const int64_t changed = 1'700'000'000'000;
    // The window is 120 s and excludes its end: 119,999 ms is live, 120,000 ms is not.
    EXPECT_TRUE(is_live_transcript(file, changed + 119'999));
    EXPECT_FALSE(is_live_transcript(file, changed + 120'000));
    // From here the unchanged file is not live even 10 ms after its write; the later modification
    // time set below makes it live again. The second entry is no session id and has no effect on
    // the first.
    note_own_writes({projects}, {id, "not-a-session"});
    EXPECT_FALSE(is_live_transcript(file, changed + 10));
    set_mtime(path, 1'700'000'001);  // the CLI wrote after us
    EXPECT_TRUE(is_live_transcript(*transcript_entry(path), changed + 1000));
}

TEST(TranscriptFiles, SmallHelpers) {
    using namespace std::chrono;
    EXPECT_EQ(system_time_ms(system_clock::time_point(milliseconds(1234))), 1234u);
    // Times before the epoch are clamped to 0; a plain cast to unsigned would turn -5 into a huge
    // value.
    EXPECT_EQ(system_time_ms(system_clock::time_point(milliseconds(-5))), 0u);
    test_support::TempHome home;
    fs::path runs = home.path() / ".local/share/Murmurly/Claude";
    EXPECT_TRUE(is_own_run_folder(runs / "t1", home.path()));
    EXPECT_TRUE(is_own_run_folder(runs, home.path()));
    // Whole path components count, so Claude2 is not below Claude although the text starts the
    // same.
    EXPECT_FALSE(is_own_run_folder(home.path() / ".local/share/Murmurly/Claude2", home.path()));
    EXPECT_FALSE(is_own_run_folder(home.path() / "src", home.path()));
    EXPECT_EQ(home_dir(), home.path());
    EXPECT_TRUE(passwd_home_and_shell().home.has_value());
}

}  // namespace
