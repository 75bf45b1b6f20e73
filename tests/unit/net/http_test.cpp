/*
 * Runs the blocking HTTP client against a local test server and checks what it sends, what it
 * hands back, and each way it gives up: size limit, timeout, refused scheme, closed port and
 * abort. Failures come back as error text, not exceptions. Aborting is a switch for the whole
 * process that stays on until requests are resumed, so the test that turns it on also turns it
 * off.
 */
#include "net/http.hpp"

#include "support/http_server.hpp"
#include "support/stall.hpp"
#include "support/waits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(NetHttp, RequestAndAnswer) {
    test_support::HttpServer server;
    server.route("POST", "/echo", [](const test_support::HttpRequest& request) {
        // The added "!" shows that the body made the round trip through the handler, and the
        // mixed-case header is there for the lookup below.
        return test_support::HttpResponse{201, "application/x-protobuf", request.body + "!", {{"X-Kind", "echo"}}};
    });
    server.route("GET", "/moved", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{302, "text/plain", "", {{"Location", "/elsewhere"}}};
    });
    net::HttpRequest request;
    request.method = "POST";
    request.url = server.origin() + "/echo";
    request.headers = {{"Content-Type", "application/x-protobuf"}, {"Authorization", "Bearer t"}};
    // The length is given because the text holds a zero byte, at which a plain literal would end.
    request.body = std::string("a\0b", 3);
    auto answer = net::request(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, std::string("a\0b!", 4));
    // Header names come back in lower case: the server sent X-Kind.
    EXPECT_NE(std::find(answer->headers.begin(), answer->headers.end(),
                        std::pair<std::string, std::string>{"x-kind", "echo"}),
              answer->headers.end());
    auto seen = server.requests().back();
    EXPECT_EQ(seen.headers["authorization"], "Bearer t");
    EXPECT_EQ(seen.headers.count("expect"), 0u);

    // Redirects are answers, never followed.
    auto moved = net::request({"GET", server.origin() + "/moved", {}, "", test_support::wait_limit, 1024});
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->status, 302);
    // Following the redirect would have made /elsewhere a third request.
    EXPECT_EQ(server.requests().size(), 2u);

    request.max_response_bytes = 2;
    // The echo answers with four bytes, two over the limit.
    EXPECT_EQ(net::request(request).error(), "too large");
}

TEST(NetHttp, TimeoutAndRefusals) {
    test_support::HttpServer server;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    server.route("GET", "/slow", [&](const test_support::HttpRequest&) {
        std::unique_lock lock(mutex);
        // The handler answers only once the test lets it, so the request can end in no other way
        // than by its own 200 ms limit.
        released.wait(lock, [&] { return release; });
        return test_support::HttpResponse{};
    });
    auto slow = net::request({"GET", server.origin() + "/slow", {}, "", std::chrono::milliseconds(200), 1024});
    {
        // Done before any check that could leave the test, or the handler would go on waiting.
        // Setting the flag under the mutex keeps the wake-up from falling between the handler's
        // look at the flag and its wait.
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "timeout");

    // A scheme other than HTTP is refused even though a local file could be read that way.
    EXPECT_FALSE(net::request({"GET", "file:///etc/passwd", {}, "", std::chrono::seconds(1), 1024}));
    // A port that was in use a moment ago and has no listener after the stop, so the connection is
    // refused.
    uint16_t closed_port = server.port();
    server.stop();
    EXPECT_FALSE(
        net::request({"GET", fmt::format("http://127.0.0.1:{}/", closed_port), {}, "", std::chrono::seconds(5), 1024}));
}

// The program's exit: a request waiting on a silent server ends at once, long before its own time is up,
// and a later one is never sent; once requests resume they go out again.
TEST(NetHttp, AnAbortEndsTheRequestsInFlightAndRefusesLaterOnes) {
    auto stall = std::make_shared<test_support::Stall>();
    test_support::HttpServer server;
    server.route("GET", "/slow", [stall](const test_support::HttpRequest&) {
        stall->hold();
        return test_support::HttpResponse{};
    });
    server.route("GET", "/quick", [](const test_support::HttpRequest&) { return test_support::HttpResponse{}; });
    test_support::Stall::Guard let_go{stall};

    std::promise<std::expected<net::HttpResponse, std::string>> answer;
    // The request blocks its caller, so it needs a thread of its own while the test aborts it.
    std::thread asking([&] {
        // Its own limit lies past the test's wait, which only a hang reaches.
        answer.set_value(net::request({"GET", server.origin() + "/slow", {}, "", std::chrono::minutes(5), 1024}));
    });
    // Once the server holds the request it is surely in flight. An abort before that would test
    // the refusal of later requests instead.
    ASSERT_TRUE(stall->wait_asked(test_support::wait_limit));
    net::abort_requests();
    auto ended = answer.get_future();
    // Kept in a variable and checked after the join: leaving the test with a joinable thread would
    // end the process.
    bool in_time = ended.wait_for(test_support::wait_limit) == std::future_status::ready;
    // Should the abort have had no effect, this lets the server answer, so that the join still
    // returns.
    stall->release();
    asking.join();
    ASSERT_TRUE(in_time);
    auto aborted = ended.get();
    ASSERT_FALSE(aborted);
    EXPECT_EQ(aborted.error(), "aborted");

    auto later = net::request({"GET", server.origin() + "/quick", {}, "", test_support::wait_limit, 1024});
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), "aborted");
    // Still only /slow: the refused request never reached the server.
    EXPECT_EQ(server.requests().size(), 1u);

    net::resume_requests();
    auto again = net::request({"GET", server.origin() + "/quick", {}, "", test_support::wait_limit, 1024});
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(again->status, 200);
}

}  // namespace
