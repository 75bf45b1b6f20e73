/*
 * Exercises the zoom level from a single step to the file: stepping through the levels, reading
 * and writing a level as text, and keeping it for the process. The kept level is shared by the
 * whole process, so the tests that touch it call forget_page_zoom() before the first page_zoom()
 * of a case. Saving happens on another thread, so the file is polled up to a time limit instead of
 * being read once.
 */
#include "lib/page_zoom.hpp"

#include "support/refused_file.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace {

using lib::ZoomStep;

TEST(PageZoom, StepsBetweenTheElevenLevels) {
    struct Case {
        double current;
        ZoomStep step;
        double expected;
    };
    // The row that shows the tolerance is 1.0009 out: taken as 1.0 it goes to 0.85, while a strict
    // comparison would stop at 1.0.
    const Case cases[] = {
        {1.0, ZoomStep::in, 1.15},
        {1.0, ZoomStep::out, 0.85},
        {1.15, ZoomStep::in, 1.25},
        {0.75, ZoomStep::out, 0.5},
        {2.5, ZoomStep::in, 3.0},
        {2.0, ZoomStep::reset, 1.0},
        // A kept level that is not one of the eleven.
        {1.2, ZoomStep::in, 1.25},
        {1.2, ZoomStep::out, 1.15},
        // Within the tolerance a level is that level.
        {1.0009, ZoomStep::in, 1.15},
        {1.0009, ZoomStep::out, 0.85},
        {0.9995, ZoomStep::out, 0.85},
        // The ends stay.
        {3.0, ZoomStep::in, 3.0},
        {0.5, ZoomStep::out, 0.5},
        {0.5, ZoomStep::reset, 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.current << " step " << static_cast<int>(c.step));
        EXPECT_DOUBLE_EQ(lib::next_zoom(c.current, c.step), c.expected);
    }
    // Eleven steps in from the smallest end at the largest; eleven out go back.
    double level = lib::zoom_levels.front();
    // Eleven levels have ten gaps, so the last step of each run starts at an end and has to stay
    // there.
    for (int i = 0; i < 11; ++i) level = lib::next_zoom(level, ZoomStep::in);
    EXPECT_DOUBLE_EQ(level, 3.0);
    for (int i = 0; i < 11; ++i) level = lib::next_zoom(level, ZoomStep::out);
    EXPECT_DOUBLE_EQ(level, 0.5);
}

TEST(PageZoom, TheFileHoldsANumberOrNoLevel) {
    struct Case {
        std::string text;
        std::optional<double> level;
    };
    // The text must be a plain decimal from 0.5 to 3, both ends included, with whitespace around
    // it allowed. It need not be one of the levels, so 1.2 passes, while 1e0 and 0x1 are refused
    // although strtod would read them. The last row gives its length because the literal would
    // otherwise end at the NUL and read as a valid 1.
    const Case cases[] = {
        {"1.25", 1.25},
        {"1", 1.0},
        {" 2\n", 2.0},
        {"0.5", 0.5},
        {"3", 3.0},
        {"1.2", 1.2},
        {"", std::nullopt},
        {"abc", std::nullopt},
        {"1.2x", std::nullopt},
        {"nan", std::nullopt},
        {"inf", std::nullopt},
        {"-1", std::nullopt},
        {"0.49", std::nullopt},
        {"3.01", std::nullopt},
        {"7", std::nullopt},
        {"3.5", std::nullopt},
        {"0.25", std::nullopt},
        {"1e0", std::nullopt},
        {"1,5", std::nullopt},
        {"0x1", std::nullopt},
        {"1.5 2", std::nullopt},
        {std::string("1\0", 2), std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<double> level = lib::parse_zoom(c.text);
        ASSERT_EQ(level.has_value(), c.level.has_value());
        if (level) {
            EXPECT_DOUBLE_EQ(*level, *c.level);
        }
    }
}

TEST(PageZoom, LevelsAreWrittenAsTheirShortestDecimal) {
    const std::pair<double, std::string> cases[] = {{1.0, "1"}, {1.25, "1.25"}, {0.85, "0.85"}, {1.15, "1.15"},
                                                    {3.0, "3"}, {0.5, "0.5"},   {1.75, "1.75"}};
    for (const auto& [level, text] : cases) {
        EXPECT_EQ(lib::zoom_text(level), text);
        EXPECT_DOUBLE_EQ(*lib::parse_zoom(text), level);
    }
    for (double level : lib::zoom_levels) EXPECT_DOUBLE_EQ(*lib::parse_zoom(lib::zoom_text(level)), level);
}

TEST(PageZoom, KeptLevelComesFromTheFileOnceAndIsSavedWhole) {
    struct Case {
        std::optional<std::string> file;
        double level;
    };
    const Case cases[] = {
        {std::nullopt, 1.0}, {"1.5", 1.5}, {"big", 1.0}, {"9", 1.0}, {"0.85\n", 0.85}, {"", 1.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no file)"));
        test_support::TempHome home;
        // Drops the level kept by the previous case; without it page_zoom() would answer from
        // memory and not look at this home's file.
        lib::forget_page_zoom();
        if (c.file) home.write(".local/share/app.murmurly.mac/zoom", *c.file);
        EXPECT_DOUBLE_EQ(lib::page_zoom(), c.level);
        // Kept for the process: a file changed meanwhile is not read again.
        home.write(".local/share/app.murmurly.mac/zoom", "2");
        EXPECT_DOUBLE_EQ(lib::page_zoom(), c.level);
    }
    test_support::TempHome home;
    const std::filesystem::path file = home.path() / ".local/share/app.murmurly.mac/zoom";
    // The file is written off the asking thread.
    auto holds = [&](const std::string& text) {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             test_support::read_file(file) != text && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // Reads once more, as the loop ends either on a match or at the deadline.
        return test_support::read_file(file) == text;
    };
    lib::set_page_zoom(1.25);
    lib::save_page_zoom(1.25);
    EXPECT_TRUE(holds("1.25"));
    // Saving writes the file and leaves the kept level alone, which is why page_zoom() still
    // answers 1.25 below.
    lib::save_page_zoom(1.0);
    EXPECT_TRUE(holds("1"));
    EXPECT_DOUBLE_EQ(lib::page_zoom(), 1.25);
    lib::forget_page_zoom();
}

// A zoom file that its reader refuses is moved aside at the load, never written over by the next step, whose
// level then reads back.
TEST(PageZoom, ARefusedFileIsSetAsideNeverWrittenOver) {
    for (const auto& c : test_support::refused_files(lib::zoom_file_max_bytes,
                                                     {{"no number", "big"}, {"past the largest level", "9"}})) {
        SCOPED_TRACE(c.what);
        test_support::TempHome home;
        const std::filesystem::path file = home.path() / ".local/share/app.murmurly.mac/zoom";
        test_support::put_refused(file, c.text);
        lib::forget_page_zoom();
        // This first read is what moves the refused file to zoom.bad, so it has to come before the
        // save.
        EXPECT_DOUBLE_EQ(lib::page_zoom(), 1.0);
        lib::set_page_zoom(1.25);
        lib::save_page_zoom(1.25);
        // An empty optional is unequal to 1.25, so a missing or half-written file just means
        // another try.
        EXPECT_TRUE(test_support::eventually([&] { return lib::parse_zoom(test_support::read_file(file)) == 1.25; }));
        EXPECT_TRUE(test_support::refused_stands_at(std::filesystem::path(file).concat(".bad"), c.text));
        lib::forget_page_zoom();
    }
}

}  // namespace
