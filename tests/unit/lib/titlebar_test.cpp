/*
 * Checks the title bar's calculations and state, the drag zones of its band, the limit on relayout
 * bursts and the commands a page calls, mostly by running tables of inputs against worked results.
 * A page's reported marker and row are clamped and stored, and a sync then combines them with full
 * screen and zoom to give a mode and a height for the window controls. Zones go their own way:
 * they are checked for shape, filtered, clipped to the band, scaled by the zoom, and then asked
 * whether a point falls on a dragging part. The titlebar and titlebar_band namespaces keep their
 * state between calls, so the fixture resets both around its tests, and within a test the order of
 * the setters matters. The command and address tests drive the same state from outside, through
 * dispatch and the GLib main loop.
 */
#include "lib/titlebar.hpp"

#include "lib/invoke.hpp"
#include "lib/setup.hpp"
#include "lib/titlebar_band.hpp"
#include "lib/titlebar_watch.hpp"
#include "support/invoke_capture.hpp"
#include "support/refused_file.hpp"
#include "support/temp_home.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using titlebar::Rect;
using titlebar::Room;
using titlebar::TitlebarMode;
using titlebar_band::DragZone;
// NaN compares unequal even to itself, so in the tables below it appears as an input, while the
// expected side holds a finite number, an empty optional or a JSON null.
constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

// Both namespaces are reset before a test, so that it starts from known defaults, and again after
// it, so that a marker, zone or zoom it set does not reach the next one. Tests below lean on those
// defaults: a row of 30, for instance, is never set in the sync test.
class Titlebar : public ::testing::Test {
protected:
    void SetUp() override {
        titlebar::reset();
        titlebar_band::reset();
    }
    void TearDown() override {
        titlebar::reset();
        titlebar_band::reset();
    }
    // As a member it is built before SetUp and destroyed after TearDown, so the temporary home
    // stands during both resets. The marker file's path is taken relative to it.
    test_support::TempHome home;
};

// Full screen wins whatever the other two say. Otherwise Overlay needs both the own page and a
// marker other than 0. A marker of 255 still gives Overlay, since the cap at 9 belongs to storing
// a marker and not to this decision.
TEST_F(Titlebar, ModeFollowsFullScreenThenOwnPageAndMarker) {
    struct Case {
        bool own_page;
        uint8_t marker;
        bool full;
        TitlebarMode mode;
    };
    const Case cases[] = {
        {true, 3, false, TitlebarMode::Overlay}, {true, 0, false, TitlebarMode::Plain},
        {false, 3, false, TitlebarMode::Plain},  {true, 3, true, TitlebarMode::Full},
        {false, 0, true, TitlebarMode::Full},    {true, 255, false, TitlebarMode::Overlay},
    };
    for (const Case& c : cases) {
        // The marker is converted to int because a uint8_t would be streamed as a character.
        SCOPED_TRACE(::testing::Message() << c.own_page << " " << int(c.marker) << " " << c.full);
        EXPECT_EQ(titlebar::decide_mode(c.own_page, c.marker, c.full), c.mode);
    }
    EXPECT_EQ(titlebar::mode_name(TitlebarMode::Overlay), "Overlay");
    EXPECT_EQ(titlebar::mode_name(TitlebarMode::Plain), "Plain");
    EXPECT_EQ(titlebar::mode_name(TitlebarMode::Full), "Full");
}

// A marker above 9 is kept as 9, and a finite row is held to the range 14 to 60, so a report of 12
// and 10 is stored as 9 and 14. A row that is NaN or infinite has no nearest bound to go to: it
// becomes 30, even for plus or minus infinity.
TEST_F(Titlebar, PageReportClampsMarkerAndRow) {
    struct Case {
        uint64_t marker;
        double row;
        uint8_t kept_marker;
        double kept_row;
    };
    const Case cases[] = {
        {12, 10, 9, 14},  {0, 80, 0, 60},  {3, nan, 3, 30}, {3, inf, 3, 30},    {3, -inf, 3, 30},
        {255, -1, 9, 14}, {1, 1e9, 1, 60}, {9, 30, 9, 30},  {5, 44.5, 5, 44.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.marker << " " << c.row);
        // Cleared first, so that the own page seen as true below can only come from the report
        // itself.
        titlebar::set_own_page(false);
        titlebar::page_reported(c.marker, c.row);
        titlebar::State state = titlebar::state();
        EXPECT_EQ(state.marker, c.kept_marker);
        EXPECT_EQ(state.row, c.kept_row);
        EXPECT_TRUE(state.own_page);
    }
}

