#include "net/http.hpp"

#include "support/http_server.hpp"
#include "support/waits.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace {

TEST(NetHttp, RequestAndAnswer) {
    test_support::HttpServer server;
    server.route("POST", "/echo", [](const test_support::HttpRequest& request) {
        return test_support::HttpResponse{201, "application/x-protobuf", request.body + "!", {{"X-Kind", "echo"}}};
    });
    server.route("GET", "/moved", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{302, "text/plain", "", {{"Location", "/elsewhere"}}};
    });
    net::HttpRequest request;
    request.method = "POST";
    request.url = server.origin() + "/echo";
    request.headers = {{"Content-Type", "application/x-protobuf"}, {"Authorization", "Bearer t"}};
    request.body = std::string("a\0b", 3);
    auto answer = net::request(request);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 201);
    EXPECT_EQ(answer->body, std::string("a\0b!", 4));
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
    EXPECT_EQ(server.requests().size(), 2u);

    request.max_response_bytes = 2;
    EXPECT_EQ(net::request(request).error(), "too large");
}

TEST(NetHttp, TimeoutAndRefusals) {
    test_support::HttpServer server;
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    server.route("GET", "/slow", [&](const test_support::HttpRequest&) {
        std::unique_lock lock(mutex);
        released.wait(lock, [&] { return release; });
        return test_support::HttpResponse{};
    });
    auto slow = net::request({"GET", server.origin() + "/slow", {}, "", std::chrono::milliseconds(200), 1024});
    {
        std::lock_guard lock(mutex);
        release = true;
    }
    released.notify_all();
    ASSERT_FALSE(slow);
    EXPECT_EQ(slow.error(), "timeout");

    EXPECT_FALSE(net::request({"GET", "file:///etc/passwd", {}, "", std::chrono::seconds(1), 1024}));
    uint16_t closed_port = server.port();
    server.stop();
    EXPECT_FALSE(
        net::request({"GET", fmt::format("http://127.0.0.1:{}/", closed_port), {}, "", std::chrono::seconds(5), 1024}));
}

}  // namespace
