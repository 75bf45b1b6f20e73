/*
 * Checks the screen_control page command from the calling window to the text it gets back.
 * FixedPlatform gives settable answers in place of the machine; call wraps a JSON request in an
 * invoke, dispatches it and waits for the responder. The answer depends on whether the request
 * decodes, whether the window's label and URL are those of the call page, and what the platform
 * reports. Other tests reach the caller check, the availability order, the hex text and the
 * display list directly.
 */
#include "screen/screen_control.hpp"
#include "platform/shell.hpp"

#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

namespace {

using nlohmann::json;
using remote_control::Permission;
using remote_control::Reason;
using screen_control::Availability;

using test_support::frontend;
constexpr const char* call_url = "https://app.murmurly.chat/call?room=1";

// By default each check passes and one display exists. Tests that use call share the object with
// the command, so a flag changed between two calls shows in the second answer.
struct FixedPlatform final : platform::screen::Platform {
    bool capture = true;
    bool input = true;
    bool allowed = true;
    bool display = true;
    std::vector<platform::screen::ActiveDisplay> screens = {{407, "HDMI-1", 0, 0, 2560, 1440}};
    bool capture_available() override { return capture; }
    bool input_trusted() override { return input; }
    bool capture_allowed() override { return allowed; }
    bool main_display_usable() override { return display; }
    std::vector<platform::screen::ActiveDisplay> displays() override { return screens; }
};

struct Reply {
    bool ok = false;
    std::string payload;
};

// Runs one request through the page-command table as the shell would and waits for its answer.
Reply call(const std::shared_ptr<FixedPlatform>& platform, json args, std::string label, std::string url) {
    lib::AppContext context;
    context.frontend_url = frontend;
    // The responder's lambda shares ownership of the promise, so an answer that comes after the
    // wait below has ended still finds it alive. A promise takes one value: a second answer would
    // throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    shell::Invoke invoke;
    invoke.command = "screen_control";
    invoke.window_label = std::move(label);
    invoke.url = std::move(url);
    invoke.payload = std::move(args);
    invoke.responder = shell::Responder([promise](bool ok, std::string payload) {
        promise->set_value(Reply{ok, std::move(payload)});
    });
    auto future = promise->get_future();
    // Registration comes first, so that dispatch finds the command and returns true.
    screen_control::register_page_commands(platform);
    EXPECT_TRUE(lib::dispatch(context, std::move(invoke)));
    // The wait is bounded so that a missing answer fails the test; get alone would block for good.
    if (future.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ADD_FAILURE() << "no answer";
        return {};
    }
    return future.get();
}

TEST(ScreenControlCaller, OnlyTheCallWindowsOwnCallPagePasses) {
    // The label must begin with call-, though nothing need follow, and the URL must have the
    // frontend's scheme and host and exactly the path /call: a trailing slash or one more letter
    // fails, a query does not. Both conditions must hold.
    const struct {
        const char* label;
        const char* url;
        bool passes;
    } cases[] = {
        {"call-1", call_url, true},
        {"call-1", "https://app.murmurly.chat/call", true},
        {"call-", "https://app.murmurly.chat/call", true},
        {"call", "https://app.murmurly.chat/call", false},
        {"main", "https://app.murmurly.chat/call", false},
        {"xcall-1", "https://app.murmurly.chat/call", false},
        {"call-1", "https://app.murmurly.chat/call/", false},
        {"call-1", "https://app.murmurly.chat/calls", false},
        {"call-1", "https://app.murmurly.chat/", false},
        {"call-1", "https://evil.example/call", false},
        {"call-1", "http://app.murmurly.chat/call", false},
        {"call-1", "not a url", false},
    };
    for (const auto& c : cases) {
        auto page = screen_control::call_page(frontend, c.label, c.url);
        EXPECT_EQ(page.has_value(), c.passes) << c.label << " " << c.url;
        if (page) {
            EXPECT_EQ(*page, c.url);
        }
    }
}

TEST(ScreenControlAvailability, TheFirstFailingCheckGivesTheReason) {
    // In the failing rows, whatever comes after the first failing check fails too, so the order
    // capture, input, allowed, display alone decides the reason. A permission is named for the
    // second and third check, not for the others. Availability lists permission before reason, the
    // reverse of status_reply's parameters.
    const struct {
        bool capture, input, allowed, display;
        Availability expected;
    } cases[] = {
        {true, true, true, true, {true, std::nullopt, std::nullopt}},
        {false, false, false, false, {false, std::nullopt, Reason::capture_unavailable}},
        {true, false, false, false, {false, Permission::accessibility, Reason::accessibility}},
        {true, true, false, false, {false, Permission::screen_recording, Reason::screen_recording}},
        {true, true, true, false, {false, std::nullopt, Reason::display_unavailable}},
    };
    for (const auto& c : cases) {
        FixedPlatform platform;
        platform.capture = c.capture;
        platform.input = c.input;
        platform.allowed = c.allowed;
        platform.display = c.display;
        EXPECT_EQ(screen_control::availability(platform), c.expected) << c.capture << c.input << c.allowed << c.display;
    }
}

TEST(ScreenControlHex, EachByteIsTwoLowerCaseDigits) {
    // Small values keep their leading zero: 0x0f gives 0f, and five bytes give ten digits.
    const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff, 0x5c};
    EXPECT_EQ(screen_control::hex_lower(bytes), "000fa0ff5c");
    EXPECT_EQ(screen_control::hex_lower({}), "");
}

