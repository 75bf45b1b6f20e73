/*
 * Checks which signalling addresses signal_url builds and which it refuses. It takes a server URL,
 * a token and the host of the page, and returns the address to connect to or nullopt. The first
 * table pairs inputs that pass with their exact result; the others hold inputs that must be
 * refused because of the URL, the token or a domain that is only a public suffix.
 */
#include "screen/remote_control_share.hpp"

#include <gtest/gtest.h>

namespace {

using remote_control_share::signal_url;

TEST(SignalUrl, BuildsTheRoomAddressFromThePartsThatPass) {
    // The rows pin how the address is rebuilt: host case and port stay, query and fragment go,
    // trailing slashes are cut, and rtc is added to the path unless the path already ends in it.
    // Hosts are compared without regard to case. Plain ws passes for the loopback names whatever
    // the page's host is, while wss needs the page's own host or one under the same domain; the
    // last row shows that it may lie a label deeper.
    const struct {
        const char* url;
        const char* token;
        const char* page_host;
        const char* address;
    } cases[] = {
        {"wss://rtc.murmurly.chat/", "T.k-1_", "app.murmurly.chat",
         "wss://rtc.murmurly.chat/rtc?access_token=T.k-1_&auto_subscribe=0"},
        {"wss://RTC.Murmurly.CHAT:7443/lk/rtc?x=1#frag", "t", "app.murmurly.chat",
         "wss://RTC.Murmurly.CHAT:7443/lk/rtc?access_token=t&auto_subscribe=0"},
        {"wss://app.murmurly.chat/lk///", "t", "APP.murmurly.chat",
         "wss://app.murmurly.chat/lk/rtc?access_token=t&auto_subscribe=0"},
        {"wss://localhost", "t", "localhost", "wss://localhost/rtc?access_token=t&auto_subscribe=0"},
        {"ws://localhost:7880", "t", "app.murmurly.chat", "ws://localhost:7880/rtc?access_token=t&auto_subscribe=0"},
        {"ws://127.0.0.1:1/", "t", "elsewhere.example", "ws://127.0.0.1:1/rtc?access_token=t&auto_subscribe=0"},
        {"ws://[::1]/rtc", "t", "elsewhere.example", "ws://[::1]/rtc?access_token=t&auto_subscribe=0"},
        {"wss://host", "t", "host", "wss://host/rtc?access_token=t&auto_subscribe=0"},
        {"wss://a.b.example.com", "t", "x.example.com", "wss://a.b.example.com/rtc?access_token=t&auto_subscribe=0"},
    };
    for (const auto& c : cases) {
        const auto address = signal_url(c.url, c.token, c.page_host);
        // Ends the test on a refusal, since the next line reads the optional.
        ASSERT_TRUE(address.has_value()) << c.url;
        EXPECT_EQ(*address, c.address) << c.url;
    }
}

TEST(SignalUrl, RefusesWhatCouldLeadElsewhere) {
    // The token goes into the query as it stands, so a character that would end it, add a
    // parameter or need escaping refuses the whole address. In the URL, text before an @ is
    // userinfo and the host is what follows, so the page's name can stand there without being the
    // host. In the look-alike row the escape \x82 ends before the y, which is no hex digit; a
    // letter from a to f would be read into it.
    const struct {
        const char* url;
        const char* token;
        const char* why;
    } cases[] = {
        {"ws://rtc.murmurly.chat/", "t", "ws to a host that is not loopback"},
        {"ws://LOCALHOST/", "t", "ws only to the loopback names as written"},
        {"ws://127.0.0.2/", "t", "ws only to the loopback names"},
        {"wss://localhost/", "t", "wss to a host that is not the page's site, loopback or not"},
        {"WSS://rtc.murmurly.chat/", "t", "the scheme in lower case only"},
        {"https://rtc.murmurly.chat/", "t", "another scheme"},
        {"wss:rtc.murmurly.chat/", "t", "no authority"},
        {"rtc.murmurly.chat", "t", "no scheme"},
        {"wss://evil.example/", "t", "another site"},
        {"wss://murmurly.chat.evil.example/", "t", "the page's domain further left"},
        {"wss://chat/", "t", "one label that is not the page's host"},
        {"wss://user@rtc.murmurly.chat/", "t", "userinfo"},
        {"wss://app.murmurly.chat@evil.example/", "t", "userinfo naming the page"},
        {"wss://evil.example\\@app.murmurly.chat/", "t", "a backslash"},
        {"wss://rtc.murmurly.chat\\evil.example/", "t", "a backslash in the host"},
        {"wss://rtc%2emurmurly.chat/", "t", "a percent-encoded dot"},
        {"wss://rtc.murmurly%2echat/", "t", "a percent-encoded dot in the parent"},
        {"wss://rtc.murmur\xc5\x82y.chat/", "t", "a look-alike letter outside ASCII"},
        {"wss://xn--murmurly-9db.chat/", "t", "a look-alike in its ASCII form"},
        {"wss://:443/", "t", "no host"},
        {"wss://rtc.murmurly.chat:44x/", "t", "a port that is not a number"},
        {"wss://rtc.murmurly.chat/", "", "an empty token"},
        {"wss://rtc.murmurly.chat/", "a b", "a blank in the token"},
        {"wss://rtc.murmurly.chat/", "a\"b", "a quote in the token"},
        {"wss://rtc.murmurly.chat/", "a'b", "a quote in the token"},
        {"wss://rtc.murmurly.chat/", "a/b", "a slash in the token"},
        {"wss://rtc.murmurly.chat/", "a=b", "an equals sign in the token"},
        {"wss://rtc.murmurly.chat/", "a%20", "a percent in the token"},
        {"wss://rtc.murmurly.chat/", "a&x=1", "another parameter in the token"},
        {"", "t", "nothing"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(signal_url(c.url, c.token, "app.murmurly.chat"), std::nullopt) << c.why << ": " << c.url;
    }
}

// Two hosts under a public suffix share nothing but the suffix: the two-label rule never lets them pass.
TEST(SignalUrl, APublicSuffixIsNeverTheSharedParent) {
    // In the second row the hosts agree in their last two labels, co.uk, although the sites
    // differ, so two equal labels at the end are not enough for a match.
    const struct {
        const char* url;
        const char* page_host;
    } cases[] = {
        {"wss://evil.co.uk/", "murmurly.co.uk"},
        {"wss://rtc.evil.co.uk/", "app.murmurly.co.uk"},
        {"wss://evil.github.io/", "murmurly.github.io"},
        {"wss://x.com.au/", "app.com.au"},
    };
    for (const auto& c : cases) EXPECT_EQ(signal_url(c.url, "t", c.page_host), std::nullopt) << c.url;
    // The same host is still itself.
    EXPECT_TRUE(signal_url("wss://murmurly.co.uk/", "t", "murmurly.co.uk").has_value());
}

}  // namespace
