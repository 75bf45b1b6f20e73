/*
 * Checks the JSON side of remote control: requests decoded into typed variants, and replies
 * written as text. decode_request takes a parsed value or raw text and returns either a Request,
 * whose op variant holds the operation, or an error message that the tests compare word for word.
 * Decoding checks shape and number ranges but not the identifiers in a binding; binding_is_valid
 * does that as a separate step. Replies are built by one function for each kind and turned into
 * bytes by compact.
 */
#include "screen/remote_control.hpp"
#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using remote_control::Binding;
using remote_control::decode_request;
using remote_control::Grant;
using remote_control::Input;
using remote_control::Request;

// The same five identifiers as JSON and as the struct, which is filled by position, so the order
// of the second line matters. The values differ, so two swapped members would make the comparisons
// fail.
const json binding = {{"call", "c1"}, {"host", "h1"}, {"session", "s1"}, {"controller", "k1"}, {"request", "r1"}};
const Binding decoded_binding{"c1", "h1", "s1", "k1", "r1"};

// A grant is flat in JSON: its token stands beside the five binding members, not next to a nested
// binding object.
json grant_json() {
    json grant = binding;
    grant["grant"] = "tok";
    return grant;
}

// seq is JSON rather than an integer so that the refusal table can pass -1, 1.5 or a string.
json input_request(json input, json seq = 7) {
    return {{"op", "input"}, {"grant", grant_json()}, {"seq", std::move(seq)}, {"input", std::move(input)}};
}

TEST(RemoteControlRequest, EveryOperationDecodesToItsVariant) {
    // The index is the position of the alternative in the op variant, so reordering the
    // alternatives changes the numbers here. It is the same order in which the unknown-variant
    // messages list the operations.
    const struct {
        json request;
        size_t index;
    } cases[] = {
        {{{"op", "status"}}, 0},
        {{{"op", "open-settings"}, {"permission", "screen-recording"}}, 1},
        {{{"op", "allow"}, {"binding", binding}, {"name", "Ann"}, {"lang", "de-AT"}}, 2},
        {{{"op", "pulse"}, {"grant", grant_json()}}, 3},
        {input_request({{"kind", "key"}, {"code", "KeyA"}, {"down", true}}), 4},
        {{{"op", "stop"}, {"binding", binding}}, 5},
        {{{"op", "displays"}}, 6},
        {{{"op", "share"}, {"url", "wss://x/"}, {"token", "t"}}, 7},
        {{{"op", "switch"}, {"display", "+1"}}, 8},
        {{{"op", "unshare"}}, 9},
        // A member no operation knows is ignored.
        {{{"op", "status"}, {"extra", {1, 2}}}, 0},
    };
    for (const auto& c : cases) {
        auto decoded = decode_request(c.request);
        // The text after << is evaluated on failure alone, so error() is not called on a decoded
        // request, and the early return keeps the next line from reading an absent value.
        ASSERT_TRUE(decoded) << c.request.dump() << ": " << decoded.error();
        EXPECT_EQ(decoded->op.index(), c.index) << c.request.dump();
    }
}

TEST(RemoteControlRequest, MembersAreRead) {
    auto allow = decode_request(json{{"op", "allow"}, {"binding", binding}, {"name", "Ann"}, {"lang", "de"}});
    ASSERT_TRUE(allow);
    EXPECT_EQ(std::get<Request::Allow>(allow->op), (Request::Allow{decoded_binding, "Ann", "de"}));

    auto pulse = decode_request(json{{"op", "pulse"}, {"grant", grant_json()}});
    ASSERT_TRUE(pulse);
    EXPECT_EQ(std::get<Request::Pulse>(pulse->op).grant, (Grant{"tok", decoded_binding}));

    auto settings = decode_request(json{{"op", "open-settings"}, {"permission", "accessibility"}});
    ASSERT_TRUE(settings);
    EXPECT_EQ(std::get<Request::OpenSettings>(settings->op).permission, remote_control::Permission::accessibility);

    // The binding's texts are not checked at decoding: empty and any character pass.
    json odd = binding;
    odd["call"] = "";
    odd["host"] = "a b.\u00e9";
    auto stop = decode_request(json{{"op", "stop"}, {"binding", odd}});
    ASSERT_TRUE(stop);
    // The identifiers are a matter for binding_is_valid, which refuses an empty one and one with a
    // blank or a dot.
    EXPECT_EQ(std::get<Request::Stop>(stop->op).binding.host, "a b.\u00e9");
}

