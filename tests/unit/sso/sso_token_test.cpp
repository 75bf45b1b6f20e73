/*
 * Follows the second half of a sign-in, from the code in the callback to the script that gives the
 * page its result. An Outcome, which is a Token or an error word, runs through all of it:
 * read_token_answer makes one from a response body, exchange_code from a whole HTTP exchange,
 * hand_off_script writes it into the page's address, and hand_to_page decides whether the page may
 * have it. The exchange runs against a local HTTP server, and the hand-over against a callback
 * that collects scripts. Each hand-over needs a flow begun before it and leaves none running.
 */
#include "sso/sso_token.hpp"

#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sso_token::Outcome;
using sso_token::Token;

TEST(SsoToken, TokenAnswerNeedsAStringTokenAndA64BitExpiry) {
    struct Case {
        const char* body;
        Outcome outcome;
    };
    // The expiry must be a JSON integer that fits int64_t. 9223372036854775807 is the largest that
    // does, and one more must fail instead of wrapping to a negative number. Negative values are
    // in range and pass, since reading does not judge whether the token has expired. Unknown
    // members are ignored.
    const std::vector<Case> cases = {
        {R"({"access_token":"t1","expires_at":1700000000,"extra":true})", Token{"t1", 1700000000}},
        {R"({"access_token":"t1","expires_at":-5})", Token{"t1", -5}},
        {R"({"access_token":"t1","expires_at":9223372036854775807})", Token{"t1", INT64_MAX}},
        {R"({"access_token":"t1","expires_at":9223372036854775808})", std::unexpected("failed")},
        {R"({"access_token":"t1","expires_at":1e30})", std::unexpected("failed")},
        {R"({"access_token":"t1","expires_at":1.5})", std::unexpected("failed")},
        {R"({"access_token":"t1","expires_at":"1700000000"})", std::unexpected("failed")},
        {R"({"access_token":"t1"})", std::unexpected("failed")},
        {R"({"expires_at":1})", std::unexpected("failed")},
        {R"({"access_token":7,"expires_at":1})", std::unexpected("failed")},
        {R"(["t1",1])", std::unexpected("failed")},
        {"<html>not json</html>", std::unexpected("failed")},
        {"", std::unexpected("failed")},
    };
    for (const auto& c : cases) EXPECT_EQ(sso_token::read_token_answer(c.body), c.outcome) << c.body;
}

TEST(SsoToken, ExchangeAtTheOriginsTokenAddress) {
    test_support::HttpServer server;
    // The route refers to these two variables, so the loop below changes the server's next answer
    // by assigning to them before each exchange.
    int status = 200;
    std::string body = R"({"access_token":"tok","expires_at":42})";
    server.route("POST", "/api/v1/sso/app/token", [&](const test_support::HttpRequest&) {
        return test_support::HttpResponse{status, "application/json", body, {}};
    });
    sso_session::Flow flow{server.origin(), "/", std::nullopt, std::nullopt};

    struct Case {
        int status;
        std::string body;
        Outcome outcome;
    };
    // A 4xx status means the code was not accepted and gives "expired", whatever the body. A token
    // counts only with a 2xx status: the 500 case carries a perfectly good body and still gives
    // "failed".
    const std::vector<Case> cases = {
        {200, R"({"access_token":"tok","expires_at":42})", Token{"tok", 42}},
        {201, R"({"access_token":"tok","expires_at":42})", Token{"tok", 42}},
        {200, R"({"access_token":"tok"})", std::unexpected("failed")},
        {401, "{}", std::unexpected("expired")},
        {400, "", std::unexpected("expired")},
        {499, "", std::unexpected("expired")},
        {500, R"({"access_token":"tok","expires_at":42})", std::unexpected("failed")},
        {302, "", std::unexpected("failed")},
    };
    for (const auto& c : cases) {
        status = c.status;
        body = c.body;
        EXPECT_EQ(sso_token::exchange_code(flow, "verifier-text", {"co\"de", ""}), c.outcome) << c.status;
    }
    auto seen = server.requests();
    // One request a case shows that nothing is retried. It also guards the indexing of seen below.
    ASSERT_EQ(seen.size(), cases.size());
    EXPECT_EQ(seen[0].headers["content-type"], "application/json");
    // Compared as parsed JSON, so member order does not matter, and the quote in co"de shows that
    // the code is escaped and not pasted into the body.
    auto sent = nlohmann::json::parse(seen[0].body);
    EXPECT_EQ(sent, (nlohmann::json{{"code", "co\"de"}, {"code_verifier", "verifier-text"}}));

    // An error word from the window goes on without a request.
    EXPECT_EQ(sso_token::exchange_code(flow, "v", {"", "cancelled"}), Outcome(std::unexpected("cancelled")));
    EXPECT_EQ(server.requests().size(), cases.size());
}

