/*
 * Covers the path of a remote pointer, wheel or key input from validation to the event posted on
 * the local machine. A Session holds what has to be remembered between inputs: the last sequence
 * number, the rate window, the last pointer position, and the keys and buttons held down. Inputs
 * go through inject, which checks them, updates that state and posts to an injector; release_all
 * later lifts whatever is still held. A recording injector stands in for the system, so the tests
 * compare exact event lists, and time is passed in as a plain value.
 */
#include "screen/remote_control_input.hpp"

#include "platform/fake/input_recording.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using namespace std::chrono_literals;
using platform::input::Event;
using platform::input::flag_command;
using platform::input::flag_shift;
using platform::input::KeyEvent;
using platform::input::MouseEvent;
using platform::input::ScrollEvent;
using remote_control::Input;
using remote_control_input::Uptime;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
// With all three checks passing, the outcome depends only on the sequence number, the input, the
// rate and the injector. In order, a false one gives "not this page's call", "no grant" and the
// general invalid or expired error.
constexpr remote_control_input::Checks live{true, true, true};

Input move(double x, double y) { return Input{Input::Move{x, y, 0}}; }
Input down(double x, double y, uint8_t button = 0) { return Input{Input::Down{x, y, button}}; }
Input up(double x, double y, uint8_t button = 0) { return Input{Input::Up{x, y, button}}; }
Input wheel(double dx, double dy) { return Input{Input::Wheel{dx, dy}}; }
Input key(std::string code, bool pressed) { return Input{Input::Key{std::move(code), pressed}}; }

// A session on a 1920x1080 display at (100, 50), granted at 10 s, fed with rising seqs.
struct Fixture {
    platform::input::RecordingInjector injector;
    remote_control_input::Session session = remote_control_input::start({100, 50, 1920, 1080}, 10s);
    uint64_t seq = 0;
    Uptime now = 10s;

    remote_control_input::Outcome send(const Input& input) {
        // The number is raised before use, so the first input carries 1; a session that has
        // accepted nothing refuses 0. Time stands still unless a test changes now.
        return remote_control_input::inject(&session, live, ++seq, input, now, injector);
    }
    // Needs at least one recorded event, as back() on an empty list is undefined.
    Event last() const { return injector.events().back(); }
};