TEST(RemoteControlRequest, InputsDecodeByKind) {
    // Whole numbers are accepted where a double is expected, so y 1 becomes 1.0. Wheel deltas may
    // be negative, and 255 is the largest button.
    const struct {
        json input;
        Input expected;
    } cases[] = {
        {{{"kind", "move"}, {"x", 0.25}, {"y", 1}, {"button", 0}}, Input{Input::Move{0.25, 1.0, 0}}},
        {{{"kind", "down"}, {"x", 0}, {"y", 0.5}, {"button", 2}}, Input{Input::Down{0, 0.5, 2}}},
        {{{"kind", "up"}, {"x", 1}, {"y", 1}, {"button", 255}}, Input{Input::Up{1, 1, 255}}},
        {{{"kind", "wheel"}, {"dx", -3.5}, {"dy", 120}}, Input{Input::Wheel{-3.5, 120}}},
        {{{"kind", "key"}, {"code", "ShiftLeft"}, {"down", false}}, Input{Input::Key{"ShiftLeft", false}}},
    };
    for (const auto& c : cases) {
        // This is 2^64 - 1, the largest seq. A double cannot hold it and would round it to 2^64,
        // so equality below shows that the number stays an integer on its way through.
        auto decoded = decode_request(input_request(c.input, 18446744073709551615ULL));
        ASSERT_TRUE(decoded) << c.input.dump() << ": " << decoded.error();
        const auto& input = std::get<Request::Input>(decoded->op);
        EXPECT_EQ(input.input, c.expected) << c.input.dump();
        EXPECT_EQ(input.seq, UINT64_MAX);
    }
}

TEST(RemoteControlRequest, MalformedRequestsAreRefusedWithTheDecodersMessage) {
    // The token is found, so the complaint is about call, a binding member that must lie beside
    // the token and not one level down.
    json nested_grant = {{"grant", "tok"}, {"binding", binding}};
    // Messages are compared whole, so wording, quotes and the order of listed names must stay. An
    // integer out of range is an invalid value, such as -1 for u64 or 256 for u8, while a
    // floating-point number is an invalid type, even 1.0, which is printed as 1. Two expected
    // names are joined with "or". An input refuses a member it does not know, such as z on a move,
    // unlike the request around it, where an extra member is ignored.
    const struct {
        json request;
        std::string message;
    } cases[] = {
        {json::array(), "invalid type: sequence, expected internally tagged enum Request"},
        {"status", "invalid type: string \"status\", expected internally tagged enum Request"},
        {json::object(), "missing field `op`"},
        {{{"op", 3}}, "invalid type: integer `3`, expected variant identifier"},
        {{{"op", "Status"}},
         "unknown variant `Status`, expected one of `status`, `open-settings`, `allow`, `pulse`, `input`, `stop`, "
         "`displays`, `share`, `switch`, `unshare`"},
        {{{"op", "launch"}},
         "unknown variant `launch`, expected one of `status`, `open-settings`, `allow`, `pulse`, `input`, `stop`, "
         "`displays`, `share`, `switch`, `unshare`"},
        {{{"op", "pulse"}}, "missing field `grant`"},
        {{{"op", "pulse"}, {"grant", nested_grant}}, "missing field `call`"},
        {{{"op", "pulse"}, {"grant", "tok"}}, "invalid type: string \"tok\", expected struct Grant"},
        {{{"op", "open-settings"}, {"permission", "camera"}},
         "unknown variant `camera`, expected `accessibility` or `screen-recording`"},
        {{{"op", "allow"}, {"binding", binding}, {"name", nullptr}, {"lang", "en"}},
         "invalid type: null, expected a string"},
        {{{"op", "allow"}, {"binding", binding}, {"name", "Ann"}}, "missing field `lang`"},
        {{{"op", "share"}, {"url", "wss://x/"}, {"token", 5}}, "invalid type: integer `5`, expected a string"},
        {{{"op", "switch"}, {"display", 1}}, "invalid type: integer `1`, expected a string"},
        {input_request({{"kind", "key"}, {"code", "KeyA"}, {"down", true}}, -1),
         "invalid value: integer `-1`, expected u64"},
        {input_request({{"kind", "key"}, {"code", "KeyA"}, {"down", true}}, 1.5),
         "invalid type: floating point `1.5`, expected u64"},
        {input_request({{"kind", "key"}, {"code", "KeyA"}, {"down", true}}, 1e30),
         "invalid type: floating point `1e+30`, expected u64"},
        {input_request({{"kind", "key"}, {"code", "KeyA"}, {"down", true}}, "1"),
         "invalid type: string \"1\", expected u64"},
        {input_request({{"kind", "move"}, {"x", 0}, {"y", 0}, {"button", 256}}),
         "invalid value: integer `256`, expected u8"},
        {input_request({{"kind", "move"}, {"x", 0}, {"y", 0}, {"button", -1}}),
         "invalid value: integer `-1`, expected u8"},
        {input_request({{"kind", "move"}, {"x", 0}, {"y", 0}, {"button", 1.0}}),
         "invalid type: floating point `1`, expected u8"},
        {input_request({{"kind", "move"}, {"x", 0}, {"y", 0}}), "missing field `button`"},
        {input_request({{"kind", "move"}, {"x", "0"}, {"y", 0}, {"button", 0}}),
         "invalid type: string \"0\", expected f64"},
        {input_request({{"kind", "move"}, {"x", 0}, {"y", 0}, {"button", 0}, {"z", 0}}),
         "unknown field `z`, expected `x`, `y`, `button`"},
        {input_request({{"kind", "wheel"}, {"dx", 0}, {"dy", 0}, {"x", 0}}),
         "unknown field `x`, expected `dx` or `dy`"},
        {input_request({{"kind", "key"}, {"code", "KeyA"}, {"down", 1}}),
         "invalid type: integer `1`, expected a boolean"},
        {input_request({{"kind", "click"}}),
         "unknown variant `click`, expected one of `move`, `down`, `up`, `wheel`, `key`"},
        {input_request({{"x", 0}}), "missing field `kind`"},
        {input_request(json::array()), "invalid type: sequence, expected internally tagged enum Input"},
    };
    for (const auto& c : cases) {
        auto decoded = decode_request(c.request);
        ASSERT_FALSE(decoded) << c.request.dump();
        EXPECT_EQ(decoded.error(), c.message) << c.request.dump();
    }
}

