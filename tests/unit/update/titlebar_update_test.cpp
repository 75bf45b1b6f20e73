/*
 * Checks where the update button is placed beside the window controls and which title it uses in
 * each place.
 */
#include "update/titlebar_update.hpp"

#include <gtest/gtest.h>

namespace {

using platform::window_chrome::Rect;

TEST(TitlebarUpdate, TheButtonStandsRightOfTheControlsCentredOnTheCloseControl) {
    struct Case {
        const char* name;
        Rect zoom_control;
        Rect close;
        double button_height;
        double x, y;
    };
    // x is the zoom control's right edge plus 10: 56 + 16 + 10 = 82. y centres the button on the
    // close control and is rounded: 7 + 8 - 9.5 = 5.5 gives 6, and 0 + 5 - 10.5 = -5.5 gives -6.
    const Case cases[] = {
        {"a row of 30", {56, 7, 16, 16}, {16, 7, 16, 16}, 20, 82, 5},
        {"half a point rounds away from zero", {56, 7, 16, 16}, {16, 7, 16, 16}, 19, 82, 6},
        {"a button taller than the row stands above the band's top", {56, 0, 16, 10}, {16, 0, 16, 10}, 21, 82, -6},
        {"zoomed controls", {84, 10.5, 24, 24}, {24, 10.5, 24, 24}, 22, 118, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [x, y] = titlebar_update::band_origin(c.zoom_control, c.close, c.button_height);
        EXPECT_DOUBLE_EQ(x, c.x);
        EXPECT_DOUBLE_EQ(y, c.y);
    }
}

TEST(TitlebarUpdate, TheShortTitleOnTheBandTheLongOneInTheHeaderBar) {
    EXPECT_EQ(titlebar_update::title_key(true), "updates.buttonShort");
    EXPECT_EQ(titlebar_update::title_key(false), "updates.button");
}

}  // namespace