TEST_F(Titlebar, ControlsStandOnTheRowAtTheirSpacing) {
    // Row 30 at zoom 1.25: centred 37.5 below the band's top, the close control 16 from its left.
    auto frames = titlebar::control_frames(30 * 1.25, {0, 0, 16, 18}, 24);
    // The top is the centre less half the height, 37.5 - 18 / 2 = 28.5. The 24 is the step between
    // left edges and not the gap: with a width of 16 the controls stand at 16, 40 and 64 and leave
    // 8 between them.
    EXPECT_EQ(frames[0], (Rect{16, 28.5, 16, 18}));
    EXPECT_EQ(frames[1], (Rect{40, 28.5, 16, 18}));
    EXPECT_EQ(frames[2], (Rect{64, 28.5, 16, 18}));
}

// In window points the room's width is the right edge of the last control plus 10, 64 + 16 + 10 =
// 90; its height is the close control's bottom plus 8, 21 + 18 + 8 = 47; the third number is the
// close control's centre, 21 + 9 = 30. An extra button further right takes over the width, 90 + 60
// + 10 = 160. The three are then divided by the zoom and rounded, so zoom 3 turns 44 into 14.67. A
// zoom of 0 would divide by zero and is taken as 1.
TEST_F(Titlebar, RoomIsInCssPxRoundedToTwoDecimals) {
    struct Case {
        const char* name;
        Rect close, zoom_control;
        std::optional<Rect> extra;
        double zoom;
        Room room;
    };
    const Case cases[] = {
        {"zoom 1", {16, 21, 16, 18}, {64, 21, 16, 18}, std::nullopt, 1, {90, 47, 30, true}},
        {"zoom 2 halves", {16, 21, 16, 18}, {64, 21, 16, 18}, std::nullopt, 2, {45, 23.5, 15, true}},
        {"a button right of them", {16, 21, 16, 18}, {64, 21, 16, 18}, Rect{90, 20, 60, 20}, 1, {160, 47, 30, true}},
        {"zoom 0 counts as 1", {16, 21, 16, 18}, {64, 21, 16, 18}, std::nullopt, 0, {90, 47, 30, true}},
        {"thirds round", {16, 20, 16, 16}, {64, 20, 16, 16}, std::nullopt, 3, {30, 14.67, 9.33, true}},
        {"half away from zero", {16, 0.125, 16, 0}, {64, 0, 16, 16}, std::nullopt, 1, {90, 8.13, 0.13, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(titlebar::room_of(c.close, c.zoom_control, c.extra, c.zoom), c.room);
    }
    // 0.125 is exact in binary, so this is a true tie: -12.5 hundredths go to -13, away from zero,
    // and not up to -12.
    EXPECT_EQ(titlebar::round2(-0.125), -0.13);
    EXPECT_EQ(titlebar::round2(78.499), 78.5);
}

TEST_F(Titlebar, PageIsToldTheRoomInShortestNumbers) {
    // The check before && makes the script do nothing on a page that has not defined the object.
    // Whole numbers carry no decimal point and fractions no trailing zeros.
    EXPECT_EQ(titlebar::room_script({78.5, 28, 0, false}),
              "window.__murmurlyTitlebar && window.__murmurlyTitlebar.room(78.5, 28, 0, false)");
    EXPECT_EQ(titlebar::room_script({90, 47.25, 30.13, true}),
              "window.__murmurlyTitlebar && window.__murmurlyTitlebar.room(90, 47.25, 30.13, true)");
    EXPECT_EQ(titlebar::room_answer({90, 47.25, 30, true}), nlohmann::json::parse("[90, 47.25, 30, true]"));
    // JSON has no NaN or infinity. The answer must hold real nulls, because a JSON value holding a
    // NaN number would not compare equal to null here.
    EXPECT_EQ(titlebar::room_answer({nan, inf, 1, false}), nlohmann::json::parse("[null, null, 1, false]"));
}

// plan_sync remembers what it planned last and reports differences from that, so the calls in this
// test build on one another and cannot be reordered.
TEST_F(Titlebar, SyncPlanChangesOnlyWhatChanged) {
    titlebar::set_marker(3);
    // Only the marker is set: after a reset the page already counts as the own page and the row is
    // 30, which gives 30 * 1.25 = 37.5.
    titlebar::SyncPlan first = titlebar::plan_sync(1.25);
    EXPECT_EQ(first.mode, TitlebarMode::Overlay);
    EXPECT_TRUE(first.mode_changed);
    EXPECT_TRUE(first.placement_changed);
    EXPECT_EQ(first.placement_row, 37.5);
    EXPECT_EQ(titlebar::lights_target(), 37.5);

    // Nothing changed: nothing to apply again.
    titlebar::SyncPlan again = titlebar::plan_sync(1.25);
    EXPECT_FALSE(again.mode_changed);
    EXPECT_FALSE(again.placement_changed);

    // The zoom moves the row.
    titlebar::SyncPlan zoomed = titlebar::plan_sync(1.5);
    EXPECT_FALSE(zoomed.mode_changed);
    EXPECT_TRUE(zoomed.placement_changed);
    EXPECT_EQ(zoomed.placement_row, 45);

    // Another site: back to the ordinary title bar, the controls no longer placed.
    titlebar::set_own_page(false);
    // Leaving Overlay takes the target away, and that counts as a change of placement just as a
    // new row does.
    titlebar::SyncPlan plain = titlebar::plan_sync(1.5);
    EXPECT_EQ(plain.mode, TitlebarMode::Plain);
    EXPECT_TRUE(plain.mode_changed);
    EXPECT_TRUE(plain.placement_changed);
    EXPECT_EQ(titlebar::lights_target(), std::nullopt);

    titlebar::set_own_page(true);
    titlebar::set_full_screen(true);
    // The marker and the own page would give Overlay here, but full screen wins. The controls had
    // no target in Plain and have none in Full, so the mode changes while the placement does not.
    titlebar::SyncPlan full = titlebar::plan_sync(1.5);
    EXPECT_EQ(full.mode, TitlebarMode::Full);
    EXPECT_FALSE(full.placement_changed);
    EXPECT_EQ(titlebar::lights_target(), std::nullopt);
}

// Blanks around the number are dropped and one plus sign is allowed; what remains must be decimal
// digits with a value of at most 255. Anything else gives 0, the marker that also leads to the
// plain title bar. The parser does not cap at 9, so 255 comes back whole.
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
        EXPECT_EQ(titlebar::parse_page_marker(c.text), c.marker);
    }
}

