#include "lib/leftovers.hpp"

#include "support/temp_home.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets the entry's own time (a link's, not its target's) to `age` before now.
void age_entry(const fs::path& path, std::chrono::seconds age) {
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= static_cast<time_t>(age.count());
    times[1] = times[0];
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

// The temporaries that a write cut off left go once they are old; a fresh one (a copy writing now), what
// is not a temporary, a folder and what a link names stay.
TEST(Leftovers, StaleTemporariesOfTheProgramsFoldersGo) {
    test_support::TempHome home;
    fs::path folder = home.path() / "data";
    fs::path outside = home.path() / "outside.tmp";
    home.write("outside.tmp", "kept");
    home.write("data/claude.json.tmp", "{");
    home.write("data/window-frame.tmp", "1 2");
    home.write("data/zoom.json.tmp", "fresh");
    home.write("data/claude.json", "{}");
    fs::create_directories(folder / "folder.tmp");
    fs::create_symlink(outside, folder / "link.tmp");
    for (const char* old : {"claude.json.tmp", "window-frame.tmp", "claude.json", "folder.tmp", "link.tmp"})
        age_entry(folder / old, 2 * lib::stale_temporary_age);

    lib::sweep_stale_temporaries(folder, std::chrono::system_clock::now());

    EXPECT_FALSE(fs::exists(folder / "claude.json.tmp"));
    EXPECT_FALSE(fs::exists(folder / "window-frame.tmp"));
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder / "link.tmp")));
    EXPECT_TRUE(fs::exists(folder / "zoom.json.tmp"));
    EXPECT_TRUE(fs::exists(folder / "claude.json"));
    EXPECT_TRUE(fs::is_directory(folder / "folder.tmp"));
    EXPECT_EQ(test_support::read_file(outside), "kept");
}

}  // namespace
