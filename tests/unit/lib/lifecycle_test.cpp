/*
 * Checks three plain decisions: where a call window may stand, which labels belong to call
 * windows, and what to ask before quitting or leaving a page. Each is a function of its arguments
 * here, so the tests open no window and need no order.
 */
#include "lib/leaving.hpp"
#include "lib/lifecycle.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using platform::page_view::Frame;

TEST(Lifecycle, CallWindowFramesStayWithinTheWorkAreaAndTheMinimum) {
    const Frame area{0, 30, 1280, 770};  // a panel above
    // A frame that runs over is moved, not cut, as long as its size fits: 800x600 asked at (1000,
    // 700) lands at x = 0 + 1280 - 800 = 480 and y = 30 + 770 - 600 = 200. Zero and negative sizes
    // are raised to the minimum like any small one.
    const struct {
        const char* name;
        Frame asked;
        Frame expected;
    } cases[] = {
        {"inside", {100, 100, 800, 600}, {100, 100, 800, 600}},
        {"larger than the area", {-50, -50, 4000, 3000}, {0, 30, 1280, 770}},
        {"past the right and bottom edges", {1000, 700, 800, 600}, {480, 200, 800, 600}},
        {"above the panel", {10, 0, 800, 600}, {10, 30, 800, 600}},
        {"smaller than the minimum", {200, 200, 100, 50}, {200, 200, 400, 480}},
        {"nothing asked", {0, 0, 0, 0}, {0, 30, 400, 480}},
        {"negative size", {5, 40, -10, -10}, {5, 40, 400, 480}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::clamp_frame(c.asked, area, 400, 480), c.expected);
    }
    // A screen smaller than the minimum: the minimum, at the area's corner.
    EXPECT_EQ(lib::clamp_frame({50, 50, 300, 300}, {0, 0, 320, 240}, 400, 480), (Frame{0, 0, 400, 480}));
}

TEST(Lifecycle, CallWindowsAreKnownByTheirLabel) {
    // Only the prefix "call-" counts, in lower case and at the very start; what follows it is not
    // checked, so the bare prefix passes.
    const struct {
        const char* label;
        bool call;
    } cases[] = {{"call-1", true},
                 {"call-12", true},
                 {"call-", true},
                 {"main", false},
                 {"view-1", false},
                 {"Call-1", false},
                 {"window-sheet-call-1", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lib::is_call_window(c.label), c.call);
    }
}

TEST(Lifecycle, QuitAsksAboutTheCallFirstThenTheAgent) {
    const leaving::Question call{"You’re in a call. Quit?", "You will leave the call.", "Quit", "Cancel"};
    const leaving::Question agent{"Claude is still answering. Quit?", "Claude’s answer will stop.", "Quit", "Cancel"};
    const struct {
        const char* name;
        bool capturing;
        size_t turns;
        std::optional<leaving::Question> expected;
    } cases[] = {
        {"nothing to ask", false, 0, std::nullopt},
        {"a call", true, 0, call},
        {"agent turns", false, 2, agent},
        {"a call wins over turns", true, 3, call},
    };
    // The number of turns matters only as zero or more, and only while nothing is being captured.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(leaving::quit_question(c.capturing, c.turns), c.expected);
    }
    EXPECT_EQ(leaving::leave_question(),
              (leaving::Question{"Leave this page?", "Changes you made may not be saved.", "Leave", "Stay"}));
}

}  // namespace
