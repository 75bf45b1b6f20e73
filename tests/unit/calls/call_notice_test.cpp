#include "calls/call_notice.hpp"

#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::make_invoke;

constexpr const char* frontend = "https://app.murmurly.chat/";

class CallNotice : public ::testing::Test {
protected:
    CallNotice() {
        ctx.frontend_url = frontend;
        // As the notification plugin's setup does in the program.
        call_notice::register_page_commands();
    }

    lib::AppContext ctx;

    std::shared_ptr<test_support::Answer> call(const std::string& command, json args, const std::string& label = "main",
                                               const std::string& url = frontend) {
        auto [invoke, answer] = make_invoke(command, std::move(args), label, url);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke))) << command;
        EXPECT_TRUE(answer->given) << command;
        return answer;
    }
};

TEST_F(CallNotice, ArgumentsAreCheckedInOrder) {
    const json good = {{"id", "1"},       {"title", "t"},         {"body", "b"},
                       {"audible", true}, {"remainingMs", 30000}, {"sound", nullptr}};
    EXPECT_EQ(call("call_notice_start", good)->payload, "null");
    json no_sound = good;
    no_sound.erase("sound");
    EXPECT_EQ(call("call_notice_start", no_sound)->payload, "null");

    struct Case {
        const char* name;
        const char* key;
        json value;
        const char* refusal_begins;
    };
    const Case cases[] = {
        {"id number", "id", 1, "invalid args `id`"},
        {"audible text", "audible", "yes", "invalid args `audible`"},
        {"negative ms", "remainingMs", -1, "invalid args `remainingMs`"},
        {"fractional ms", "remainingMs", 1.5, "invalid args `remainingMs`"},
        {"sound number", "sound", 3, "invalid args `sound`"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        json args = good;
        args[c.key] = c.value;
        auto answer = call("call_notice_start", args);
        EXPECT_FALSE(answer->ok);
        EXPECT_TRUE(answer->payload.starts_with(c.refusal_begins)) << answer->payload;
    }
    // An argument error wins over the caller check: the first missing key is reported.
    auto missing = call("call_notice_start", {{"id", "1"}}, "call-1", "https://evil.example/");
    EXPECT_TRUE(missing->payload.starts_with("invalid args `title`")) << missing->payload;
    EXPECT_EQ(call("call_notice_start", good, "call-1")->payload, "not this page's call");
    EXPECT_EQ(call("call_notice_start", good, "main", "https://evil.example/")->payload, "not this page's call");

    EXPECT_EQ(call("call_notice_stop", {{"id", "1"}})->payload, "null");
    EXPECT_EQ(call("call_notice_stop", {{"id", ""}}, "call-1")->payload, "null");
    EXPECT_TRUE(call("call_notice_stop", json::object())->payload.starts_with("invalid args `id`"));
    EXPECT_TRUE(call("call_notice_stop", json::object(), "call-1")->payload.starts_with("invalid args `id`"));
}

}  // namespace
