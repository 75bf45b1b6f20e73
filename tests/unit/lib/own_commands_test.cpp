/*
 * Sends commands through lib::dispatch and compares the captured answers with exact JSON or
 * refusal texts. The fixture stands up a temporary home, builds a context and registers the
 * commands; its helper turns a name, arguments, window label and page address into an invoke and
 * hands back the answer. The tests read that answer as soon as dispatch returns, so these commands
 * have to answer before it does.
 */
#include "lib/own_commands.hpp"

#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"
#include "support/temp_home.hpp"

#include <optional>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::make_invoke;
using test_support::make_raw_invoke;

using test_support::frontend;

lib::AppContext context() {
    lib::AppContext made = lib::build_app_context();
    made.frontend_url = frontend;
    return made;
}

class OwnCommands : public ::testing::Test {
protected:
    // As the run does before the shell starts.
    OwnCommands() { lib::register_own_commands(); }

    // Declared before ctx because members are set up in this order: the temporary home has to
    // stand before context() runs.
    test_support::TempHome home;
    lib::AppContext ctx = context();

    std::shared_ptr<test_support::Answer> call(const std::string& command, json args, const std::string& label = "main",
                                               const std::string& url = frontend) {
        auto [invoke, answer] = make_invoke(command, std::move(args), label, url);
        // True means that the command was taken up, not that it succeeded: a refused ping also
        // returns true and shows its refusal in ok.
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke))) << command;
        return answer;
    }
};

TEST_F(OwnCommands, AnswersHereForEveryWindowAndPage) {
    for (const auto& [label, url] : {std::pair{"main", frontend}, std::pair{"call-3", "https://evil.example/"}}) {
        SCOPED_TRACE(label);
        auto ping = call("ping", {{"nonce", "abc"}}, label, url);
        EXPECT_TRUE(ping->ok);
        EXPECT_EQ(ping->payload, R"("pong:abc")");

        auto info = call("app_info", json::object(), label, url);
        ASSERT_TRUE(info->ok);
        std::vector<std::string> keys;
        // ordered_json keeps members in the order given, where plain json sorts them by name, so
        // the key check covers order too. The named copy also has to outlive the loop, since
        // items() refers to its object.
        nlohmann::ordered_json value = info->value();
        for (const auto& item : value.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "mode", "murmurly_shell", "os", "arch"}));
        EXPECT_EQ(info->value()["name"], "Murmurly");
        EXPECT_EQ(info->value()["version"], "1.0.46");
        EXPECT_EQ(info->value()["os"], "linux");

        auto crypto = call("crypto_status", json::object(), label, url);
        EXPECT_EQ(
            crypto->payload,
            R"({"provisioned":false,"mode":"server_readable","note":"E2E lands in R2; private keys will live host-side, never in the WebView."})");
    }
}

TEST_F(OwnCommands, PingRefusesBadNoncesWithTheShellsArgumentError) {
    struct Case {
        const char* name;
        json args;
        const char* refusal;
    };
    // A refusal's payload is the bare message, without the JSON quotes that a successful answer
    // such as "pong:abc" carries.
    const Case cases[] = {
        {"missing", json::object(), "invalid args `nonce` for command `ping`: command ping missing required key nonce"},
        {"number", {{"nonce", 5}}, "invalid args `nonce` for command `ping`: invalid type: integer, expected a string"},
        {"null",
         {{"nonce", nullptr}},
         "invalid args `nonce` for command `ping`: invalid type: null, expected a string"},
        {"not an object", json::array({"x"}),
         "invalid args `nonce` for command `ping`: the arguments are not an object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = call("ping", c.args);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->payload, c.refusal);
    }
    auto [raw, answer] = make_raw_invoke("ping", "x", {});
    EXPECT_TRUE(lib::dispatch(ctx, std::move(raw)));
    EXPECT_EQ(answer->payload, "invalid args `nonce` for command `ping`: the arguments are a raw body, not an object");
}

TEST_F(OwnCommands, RuntimeConfigReadsTheEnvironmentAtEachCall) {
    struct Case {
        const char* name;
        std::optional<std::string> backend;
        std::optional<std::string> ws;
        const char* answer;
    };
    const Case cases[] = {
        {"both set", "https://b.example", "wss://w.example",
         R"({"backend":"https://b.example","ws":"wss://w.example"})"},
        {"unset", std::nullopt, std::nullopt, R"({"backend":null,"ws":null})"},
        {"empty ws", "https://b.example", "", R"({"backend":"https://b.example","ws":null})"},
        {"not text", std::string("\xff\xfe"), std::nullopt, R"({"backend":null,"ws":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one process, so an answer kept from the first row would fail at the
        // second, where null is due. An empty ws counts as unset, and so do the backend bytes ff
        // fe, which are not valid UTF-8 and could not stand in a JSON string.
        home.set_env("QUELLORY_BACKEND", c.backend);
        home.set_env("QUELLORY_WS", c.ws);
        EXPECT_EQ(call("desktop_runtime_config", json::object())->payload, c.answer);
    }
}

}  // namespace
