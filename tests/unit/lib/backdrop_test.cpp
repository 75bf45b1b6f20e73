/*
 * Follows a page's background colour from a script's answer to the look of the title bar, and
 * limits how often a resize may measure it. background_of_answer unwraps a JSON string whose text
 * has to be a colour in the form parse_page_background takes, and wanted_look sets the colour
 * against the application's own dark or light look. ResizeProbes is driven by clocks that the
 * tests move by hand, so nothing here waits in real time.
 */
#include "lib/backdrop.hpp"
#include "lib/titlebar_tint.hpp"

#include "support/fake_clock.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using backdrop::Rgb;
using namespace std::chrono_literals;

// A colour is exactly three decimal fields from 0 to 255. Each is trimmed at its ends and may
// carry one plus sign and leading zeros, so 007 is 7. A minus sign is refused even before a zero,
// and white space inside a field, as in "1 2", is not trimmed away.
TEST(Backdrop, ThePagesAnswerIsThreeNumbersOrNoColour) {
    struct Case {
        std::string text;
        std::optional<Rgb> colour;
    };
    const Case cases[] = {
        {"18,18,20", Rgb{18, 18, 20}},
        {"0,0,0", Rgb{0, 0, 0}},
        {"255,255,255", Rgb{255, 255, 255}},
        {" 1, 2 ,3", Rgb{1, 2, 3}},
        {"1,2,3\n", Rgb{1, 2, 3}},
        {"+5,0,0", Rgb{5, 0, 0}},
        {"007,0,0", Rgb{7, 0, 0}},
        // Unicode white space trims as well: a no-break space.
        {"\xC2\xA0"
         "9,8,7",
         Rgb{9, 8, 7}},
        {"300,0,0", std::nullopt},
        {"256,0,0", std::nullopt},
        {"a,b,c", std::nullopt},
        {"", std::nullopt},
        {"1,2", std::nullopt},
        {"1,2,3,4", std::nullopt},
        {"1,2,3,", std::nullopt},
        {",1,2", std::nullopt},
        {"++5,0,0", std::nullopt},
        {"+,0,0", std::nullopt},
        {"-1,0,0", std::nullopt},
        {"-0,0,0", std::nullopt},
        {"1.5,0,0", std::nullopt},
        {"1 2,0,0", std::nullopt},
        {"0x1,0,0", std::nullopt},
        {"99999999999999999999,0,0", std::nullopt},
        {"rgb(1,2,3)", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(backdrop::parse_page_background(c.text), c.colour);
    }
}

// The answer is JSON text, so the quotes decide: 18,18,20 without them is refused here, though
// parse_page_background takes the same characters.
TEST(Backdrop, OnlyAStringAnswerHoldsAColour) {
    struct Case {
        const char* name;
        std::expected<std::string, std::string> answer;
        std::optional<Rgb> colour;
    };
    const Case cases[] = {
        {"a string", std::string(R"("18,18,20")"), Rgb{18, 18, 20}},
        {"the empty string of a page without a background", std::string(R"("")"), std::nullopt},
        {"a bad string", std::string(R"("300,0,0")"), std::nullopt},
        {"a number", std::string("18"), std::nullopt},
        {"an array", std::string("[18,18,20]"), std::nullopt},
        {"null", std::string("null"), std::nullopt},
        {"undefined", std::string("undefined"), std::nullopt},
        {"not JSON", std::string("18,18,20"), std::nullopt},
        {"an error", std::unexpected(std::string("the script failed")), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(backdrop::background_of_answer(c.answer), c.colour);
    }
}

TEST(Backdrop, AResizeIsMeasuredAtMostFourTimesASecond) {
    test_support::FakeClock clock;
    clock.advance(1h);
    backdrop::ResizeProbes probes(clock);
    // One second of a resize at 60 frames a second.
    int measured = 0;
    // A frame lasts 16.667 ms, so the first one at least 250 ms after a probe is the fifteenth
    // after it, at 250.005 ms. Frames 0, 15, 30 and 45 are measured; frame 60 would be next, and
    // the loop has ended.
    for (int frame = 0; frame < 60; ++frame) {
        if (probes.take()) ++measured;
        clock.advance(std::chrono::microseconds(16667));
    }
    EXPECT_EQ(measured, 4);

    // New probes have no earlier instant to wait for, so the first take succeeds although this
    // clock has just served others.
    backdrop::ResizeProbes fresh(clock);
    EXPECT_TRUE(fresh.take()) << "the first size change of a resize is measured";
    EXPECT_FALSE(fresh.take());
    clock.advance(249ms);
    EXPECT_FALSE(fresh.take());
    // The limit is inclusive, and the two refused takes before this did not restart the wait: it
    // still counts from the first.
    clock.advance(1ms);
    EXPECT_TRUE(fresh.take()) << "250 ms after the last one";
}

// A clock that can go back, as a wall clock set by hand does.
class SettableClock final : public clocks::Clock {
public:
    // The wall time stays at the epoch; the test below moves the steady time alone.
    std::chrono::system_clock::time_point system_now() const override { return {}; }
    std::chrono::steady_clock::time_point steady_now() const override { return now; }
    // An hour in, so that the ten seconds taken back below still leave a time after zero.
    std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
};

TEST(Backdrop, AClockReadingEarlierThanTheLastResizeProbeMeasuresNothing) {
    SettableClock clock;
    backdrop::ResizeProbes probes(clock);
    ASSERT_TRUE(probes.take());
    // The time since the last probe is now minus ten seconds, which has to count as too soon and
    // not as a long wait.
    clock.now -= 10s;
    EXPECT_FALSE(probes.take());
    EXPECT_FALSE(probes.take());
    // The kept instant stays: 250 ms past it measures again.
    clock.now += 10s + 250ms;
    EXPECT_TRUE(probes.take());
}

// Look::none means that the title bar keeps the application's look: the colour agrees with it,
// none was measured, or the bar is not overlaid. The channels do not weigh the same: green at 255
// alone is light, while red or blue at 255 alone is dark. For greys the border lies between 127
// and 128.
TEST(TitlebarTint, TheLookFollowsTheColourWhereItDiffersFromTheApplications) {
    using titlebar_tint::Look;
    struct Case {
        const char* name;
        bool overlay;
        std::optional<Rgb> background;
        bool app_dark;
        Look look;
    };
    const Case cases[] = {
        {"a dark page, a light application", true, Rgb{18, 18, 20}, false, Look::dark},
        {"a dark page, a dark application", true, Rgb{18, 18, 20}, true, Look::none},
        {"a light page, a dark application", true, Rgb{250, 250, 250}, true, Look::light},
        {"a light page, a light application", true, Rgb{250, 250, 250}, false, Look::none},
        {"mid grey counts as light", true, Rgb{128, 128, 128}, true, Look::light},
        {"one step darker is dark", true, Rgb{127, 127, 127}, false, Look::dark},
        {"pure green is light", true, Rgb{0, 255, 0}, true, Look::light},
        {"pure red is dark", true, Rgb{255, 0, 0}, false, Look::dark},
        {"pure blue is dark", true, Rgb{0, 0, 255}, false, Look::dark},
        {"outside the overlaid title bar", false, Rgb{18, 18, 20}, false, Look::none},
        {"no colour measured", true, std::nullopt, false, Look::none},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(titlebar_tint::wanted_look(c.overlay, c.background, c.app_dark), c.look);
    }
}

}  // namespace
