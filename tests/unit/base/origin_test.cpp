/*
 * Runs addresses through origin::of to get a scheme, host and port or nothing, then writes each
 * origin found back with origin::text, so one row covers both directions. A second table asks
 * origin::default_port directly; its 80 and 443 are the ports the first table expects where an
 * address names none.
 */
#include "base/origin.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Origin, TupleOriginAndItsText) {
    struct Case {
        const char* name;
        const char* address;
        std::optional<origin::Origin> expected;
        const char* text;  // ignored without an origin
    } cases[] = {
        {"https root", "https://app.murmurly.chat/", origin::Origin{"https", "app.murmurly.chat", 443},
         "https://app.murmurly.chat"},
        {"path, query and fragment drop", "https://app.murmurly.chat/c/42?x=1#y",
         origin::Origin{"https", "app.murmurly.chat", 443}, "https://app.murmurly.chat"},
        {"scheme and host lower-cased", "HTTPS://App.Murmurly.CHAT", origin::Origin{"https", "app.murmurly.chat", 443},
         "https://app.murmurly.chat"},
        {"explicit default port", "https://app.murmurly.chat:443/x", origin::Origin{"https", "app.murmurly.chat", 443},
         "https://app.murmurly.chat"},
        {"empty port is the default", "http://localhost:/", origin::Origin{"http", "localhost", 80},
         "http://localhost"},
        {"leading zeros", "http://localhost:05173/", origin::Origin{"http", "localhost", 5173},
         "http://localhost:5173"},
        {"other port kept", "http://127.0.0.1:8080/", origin::Origin{"http", "127.0.0.1", 8080},
         "http://127.0.0.1:8080"},
        {"port zero", "http://localhost:0/", origin::Origin{"http", "localhost", 0}, "http://localhost:0"},
        {"largest port", "http://localhost:65535/", origin::Origin{"http", "localhost", 65535},
         "http://localhost:65535"},
        {"ipv6 keeps brackets", "http://[::1]:80/", origin::Origin{"http", "[::1]", 80}, "http://[::1]"},
        {"user info is not the host", "https://evil.example@app.murmurly.chat/",
         origin::Origin{"https", "app.murmurly.chat", 443}, "https://app.murmurly.chat"},
        {"ws", "ws://localhost/socket", origin::Origin{"ws", "localhost", 80}, "ws://localhost"},
        {"wss on another port", "wss://app.murmurly.chat:8443", origin::Origin{"wss", "app.murmurly.chat", 8443},
         "wss://app.murmurly.chat:8443"},
        {"blob takes its maker's origin", "blob:https://app.murmurly.chat/5b1e",
         origin::Origin{"https", "app.murmurly.chat", 443}, "https://app.murmurly.chat"},
        {"blob unwrapped only once", "blob:blob:https://app.murmurly.chat/5b1e", std::nullopt, ""},
        {"port past 65535", "http://localhost:65536/", std::nullopt, ""},
        {"data", "data:text/html,hi", std::nullopt, ""},
        {"about", "about:blank", std::nullopt, ""},
        {"file", "file:///srv/index.html", std::nullopt, ""},
        {"other scheme", "ftp://127.0.0.1/", std::nullopt, ""},
        {"no host", "https:///path", std::nullopt, ""},
        {"no authority", "https:app.murmurly.chat", std::nullopt, ""},
        {"relative", "//app.murmurly.chat/", std::nullopt, ""},
        {"not an address", "not a url", std::nullopt, ""},
        {"empty", "", std::nullopt, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<origin::Origin> found = origin::of(c.address);
        EXPECT_EQ(found, c.expected);
        // Both sides are needed: an empty result must not be dereferenced, and a row that expects
        // no origin has no text to compare. A mismatch between the two was already reported by the
        // check above, which lets the loop go on.
        if (found && c.expected) {
            EXPECT_EQ(origin::text(*found), c.text);
        }
    }
}

// Zero is the answer for a scheme without a default port. The match is case-sensitive, so "HTTP"
// gives 0 as well; a caller has to lower-case the scheme first, as the origins expected above
// already are.
TEST(Origin, DefaultPorts) {
    struct Case {
        const char* scheme;
        uint16_t port;
    } cases[] = {{"http", 80}, {"ws", 80}, {"https", 443}, {"wss", 443}, {"ftp", 0}, {"HTTP", 0}, {"", 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.scheme);
        EXPECT_EQ(origin::default_port(c.scheme), c.port);
    }
}

}  // namespace