TEST(RemoteControlRequest, TextWithAMemberGivenTwiceFails) {
    // A repeat can be seen in the text alone, since a json object holds each key once; hence the
    // string_view overload here.
    EXPECT_EQ(decode_request(std::string_view(R"({"op":"share","url":"a","url":"b","token":"t"})")).error(),
              "duplicate field");
    // The rest of this request is complete and the repeat lies inside input, so nested objects are
    // checked too.
    EXPECT_EQ(
        decode_request(std::string_view(R"({"op":"input","grant":{"grant":"t","call":"c","host":"h","session":"s",)"
                                        R"("controller":"k","request":"r"},"seq":1,"input":{"kind":"key","code":"A",)"
                                        R"("code":"B","down":true}})"))
            .error(),
        "duplicate field");
    // Without the second url the same request decodes, so the repeat was the cause.
    EXPECT_TRUE(decode_request(std::string_view(R"({"op":"share","url":"a","token":"t"})")));
}

TEST(RemoteControlBinding, AllowsOnlyShortIdentifiersAndAControllerOtherThanTheHost) {
    // 128 characters is the longest identifier that passes; the row that adds one more has 129 and
    // fails.
    const std::string longest(128, 'a');
    // Each refused row breaks one rule: a controller equal to the host, a length outside 1 to 128,
    // or a character other than an ASCII letter, digit, hyphen or underscore. One bad member
    // refuses the whole binding.
    const struct {
        Binding binding;
        bool valid;
    } cases[] = {
        {decoded_binding, true},
        {{"A-z_09", "h", "s", "k", longest}, true},
        {{"c", "h", "s", "h", "r"}, false},
        {{"c", "h", "s", "k", longest + "a"}, false},
        {{"", "h", "s", "k", "r"}, false},
        {{"c", "h.x", "s", "k", "r"}, false},
        {{"c", "h", "s x", "k", "r"}, false},
        {{"c", "h", "s", "k\u00e9", "r"}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(remote_control::binding_is_valid(c.binding), c.valid) << c.binding.call << "/" << c.binding.host;
}

TEST(RemoteControlReply, RepliesAreCompactInTheirFixedOrder) {
    using remote_control::compact;
    using remote_control::Permission;
    using remote_control::Reason;
    // ordered_json keeps members in the order of insertion; plain json would sort them and put
    // permission before reason. An absent reason, permission or current display is written as
    // null, not left out. Enumerators with underscores appear with hyphens, and display ids are
    // strings.
    const struct {
        nlohmann::ordered_json reply;
        std::string bytes;
    } cases[] = {
        {remote_control::status_reply(false, Reason::not_call_window, std::nullopt),
         R"({"available":false,"reason":"not-call-window","permission":null})"},
        {remote_control::status_reply(true, std::nullopt, std::nullopt),
         R"({"available":true,"reason":null,"permission":null})"},
        {remote_control::status_reply(false, Reason::screen_recording, Permission::screen_recording),
         R"({"available":false,"reason":"screen-recording","permission":"screen-recording"})"},
        {remote_control::status_reply(false, Reason::capture_unavailable, std::nullopt),
         R"({"available":false,"reason":"capture-unavailable","permission":null})"},
        {remote_control::status_reply(false, Reason::display_unavailable, std::nullopt),
         R"({"available":false,"reason":"display-unavailable","permission":null})"},
        {remote_control::allow_granted_reply(std::string(64, 'a')),
         R"({"result":"granted","grant":")" + std::string(64, 'a') + R"("})"},
        {remote_control::allow_declined_reply(), R"({"result":"declined"})"},
        {remote_control::allow_permission_reply(Permission::accessibility),
         R"({"result":"permission","permission":"accessibility"})"},
        {remote_control::displays_reply({{"407", "HDMI-1", 2560, 1440}, {"408", "", 1920, 1080}}, "407"),
         R"({"displays":[{"id":"407","name":"HDMI-1","width":2560,"height":1440},)"
         R"({"id":"408","name":"","width":1920,"height":1080}],"current":"407"})"},
        {remote_control::displays_reply({}, std::nullopt), R"({"displays":[],"current":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.reply), c.bytes);
}

}  // namespace
