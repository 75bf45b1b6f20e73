#include "lib/invoke.hpp"

#include "support/invoke_capture.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::make_invoke;
using test_support::make_raw_invoke;

constexpr const char* frontend = "https://app.murmurly.chat/";

lib::AppContext context() {
    lib::AppContext made = lib::build_app_context();
    made.frontend_url = frontend;
    return made;
}

TEST(IsOwnPage, ComparesOriginAndKeepsApiOut) {
    struct Case {
        const char* name;
        const char* frontend;
        const char* address;
        bool own;
    };
    const Case cases[] = {
        {"root", frontend, "https://app.murmurly.chat/", true},
        {"deep path and query", frontend, "https://app.murmurly.chat/c/42?x=1#y", true},
        {"explicit default port", frontend, "https://app.murmurly.chat:443/chat", true},
        {"host case", frontend, "https://APP.Murmurly.chat/", true},
        {"exactly /api", frontend, "https://app.murmurly.chat/api", true},
        {"/apix is not /api/", frontend, "https://app.murmurly.chat/apix", true},
        {"under /api/", frontend, "https://app.murmurly.chat/api/v1/sso/init", false},
        {"other scheme", frontend, "http://app.murmurly.chat/", false},
        {"other port", frontend, "https://app.murmurly.chat:8443/", false},
        {"other host", frontend, "https://evil.example/", false},
        {"sub-domain", frontend, "https://x.app.murmurly.chat/", false},
        {"opaque data", frontend, "data:text/html,hi", false},
        {"about blank", frontend, "about:blank", false},
        {"file", "file:///srv/index.html", "file:///srv/index.html", false},
        {"not an address", frontend, "::", false},
        {"empty address", frontend, "", false},
        {"no frontend", "", "https://app.murmurly.chat/", false},
        {"loopback dev page", "http://localhost:5173/", "http://localhost:5173/chat", true},
        {"loopback other port", "http://localhost:5173/", "http://localhost:5174/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::is_own_page(c.frontend, c.address), c.own);
    }
}

class Dispatch : public ::testing::Test {
protected:
    test_support::TempHome home;
    lib::AppContext ctx = context();

    std::shared_ptr<test_support::Answer> call(const std::string& command, json args, const std::string& label = "main",
                                               const std::string& url = frontend) {
        auto [invoke, answer] = make_invoke(command, std::move(args), label, url);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke))) << command;
        return answer;
    }

    std::shared_ptr<test_support::Answer> keep(std::optional<std::string> id, std::string bytes,
                                               const std::string& label = "main", const std::string& url = frontend) {
        std::map<std::string, std::string> headers;
        if (id) headers["sound-id"] = *id;
        auto [invoke, answer] = make_raw_invoke("call_sound_keep", std::move(bytes), headers, label, url);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        return answer;
    }

    fs::path sounds() const { return home.path() / ".cache/app.murmurly.mac/call-sounds"; }

    std::vector<std::string> sound_files() const {
        std::vector<std::string> names;
        std::error_code error;
        for (fs::directory_iterator entry(sounds(), error), end; !error && entry != end; entry.increment(error))
            names.push_back(entry->path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(Dispatch, UnknownNamesAreLeftToTheShell) {
    for (const char* name : {"no_such_command", "Ping", "ping ", ""}) {
        SCOPED_TRACE(name);
        auto [invoke, answer] = make_invoke(name, json::object());
        shell::Responder kept_by_the_shell = invoke.responder;
        EXPECT_FALSE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_FALSE(answer->given);
    }
}

TEST_F(Dispatch, AnswersHereForEveryWindowAndPage) {
    for (const auto& [label, url] : {std::pair{"main", frontend}, std::pair{"call-3", "https://evil.example/"}}) {
        SCOPED_TRACE(label);
        auto ping = call("ping", {{"nonce", "abc"}}, label, url);
        EXPECT_TRUE(ping->ok);
        EXPECT_EQ(ping->payload, R"("pong:abc")");

        auto info = call("app_info", json::object(), label, url);
        ASSERT_TRUE(info->ok);
        std::vector<std::string> keys;
        nlohmann::ordered_json value = info->value();
        for (const auto& item : value.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"name", "version", "mode", "murmurly_shell", "os", "arch"}));
        EXPECT_EQ(info->value()["name"], "Murmurly");
        EXPECT_EQ(info->value()["version"], "1.0.46");
        EXPECT_EQ(info->value()["os"], "linux");

        auto crypto = call("crypto_status", json::object(), label, url);
        EXPECT_EQ(crypto->payload,
                  R"({"provisioned":false,"mode":"server_readable","note":"E2E lands in R2; private keys will live host-side, never in the WebView."})");
    }
}

