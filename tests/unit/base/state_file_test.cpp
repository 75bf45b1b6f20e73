#include "base/state_file.hpp"

#include "support/hostile_files.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(home.path() / "state")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"claude.json", "dir.json"})) << "no temporary file is left";
    EXPECT_FALSE(state_file::write_whole(home.path() / "missing" / "x.json", "new"));
    EXPECT_EQ(test_support::read_file(file), "old");
}

// A kept file's one way with what its reader refuses: set aside once and told with the file's own word, and
// when it cannot be moved (every name for it taken), no write goes over it until the run is forgotten.
TEST(StateFile, AKeptFileSetsAsideWhatItsReaderRefusesAndSkipsWritesOverWhatStays) {
    test_support::TempHome home;
    std::vector<std::string> told;
    state_file::KeptFile kept(8, [&told](const std::string& line) { told.push_back(line); }, "broken");
    fs::path file = home.path() / "zoom";

    EXPECT_EQ(kept.read(file), std::nullopt) << "nothing stands there";
    home.write("zoom", "1.5");
    EXPECT_EQ(kept.read(file), "1.5");
    EXPECT_TRUE(told.empty());

    home.write("zoom", "far past the cap");
    EXPECT_EQ(kept.read(file), std::nullopt);
    EXPECT_EQ(test_support::read_file(home.path() / "zoom.bad"), "far past the cap");
    EXPECT_TRUE(kept.refuse(home.write("zoom", "x"), "no zoom level"));
    ASSERT_EQ(told.size(), 2u);
    EXPECT_TRUE(told[0].starts_with("zoom broken (")) << told[0];
    EXPECT_EQ(told[1], "zoom broken (no zoom level): moved aside as zoom.bad.2");
    EXPECT_TRUE(kept.writes());

    for (int n = 3; n <= 99; ++n) home.write("zoom.bad." + std::to_string(n), "");
    EXPECT_FALSE(kept.refuse(home.write("zoom", "y"), "no zoom level"));
    EXPECT_EQ(told.back(),
              "zoom broken (no zoom level) and not moved aside (every name for it is taken): nothing is saved over it");
    EXPECT_FALSE(kept.writes());
    kept.forget();
    EXPECT_TRUE(kept.writes());

    EXPECT_TRUE(kept.fits("12345678"));
    EXPECT_EQ(kept.fits("123456789"), std::unexpected(std::string("9 bytes, more than the 8 a start reads")));
}

bool is_regular_holding(const fs::path& path, const std::string& text) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && test_support::read_file(path) == text;
}

// Whatever stands at the file's name or at the temporary name that earlier versions wrote through is
// replaced by a regular file of its own, never opened: no write waits on a pipe or goes through a link. A
// folder is not ours to remove: at the file's name the write fails, at the temporary name the write takes
// another name and the folder stays.
TEST(StateFile, WhatStandsAtEitherNameIsReplacedNeverWrittenThrough) {
    using test_support::Hostile;
    test_support::Outside outside;
    test_support::TempHome home;
    for (bool at_temporary : {false, true}) {
        for (Hostile kind : test_support::all_hostile) {
            const std::string name =
                std::string(test_support::hostile_name(kind)) + (at_temporary ? "-at-temporary" : "-at-file");
            SCOPED_TRACE(name);
            const fs::path path = home.path() / name / "zoom";
            const fs::path temporary = state_file::temporary_sibling(path, "json.tmp");
            outside.put(kind, at_temporary ? temporary : path, name);
            using Written = std::expected<void, std::string>;
            auto written = test_support::within_limit<Written>(
                [&] { return state_file::write_whole(path, "1.25", "json.tmp"); }, {path, temporary});
            ASSERT_TRUE(written) << "the write did not end";
            if (kind == Hostile::folder) {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(at_temporary ? temporary : path)));
            }
            if (kind == Hostile::folder && !at_temporary) {
                EXPECT_FALSE(*written);
                continue;
            }
            EXPECT_TRUE(*written) << written->error();
            EXPECT_TRUE(is_regular_holding(path, "1.25"));
            if (kind != Hostile::folder) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
            }
            size_t entries = 0;
            for (const auto& entry : fs::directory_iterator(path.parent_path())) entries += entry.path() != path;
            EXPECT_EQ(entries, kind == Hostile::folder ? 1u : 0u) << "a temporary file was left";
        }
    }
    EXPECT_EQ(outside.changes(), "");
}

// The writer's texts reach the file in the order they were asked for, off the asking thread; the last one
// asked for is the one kept, also when the run's end writes it here and now.
TEST(StateFile, TheWriterKeepsTheLatestText) {
    test_support::TempHome home;
    const fs::path path = home.path() / "made" / "zoom";
    std::mutex mutex;
    std::vector<std::string> failures;
    state_file::Writer writer("json.tmp", [&](const std::string& error) {
        std::lock_guard lock(mutex);
        failures.push_back(error);
    });
    for (int i = 0; i < 50; ++i) writer.write_later(path, std::to_string(i));
    auto settled = [&] {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             !writer.settled() && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return writer.settled();
    };
    ASSERT_TRUE(settled());
    EXPECT_TRUE(is_regular_holding(path, "49"));

    writer.write_now(path, "now");
    EXPECT_TRUE(writer.settled());
    EXPECT_TRUE(is_regular_holding(path, "now"));

    // The end of the run: what no job took yet is written here.
    writer.write_later(path, "last");
    writer.finish();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(is_regular_holding(path, "last"));

    // Every writer's pending text at the run's end.
    writer.write_later(path, "at the end");
    state_file::finish_all();
    ASSERT_TRUE(settled());
    EXPECT_TRUE(is_regular_holding(path, "at the end"));

    // A folder at the file's name: the failure is told, and the next text is kept once it can be.
    fs::remove(path);
    fs::create_directories(path / "inner");
    writer.write_now(path, "blocked");
    {
        std::lock_guard lock(mutex);
        ASSERT_EQ(failures.size(), 1u);
    }
    fs::remove_all(path);
    writer.write_later(path, "again");
    ASSERT_TRUE(settled());
    EXPECT_TRUE(is_regular_holding(path, "again"));
}

}  // namespace
