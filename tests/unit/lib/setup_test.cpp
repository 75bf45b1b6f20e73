/*
 * Turns the first window entry of the configuration into a window spec and checks its label,
 * title, address, sizes and scripts.
 */
#include "lib/setup.hpp"

#include <gtest/gtest.h>

namespace {

TEST(MainWindow, BuiltFromItsConfigurationEntryWithTheEntityWindowsAndCloseScripts) {
    lib::AppContext context = lib::build_app_context();
    // front() on an empty list is undefined, so the test stops here.
    ASSERT_FALSE(context.windows.empty());
    shell::WindowSpec spec = lib::main_window_spec(context.windows.front());
    EXPECT_EQ(spec.label, "main");
    EXPECT_EQ(spec.title, "Murmurly");
    EXPECT_EQ(spec.url, context.frontend_url);
    EXPECT_EQ(std::pair(spec.width, spec.height), std::pair(1280, 800));
    EXPECT_EQ(std::pair(spec.min_width, spec.min_height), std::pair(720, 480));
    EXPECT_TRUE(spec.center);
    ASSERT_EQ(spec.init_scripts.size(), 2u);
    // The scripts are matched by fragments and by position: entity windows first, closing second.
    EXPECT_NE(spec.init_scripts[0].find("__murmurlyEntityWindows"), std::string::npos);
    EXPECT_NE(spec.init_scripts[0].find("window.top !== window"), std::string::npos);
    EXPECT_NE(spec.init_scripts[1].find("\"close\""), std::string::npos);
}

}  // namespace