TEST_F(Titlebar, MarkerFileIsReadAndWritten) {
    struct Case {
        const char* text;
        uint8_t marker;
    };
    const Case cases[] = {{" 3\n", 3}, {"a", 0}, {"300", 0}, {"+7", 7}, {"256", 0}, {"-1", 0}, {"", 0}, {"7a", 0}};
    std::optional<std::filesystem::path> path = titlebar::state_file_path();
    // The path is dereferenced below, so the test has to stop here if there is none.
    ASSERT_TRUE(path);
    EXPECT_EQ(titlebar::read_marker_file(), 0);  // no file yet
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        home.write(std::filesystem::relative(*path, home.path()), c.text);
        EXPECT_EQ(titlebar::read_marker_file(), c.marker);
    }
    // The cap at 9 holds for writing too, and the file gets the bare digit with no line feed. A
    // marker of 0 is written as text; it does not remove the file.
    titlebar::write_marker_file(12);
    EXPECT_EQ(test_support::read_file(*path), "9");
    titlebar::write_marker_file(0);
    EXPECT_EQ(test_support::read_file(*path), "0");
}

// A marker file that its reader refuses is moved aside by the start's read, never written over; the marker then
// reads back. With every name aside taken it stays whole: no write goes over it.
TEST_F(Titlebar, ARefusedMarkerFileIsSetAsideNeverWrittenOver) {
    const std::filesystem::path path = *titlebar::state_file_path();
    for (const auto& c : test_support::refused_files(titlebar::marker_file_max_bytes)) {
        // With 0 names taken the refused file can move to the first name aside. With 99 taken
        // there is nowhere to move it.
        for (int taken : {0, 99}) {
            SCOPED_TRACE(::testing::Message() << c.what << ", names aside taken: " << taken);
            // A write does not look at the file again, so what the read found has to be remembered
            // until then. The reset keeps the outcome of one round from deciding the next.
            titlebar::reset();
            test_support::put_refused_beside(path, c.text, taken);
            EXPECT_EQ(titlebar::read_marker_file(), 0);
            titlebar::write_marker_file(5);
            if (taken > 0) {
                // The write of 5 had to be dropped: the refused text is still at the marker file's
                // own name.
                EXPECT_TRUE(test_support::refused_stands_at(path, c.text)) << "written over";
                continue;
            }
            // Once the refused file has moved to the first name aside, its old name is free, so
            // the 5 is written there and reads back.
            EXPECT_TRUE(test_support::refused_stands_at(test_support::aside_name(path, 1), c.text));
            EXPECT_EQ(titlebar::read_marker_file(), 5);
        }
    }
}

