#include "platform/program_file.hpp"

#include "support/temp_folder.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

// What happens to the install folder after the launch started: nothing, an update's swap (the folder moved
// aside, a new one put at its name), or a new file written over the program's name alone.
enum class After { nothing, swapped, rewritten };

struct Case {
    const char* name;
    bool relative;  // started as "./murmurly" from inside bin/, else by its whole path
    After after;
    bool replaced;
};

const Case cases[] = {
    {"AWholePathNothingChanged", false, After::nothing, false},
    {"AWholePathSwapped", false, After::swapped, true},
    {"AWholePathRewritten", false, After::rewritten, true},
    {"FromInsideNothingChanged", true, After::nothing, false},
    // The folder the launch started in now lies in the moved-aside copy: the start's path still names the
    // install folder.
    {"FromInsideSwapped", true, After::swapped, true},
    {"FromInsideRewritten", true, After::rewritten, true},
};

void write_program(const fs::path& file, const std::string& text) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << text;
}

TEST(ProgramFile, TheStartsPathAndRunningFileTellWhetherAnUpdateReplacedTheProgram) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempFolder root("program-file");
        const fs::path bundle = root.path() / "Murmurly";
        const fs::path program = bundle / "bin/murmurly";
        write_program(program, "old build");
        struct stat running {};
        ASSERT_EQ(::stat(program.c_str(), &running), 0);

        const std::optional<platform::program_file::Start> start =
            c.relative ? platform::program_file::start_of("./murmurly", bundle / "bin", running.st_dev, running.st_ino)
                       : platform::program_file::start_of(program.string(), "/elsewhere", running.st_dev,
                                                          running.st_ino);
        ASSERT_TRUE(start);
        EXPECT_TRUE(start->path.is_absolute()) << start->path;

        if (c.after == After::swapped) {
            fs::rename(bundle, root.path() / ".Murmurly.old-1");
            write_program(program, "new build");
        } else if (c.after == After::rewritten) {
            // Renamed over it, as an install writes: the new file is never the old one's inode again.
            write_program(bundle / "bin/murmurly.new", "new build");
            fs::rename(bundle / "bin/murmurly.new", program);
        }
        const std::optional<fs::path> replaced = platform::program_file::replaced(*start);
        EXPECT_EQ(replaced.has_value(), c.replaced);
        if (replaced) {
            EXPECT_TRUE(fs::equivalent(*replaced, program));
        }
    }
}

// The swap came before the launch looked at the folder it started in: its start lies in the moved-aside copy,
// and the program at the install folder's place is the one to run.
TEST(ProgramFile, AStartInsideTheMovedAsideCopyCountsAtTheFoldersPlace) {
    test_support::TempFolder root("program-file");
    const fs::path moved = root.path() / ".Murmurly.old-4242/bin";
    write_program(moved / "murmurly", "old build");
    struct stat running {};
    ASSERT_EQ(::stat((moved / "murmurly").c_str(), &running), 0);
    const auto start = platform::program_file::start_of("./murmurly", moved, running.st_dev, running.st_ino);
    ASSERT_TRUE(start);
    EXPECT_FALSE(platform::program_file::replaced(*start)) << "no install folder stands at its place yet";
    write_program(root.path() / "Murmurly/bin/murmurly", "new build");
    const std::optional<fs::path> replaced = platform::program_file::replaced(*start);
    ASSERT_TRUE(replaced);
    EXPECT_TRUE(fs::equivalent(*replaced, root.path() / "Murmurly/bin/murmurly"));
}

TEST(ProgramFile, ARelativeNameWithoutItsFolderAndAnEmptyNameHaveNoStart) {
    EXPECT_FALSE(platform::program_file::start_of("./murmurly", "", 1, 2));
    EXPECT_FALSE(platform::program_file::start_of("./murmurly", "bin", 1, 2));
    EXPECT_FALSE(platform::program_file::start_of("", "/opt/Murmurly/bin", 1, 2));
}

TEST(ProgramFile, AFolderOrNothingAtTheStartsPathIsNoReplacement) {
    test_support::TempFolder root("program-file");
    fs::create_directories(root.path() / "bin/murmurly");
    EXPECT_FALSE(platform::program_file::replaced({root.path() / "bin/murmurly", 1, 2}));
    EXPECT_FALSE(platform::program_file::replaced({root.path() / "bin/gone", 1, 2}));
}

// The test binary was started by its whole path or from its folder: either way its start names this file.
TEST(ProgramFile, ThisProcessWasStartedFromTheFileThatRuns) {
    const std::optional<platform::program_file::Start>& start = platform::program_file::this_start();
    ASSERT_TRUE(start);
    EXPECT_TRUE(start->path.is_absolute());
    EXPECT_FALSE(platform::program_file::replaced(*start));
    EXPECT_TRUE(fs::equivalent(start->path, "/proc/self/exe"));
}

}  // namespace