TEST_F(Dispatch, PingRefusesBadNoncesWithTheShellsArgumentError) {
    struct Case {
        const char* name;
        json args;
        const char* refusal;
    };
    const Case cases[] = {
        {"missing", json::object(), "invalid args `nonce` for command `ping`: command ping missing required key nonce"},
        {"number", {{"nonce", 5}}, "invalid args `nonce` for command `ping`: invalid type: integer, expected a string"},
        {"null", {{"nonce", nullptr}}, "invalid args `nonce` for command `ping`: invalid type: null, expected a string"},
        {"not an object", json::array({"x"}), "invalid args `nonce` for command `ping`: the arguments are not an object"},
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

TEST_F(Dispatch, RuntimeConfigReadsTheEnvironmentAtEachCall) {
    struct Case {
        const char* name;
        std::optional<std::string> backend;
        std::optional<std::string> ws;
        const char* answer;
    };
    const Case cases[] = {
        {"both set", "https://b.example", "wss://w.example", R"({"backend":"https://b.example","ws":"wss://w.example"})"},
        {"unset", std::nullopt, std::nullopt, R"({"backend":null,"ws":null})"},
        {"empty ws", "https://b.example", "", R"({"backend":"https://b.example","ws":null})"},
        {"not text", std::string("\xff\xfe"), std::nullopt, R"({"backend":null,"ws":null})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        home.set_env("QUELLORY_BACKEND", c.backend);
        home.set_env("QUELLORY_WS", c.ws);
        EXPECT_EQ(call("desktop_runtime_config", json::object())->payload, c.answer);
    }
}

TEST_F(Dispatch, CallSoundKeepKeepsOneRingtone) {
    EXPECT_TRUE(keep("123", "first")->ok);
    EXPECT_EQ(sound_files(), std::vector<std::string>{"123.m4a"});
    // Leftovers of any kind go once a copy is kept.
    fs::create_directories(sounds() / "stale-folder");
    std::ofstream(sounds() / "9.part") << "half";

    auto second = keep("456", "second");
    EXPECT_TRUE(second->ok);
    EXPECT_EQ(second->payload, "null");
    EXPECT_EQ(sound_files(), std::vector<std::string>{"456.m4a"});
    EXPECT_EQ(test_support::read_file(sounds() / "456.m4a"), "second");

    // The same id again replaces the file.
    EXPECT_TRUE(keep("456", "third")->ok);
    EXPECT_EQ(test_support::read_file(sounds() / "456.m4a"), "third");

    // The array form, at its largest.
    auto [invoke, answer] = make_invoke("call_sound_keep", json::array({0, 255, 7}));
    invoke.json_headers["sound-id"] = "77";
    EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(test_support::read_file(sounds() / "77.m4a"), std::string("\x00\xff\x07", 3));

    EXPECT_TRUE(keep("12345678901234567890", std::string(lib::call_sound_max_bytes, 'x'))->ok);
    EXPECT_EQ(fs::file_size(sounds() / "12345678901234567890.m4a"), lib::call_sound_max_bytes);
}

TEST_F(Dispatch, CallSoundKeepRefusesAndWritesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::string bytes;
        std::string label;
        std::string url;
        const char* refusal;
    };
    const std::string one = "x";
    const Case cases[] = {
        {"secondary window", "1", one, "call-1", frontend, "not this page's"},
        {"foreign page in main", "1", one, "main", "https://sso.example/login", "not this page's"},
        {"api page in main", "1", one, "main", "https://app.murmurly.chat/api/v1/x", "not this page's"},
        {"letters", "12a", one, "main", frontend, "not a call sound"},
        {"empty id", "", one, "main", frontend, "not a call sound"},
        {"no id", std::nullopt, one, "main", frontend, "not a call sound"},
        {"21 digits", "123456789012345678901", one, "main", frontend, "not a call sound"},
        {"path in id", "../1", one, "main", frontend, "not a call sound"},
        {"invisible byte in id", std::string("1\x01"), one, "main", frontend, "not a call sound"},
        {"empty body", "1", "", "main", frontend, "not a call sound"},
        {"one byte over", "1", std::string(lib::call_sound_max_bytes + 1, 'x'), "main", frontend,
         "the copy's bytes, raw or an array of bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = keep(c.id, c.bytes, c.label, c.url);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->payload, c.refusal);
    }
    const json bad_arrays[] = {json::array({1, 256}), json::array({-1}), json::array({1.5}), json::array({"a"}),
                               json::object({{"bytes", json::array({1})}}), json("bytes")};
    for (const json& body : bad_arrays) {
        SCOPED_TRACE(body.dump());
        auto [invoke, answer] = make_invoke("call_sound_keep", body);
        invoke.json_headers["sound-id"] = "5";
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_EQ(answer->payload, "the copy's bytes, raw or an array of bytes");
    }
    EXPECT_FALSE(fs::exists(sounds()));
}

TEST_F(Dispatch, CallSoundKeepReportsTheSystemsError) {
    // The cache folder is a file: the sounds folder cannot be made.
    home.write(".cache/app.murmurly.mac", "not a folder");
    auto answer = keep("1", "x");
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->payload, "Not a directory (os error 20)");
}

TEST_F(Dispatch, CallNoticeArgumentsAreCheckedInOrder) {
    const json good = {{"id", "1"}, {"title", "t"}, {"body", "b"}, {"audible", true}, {"remainingMs", 30000},
                       {"sound", nullptr}};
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
}

}  // namespace
