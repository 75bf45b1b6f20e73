#include "platform/shell.hpp"

#include "lib/run.hpp"
#include "support/invoke_capture.hpp"

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::make_invoke;

template <class T>
std::string error_of(const std::expected<T, std::string>& read) {
    return read.has_value() ? "read a value" : read.error();
}

TEST(InvokeArguments, ReadByKindWithTheShellsErrors) {
    auto [invoke, answer] = make_invoke(
        "cmd", {{"text", "t"}, {"flag", true}, {"count", 7}, {"negative", -7}, {"real", 1.5}, {"nothing", nullptr}});
    EXPECT_EQ(invoke.text("text").value(), "t");
    EXPECT_EQ(invoke.boolean("flag").value(), true);
    EXPECT_EQ(invoke.whole("count").value(), 7u);
    EXPECT_EQ(invoke.number("real").value(), 1.5);
    EXPECT_EQ(invoke.number("negative").value(), -7);
    EXPECT_EQ(invoke.text_or_null("nothing").value(), std::nullopt);
    EXPECT_EQ(invoke.text_or_null("absent").value(), std::nullopt);
    EXPECT_EQ(invoke.whole_or_null("absent").value(), std::nullopt);
    EXPECT_EQ(invoke.whole_or_null("count").value(), std::optional<uint64_t>(7));

    struct Case {
        const char* name;
        std::string read;
        const char* error;
    };
    const Case cases[] = {
        {"missing", error_of(invoke.boolean("absent")),
         "invalid args `absent` for command `cmd`: command cmd missing required key absent"},
        {"text as bool", error_of(invoke.boolean("text")),
         "invalid args `text` for command `cmd`: invalid type: string, expected a boolean"},
        {"negative as whole", error_of(invoke.whole("negative")),
         "invalid args `negative` for command `cmd`: invalid type: integer, expected a whole number that is not "
         "negative"},
        {"real as whole", error_of(invoke.whole("real")),
         "invalid args `real` for command `cmd`: invalid type: floating point, expected a whole number that is not "
         "negative"},
        {"null as text", error_of(invoke.text("nothing")),
         "invalid args `nothing` for command `cmd`: invalid type: null, expected a string"},
        {"flag as text or null", error_of(invoke.text_or_null("flag")),
         "invalid args `flag` for command `cmd`: invalid type: boolean, expected a string or null"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.read, c.error);
    }
}

TEST(InvokeArguments, HeadersAreFoundInAnyCase) {
    auto [raw, ignored] = test_support::make_raw_invoke("cmd", "bytes", {{"sound-id", "12"}});
    EXPECT_EQ(raw.header("Sound-ID"), std::optional<std::string>("12"));
    EXPECT_EQ(raw.header("other"), std::nullopt);
    auto [with_json, ignored_too] = make_invoke("cmd", json::array());
    with_json.json_headers["sound-id"] = "3";
    EXPECT_EQ(with_json.header("SOUND-ID"), std::optional<std::string>("3"));
}

TEST(Responder, OnlyTheFirstAnswerCountsAndADroppedOneRejects) {
    auto [invoke, answer] = make_invoke("cmd", json::object());
    shell::Responder copy = invoke.responder;
    copy.resolve(json::array({1, 2}));
    invoke.responder.reject("late");
    EXPECT_EQ(answer->count, 1);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->payload, "[1,2]");

    std::shared_ptr<test_support::Answer> dropped;
    {
        auto made = make_invoke("cmd", json::object());
        dropped = made.second;
    }
    EXPECT_EQ(dropped->count, 1);
    EXPECT_FALSE(dropped->ok);
    EXPECT_EQ(dropped->payload, "the command gave no answer");
}

TEST(Responder, KeepsTheKeyOrderOfObjects) {
    auto [invoke, answer] = make_invoke("cmd", json::object());
    nlohmann::ordered_json value;
    value["z"] = 1;
    value["a"] = 2;
    invoke.responder.resolve(value);
    EXPECT_EQ(answer->payload, R"({"z":1,"a":2})");
}

shell::Plugin named_only(std::string name) {
    shell::Plugin plugin;
    plugin.name = std::move(name);
    return plugin;
}

// The builder runs the plugins' setup hooks in registration order, then the application's; the first
// failure stops the rest.
TEST(Builder, SetupHooksRunInRegistrationOrder) {
    std::vector<std::string> ran;
    auto recording = [&ran](std::string name, bool fail = false) {
        shell::Plugin plugin;
        plugin.name = name;
        plugin.setup = [&ran, name, fail](shell::App&) -> std::expected<void, std::string> {
            ran.push_back(name);
            if (fail) return std::unexpected("broken");
            return {};
        };
        return plugin;
    };
    shell::Builder builder;
    builder.plugin(recording("b")).plugin(named_only("no-setup")).plugin(recording("a"));
    builder.setup([&ran](shell::App&) -> std::expected<void, std::string> {
        ran.push_back("app");
        return {};
    });
    shell::App app({"app.test", "Test", "1"}, builder.composition());
    EXPECT_TRUE(app.run_setup_hooks().has_value());
    EXPECT_EQ(ran, (std::vector<std::string>{"b", "a", "app"}));

    ran.clear();
    shell::Builder failing;
    failing.plugin(recording("first")).plugin(recording("broken", true)).plugin(recording("never"));
    failing.setup([&ran](shell::App&) -> std::expected<void, std::string> {
        ran.push_back("app");
        return {};
    });
    shell::App broken({"app.test", "Test", "1"}, failing.composition());
    auto result = broken.run_setup_hooks();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), "plugin broken failed to set up: broken");
    EXPECT_EQ(ran, (std::vector<std::string>{"first", "broken"}));
}

TEST(Plugins, RegisteredInTheApplicationsOrder) {
    shell::Builder builder;
    lib::register_plugins(builder, lib::build_app_context());
    EXPECT_EQ(builder.registrations(),
              (std::vector<std::string>{"menu-event", "dialog", "updater", "murmurly-updates", "murmurly-sso",
                                        "murmurly-lifecycle", "murmurly-notify", "murmurly-titlebar", "murmurly-push",
                                        "murmurly-claude", "murmurly-screen-control", "murmurly-look"}));
    ASSERT_TRUE(builder.composition().updater.has_value());
    EXPECT_EQ(builder.composition().updater->endpoints, lib::build_app_context().updater.endpoints);
}

TEST(MainThread, WaitingForTheMainLoopOnItIsRefused) {
    // The first caller counts as the main thread until an application is built.
    ASSERT_TRUE(shell::is_main_thread());
    auto result = shell::run_and_wait([] {});
    ASSERT_FALSE(result.has_value());
}

}  // namespace