// The start's read is the one look at what stands at the file's name: what is put there later is written over
// unread.
TEST_F(Titlebar, AWriteDoesNotReadTheFileAgain) {
    const std::filesystem::path path = *titlebar::state_file_path();
    home.write(std::filesystem::relative(path, home.path()), "3");
    EXPECT_EQ(titlebar::read_marker_file(), 3);
    // One byte over the limit, so a reader would refuse it. It is put there after the read, and
    // the write below therefore replaces it instead of moving it.
    test_support::put_refused(path, std::string(titlebar::marker_file_max_bytes + 1, '1'));
    titlebar::write_marker_file(5);
    EXPECT_EQ(test_support::read_file(path), "5");
    // concat changes the path it is called on, hence the copy, and it appends the text without a
    // separator, giving a sibling of the marker file.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).concat(".bad")));
}

// An entry is x, y, width, height and drags. The band runs from 0 to 96, so a zone at 80 with
// height 40 keeps 16, and one at -10 with height 30 keeps 20 from the top. A zone that only
// touches an edge has nothing left and is dropped. The drags number must be finite as well: NaN
// differs from 0 and would otherwise count as dragging.
TEST_F(Titlebar, ZonesAreFilteredAndClippedToTheBand) {
    struct Case {
        const char* name;
        std::array<double, 5> entry;
        std::optional<DragZone> kept;
    };
    const Case cases[] = {
        {"inside", {0, 0, 800, 52, 1}, DragZone{0, 0, 800, 52, true}},
        {"a control", {300, 10, 40, 30, 0}, DragZone{300, 10, 40, 30, false}},
        {"under the band's foot", {0, 80, 100, 40, 1}, DragZone{0, 80, 100, 16, true}},
        {"above its top", {0, -10, 100, 30, 1}, DragZone{0, 0, 100, 20, true}},
        {"drags is any number but 0", {0, 0, 10, 10, -2.5}, DragZone{0, 0, 10, 10, true}},
        {"below the band", {0, 96, 100, 10, 1}, std::nullopt},
        {"wholly above", {0, -30, 100, 30, 1}, std::nullopt},
        {"no width", {0, 0, 0, 10, 1}, std::nullopt},
        {"negative width", {0, 0, -5, 10, 1}, std::nullopt},
        {"negative height", {0, 0, 5, -10, 1}, std::nullopt},
        {"NaN x", {nan, 0, 5, 10, 1}, std::nullopt},
        {"NaN height", {0, 0, 5, nan, 1}, std::nullopt},
        {"NaN drags", {0, 0, 5, 5, nan}, std::nullopt},
        {"infinite width", {0, 0, inf, 10, 1}, std::nullopt},
        {"infinite y", {0, -inf, 5, 10, 1}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto kept = titlebar_band::filter_zones({c.entry});
        if (c.kept) EXPECT_EQ(kept, std::vector<DragZone>{*c.kept});
        else EXPECT_TRUE(kept.empty());
    }
}

// The limit counts the entries looked at. Index 511 is the last one within it and index 512 the
// first beyond, so their distinct values show exactly where the cut falls. The filler entries are
// valid, so none is lost to filtering and the size kept is the limit itself.
TEST_F(Titlebar, OnlyTheFirst512ZonesAreLookedAt) {
    for (size_t count : {600u, 10000u}) {
        SCOPED_TRACE(count);
        std::vector<std::array<double, 5>> entries(count, {0, 0, 10, 10, 0});
        entries[511] = {1, 1, 1, 1, 1};
        entries[512] = {2, 2, 2, 2, 1};
        auto kept = titlebar_band::filter_zones(entries);
        ASSERT_EQ(kept.size(), 512u);
        EXPECT_EQ(kept.back(), (DragZone{1, 1, 1, 1, true}));
        nlohmann::json json = nlohmann::json::array();
        for (const auto& entry : entries) json.push_back(entry);
        auto read = titlebar_band::read_zones(json);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->size(), 512u);
    }
}

