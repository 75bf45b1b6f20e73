#include "platform/capture.hpp"
#include "platform/screen.hpp"

#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>

// Last: Xlib's macros (None, Bool, Status) would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#undef Status

namespace {

// What a source delivered, for the test's thread to wait on.
struct Frames {
    std::mutex lock;
    std::condition_variable changed;
    int complete = 0;
    int idle = 0;
    std::function<bool(const platform::capture::Frame&)> probe;  // true: the frame showed what was looked for
    bool seen = false;
    std::string stopped;

    void on_frame(const platform::capture::Frame& frame) {
        std::lock_guard hold(lock);
        if (frame.status == platform::capture::Status::idle) ++idle;
        else ++complete;
        if (probe && probe(frame)) seen = true;
        changed.notify_all();
    }
    bool wait(const std::function<bool()>& condition) {
        std::unique_lock hold(lock);
        return changed.wait_for(hold, test_support::wait_limit, condition);
    }
};

// BGR of a pixel of a complete frame.
std::array<uint8_t, 3> pixel(const platform::capture::Frame& frame, uint32_t x, uint32_t y) {
    const uint8_t* at = frame.bgra + static_cast<size_t>(y) * frame.stride + static_cast<size_t>(x) * 4;
    return {at[0], at[1], at[2]};
}

class CaptureX11 : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", xvfb.display().c_str(), 1);
        x = XOpenDisplay(xvfb.display().c_str());
        ASSERT_NE(x, nullptr);
        auto displays = platform::screen::system_platform()->displays();
        ASSERT_EQ(displays.size(), 1u);
        display = displays[0];
    }
    void TearDown() override {
        if (x != nullptr) XCloseDisplay(x);
    }

    // A window of one colour at (left, top), drawn by the server from its background.
    Window colour_window(int left, int top, int width, int height, unsigned long rgb) {
        XSetWindowAttributes attributes{};
        attributes.background_pixel = rgb;
        attributes.override_redirect = True;
        const Window window = XCreateWindow(x, DefaultRootWindow(x), left, top, width, height, 0, CopyFromParent,
                                            InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
        XMapRaised(x, window);
        XSync(x, False);
        return window;
    }

    test_support::TempHome home;
    test_support::Xvfb xvfb{home.path() / "xvfb.txt"};
    Display* x = nullptr;
    platform::screen::ActiveDisplay display;
};

// The screen as the X server shows it, a window's colour at its place; a still screen then comes idle,
// and a change (a window drawn, the pointer moved) comes whole again.
TEST_F(CaptureX11, DeliversTheScreenWholeWhenItChangesAndIdleWhenStill) {
    auto source = platform::capture::system_capture({.display_id = display.id});
    ASSERT_TRUE(source.has_value()) << source.error();
    Frames frames;
    frames.probe = [](const platform::capture::Frame& frame) {
        return frame.status == platform::capture::Status::complete && frame.width == 1400 && frame.height == 900 &&
               pixel(frame, 300, 200) == std::array<uint8_t, 3>{0x30, 0x20, 0xd0};
    };
    ASSERT_TRUE((*source)->start([&](const auto& frame) { frames.on_frame(frame); }, [](const std::string&) {}));
    colour_window(200, 100, 400, 300, 0xd02030);
    ASSERT_TRUE(frames.wait([&] { return frames.seen; })) << "the window's colour never came";

    // Nothing changes now: idle frames follow.
    int idle_before = 0;
    {
        std::lock_guard hold(frames.lock);
        idle_before = frames.idle;
    }
    ASSERT_TRUE(frames.wait([&] { return frames.idle >= idle_before + 3; }));

    // The pointer moved over the window: the cursor is drawn into a whole frame.
    {
        std::lock_guard hold(frames.lock);
        frames.seen = false;
        frames.probe = [](const platform::capture::Frame& frame) {
            if (frame.status != platform::capture::Status::complete) return false;
            for (uint32_t y = 240; y < 260; ++y)
                for (uint32_t x = 390; x < 410; ++x)
                    if (pixel(frame, x, y) != std::array<uint8_t, 3>{0x30, 0x20, 0xd0}) return true;
            return false;
        };
    }
    XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, 400, 250);
    XSync(x, False);
    EXPECT_TRUE(frames.wait([&] { return frames.seen; })) << "the cursor was not drawn";
    (*source)->stop();
}

TEST_F(CaptureX11, AnUnknownDisplayIsNotCapturableAndASwitchToOneIsRefused) {
    auto missing = platform::capture::system_capture({.display_id = display.id + 1000});
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error(), "display not capturable");

    auto source = platform::capture::system_capture({.display_id = display.id});
    ASSERT_TRUE(source.has_value()) << source.error();
    Frames frames;
    ASSERT_TRUE((*source)->start([&](const auto& frame) { frames.on_frame(frame); }, [](const std::string&) {}));
    // The first whole frame is past once the still screen comes idle.
    ASSERT_TRUE(frames.wait([&] { return frames.idle > 0; }));
    auto refused = (*source)->switch_display(display.id + 1000);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), "display switch refused");
    // The same display again is a switch like any other: a whole frame follows, whenever the test looks.
    int complete_before = 0;
    {
        std::lock_guard hold(frames.lock);
        complete_before = frames.complete;
    }
    EXPECT_TRUE((*source)->switch_display(display.id).has_value());
    EXPECT_TRUE(frames.wait([&] { return frames.complete > complete_before; }));
    (*source)->stop();
    (*source)->stop();
}

}  // namespace