TEST(SsoToken, NoAnswerIsFailed) {
    test_support::HttpServer server;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    server.route("POST", "/api/v1/sso/app/token", [&](const test_support::HttpRequest&) {
        std::unique_lock lock(mutex);
        // Holds the answer back until the test lets it go, so the exchange below can end only by
        // its own 200 ms limit. The predicate keeps a spurious wake-up from answering early.
        released.wait(lock, [&] { return release; });
        return test_support::HttpResponse{};
    });
    sso_session::Flow flow{server.origin(), "/", std::nullopt, std::nullopt};
    EXPECT_EQ(sso_token::exchange_code(flow, "v", {"c", ""}, std::chrono::milliseconds(200)),
              Outcome(std::unexpected("failed")));
    {
        // Must come before the server is stopped, or the handler would go on waiting for a release
        // that never comes. The flag is set under the mutex so that the handler cannot miss the
        // change between its check and its wait.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    server.stop();
    // Nobody listens any more.
    EXPECT_EQ(sso_token::exchange_code(flow, "v", {"c", ""}), Outcome(std::unexpected("failed")));
}

TEST(SsoToken, HandOffScriptPutsTheOutcomeInTheFragment) {
    // replaceState changes the address without loading anything or adding a history entry, so the
    // reload has to follow for the page to start again and read the fragment.
    EXPECT_EQ(
        sso_token::hand_off_script("/rooms/1?tab=a", Token{"t.k-1", 1700000000}),
        R"(history.replaceState(null, "", "/rooms/1?tab=a#access_token=t.k-1&token_type=Bearer&expires_at=1700000000"); location.reload();)");
    EXPECT_EQ(sso_token::hand_off_script("/", std::unexpected("cancelled")),
              R"(history.replaceState(null, "", "/#sso_error=cancelled"); location.reload();)");
    // A token with quotes stays inside its string literal.
    EXPECT_EQ(
        sso_token::hand_off_script("/", Token{"a\");alert(1);(\"", 1}),
        R"(history.replaceState(null, "", "/#access_token=a\");alert(1);(\"&token_type=Bearer&expires_at=1"); location.reload();)");
    // A lone FF byte is not UTF-8 and cannot be put in a JSON string. The fragment is then left
    // out, and the page still reloads at its path.
    EXPECT_EQ(sso_token::hand_off_script("/", Token{"\xff", 1}),
              R"(history.replaceState(null, "", "/"); location.reload();)");
}

TEST(SsoToken, HandOverEndsTheFlowAndLogsOnlyErrors) {
    test_support::TempHome home;
    auto log = test_support::app_log(home.path());
    (void)test_support::open_app_log(home.path());
    // The log may not exist before the first line is written, and a missing file counts as empty.
    auto log_text = [&] { return std::filesystem::exists(log) ? test_support::read_file(log) : std::string(); };
    sso_session::Flow flow{"https://chat.example.com", "/rooms", std::nullopt, std::nullopt};
    struct Case {
        std::optional<std::string> current;
        Outcome outcome;
        bool evaluated;
        std::string fragment;  // what the script carries after "#"
        std::string logged;    // the error word logged, if any
    };
    // The page need not be where it was when the sign-in began: the origin decides, and the script
    // leads to the flow's own path, /rooms. A different port is a different origin, and a page
    // without a known address gets nothing. In these refused cases the token is dropped and
    // "failed" is logged in its place.
    const std::vector<Case> cases = {
        {"https://chat.example.com/rooms/2", Token{"secret-token", 9}, true,
         "access_token=secret-token&token_type=Bearer&expires_at=9", ""},
        {"https://chat.example.com/", std::unexpected("expired"), true, "sso_error=expired", "expired"},
        // The page went elsewhere meanwhile: nothing reaches it.
        {"https://evil.example.net/", Token{"secret-token", 9}, false, "", "failed"},
        {"https://chat.example.com:8443/", Token{"secret-token", 9}, false, "", "failed"},
        {std::nullopt, Token{"secret-token", 9}, false, "", "failed"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(sso_session::begin_flow());
        std::vector<std::string> scripts;
        // Cases share one log, so the text present before the call is cut off to leave what this
        // hand-over added.
        auto before = log_text();
        sso_token::hand_to_page(flow, c.current, c.outcome, [&](std::string script) { scripts.push_back(script); });
        EXPECT_FALSE(sso_session::flow_running());
        ASSERT_EQ(scripts.size(), c.evaluated ? 1u : 0u) << c.current.value_or("(none)");
        if (c.evaluated) {
            // The closing quote in the search text makes sure that nothing follows the fragment
            // inside the string.
            EXPECT_NE(scripts[0].find("\"/rooms#" + c.fragment + "\""), std::string::npos) << scripts[0];
        }
        auto added = log_text().substr(before.size());
        if (c.logged.empty()) {
            EXPECT_EQ(added, "");
        } else {
            EXPECT_NE(added.find("sign-in through the system window: " + c.logged + "\n"), std::string::npos) << added;
        }
        // Holds for every case, also where the token was refused: an error line must not carry it.
        EXPECT_EQ(added.find("secret-token"), std::string::npos);
    }
}

}  // namespace