// One entry of the wrong shape refuses the entire list, even after good ones, as in the last case.
// This differs from filtering, where an unusable number costs just its own entry. An empty list is
// a valid answer and is not the same as a refusal; booleans, strings and null do not pass for
// numbers.
TEST_F(Titlebar, ZoneListShapeIsCheckedWhole) {
    struct Case {
        const char* json;
        bool read;
    };
    const Case cases[] = {
        {"[]", true},
        {"[[0, 0, 10, 10, 1]]", true},
        {"[[0, 0, 10, 10]]", false},
        {"[[0, 0, 10, 10, 1, 1]]", false},
        {"[[0, 0, 10, \"10\", 1]]", false},
        {"[[0, 0, 10, null, 1]]", false},
        {"[[0, 0, 10, 10, true]]", false},
        {"[0, 0, 10, 10, 1]", false},
        {"{\"x\": 1}", false},
        {"\"zones\"", false},
        {"[[0, 0, 10, 10, 1], 5]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(titlebar_band::read_zones(nlohmann::json::parse(c.json)).has_value(), c.read);
    }
}

// Where zones overlap, the later one in the list covers the earlier, and its drag flag is the
// answer. The point 310, 20 lies in both rectangles, so swapping their order swaps the result. A
// zone holds its left and top edges but not its right and bottom ones, so zones side by side never
// share a point.
TEST_F(Titlebar, LastZoneHoldingThePointDecides) {
    std::vector<DragZone> bar_then_control = {{0, 0, 800, 52, true}, {300, 10, 40, 30, false}};
    std::vector<DragZone> control_then_bar = {{300, 10, 40, 30, false}, {0, 0, 800, 52, true}};
    struct Case {
        const char* name;
        const std::vector<DragZone>* zones;
        double x, y;
        bool catches;
    };
    const Case cases[] = {
        {"the page's control", &bar_then_control, 310, 20, false},
        {"the bar", &bar_then_control, 100, 20, true},
        {"the bar, last, wins over the control", &control_then_bar, 310, 20, true},
        {"right edge is outside", &bar_then_control, 800, 20, false},
        {"bottom edge is outside", &bar_then_control, 100, 52, false},
        {"left top corner is inside", &bar_then_control, 0, 0, true},
        {"no zone there", &bar_then_control, 100, 70, false},
    };
    // The band has to be active, since an inactive one catches nothing and the cases expecting
    // true would fail.
    titlebar_band::set_active(true);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        titlebar_band::set_drag_zones(*c.zones);
        EXPECT_EQ(titlebar_band::catches(c.x, c.y), c.catches);
    }
    // In the ordinary title bar the band catches nothing.
    titlebar_band::set_drag_zones(bar_then_control);
    titlebar_band::set_active(false);
    EXPECT_FALSE(titlebar_band::catches(100, 20));
    titlebar_band::set_active(true);
    titlebar_band::set_drag_zones({});
    EXPECT_FALSE(titlebar_band::catches(100, 20));
}

TEST_F(Titlebar, ZonesAreKeptInWindowPointsAtTheZoom) {
    // Set before the zones, because they are stored already multiplied by the zoom.
    titlebar_band::set_zoom(1.5);
    titlebar_band::set_active(true);
    titlebar_band::set_drag_zones({{10, 0, 100, 40, true}});
    // Position and size are both scaled: 10 becomes 15, 100 becomes 150 and 40 becomes 60. The
    // zone thus spans 15 to 165 across, and catches takes its point in those same window points.
    EXPECT_EQ(titlebar_band::drag_zones(), std::vector<DragZone>({{15, 0, 150, 60, true}}));
    EXPECT_TRUE(titlebar_band::catches(15, 0));
    EXPECT_TRUE(titlebar_band::catches(164.9, 59.9));
    EXPECT_FALSE(titlebar_band::catches(165, 30));
    EXPECT_FALSE(titlebar_band::catches(14.9, 30));
}

