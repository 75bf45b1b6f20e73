#include "base/state_file.hpp"

#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

TEST(StateFile, TemporarySiblingReplacesTheExtension) {
    EXPECT_EQ(state_file::temporary_sibling("/d/claude.json"), fs::path("/d/claude.json.tmp"));
    EXPECT_EQ(state_file::temporary_sibling("/d/zoom"), fs::path("/d/zoom.json.tmp"));
    EXPECT_EQ(state_file::temporary_sibling("/d/look.txt", "tmp"), fs::path("/d/look.tmp"));
}

TEST(StateFile, WritesWholeWithPrivateModeAndNoLeftover) {
    test_support::TempHome home;
    fs::path file = home.path() / "claude.json";
    home.write("claude.json", "old");
    ::chmod(file.c_str(), 0644);
    // A leftover temporary file from an earlier crash, world-readable.
    home.write("claude.json.tmp", "stale");
    ::chmod((home.path() / "claude.json.tmp").c_str(), 0666);

    ASSERT_TRUE(state_file::write_whole(file, "{\n  \"a\": 1\n}"));
    EXPECT_EQ(test_support::read_file(file), "{\n  \"a\": 1\n}");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(home.path() / "claude.json.tmp"));
}

TEST(StateFile, FailureKeepsTheOldFile) {
    test_support::TempHome home;
    fs::path file = home.write("state/claude.json", "old");
    // The rename cannot replace a folder, so the write fails after the temporary file was made.
    fs::path blocked = home.path() / "state" / "dir.json";
    fs::create_directories(blocked / "inner");
    EXPECT_FALSE(state_file::write_whole(blocked, "new"));
    EXPECT_FALSE(fs::exists(home.path() / "state" / "dir.json.tmp"));
    EXPECT_FALSE(state_file::write_whole(home.path() / "missing" / "x.json", "new"));
    EXPECT_EQ(test_support::read_file(file), "old");
}

}  // namespace