// Both ends of each range are allowed: 0 to 1 for coordinates, buttons 0 to 2, and 1000 either way
// for the wheel. Negative zero passes because it equals zero, while NaN and infinities fail. Key
// names are case-sensitive, and a release with an unknown name is refused just like a press.
TEST(InputValid, CoordinatesButtonsWheelAndKeys) {
    struct Case {
        Input input;
        bool valid;
    };
    const Case cases[] = {
        {move(0, 0), true},         {move(1, 1), true},
        {move(-0.0, 0.5), true},    {move(1.0000001, 0.5), false},
        {move(-0.1, 0.5), false},   {move(0.5, nan), false},
        {move(inf, 0.5), false},    {down(0.5, 0.5, 2), true},
        {down(0.5, 0.5, 3), false}, {up(nan, 0.5), false},
        {wheel(1000, -1000), true}, {wheel(0, 1000.5), false},
        {wheel(nan, 0), false},     {wheel(0, -inf), false},
        {key("KeyA", true), true},  {key("keya", true), false},
        {key("F13", true), false},  {key("ContextMenu", false), false},
        {key("", true), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(remote_control_input::input_valid(c.input), c.valid) << testing::PrintToString(c.input.kind.index());
}

// KeyA maps to 0, so zero is a real key and an unknown name must be told apart by an empty
// optional. The numbers can't be computed from the names: Numpad7 is 89 but Numpad8 is 91.
TEST(KeyCode, TheFixedTable) {
    struct Case {
        const char* code;
        std::optional<uint16_t> key;
    };
    const Case cases[] = {
        {"KeyA", 0},
        {"IntlBackslash", 10},
        {"Digit5", 23},
        {"Backspace", 51},
        {"Escape", 53},
        {"MetaRight", 54},
        {"CapsLock", 57},
        {"NumLock", 71},
        {"Numpad7", 89},
        {"Numpad8", 91},
        {"F10", 109},
        {"Insert", 114},
        {"Delete", 117},
        {"ArrowUp", 126},
        {"F13", std::nullopt},
        {"Numpad", std::nullopt},
        {"arrowup", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(remote_control_input::key_code(c.code), c.key) << c.code;
}

// The left and right keys of a pair share one flag: 56 and 60 shift, 59 and 62 control, 58 and 61
// option, 55 and 54 command. CapsLock, 57, gives no flag although sort_modifiers_last groups it
// with the modifiers.
TEST(ModifierFlags, OnlyTheFourModifierPairs) {
    struct Case {
        std::set<uint16_t> held;
        uint64_t flags;
    };
    const Case cases[] = {
        {{}, 0},
        {{56}, flag_shift},
        {{60, 0}, flag_shift},
        {{59, 62}, platform::input::flag_control},
        {{58}, platform::input::flag_option},
        {{61}, platform::input::flag_option},
        {{54}, flag_command},
        {{55, 56}, flag_command | flag_shift},
        {{57}, 0},
        {{0, 53, 63}, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(remote_control_input::modifier_flags(c.held), c.flags);
}

// The input is deliberately out of numeric order, so a plain sort would fail: 54, 62, 57 must come
// out in that order after 0, 53, 63, 1.
TEST(SortModifiersLast, KeepsTheOrderWithinEachGroup) {
    EXPECT_EQ(remote_control_input::sort_modifiers_last({0, 54, 53, 62, 63, 57, 1}),
              (std::vector<uint16_t>{0, 53, 63, 1, 54, 62, 57}));
}

// The first two cases differ only in the later checks yet give the same error, which pins down
// that the page check comes first. Numbers 3 and 2 are refused because 3 has already been
// accepted; the bad inputs carry a fresh 5, so the input itself is what fails.
TEST(Inject, ChecksInOrderAndRefusalsChangeNothing) {
    struct Case {
        remote_control_input::Checks checks;
        uint64_t seq;
        Input input;
        const char* error;
    };
    const Case cases[] = {
        {{false, true, true}, 5, move(0.5, 0.5), "not this page's call"},
        {{false, false, false}, 5, move(0.5, 0.5), "not this page's call"},
        {{true, false, true}, 5, move(0.5, 0.5), "no grant"},
        {{true, true, false}, 5, move(0.5, 0.5), "invalid or expired grant or input"},
        {live, 3, move(0.5, 0.5), "invalid or expired grant or input"},
        {live, 2, move(0.5, 0.5), "invalid or expired grant or input"},
        {live, 5, move(1.0000001, 0.5), "invalid or expired grant or input"},
        {live, 5, move(nan, 0.5), "invalid or expired grant or input"},
        {live, 5, key("F13", true), "invalid or expired grant or input"},
    };
    for (const Case& c : cases) {
        Fixture f;
        // Makes the next send use 3. Starting there is accepted, so numbers need to rise but not
        // to be consecutive.
        f.seq = 2;
        ASSERT_TRUE(f.send(move(0.25, 0.25)).result);  // seq 3
        const auto before = f.injector.events().size();
        const auto outcome = remote_control_input::inject(&f.session, c.checks, c.seq, c.input, f.now, f.injector);
        ASSERT_FALSE(outcome.result);
        EXPECT_EQ(outcome.result.error(), c.error);
        // These refusals leave control running, unlike an exceeded rate or a failed post.
        EXPECT_FALSE(outcome.end_control);
        EXPECT_EQ(f.session.last_seq, 3u);
        EXPECT_EQ(f.session.rate_count, 1u);
        EXPECT_EQ(f.injector.events().size(), before);
    }
}

TEST(Inject, SeqZeroFailsAndOnePasses) {
    Fixture f;
    auto zero = remote_control_input::inject(&f.session, live, 0, move(0, 0), f.now, f.injector);
    EXPECT_FALSE(zero.result);
    EXPECT_TRUE(remote_control_input::inject(&f.session, live, 1, move(0, 0), f.now, f.injector).result);
}

// The factor is the size minus one, so 1 lands on the last pixel and not just past the display:
// 100 + 1919 = 2019. Half way is 959.5, and the fraction is kept. The mapped position is also
// remembered, since release_all needs it for its button events.
TEST(Inject, PointerMapsOntoTheDisplaysPixels) {
    struct Case {
        double x, y;
        double px, py;
    };
    const Case cases[] = {
        {0, 0, 100, 50},
        {1, 1, 100 + 1919, 50 + 1079},
        {0.5, 0.5, 100 + 959.5, 50 + 539.5},
        {-0.0, 1, 100, 50 + 1079},
    };
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.send(move(c.x, c.y)).result);
        EXPECT_EQ(f.last(), Event(MouseEvent{5, 0, c.px, c.py, 0, 0}));
        EXPECT_EQ(f.session.last_pointer, std::make_pair(c.px, c.py));
    }
}

TEST(Inject, RateWindowOf500InputsInOneSecond) {
    Fixture f;
    f.send(key("ShiftLeft", true));
    f.send(down(0.5, 0.5));
    // With the key and button presses before it, this brings the window to exactly 500 inputs, all
    // within its first 498 ms.
    for (int at = 0; at < 498; ++at) {
        f.now = 10s + std::chrono::milliseconds(at);
        ASSERT_TRUE(f.send(move(0.5, 0.5)).result) << at;
    }
    // A new window starts with the first input a whole second after the window began.
    Fixture fresh;
    for (int at = 0; at < 500; ++at) ASSERT_TRUE(fresh.send(move(0, 0)).result);
    // Exactly one second after the start is already a new window, so the full 500 no longer count
    // and the counter begins again at 1.
    fresh.now = 11s;
    EXPECT_TRUE(fresh.send(move(0, 0)).result);
    EXPECT_EQ(fresh.session.rate_count, 1u);
    EXPECT_EQ(fresh.session.rate_window_start, 11s);
    // A clock reading earlier than the window's start counts into it.
    fresh.now = 5s;
    EXPECT_TRUE(fresh.send(move(0, 0)).result);
    EXPECT_EQ(fresh.session.rate_count, 2u);

    f.now = 10s + 999ms;
    // The 501st input, 999 ms into the window. Unlike the other refusals, this one still uses up
    // its sequence number, which is why last_seq reads 501.
    const auto over = f.send(move(0.5, 0.5));
    ASSERT_FALSE(over.result);
    EXPECT_EQ(over.result.error(), "input rate exceeded");
    EXPECT_TRUE(over.end_control);
    EXPECT_EQ(f.session.last_seq, 501u);
    f.injector.clear();
    // Ending control doesn't itself lift what is held; this call does. Shift goes up first, then
    // the left button at the last accepted position, 100 + 959.5 and 50 + 539.5.
    remote_control_input::release_all(f.session, f.injector);
    EXPECT_EQ(f.injector.events(), (std::vector<Event>{KeyEvent{56, false, 0}, MouseEvent{2, 0, 1059.5, 589.5, 1, 0}}));
}

// A press continues the count when it has the same button as the one before, follows within the
// double-click interval and lies close enough: 3 pixels is near, 5 is too far.
TEST(Inject, ClickCounts) {
    struct Step {
        Uptime at;
        Input input;
        int64_t count;  // of the press posted
    };
    // The range 0 to 1 spans 1919 steps on a display 1920 wide, so the divisor is one less than
    // the width.
    const double px = 1.0 / 1919;  // one pixel across
    struct Case {
        double interval;
        std::vector<Step> steps;
    };
    // In the interval cases the last press is just too late: 11.001 s is 501 ms after 10.5 s, and
    // 11 s is 550 ms after 10.45 s. NaN, a negative and an absurdly large interval all fall back
    // to 0.5 s, while 2.0 is taken as given, so presses 1.5 s apart still pair up.
    const Case cases[] = {
        // 0.3 s and 3 pixels apart: a double click; then 5 pixels away: a single one.
        {0.5,
         {{10s, down(0.5, 0.5), 1},
          {10s + 300ms, down(0.5 + 3 * px, 0.5), 2},
          {10s + 400ms, down(0.5 + 8 * px, 0.5), 1}}},
        // Another button in between starts over.
        {0.5, {{10s, down(0.5, 0.5), 1}, {10s + 100ms, down(0.5, 0.5, 2), 1}, {10s + 200ms, down(0.5, 0.5), 1}}},
        // Exactly the interval apart still counts; past it does not.
        {0.5, {{10s, down(0.5, 0.5), 1}, {10s + 500ms, down(0.5, 0.5), 2}, {11s + 1ms, down(0.5, 0.5), 1}}},
        {0.5, {{10s, down(0.5, 0.5), 1}, {10s + 100ms, down(0.5, 0.5), 2}, {10s + 200ms, down(0.5, 0.5), 3}}},
        // An unreadable interval counts as 0.5 s.
        {nan, {{10s, down(0.5, 0.5), 1}, {10s + 450ms, down(0.5, 0.5), 2}, {11s, down(0.5, 0.5), 1}}},
        {-1, {{10s, down(0.5, 0.5), 1}, {10s + 450ms, down(0.5, 0.5), 2}, {11s, down(0.5, 0.5), 1}}},
        {1e300, {{10s, down(0.5, 0.5), 1}, {10s + 450ms, down(0.5, 0.5), 2}, {11s, down(0.5, 0.5), 1}}},
        {2.0, {{10s, down(0.5, 0.5), 1}, {11s + 500ms, down(0.5, 0.5), 2}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        f.injector.set_interval(c.interval);
        for (const Step& step : c.steps) {
            f.now = step.at;
            ASSERT_TRUE(f.send(step.input).result);
            // Kept in a named variable because last() returns by value and the pointer from get_if
            // must refer to something that stays alive.
            const Event posted = f.last();
            const auto* press = std::get_if<MouseEvent>(&posted);
            ASSERT_NE(press, nullptr);
            EXPECT_EQ(press->click_count, step.count) << c.interval << " at " << step.at.count();
        }
    }
}

// The fields of a MouseEvent here are event type, button, position, click count and modifier
// flags. Input buttons 1 and 2 swap when posted: 1 becomes button 2 with types 25, 26 and 27 for
// press, release and drag, and 2 becomes button 1 with types 3, 4 and 7. The left button stays 0
// with types 1, 2 and 6. A move with nothing held is type 5 with a click count of 0.
TEST(Inject, ButtonsPressReleaseAndDrag) {
    struct Case {
        std::vector<Input> inputs;
        std::vector<Event> posted;
    };
    const double cx = 100 + 959.5, cy = 50 + 539.5;
    const Case cases[] = {
        {{down(0.5, 0.5, 2), move(0.5, 0.5), up(0.5, 0.5, 2)},
         {MouseEvent{3, 1, cx, cy, 1, 0}, MouseEvent{7, 1, cx, cy, 1, 0}, MouseEvent{4, 1, cx, cy, 1, 0}}},
        {{down(0.5, 0.5, 1), move(0, 0), up(0, 0, 1)},
         {MouseEvent{25, 2, cx, cy, 1, 0}, MouseEvent{27, 2, 100, 50, 1, 0}, MouseEvent{26, 2, 100, 50, 1, 0}}},
        // With left and right both held, moves drag the left one; the right's click state is 1.
        {{down(0.5, 0.5, 2), down(0.5, 0.5, 0), move(0, 0), up(0, 0, 2)},
         {MouseEvent{3, 1, cx, cy, 1, 0}, MouseEvent{1, 0, cx, cy, 1, 0}, MouseEvent{6, 0, 100, 50, 1, 0},
          MouseEvent{4, 1, 100, 50, 1, 0}}},
        // Up of a button never pressed posts nothing.
        {{up(0.5, 0.5, 0), move(0, 0)}, {MouseEvent{5, 0, 100, 50, 0, 0}}},
        // A held button pressed again is posted again; the double click's release carries 2.
        {{down(0.5, 0.5), down(0.5, 0.5), up(0.5, 0.5)},
         {MouseEvent{1, 0, cx, cy, 1, 0}, MouseEvent{1, 0, cx, cy, 2, 0}, MouseEvent{2, 0, cx, cy, 2, 0}}},
        // The held modifiers show on pointer and wheel events.
        {{key("MetaLeft", true), down(0, 0), wheel(-1.5, 2.5)},
         {KeyEvent{55, true, flag_command}, MouseEvent{1, 0, 100, 50, 1, flag_command},
          ScrollEvent{-3, 2, flag_command}}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (const Input& input : c.inputs) ASSERT_TRUE(f.send(input).result);
        EXPECT_EQ(f.injector.events(), c.posted);
    }
}

// The posted event puts the vertical amount first: dx -1.5 and dy 2.5 round to -2 and 3, are
// negated, and come out as -3 and 2 with the sides swapped. Movement too small to round to a step
// still posts an event of zeros.
TEST(Inject, WheelRoundsHalvesAwayFromZeroAndNegates) {
    struct Case {
        double dx, dy;
        ScrollEvent posted;
    };
    const Case cases[] = {
        {-1.5, 2.5, {-3, 2, 0}},
        {0.4, -0.4, {0, 0, 0}},
        {1000, -1000, {1000, -1000, 0}},
        {0.5, 0, {0, -1, 0}},
    };
    for (const Case& c : cases) {
        Fixture f;
        ASSERT_TRUE(f.send(wheel(c.dx, c.dy)).result);
        EXPECT_EQ(f.last(), Event(c.posted));
    }
}

// The held set is updated before the flags are worked out, so pressing Shift already carries its
// flag and releasing it no longer does. A repeated press of KeyA is posted again, but releasing
// KeyB, which was never down, posts nothing. CapsLock stays held at the end.
TEST(Inject, KeysCarryTheModifiersHeld) {
    Fixture f;
    const Input inputs[] = {key("ShiftLeft", true),  key("KeyA", true),     key("KeyA", true), key("KeyA", false),
                            key("ShiftLeft", false), key("CapsLock", true), key("KeyB", false)};
    for (const Input& input : inputs) ASSERT_TRUE(f.send(input).result);
    EXPECT_EQ(f.injector.events(), (std::vector<Event>{KeyEvent{56, true, flag_shift}, KeyEvent{0, true, flag_shift},
                                                       KeyEvent{0, true, flag_shift}, KeyEvent{0, false, flag_shift},
                                                       KeyEvent{56, false, 0}, KeyEvent{57, true, 0}}));
    EXPECT_EQ(f.session.held_keys, (std::set<uint16_t>{57}));
}

// The injector's own error text is passed through unchanged, and control ends, as it does when the
// rate is exceeded.
TEST(Inject, AFailedPostEndsControlWithItsText) {
    Fixture f;
    f.injector.set_failure("event unavailable");
    const auto outcome = f.send(move(0, 0));
    ASSERT_FALSE(outcome.result);
    EXPECT_EQ(outcome.result.error(), "event unavailable");
    EXPECT_TRUE(outcome.end_control);
}

// Each key goes up with the flags of the modifiers still held after it. With Shift, Command and
// KeyA down, KeyA carries both flags, 55 then carries shift alone, and 56 carries none. Within a
// group, keys go in ascending number, and buttons come last, left before right, at the last
// pointer position even if they were pressed elsewhere.
TEST(ReleaseAll, OrdinaryKeysFirstThenModifiersThenButtons) {
    struct Case {
        std::vector<Input> inputs;
        std::vector<Event> released;
    };
    const Case cases[] = {
        {{key("ShiftLeft", true), key("MetaLeft", true), key("KeyA", true), down(0, 0, 2), down(1, 1, 0)},
         {KeyEvent{0, false, flag_command | flag_shift}, KeyEvent{55, false, flag_shift}, KeyEvent{56, false, 0},
          MouseEvent{2, 0, 2019, 1129, 1, 0}, MouseEvent{4, 1, 2019, 1129, 1, 0}}},
        {{key("ControlRight", true), key("MetaRight", true), key("CapsLock", true), key("Escape", true)},
         {KeyEvent{53, false, flag_command | platform::input::flag_control},
          KeyEvent{54, false, platform::input::flag_control}, KeyEvent{57, false, platform::input::flag_control},
          KeyEvent{62, false, 0}}},
        // Keys above the modifier range still go before the modifiers.
        {{key("ArrowUp", true), key("ShiftLeft", true), key("F10", true)},
         {KeyEvent{109, false, flag_shift}, KeyEvent{126, false, flag_shift}, KeyEvent{56, false, 0}}},
        // The center button, double-clicked, goes up with its count.
        {{down(0, 0, 1), down(0, 0, 1)}, {MouseEvent{26, 2, 100, 50, 2, 0}}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        Fixture f;
        for (const Input& input : c.inputs) ASSERT_TRUE(f.send(input).result);
        f.injector.clear();
        // The session must forget its keys and buttons even when every post fails, or they would
        // still count as held afterwards.
        f.injector.set_failure("gone");  // failures don't stop the releases
        remote_control_input::release_all(f.session, f.injector);
        EXPECT_TRUE(f.session.held_keys.empty());
        EXPECT_TRUE(f.session.held_buttons.empty());
        f.injector.set_failure(std::nullopt);
        // The same inputs run again on a working injector, this time to compare the exact events
        // posted.
        Fixture again;
        for (const Input& input : c.inputs) ASSERT_TRUE(again.send(input).result);
        again.injector.clear();
        remote_control_input::release_all(again.session, again.injector);
        EXPECT_EQ(again.injector.events(), c.released);
    }
}

TEST(ReleaseAll, NoPointerYetMeansNoButtonUps) {
    remote_control_input::Session session = remote_control_input::start({0, 0, 10, 10}, 0s);
    // Set by hand because a press sent through inject would also record a position. Without one
    // there is nowhere to post the release, so the buttons are dropped from the session silently.
    session.held_buttons = {0, 1};
    platform::input::RecordingInjector injector;
    remote_control_input::release_all(session, injector);
    EXPECT_TRUE(injector.events().empty());
    EXPECT_TRUE(session.held_buttons.empty());
}

}  // namespace