TEST(ScreenControlCommand, AnswersEachOperationAsTheCallerDeserves) {
    auto platform = std::make_shared<FixedPlatform>();
    const json binding = {{"call", "c"}, {"host", "h"}, {"session", "s"}, {"controller", "k"}, {"request", "r"}};
    json grant = binding;
    grant["grant"] = std::string(64, 'a');
    // The position ties each request to its entry in expected below. The loop runs over the size
    // of this list, so a request added here needs an entry at the same place there.
    const json requests[] = {
        {{"op", "status"}},
        {{"op", "pulse"}, {"grant", grant}},
        {{"op", "unshare"}},
        {{"op", "stop"}, {"binding", binding}},
        {{"op", "displays"}},
        {{"op", "share"}, {"url", "wss://app.murmurly.chat/rtc"}, {"token", "t"}},
        {{"op", "switch"}, {"display", "1"}},
        {{"op", "allow"}, {"binding", binding}, {"name", "Ann"}, {"lang", "en"}},
        {{"op", "open-settings"}, {"permission", "accessibility"}},
    };
    const struct {
        const char* label;
        const char* url;
    } strangers[] = {{"main", call_url},
                     {"call-1", "https://app.murmurly.chat/chat"},
                     {"call-1", "https://other.example/call"},
                     {"call", "https://app.murmurly.chat/call"}};
    for (const auto& stranger : strangers) {
        // The first four operations give a stranger an ordinary answer, in which status names the
        // caller as the reason and not the machine's state. The other five are refused with an
        // error text.
        const Reply expected[] = {
            {true, R"({"available":false,"reason":"not-call-window","permission":null})"},
            {true, "false"},
            {true, "false"},
            {true, "true"},
            {false, "not this page's call"},
            {false, "not this page's call"},
            {false, "not this page's call"},
            {false, "not this page's call"},
            {false, "not this page's call"},
        };
        for (size_t at = 0; at < std::size(requests); ++at) {
            Reply reply = call(platform, {{"request", requests[at]}}, stranger.label, stranger.url);
            EXPECT_EQ(reply.ok, expected[at].ok) << stranger.label << " " << stranger.url << " " << requests[at].dump();
            EXPECT_EQ(reply.payload, expected[at].payload) << stranger.label << " " << requests[at].dump();
        }
    }
    // The call window sees the machine's availability; no grant exists to renew, end or stop.
    EXPECT_EQ(call(platform, {{"request", requests[0]}}, "call-1", call_url).payload,
              R"({"available":true,"reason":null,"permission":null})");
    platform->input = false;
    EXPECT_EQ(call(platform, {{"request", requests[0]}}, "call-1", call_url).payload,
              R"({"available":false,"reason":"accessibility","permission":"accessibility"})");
    // With no grant or share, pulse and unshare answer false, but stop answers true, so its true
    // does not mean that something was ended.
    EXPECT_EQ(call(platform, {{"request", requests[1]}}, "call-1", call_url).payload, "false");
    EXPECT_EQ(call(platform, {{"request", requests[2]}}, "call-1", call_url).payload, "false");
    EXPECT_EQ(call(platform, {{"request", requests[3]}}, "call-1", call_url).payload, "true");
}

