#include "lib/setup.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

TEST(PageMarker, ReadsADecimalByteAndOtherwiseZero) {
    struct Case {
        const char* name;
        std::string text;
        uint8_t marker;
    };
    const Case cases[] = {
        {"plain", "7", 7},
        {"blanks and line feed", "  7 \n", 7},
        {"plus", "+7", 7},
        {"largest", "255", 255},
        {"leading zeros", "007", 7},
        {"too large", "256", 0},
        {"huge", "99999999999999999999", 0},
        {"negative", "-1", 0},
        {"trailing letter", "7a", 0},
        {"empty", "", 0},
        {"plus alone", "+", 0},
        {"two signs", "++7", 0},
        {"inner blank", "1 2", 0},
        {"unicode blank", "\u00a07\u2003", 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::parse_page_marker(c.text), c.marker);
    }
}

TEST(PageMarker, MissingFileGivesZero) {
    test_support::TempHome home;
    EXPECT_EQ(lib::read_page_marker(std::nullopt), 0);
    EXPECT_EQ(lib::read_page_marker(home.path() / "titlebar"), 0);
    EXPECT_EQ(lib::read_page_marker(home.write("titlebar", " 9\n")), 9);
}

TEST(MainWindow, BuiltFromItsConfigurationEntryWithTheEntityWindowsAndCloseScripts) {
    lib::AppContext context = lib::build_app_context();
    ASSERT_FALSE(context.windows.empty());
    shell::WindowSpec spec = lib::main_window_spec(context.windows.front());
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.title, "Murmurly");
    EXPECT_EQ(spec.url, context.frontend_url);
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(1280, 800));
    EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(720, 480));
    EXPECT_TRUE(spec.center);
    ASSERT_EQ(spec.init_scripts.size(), 2u);
    EXPECT_NE(spec.init_scripts[0].find("__murmurlyEntityWindows"), std::string::npos);
    EXPECT_NE(spec.init_scripts[0].find("window.top !== window"), std::string::npos);
    EXPECT_NE(spec.init_scripts[1].find("\"close\""), std::string::npos);
}

}  // namespace
