/*
 * Talks to the tests' HTTP server over a real socket, with a small blocking client that makes a
 * new connection for each request. It fixes how a route is chosen and what is recorded.
 */
#include "support/http_server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <gtest/gtest.h>

namespace {

namespace beast = boost::beast;
namespace http = beast::http;

std::pair<int, std::string> fetch(uint16_t port, http::verb verb, const std::string& target, const std::string& body) {
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), port});
    http::request<http::string_body> request{verb, target, 11};
    request.set(http::field::host, "127.0.0.1");
    request.body() = body;
    // Sets Content-Length from the body, so it must come after the body is assigned.
    request.prepare_payload();
    http::write(socket, request);
    beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(socket, buffer, response);
    return {response.result_int(), response.body()};
}

TEST(HttpServer, RoutesByMethodAndPathAndRecordsRequests) {
    test_support::HttpServer server;
    server.route("POST", "/echo", [](const test_support::HttpRequest& r) {
        return test_support::HttpResponse{201, "text/plain", r.body + "|" + r.target, {}};
    });
    // The query plays no part in choosing the route, but the handler still sees it in target.
    EXPECT_EQ(fetch(server.port(), http::verb::post, "/echo?x=1", "hi"),
              std::make_pair(201, std::string("hi|/echo?x=1")));
    EXPECT_EQ(fetch(server.port(), http::verb::get, "/echo", "").first, 404);
    // The request answered with 404 is recorded as well, hence two.
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].path, "/echo");
    EXPECT_EQ(seen[0].headers.at("host"), "127.0.0.1");
}

}  // namespace
