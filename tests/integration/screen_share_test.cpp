// The screen share against the loopback room: the real X capture of an Xvfb of the test's own, openh264,
// the RTP packetizer and the room client, with the room's webrtcbin decoding what arrives.

#include "platform/fake/capture_fake.hpp"
#include "platform/shell.hpp"
#include "screen/remote_control_state.hpp"
#include "screen/screen_control.hpp"

#include "base/runtime.hpp"
#include "support/media_room.hpp"
#include "support/temp_home.hpp"
#include "support/threads.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"
#include "support/invoke_capture.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <future>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#undef Status

namespace {

namespace asio = boost::asio;
using remote_control::Request;
using test_support::MediaRoom;

using test_support::frontend;
constexpr const char* page_url = "https://app.murmurly.chat/call?room=1";
constexpr const char* label = "call-1";

std::expected<nlohmann::ordered_json, std::string> ask(std::shared_ptr<platform::screen::Platform> platform,
                                                       remote_control_share::Makers makers, Request request) {
    shell::Invoke caller;
    caller.window_label = label;
    caller.url = page_url;
    auto result = asio::co_spawn(runtime::io(),
                                 screen_control::handle_request_async(std::move(platform), std::move(makers), frontend,
                                                                      std::move(caller), std::move(request)),
                                 asio::use_future);
    if (result.wait_for(test_support::wait_limit) != std::future_status::ready)
        return std::unexpected(std::string("no answer"));
    return result.get();
}

// The room's base address, as the page gets it: no path, no query.
std::string room_base(const MediaRoom& room) {
    const std::string url = room.url();
    return url.substr(0, url.find("/rtc"));
}

struct Fixed final : platform::screen::Platform {
    std::vector<platform::screen::ActiveDisplay> screens = {{407, "HDMI-1", 0, 0, 640, 480}};
    bool capture_available() override { return true; }
    bool input_trusted() override { return true; }
    bool capture_allowed() override { return true; }
    bool main_display_usable() override { return true; }
    std::vector<platform::screen::ActiveDisplay> displays() override { return screens; }
};

// A capture that never starts, so a share gets as far as the capture.
struct NoCapture final : platform::capture::CaptureSource {
    std::expected<void, std::string> start(OnFrame, OnStopped) override {
        return std::unexpected(std::string("capture did not start"));
    }
    std::expected<void, std::string> switch_display(uint32_t) override { return {}; }
    void stop() override {}
};

void grant(uint32_t display_id) {
    remote_control_state::grant(
        {.token = std::string(64, 'a'), .call_label = label, .page_url = page_url, .display_id = display_id});
}

// The page pulses its grant every second; these tests share for longer than a lease without pulses, so the
// lease clock stands still.
class ScreenShare : public ::testing::Test {
protected:
    void SetUp() override { remote_control_state::set_clock([] { return std::chrono::hours(1); }); }
    void TearDown() override {
        remote_control_state::end_control();
        remote_control_state::set_clock({});
    }

