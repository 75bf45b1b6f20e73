#include "lib/frame_autosave.hpp"

#include "support/refused_file.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::page_view::Frame;
using platform::window_frame::Placement;

TEST(FrameAutosave, TheFrameIsOneLineOfWholeNumbers) {
    EXPECT_EQ(lib::frame_text({{120, 90, 900, 640}, false}), "120 90 900 640 0\n");
    EXPECT_EQ(lib::frame_text({{-1800, 0, 1280, 800}, true}), "-1800 0 1280 800 1\n");
    const struct {
        const char* text;
        std::optional<Placement> read;
    } cases[] = {
        {"120 90 900 640 0\n", Placement{{120, 90, 900, 640}, false}},
        {"  -1800 0 1280 800 1  ", Placement{{-1800, 0, 1280, 800}, true}},
        {"120 90 900 640", std::nullopt},
        {"120 90 900 640 0 7", std::nullopt},
        {"120 90 900 640 2", std::nullopt},
        {"120  90 900 640 0", std::nullopt},
        {"120 90 0 640 0", std::nullopt},
        {"120 90 900 -640 0", std::nullopt},
        {"120 90 900.5 640 0", std::nullopt},
        {"120 90 9000000 640 0", std::nullopt},
        {"99999999 90 900 640 0", std::nullopt},
        {"120 90 900 640 +0", std::nullopt},
        {"", std::nullopt},
        {"a b c d e", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(lib::parse_frame(c.text), c.read) << '"' << c.text << '"';
}

TEST(FrameAutosave, AKeptFrameComesBackWhereTheDisplayAllowsIt) {
    const std::vector<Frame> one = {{0, 0, 1400, 900}};
    // A second monitor left of the primary, with a panel at its top.
    const std::vector<Frame> two = {{0, 0, 1400, 900}, {-1920, 32, 1920, 1048}};
    const struct {
        const char* what;
        Placement kept;
        std::vector<Frame> areas;
        Placement placed;
        bool with_position;
    } cases[] = {
        {"inside", {{120, 90, 900, 640}, false}, one, {{120, 90, 900, 640}, false}, true},
        {"maximized", {{120, 90, 900, 640}, true}, one, {{120, 90, 900, 640}, true}, true},
        {"partly off the screen", {{800, 90, 900, 640}, false}, one, {{800, 90, 900, 640}, false}, false},
        {"on a monitor that is gone", {{-1800, 100, 1280, 800}, false}, one, {{-1800, 100, 1280, 800}, false}, false},
        {"on the second monitor", {{-1800, 100, 1280, 800}, false}, two, {{-1800, 100, 1280, 800}, false}, true},
        {"under its panel", {{-1800, 0, 1280, 800}, false}, two, {{-1800, 0, 1280, 800}, false}, false},
        {"larger than any monitor", {{0, 0, 2600, 1300}, false}, two, {{0, 0, 1920, 1048}, false}, false},
        {"larger than the one monitor", {{0, 0, 2600, 1300}, false}, one, {{0, 0, 1400, 900}, false}, true},
        {"smaller than the minimum", {{10, 10, 300, 200}, false}, one, {{10, 10, 720, 480}, false}, true},
        {"no monitor known", {{10, 10, 900, 640}, false}, {}, {{10, 10, 900, 640}, false}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        lib::FrameRestore plan = lib::plan_frame_restore(c.kept, c.areas, 720, 480);
        EXPECT_EQ(plan.placement, c.placed);
        EXPECT_EQ(plan.with_position, c.with_position);
    }
}

TEST(FrameAutosave, TheFileLivesInTheAppDataFolder) {
    test_support::TempHome home;
    std::optional<std::filesystem::path> path = lib::frame_file_path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, home.path() / ".local/share/app.murmurly.mac/window-frame");
}

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// What may stand at a path of the data folder besides our own file: each kind is made at `path`.
struct Kind {
    const char* what;
    std::function<void(const fs::path&)> make;
};

const std::vector<Kind>& foreign_kinds() {
    static const std::vector<Kind> kinds = {
        {"a pipe", [](const fs::path& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); }},
        {"a link to /dev/zero", [](const fs::path& path) { fs::create_symlink("/dev/zero", path); }},
        {"a link to /dev/urandom", [](const fs::path& path) { fs::create_symlink("/dev/urandom", path); }},
        {"a folder", [](const fs::path& path) { fs::create_directories(path / "inner"); }},
        {"a file larger than a frame",
         [](const fs::path& path) {
             std::string text = "120 90 900 640 0\n";
             text.resize(lib::frame_file_max_bytes + 1, ' ');
             put(path, text);
         }},
        {"a link to a missing file", [](const fs::path& path) { fs::create_symlink("nowhere", path); }},
    };
    return kinds;
}

// Runs `body` on a thread of its own: one that waits on a pipe fails the test instead of hanging it, and the
// pipe at `pipe` (if any) is then opened from this end, so that the thread ends.
template <typename T>
std::optional<T> within_limit(const std::function<T()>& body, const fs::path& pipe) {
    std::packaged_task<T()> task(body);
    std::future<T> done = task.get_future();
    std::thread runner(std::move(task));
    std::optional<T> answer;
    if (done.wait_for(test_support::wait_limit) == std::future_status::ready) {
        answer = done.get();
        runner.join();
        return answer;
    }
    // Both ends, held until the thread is done: its open returns, and its read or write ends.
    int opened = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
    runner.join();
    if (opened >= 0) ::close(opened);
    return answer;
}

// A kept frame that is not a regular file of a frame's size is no frame: read at once, without waiting on a
// pipe or reading a device without end.
TEST(FrameAutosave, AFileThatIsNoRegularFrameIsNoFrameKept) {
    test_support::TempHome home;
    for (const Kind& kind : foreign_kinds()) {
        SCOPED_TRACE(kind.what);
        fs::path path = home.path() / kind.what / "window-frame";
        fs::create_directories(path.parent_path());
        kind.make(path);
        std::optional<std::optional<Placement>> read =
            within_limit<std::optional<Placement>>([&] { return lib::read_frame_file(path); }, path);
        ASSERT_TRUE(read) << "the read did not end";
        EXPECT_EQ(*read, std::nullopt);
    }
    fs::path regular = home.write("regular/window-frame", "120 90 900 640 1\n");
    EXPECT_EQ(lib::read_frame_file(regular), (Placement{{120, 90, 900, 640}, true}));
}

// Whatever stands at the temporary file's name is replaced, never opened: the frame is written without
// waiting on a pipe, never through a link. A folder there is not ours to remove: it stays, and the frame is
// written through a fresh name of its own.
TEST(FrameAutosave, TheSaveNeverOpensWhatStandsAtItsTemporaryName) {
    test_support::TempHome home;
    for (const Kind& kind : foreign_kinds()) {
        SCOPED_TRACE(kind.what);
        fs::path path = home.path() / kind.what / "window-frame";
        fs::path temporary = home.path() / kind.what / "window-frame.tmp";
        fs::create_directories(path.parent_path());
        put(path, "1 2 900 640 0\n");
        kind.make(temporary);
        using Written = std::expected<void, std::string>;
        std::optional<Written> written =
            within_limit<Written>([&] { return lib::write_frame_file(path, "120 90 900 640 1\n"); }, temporary);
        ASSERT_TRUE(written) << "the save did not end";
        EXPECT_TRUE(*written) << written->error();
        EXPECT_EQ(test_support::read_file(path), "120 90 900 640 1\n");
        struct stat status {};
        ASSERT_EQ(::lstat(path.c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        if (std::string(kind.what) == "a folder") EXPECT_TRUE(fs::is_directory(fs::symlink_status(temporary)));
        else EXPECT_FALSE(fs::exists(fs::symlink_status(temporary)));
    }
}

// A kept frame that its reader refuses is moved aside at the load, never written over by the next save, whose
// frame then reads back.
TEST(FrameAutosave, ARefusedFileIsSetAsideNeverWrittenOver) {
    for (const auto& c :
         test_support::refused_files(lib::frame_file_max_bytes, {{"no frame", "120 90 wide 640 1\n"}})) {
        SCOPED_TRACE(c.what);
        test_support::TempHome home;
        fs::path path = home.path() / "window-frame";
        test_support::put_refused(path, c.text);
        EXPECT_EQ(lib::read_frame_file(path), std::nullopt);
        ASSERT_TRUE(lib::write_frame_file(path, "120 90 900 640 1\n"));
        EXPECT_EQ(lib::read_frame_file(path), (Placement{{120, 90, 900, 640}, true}));
        EXPECT_TRUE(test_support::refused_stands_at(home.path() / "window-frame.bad", c.text));
    }
}

}  // namespace