// The match is case-sensitive, and an empty or unknown word falls back to toggling maximize, so
// "Minimize" does not minimize. "menu" is a known word and must not take that fallback: it does
// nothing.
TEST_F(Titlebar, DoubleClickFollowsTheDesktopSetting) {
    using titlebar_band::DoubleClick;
    struct Case {
        const char* setting;
        DoubleClick action;
    };
    const Case cases[] = {
        {"toggle-maximize", DoubleClick::toggle_maximize},
        {"toggle-maximize-horizontally", DoubleClick::toggle_maximize},
        {"minimize", DoubleClick::minimize},
        {"lower", DoubleClick::lower},
        {"none", DoubleClick::none},
        {"menu", DoubleClick::none},
        {"", DoubleClick::toggle_maximize},
        {"Minimize", DoubleClick::toggle_maximize},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        EXPECT_EQ(titlebar_band::double_click_action(c.setting), c.action);
    }
}

TEST_F(Titlebar, RelayoutBurstPlacesAtMost400TimesThenOnceDeferred) {
    using titlebar_watch::Relayout;
    using namespace std::chrono_literals;
    titlebar_watch::RelayoutWindow window;
    // The times are made up, so the test does not sleep. Starting 10 seconds after the clock's
    // zero leaves room for the reading 5 seconds earlier.
    auto start = std::chrono::steady_clock::time_point{} + 10s;
    ASSERT_EQ(window.call(start), Relayout::now);
    // The call above was the first of the window, so these 399 bring it to 400. The next one is
    // over the limit and asks for a single deferred placement; while that is pending, further
    // calls are skipped.
    for (unsigned i = 1; i < 400; ++i) ASSERT_EQ(window.call(start + 50ms), Relayout::now) << i;
    EXPECT_EQ(window.call(start + 60ms), Relayout::deferred);
    EXPECT_EQ(window.call(start + 70ms), Relayout::skip);
    // A clock reading before the start counts as inside the window.
    EXPECT_EQ(window.call(start - 5s), Relayout::skip);
    // This clears the pending placement but not the count. The window is still full, so the next
    // call is deferred again and not placed at once.
    window.deferred_ran();
    EXPECT_EQ(window.call(start + 80ms), Relayout::deferred);
    // Exactly 100 ms after the start is still inside; later starts a new window.
    EXPECT_EQ(window.call(start + 100ms), Relayout::skip);
    // The new window opens here with a fresh count, though the placement deferred at 80 ms has not
    // been reported as run. The call at 150 ms is 49 ms into this window and far below its limit.
    EXPECT_EQ(window.call(start + 101ms), Relayout::now);
    EXPECT_EQ(window.call(start + 150ms), Relayout::now);
}

