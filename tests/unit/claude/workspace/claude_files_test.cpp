// The files list of a session folder, from real git repositories and plain folders in a temporary HOME.
#include "claude/workspace/claude_files.hpp"
#include "claude/proto/claude_proto.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using Strings = std::vector<std::string>;

// The expected order shows the ranking: folders come before files, and within each group shorter
// paths come first. So "ab/" with three characters precedes "zz" with two, and "Zeta.TXT" comes
// last with eight.
TEST(FilesPick, OrderFilterAndLimit) {
    claude_files::Listing candidates{{"abcdef", "ab/", "a/", "abcde", "Zeta.TXT", "b/", "zz"}, false};
    struct Case {
        std::string name;
        std::string query;
        Strings expected;
    };
    const std::vector<Case> cases = {
        {"everything", "", {"a/", "b/", "ab/", "zz", "abcde", "abcdef", "Zeta.TXT"}},
        {"case-blind", "ZETA", {"Zeta.TXT"}},
        {"substring", "bcd", {"abcde", "abcdef"}},
        {"full unicode lower-casing", "\xc3\x89T\xc3\x89", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto picked = claude_files::pick(candidates, c.query);
        EXPECT_EQ(picked.paths, c.expected);
        EXPECT_FALSE(picked.cut);
    }
    // The query is upper case and the stored name lower case, so this matches only if letters
    // outside ASCII are folded too.
    claude_files::Listing accented{{"\xc3\xa9t\xc3\xa9.md", "other"}, false};
    EXPECT_EQ(claude_files::pick(accented, "\xc3\x89T\xc3\x89").paths, Strings{"\xc3\xa9t\xc3\xa9.md"});

    // The limit is tested on both sides: 2,000 paths fit and leave cut unset, while 2,001 return
    // 2,000 and set it.
    claude_files::Listing many;
    for (int i = 0; i < 2'001; ++i) many.paths.push_back(fmt::format("f{:05}", i));
    auto first = many;
    first.paths.pop_back();
    EXPECT_FALSE(claude_files::pick(first, "").cut);
    auto cut = claude_files::pick(many, "");
    EXPECT_EQ(cut.paths.size(), 2'000u);
    EXPECT_TRUE(cut.cut);
}

class FilesFolder : public ::testing::Test {
protected:
    test_support::TempHome m_home;
    // Must stay declared after m_home, because members are initialised in declaration order and
    // this one reads its path.
    fs::path m_folder = m_home.path() / "proj";
    claude_files::Listing candidates() {
        // Only a hang reaches the wait limit; git's own deadline is a guess at a machine's speed.
        auto listing =
            claude_files::folder_candidates(m_folder, std::chrono::steady_clock::now() + test_support::wait_limit);
        // Sorted so that the tests compare contents only; ranking is the work of pick.
        std::sort(listing.paths.begin(), listing.paths.end());
        return listing;
    }
};

TEST_F(FilesFolder, GitListsTrackedAndUntrackedWithTheirFolders) {
    m_home.write("proj/.gitignore", "*.log\n");
    m_home.write("proj/src/deep/a.c", "x");
    m_home.write("proj/src/b.c", "x");
    m_home.write("proj/skip.log", "x");
    m_home.write("proj/.hidden-tracked", "x");
    // Only two files are added. The .gitignore and src/b.c stay untracked but must be listed,
    // while skip.log is dropped by the ignore rule.
    ASSERT_EQ(std::system(fmt::format("git -C '{}' init -q && git -C '{}' add src/deep/a.c .hidden-tracked",
                                      m_folder.string(), m_folder.string())
                              .c_str()),
              0);
    EXPECT_EQ(candidates().paths,
              (Strings{".gitignore", ".hidden-tracked", "src/", "src/b.c", "src/deep/", "src/deep/a.c"}));
}

// No repository is created here, so the folder is walked and hidden names are skipped, unlike the
// tracked .hidden-tracked above.
TEST_F(FilesFolder, TheWalkSkipsHiddenAndModulesAndStopsAtDepth) {
    m_home.write("proj/a.txt", "x");
    m_home.write("proj/.secret/x", "x");
    m_home.write("proj/.env", "x");
    m_home.write("proj/node_modules/lib/index.js", "x");
    m_home.write(std::string("proj/bad\xff name"), "x");
    std::string deep;
    // Thirteen nested folders with a leaf in the last. The list must end at d12/, and stopping
    // there does not count as a cut.
    for (int i = 1; i <= 13; ++i) deep += fmt::format("d{}/", i);
    m_home.write("proj/" + deep + "leaf", "x");
    // A link to a folder is listed like a file, without a trailing slash, and nothing below it
    // appears.
    fs::create_symlink("/etc", m_folder / "etc-link");
    auto listing = candidates();
    EXPECT_FALSE(listing.cut);
    std::string twelve;
    for (int i = 1; i <= 12; ++i) twelve += fmt::format("d{}/", i);
    Strings expected{"a.txt", "etc-link"};
    std::string prefix;
    for (int i = 1; i <= 12; ++i) {
        prefix += fmt::format("d{}/", i);
        expected.push_back(prefix);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listing.paths, expected);
}

TEST_F(FilesFolder, TheWalkStopsAfterTwentyThousandEntries) {
    fs::create_directories(m_folder);
    for (int i = 0; i < 20'100; ++i) std::ofstream(m_folder / fmt::format("f{}", i));
    auto listing = candidates();
    EXPECT_TRUE(listing.cut);
    EXPECT_EQ(listing.paths.size(), 20'000u);
    // Two limits apply in turn: the walk stops at 20,000 entries, then the answer keeps 2,000 of
    // them.
    claude_proto::AgentFilesAsk ask;
    ask.set_ask_id(2);
    ask.set_cwd("");
    auto answer = claude_files::list_session_files(ask).files_answer();
    EXPECT_EQ(answer.ask_id(), 2u);
    EXPECT_EQ(answer.paths_size(), 2'000);
    EXPECT_TRUE(answer.cut());
    // No session with this id exists in the temporary HOME.
    ask.set_session_id("00000000-0000-4000-8000-000000000041");
    EXPECT_EQ(claude_files::list_session_files(ask).files_answer().error(), "unknown_session");
}

}  // namespace
