#include "lib/frame_autosave.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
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

}  // namespace