TEST_F(Titlebar, CommandsGuardAndRefuse) {
    titlebar::register_commands();
    lib::AppContext context;
    context.frontend_url = "https://app.murmurly.chat/";
    // Calls come from the main window on the own page unless told otherwise. The answer is copied
    // out right after dispatch returns, so these commands have to answer before then. Dispatch
    // returns true for a refused call too.
    auto call = [&context](std::string command, nlohmann::json args, std::string label = "main",
                           std::string url = "https://app.murmurly.chat/") {
        auto [invoke, answer] = test_support::make_invoke(std::move(command), std::move(args), label, url);
        EXPECT_TRUE(lib::dispatch(context, std::move(invoke)));
        return *answer;
    };

    // Argument errors answer whoever calls, before the guard.
    struct Refusal {
        const char* command;
        const char* args;
        const char* key;
    };
    // A marker has to fit a byte to be decoded, so 300, -1 and 1.5 are errors, while 12 passes
    // here and is capped later.
    const Refusal refusals[] = {
        {"titlebar_page", R"({"marker": 300, "row": 30})", "marker"},
        {"titlebar_page", R"({"marker": -1, "row": 30})", "marker"},
        {"titlebar_page", R"({"marker": 1.5, "row": 30})", "marker"},
        {"titlebar_page", R"({"row": 30})", "marker"},
        {"titlebar_page", R"({"marker": 3, "row": "30"})", "row"},
        {"titlebar_page", R"({"marker": 3})", "row"},
        {"titlebar_zones", R"({"zones": [[0, 0, 10, 10]]})", "zones"},
        {"titlebar_zones", R"({"zones": "all"})", "zones"},
        {"titlebar_zones", R"({})", "zones"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.command) + " " + r.args);
        // The guard would answer this label with a plain null, so getting an error shows that the
        // arguments are decoded first.
        test_support::Answer answer = call(r.command, nlohmann::json::parse(r.args), "view-1");
        EXPECT_TRUE(answer.given);
        EXPECT_FALSE(answer.ok);
        EXPECT_TRUE(answer.payload.starts_with(std::string("invalid args `") + r.key + "` for command `" + r.command))
            << answer.payload;
    }

    // Other windows and other sites change nothing; the room there is all zero.
    const std::pair<const char*, const char*> strangers[] = {
        {"view-1", "https://app.murmurly.chat/"},
        {"main", "https://evil.example/"},
        {"main", "https://app.murmurly.chat/api/v1/x"},
    };
    for (const auto& [label, url] : strangers) {
        SCOPED_TRACE(std::string(label) + " " + url);
        // A report that got past the guard would turn this true and raise the marker from 0.
        titlebar::set_own_page(false);
        test_support::Answer page = call("titlebar_page", {{"marker", 3}, {"row", 40}}, label, url);
        EXPECT_EQ(page.payload, "null");
        EXPECT_EQ(titlebar::state().marker, 0);
        EXPECT_FALSE(titlebar::state().own_page);
        // One zone is put in place so that the empty list sent next would visibly clear it if it
        // were accepted.
        titlebar_band::set_drag_zones({{0, 0, 5, 5, true}});
        test_support::Answer zones = call("titlebar_zones", {{"zones", nlohmann::json::array()}}, label, url);
        EXPECT_EQ(zones.payload, "null");
        EXPECT_EQ(titlebar_band::drag_zones().size(), 1u);
        test_support::Answer room = call("titlebar_room", nlohmann::json::object(), label, url);
        EXPECT_EQ(room.value(), nlohmann::ordered_json::parse("[0, 0, 0, false]"));
    }

    // The own page in the main window.
    test_support::Answer page = call("titlebar_page", {{"marker", 12}, {"row", 80}});
    EXPECT_EQ(page.payload, "null");
    EXPECT_EQ(titlebar::state().marker, 9);
    EXPECT_EQ(titlebar::state().row, 60);
    EXPECT_TRUE(titlebar::state().own_page);
    // The first zone is kept whole, the second is cut from 40 to 16 at the band's foot, and the
    // third has no width and is dropped.
    test_support::Answer zones =
        call("titlebar_zones", {{"zones", {{0, 0, 800, 52, 1}, {0, 80, 100, 40, 0}, {1, 2, 0, 4, 1}}}});
    EXPECT_EQ(zones.payload, "null");
    EXPECT_EQ(titlebar_band::drag_zones(), std::vector<DragZone>({{0, 0, 800, 52, true}, {0, 80, 100, 16, false}}));
}

TEST_F(Titlebar, MainPageAddressEmptiesTheZonesAtOnceThenDecidesTheOwnPage) {
    // The app context is shared by the whole process, so it is saved here and put back at the end
    // for later tests.
    lib::AppContext saved = lib::app_context();
    lib::AppContext context;
    context.frontend_url = "https://app.murmurly.chat/";
    lib::set_app_context(context);
    shell::App app({"app.murmurly.test", "Test", "1", ""}, {});
    struct Case {
        const char* url;
        bool own;
    };
    // Scheme and host must match exactly: the fourth address begins with the own host's name but
    // goes on past it, and the fifth differs just in the scheme. A path under /api/ on the own
    // host is not the own page either.
    const Case cases[] = {
        {"https://app.murmurly.chat/", true},
        {"https://app.murmurly.chat/chat/42?x=1", true},
        {"https://app.murmurly.chat/api/v1/sso/init", false},
        {"https://app.murmurly.chat.evil.net/", false},
        {"http://app.murmurly.chat/", false},
        {"about:blank", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // Starting from the opposite value makes the later change visible and lets the check right
        // after the call show that it has not happened yet.
        titlebar::set_own_page(!c.own);
        titlebar_band::set_drag_zones({{0, 0, 100, 40, true}});
        titlebar_watch::on_main_url_changed(app, c.url);
        EXPECT_TRUE(titlebar_band::drag_zones().empty());
        // The own page is stored on the main loop, after the call.
        EXPECT_EQ(titlebar::state().own_page, !c.own);
        // Runs what is waiting on the default main context. FALSE means it does not block, so the
        // loop ends once nothing more is ready.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        EXPECT_EQ(titlebar::state().own_page, c.own);
    }
    lib::set_app_context(saved);
}

}  // namespace