TEST(ScreenControlDisplays, ListsAtMostSixteenDisplaysOfPositiveSizeInTheSystemsOrder) {
    FixedPlatform platform;
    platform.screens.clear();
    // Of the eighteen displays the first sixteen are considered, and id 2 is then dropped for its
    // width, which leaves 15 entries: 1 and 3 to 16. Display 17 does not move up into the gap.
    for (uint32_t id = 1; id <= 18; ++id) platform.screens.push_back({id, "out" + std::to_string(id), 0, 0, 800, 600});
    platform.screens[1].width = 0;  // a display without a size is left out, yet counts among the sixteen
    auto entries = screen_control::display_entries(platform);
    ASSERT_EQ(entries.size(), 15u);
    EXPECT_EQ(entries.front().id, "1");
    EXPECT_EQ(entries[1].id, "3");
    EXPECT_EQ(entries.back().id, "16");
    EXPECT_EQ(entries.back().name, "out16");
}

TEST(ScreenControlDisplays, TheCallWindowGetsTheListWithNoCurrentDisplay) {
    auto platform = std::make_shared<FixedPlatform>();
    // The position 1920, 0 belongs to the platform's record and does not appear in the reply. An
    // empty name is passed on as it is.
    platform->screens.push_back({408, "", 1920, 0, 1920, 1080});
    const json request = {{"request", {{"op", "displays"}}}};
    Reply reply = call(platform, request, "call-1", call_url);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.payload, R"({"displays":[{"id":"407","name":"HDMI-1","width":2560,"height":1440},)"
                             R"({"id":"408","name":"","width":1920,"height":1080}],"current":null})");
    // Without capture the answer is an error, not an empty list.
    platform->capture = false;
    reply = call(platform, request, "call-1", call_url);
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "this Mac cannot capture its displays");
}

TEST(ScreenControlCommand, ARequestThatDoesNotDecodeIsRefusedBeforeAnyOperation) {
    auto platform = std::make_shared<FixedPlatform>();
    // The caller is the call page itself, so these refusals come from the arguments. A pulse that
    // ran without a grant in force would answer false, so the first row shows that decoding stops
    // it earlier. The decoder's message follows a fixed prefix, and arguments without the request
    // key get a text of their own.
    const struct {
        json args;
        std::string text;
    } cases[] = {
        {{{"request", {{"op", "pulse"}}}},
         "invalid args `request` for command `screen_control`: missing field `grant`"},
        {{{"request", {{"op", "Status"}}}},
         "invalid args `request` for command `screen_control`: unknown variant `Status`, expected one of `status`, "
         "`open-settings`, `allow`, `pulse`, `input`, `stop`, `displays`, `share`, `switch`, `unshare`"},
        {json::object(),
         "invalid args `request` for command `screen_control`: command screen_control missing required key request"},
    };
    for (const auto& c : cases) {
        Reply reply = call(platform, c.args, "call-1", call_url);
        EXPECT_FALSE(reply.ok) << c.args.dump();
        EXPECT_EQ(reply.payload, c.text) << c.args.dump();
    }
}

}  // namespace