    // A HOME of the test's own, for what the room's and the client's GStreamer and GLib keep there; the plugin
// registry is the one the tests share in the build folder (GST_REGISTRY_1_0, tests/CMakeLists.txt).
    test_support::TempHome m_home;
};

TEST_F(ScreenShare, EachFailureHasItsTextAndLeavesNothingBehind) {
    auto platform = std::make_shared<Fixed>();
    remote_control_share::Makers refused;
    refused.capture = [](const platform::capture::Options&)
        -> std::expected<std::unique_ptr<platform::capture::CaptureSource>, std::string> {
        return std::unexpected(std::string("display not capturable"));
    };
    // Without a grant there is nothing to share.
    EXPECT_EQ(ask(platform, refused, {Request::Share{"ws://127.0.0.1:1", "t"}}).error(), "no grant without a share");
    // A switch's display is decimal digits after at most one "+", within 32 bits, and a display there is;
    // the display found, the want of a share fails it.
    const std::pair<std::string, std::string> switches[] = {
        {"407", "no share to switch"},
        {"+407", "no share to switch"},
        {"0407", "no share to switch"},
        {"4x", "no such display"},
        {"99999999999", "no such display"},
        {"4294967703", "no such display"},  // 407 past 32 bits
        {"408", "no such display"},
        {"", "no such display"},
        {"+", "no such display"},
        {"-407", "no such display"},
        {"++407", "no such display"},
        {"+-407", "no such display"},
        {" 407", "no such display"},
        {"407 ", "no such display"},
    };
    for (const auto& [display, expected] : switches) {
        SCOPED_TRACE("switch \"" + display + "\"");
        EXPECT_EQ(ask(platform, refused, {Request::Switch{display}}).error(), expected);
    }

    grant(407);
    EXPECT_EQ(ask(platform, refused, {Request::Share{"ws://evil.example", "t"}}).error(), "not this call's room");
    EXPECT_EQ(ask(platform, refused, {Request::Share{"ws://127.0.0.1:1", "a b"}}).error(), "not this call's room");
    // Nothing listens on port 1.
    EXPECT_EQ(ask(platform, refused, {Request::Share{"ws://127.0.0.1:1", "t"}}).error(), "call room unavailable");

    MediaRoom room;
    EXPECT_EQ(ask(platform, refused, {Request::Share{room_base(room), "tok"}}).error(), "display not capturable");
    EXPECT_TRUE(room.wait_until([&] { return room.left(); })) << "the room was not left";
    remote_control_share::Makers not_starting;
    not_starting.capture = [](const platform::capture::Options&)
        -> std::expected<std::unique_ptr<platform::capture::CaptureSource>, std::string> {
        return std::make_unique<NoCapture>();
    };
    MediaRoom second;
    EXPECT_EQ(ask(platform, not_starting, {Request::Share{room_base(second), "tok"}}).error(), "capture did not start");
    EXPECT_TRUE(second.wait_until([&] { return second.left(); }));

    // The claim was released each time; a display that is gone fails before the room.
    platform->screens.clear();
    EXPECT_EQ(ask(platform, refused, {Request::Share{"ws://127.0.0.1:1", "t"}}).error(), "display unavailable");
    EXPECT_TRUE(remote_control_state::has_session());
}

// A display that goes away mid-share ends the share, and control with it; the room is left.
TEST_F(ScreenShare, ADisplayThatGoesAwayEndsTheShare) {
    auto platform = std::make_shared<Fixed>();
    auto source = std::make_shared<platform::capture::FakeCapture>();
    remote_control_share::Makers makers;
    makers.capture = [source](const platform::capture::Options&)
        -> std::expected<std::unique_ptr<platform::capture::CaptureSource>, std::string> {
        // The share owns what it is given; the test keeps its own handle on the same double.
        struct Forward final : platform::capture::CaptureSource {
            std::shared_ptr<platform::capture::FakeCapture> fake;
            std::expected<void, std::string> start(OnFrame frame, OnStopped stopped) override {
                return fake->start(std::move(frame), std::move(stopped));
            }
            std::expected<void, std::string> switch_display(uint32_t id) override { return fake->switch_display(id); }
            void stop() override { fake->stop(); }
        };
        auto forward = std::make_unique<Forward>();
        forward->fake = source;
        return forward;
    };
    grant(407);
    std::atomic<int> ended{0};
    makers.ended = [&](uint64_t) { ++ended; };
    MediaRoom room;
    auto reply = ask(platform, makers, {Request::Share{room_base(room), "tok"}});
    ASSERT_TRUE(reply.has_value()) << reply.error();
    EXPECT_EQ(reply->dump(), R"({"displays":[{"id":"407","name":"HDMI-1","width":640,"height":480}],"current":"407"})");
    // A switch goes to the capture; one it refuses leaves the share as it was.
    EXPECT_TRUE(ask(platform, makers, {Request::Switch{"407"}}).has_value());
    EXPECT_EQ(source->switches(), std::vector<uint32_t>{407});
    // "+407" names the same display.
    auto plus = ask(platform, makers, {Request::Switch{"+407"}});
    EXPECT_TRUE(plus.has_value()) << plus.error();
    EXPECT_EQ(source->switches(), (std::vector<uint32_t>{407, 407}));
    source->refuse_switch = true;
    EXPECT_EQ(ask(platform, makers, {Request::Switch{"407"}}).error(), "display switch refused");

    source->end("display gone");
    ASSERT_TRUE(room.wait_until([&] { return ended.load() == 1 && room.left(); }));
    EXPECT_FALSE(remote_control_state::has_session());
}

// Whether a capture thread of this process still runs. A share that ends stops its capture on a pool
// thread, after the call that ended it returns; the test's X server must outlive that thread, or Xlib ends
// the process when the server goes.
bool capture_thread_running() { return test_support::thread_running("screen-capture"); }

// The whole road on a real screen: the room decodes the window's colour, a key-frame request brings a key
// frame of the still screen, unshare leaves the room; a second share ends with the room, and control with it.
TEST_F(ScreenShare, TheRoomDecodesTheScreenAndTheShareEndsByUnshareAndByTheRoom) {
    test_support::Xvfb xvfb(m_home.path() / "xvfb.txt");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    Display* x = XOpenDisplay(xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    // The whole screen one colour: red d0, green 20, blue 30.
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0xd02030;
    attributes.override_redirect = True;
    const Window window = XCreateWindow(x, DefaultRootWindow(x), 0, 0, 1400, 900, 0, CopyFromParent, InputOutput,
                                        CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(x, window);
    XSync(x, False);

    std::shared_ptr<platform::screen::Platform> platform = platform::screen::system_platform();
    const auto displays = platform->displays();
    ASSERT_EQ(displays.size(), 1u);
    grant(displays[0].id);
    std::atomic<int> ended_from_below{0};
    // The system's capture and encoder; the test counts the shares that end from below.
    remote_control_share::Makers counted;
    counted.ended = [&](uint64_t) { ++ended_from_below; };

    {
        // No jitter buffer delay: the room shows pictures as they arrive, so the times below are the share's.
        MediaRoom room(MediaRoom::Options{.jitter_latency_ms = 0});
        auto reply = ask(platform, counted, {Request::Share{room_base(room), "tok"}});
        ASSERT_TRUE(reply.has_value()) << reply.error();
        EXPECT_EQ((*reply)["current"], std::to_string(displays[0].id));
        EXPECT_EQ(room.upgrades()[0].target, "/rtc?access_token=tok&auto_subscribe=0");
        ASSERT_TRUE(room.wait_until([&] {
            for (const MediaRoom::Sample& sample : room.samples())
                if (sample.width == 1400 && sample.height == 900 && MediaRoom::shows(sample, 0xd02030)) return true;
            return false;
        })) << room.samples().size()
            << " frames decoded";
        // Glass to decode: the screen changes colour, and the room's decoder shows it.
        std::vector<double> delays;
        const unsigned long colours[] = {0x2040c0, 0xd02030, 0x20a040, 0xd02030, 0x2040c0, 0xd02030};
        for (size_t at = 0; at < std::size(colours); ++at) {
            const size_t before = room.samples().size();
            XSetWindowBackground(x, window, colours[at]);
            XClearWindow(x, window);
            XSync(x, False);
            const auto changed = std::chrono::steady_clock::now();
            size_t shown = 0;
            ASSERT_TRUE(room.wait_until([&] {
                const auto samples = room.samples();
                for (size_t index = before; index < samples.size(); ++index)
                    if (MediaRoom::shows(samples[index], colours[at])) {
                        shown = index;
                        return true;
                    }
                return false;
            })) << "colour "
                << at << " never decoded";
            delays.push_back(std::chrono::duration<double, std::milli>(room.decode_times()[shown] - changed).count());
        }
        std::sort(delays.begin(), delays.end());
        std::printf("glass to decode over %zu changes: median %.0f ms, worst %.0f ms\n", delays.size(),
                    delays[delays.size() / 2], delays.back());

        // A second share of the same grant is refused while one runs.
        EXPECT_EQ(ask(platform, {}, {Request::Share{room_base(room), "tok"}}).error(), "no grant without a share");

        // The screen is still: each key-frame request is served from the last picture. Measured from the
        // moment the room's Picture Loss Indication left it to the key frame whole at the room's parser:
        // the publisher's part and the loopback trips both ways. From the room's own request it is longer:
        // the room's RTP session holds feedback back for a while before it sends it.
        std::vector<double> from_pli, from_request;
        for (int request = 0; request < 5; ++request) {
            const size_t keys_before = room.key_frame_times().size();
            const size_t sent_before = room.key_frame_request_times().size();
            const auto asked = std::chrono::steady_clock::now();
            room.request_key_frame();
            ASSERT_TRUE(room.wait_until([&] { return room.key_frame_times().size() > keys_before; }))
                << "request " << request << " brought no key frame (its PLI "
                << (room.key_frame_request_times().size() > sent_before ? "left the room)" : "never left the room)");
            const auto key = room.key_frame_times()[keys_before];
            from_request.push_back(std::chrono::duration<double, std::milli>(key - asked).count());
            const auto sent = room.key_frame_request_times();
            if (sent.size() > sent_before)
                from_pli.push_back(std::chrono::duration<double, std::milli>(key - sent[sent_before]).count());
        }
        for (auto* figures : {&from_pli, &from_request}) {
            std::sort(figures->begin(), figures->end());
            if (figures->empty()) continue;
            std::printf(
                "still screen, key frame after the room's %s over %zu requests: median %.0f ms, worst %.0f ms\n",
                figures == &from_pli ? "PLI left it" : "request", figures->size(), (*figures)[figures->size() / 2],
                figures->back());
        }

        // A room far away: the publisher's RTP session reckons a round trip of seconds and ignores a request
        // that comes within two of them of the last; each request is served all the same.
        room.seem_far(std::chrono::seconds(2));
        const int far_before = room.far_reports();
        ASSERT_TRUE(room.wait_until([&] { return room.far_reports() > far_before; })) << "no report from afar";
        for (int request = 0; request < 3; ++request) {
            const size_t keys_before = room.key_frame_times().size();
            room.request_key_frame();
            ASSERT_TRUE(room.wait_until([&] { return room.key_frame_times().size() > keys_before; }))
                << "request " << request << " from afar brought no key frame";
        }

        auto unshared = ask(platform, {}, {Request::Unshare{}});
        ASSERT_TRUE(unshared.has_value());
        EXPECT_EQ(unshared->dump(), "true");
        EXPECT_TRUE(room.wait_until([&] { return room.left(); })) << "unshare did not leave the room";
        EXPECT_EQ(ask(platform, {}, {Request::Displays{}})->dump().find("\"current\":null") != std::string::npos, true);
        EXPECT_EQ(ended_from_below.load(), 0);
        EXPECT_TRUE(remote_control_state::has_session()) << "unshare keeps the grant";
    }
    {
        MediaRoom room;
        auto reply = ask(platform, counted, {Request::Share{room_base(room), "tok"}});
        ASSERT_TRUE(reply.has_value()) << reply.error();
        ASSERT_TRUE(room.wait_until([&] { return room.decoded_frames() > 0; }));
        room.close_socket();
        ASSERT_TRUE(room.wait_until([&] { return ended_from_below.load() == 1; })) << "the room's end did not end it";
        EXPECT_FALSE(remote_control_state::has_session()) << "the end of the room ends control";
        EXPECT_EQ(ask(platform, {}, {Request::Unshare{}})->dump(), "false");
        EXPECT_TRUE(room.wait_until([] { return !capture_thread_running(); })) << "the capture outlived its share";
    }
    XCloseDisplay(x);
}

}  // namespace
