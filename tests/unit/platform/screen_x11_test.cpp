/*
 * Pins what the platform's screen layer reports in two situations: with an X server started by the
 * test, where capture, input and one display are offered, and with DISPLAY unset, where they are
 * not. DISPLAY is settled before system_platform() is asked, since the answers depend on the
 * environment it finds.
 */
#include "platform/screen.hpp"

#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

// An X server with the shared-memory, test and RandR extensions and one monitor, as Xvfb starts.
TEST(ScreenX11, AnXServerWithItsExtensionsAndAMonitorOffersEverything) {
    // Declared before the server because the server is given a path inside this folder;
    // destruction runs in reverse, so the folder goes last.
    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    auto platform = platform::screen::system_platform();
    EXPECT_TRUE(platform->capture_available());
    EXPECT_TRUE(platform->input_trusted());
    EXPECT_TRUE(platform->capture_allowed());
    EXPECT_TRUE(platform->main_display_usable());
    auto displays = platform->displays();
    // An ASSERT, because the lines below index displays[0], which an empty list does not have.
    ASSERT_EQ(displays.size(), 1u);
    EXPECT_NE(displays[0].id, 0u);
    EXPECT_FALSE(displays[0].name.empty());
    EXPECT_EQ(displays[0].width, 1400u);
    EXPECT_EQ(displays[0].height, 900u);
}

TEST(ScreenX11, WithoutAnXServerNothingCanBeCapturedOrControlled) {
    ::unsetenv("DISPLAY");
    auto platform = platform::screen::system_platform();
    EXPECT_FALSE(platform->capture_available());
    EXPECT_FALSE(platform->input_trusted());
    EXPECT_FALSE(platform->main_display_usable());
    EXPECT_TRUE(platform->displays().empty());
    // X11 asks no one's permission to capture.
    EXPECT_TRUE(platform->capture_allowed());
}

}  // namespace
