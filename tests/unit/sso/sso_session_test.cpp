/*
 * Checks the parts of the app's sign-in that need no window or network, mostly with tables of
 * input and expected result. They follow a sign-in in order: a navigation is recognised and turned
 * into a Flow, fresh secrets are made, the address to open is built from both, and the callback is
 * reduced to a code or an error word. query_value reads addresses at both ends, so its decoding
 * rules hold for the navigation and for the callback. The running flag is shared by the whole
 * process, so a test that begins a flow must also end it.
 */
#include "sso/sso_session.hpp"

#include <boost/url/parse.hpp>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using sso_session::Flow;

constexpr const char* page = "https://chat.example.com/rooms/1";

// When a key is repeated the first value wins, so next=%2Fx%3Fy%3D1&next=/second gives /x?y=1. A
// key without "=" is present but empty, which differs from a missing key, and the app's own scheme
// is read like https.
TEST(SsoSession, QueryValueDecodesTheFormEncoding) {
    struct Case {
        const char* address;
        const char* key;
        std::optional<std::string> value;
    };
    const std::vector<Case> cases = {
        {"https://a.b/p?next=%2Fx%3Fy%3D1&next=/second", "next", "/x?y=1"},
        {"https://a.b/p?org=Acme+Corp", "org", "Acme Corp"},
        {"https://a.b/p?org", "org", ""},
        {"https://a.b/p?other=1", "org", std::nullopt},
        {"https://a.b/p", "org", std::nullopt},
        {"murmurly://sso?code=a%22b&state=s", "code", "a\"b"},
    };
    for (const auto& c : cases) EXPECT_EQ(sso_session::query_value(c.address, c.key), c.value) << c.address;
}

TEST(SsoSession, NextIsAPathOnTheSameOriginOrRoot) {
    struct Case {
        std::optional<std::string> next;
        std::string accepted;
        bool refused = true;  // with a reason for the log, and the page returns to "/"
    };
    // A browser reads a backslash in an https address as a slash and drops tabs and newlines, so
    // "/\evil" and "/<tab>/evil" would both become "//evil", which names another host. Encoded
    // surrogates and overlong forms such as C0 AF are not valid UTF-8 and are refused too. A
    // fragment is cut off an accepted path, yet the bytes in it still count: "/rooms#old" becomes
    // "/rooms", while "/rooms#\xff" is refused.
    const std::vector<Case> cases = {
        {std::nullopt, "/", false},
        {"/rooms/2?tab=files", "/rooms/2?tab=files", false},
        {"//evil", "/"},
        {"/\\evil", "/"},
        {"/\t/evil", "/"},
        {"/a\nb", "/"},
        {"/a\x7f", "/"},
        {"https://evil", "/"},
        {"rooms/2", "/"},
        {"", "/"},
        {"/rooms#old", "/rooms", false},
        {"/" + std::string(10 * 1024, 'a'), "/" + std::string(10 * 1024, 'a'), false},
        // The address goes into the page's script as a JSON string: only UTF-8 text can.
        {"/caf\xc3\xa9", "/caf\xc3\xa9", false},
        {"/\xff", "/"},
        {"/a\xc3", "/"},
        {"/\xc0\xaf", "/"},
        {"/\xed\xa0\x80", "/"},
        {"/rooms#\xff", "/"},
    };
    for (const auto& c : cases) {
        auto accepted = sso_session::accepted_next(c.next);
        EXPECT_EQ(accepted.value_or("/"), c.accepted) << c.next.value_or("(none)");
        // Checked apart from the value, since a refusal and a missing next both end at "/". A
        // missing next is no error and must not leave a reason in the log.
        EXPECT_EQ(!accepted, c.refused) << c.next.value_or("(none)");
        if (!accepted) {
            EXPECT_FALSE(accepted.error().empty());
        }
    }
}

TEST(SsoSession, OnlyTheMainViewsOwnHttpsSignInIsTaken) {
    struct Case {
        const char* label;
        const char* current;
        const char* target;
        std::optional<Flow> flow;
    };
    // A flow is taken when the view is "main", the page and the target share scheme, host and
    // port, and the path is exactly the init path: a trailing slash, port 444 or the app/init path
    // is enough to leave the navigation alone. The same goes for reauth=1, whereas reauth=0
    // changes nothing. A bad next does not cost the person the sign-in: next=%2F%FF&org=acme still
    // gives a flow, with "/" as the path and the org kept.
    const std::vector<Case> cases = {
        {"main", page, "https://chat.example.com/api/v1/sso/init?next=%2Frooms%2F1&org=acme&workspace=w1",
         Flow{"https://chat.example.com", "/rooms/1", "acme", "w1"}},
        {"main", "https://chat.example.com:8443/", "https://chat.example.com:8443/api/v1/sso/init",
         Flow{"https://chat.example.com:8443", "/", std::nullopt, std::nullopt}},
        {"main", page, "https://chat.example.com/api/v1/sso/init?reauth=0&next=//evil",
         Flow{"https://chat.example.com", "/", std::nullopt, std::nullopt}},
        {"main", page, "https://chat.example.com/api/v1/sso/init?next=%2F%FF&org=acme",
         Flow{"https://chat.example.com", "/", "acme", std::nullopt}},
        {"main", page, "https://chat.example.com/api/v1/sso/init?reauth=1", std::nullopt},
        {"call", page, "https://chat.example.com/api/v1/sso/init", std::nullopt},
        {"main", page, "https://other.example.com/api/v1/sso/init", std::nullopt},
        {"main", page, "https://chat.example.com:444/api/v1/sso/init", std::nullopt},
        {"main", "http://chat.example.com/", "http://chat.example.com/api/v1/sso/init", std::nullopt},
        {"main", page, "https://chat.example.com/api/v1/sso/init/", std::nullopt},
        {"main", page, "https://chat.example.com/api/v1/sso/app/init", std::nullopt},
        {"main", "about:blank", "https://chat.example.com/api/v1/sso/init", std::nullopt},
        {"main", page, "not an address", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sso_session::flow_of(c.label, c.current, c.target), c.flow) << c.label << " " << c.target;

    // A test build's backend on plain http: loopback hosts only.
    EXPECT_EQ(sso_session::flow_of("main", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/api/v1/sso/init"),
              std::nullopt);
    EXPECT_EQ(sso_session::flow_of("main", "http://127.0.0.1:5173/", "http://127.0.0.1:5173/api/v1/sso/init", true),
              (Flow{"http://127.0.0.1:5173", "/", std::nullopt, std::nullopt}));
    EXPECT_EQ(sso_session::flow_of("main", "http://a.example/", "http://a.example/api/v1/sso/init", true),
              std::nullopt);
}

TEST(SsoSession, OneFlowAtATime) {
    // The flag outlives a single test, so a flow left running by another one would make the checks
    // below meaningless. A second begin_flow is refused without disturbing the first, and one
    // end_flow is enough to allow the next.
    ASSERT_FALSE(sso_session::flow_running());
    EXPECT_TRUE(sso_session::begin_flow());
    EXPECT_FALSE(sso_session::begin_flow());
    EXPECT_TRUE(sso_session::flow_running());
    sso_session::end_flow();
    EXPECT_TRUE(sso_session::begin_flow());
    sso_session::end_flow();
}

TEST(SsoSession, SecretsAreFreshBase64UrlAndTheChallengeIsS256) {
    // The example of RFC 7636, appendix B.
    EXPECT_EQ(sso_session::challenge_of("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
    std::set<std::string> seen;
    for (int i = 0; i < 8; ++i) {
        auto secrets = sso_session::make_secrets();
        ASSERT_TRUE(secrets);
        // Unpadded base64url carries 6 bits a character, so 43 characters hold 32 bytes and 22
        // hold 16. RFC 7636 wants a verifier of at least 43 characters, so a shorter one could be
        // turned down by the server.
        EXPECT_EQ(secrets->verifier.size(), 43u);
        EXPECT_EQ(secrets->state.size(), 22u);
        EXPECT_EQ(secrets->challenge, sso_session::challenge_of(secrets->verifier));
        for (const auto& text : {secrets->verifier, secrets->state})
            EXPECT_EQ(text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                      std::string::npos);
        // Verifiers and states go into the same set, so a state that repeats a verifier fails as
        // well as a value repeated between rounds.
        EXPECT_TRUE(seen.insert(secrets->verifier).second);
        EXPECT_TRUE(seen.insert(secrets->state).second);
    }
}

TEST(SsoSession, InitAddressCarriesThePkceAndTheStateInOrder) {
    // The fields are verifier, challenge and state. The verifier "v" must not show up in the
    // address: it is sent later with the code, and PKCE protects nothing if both travel together.
    sso_session::Secrets secrets{"v", "chal", "st"};
    EXPECT_EQ(sso_session::init_address({"https://chat.example.com", "/", std::nullopt, std::nullopt}, secrets),
              "https://chat.example.com/api/v1/sso/app/init?redirect_uri=murmurly%3A%2F%2Fsso&code_challenge=chal"
              "&code_challenge_method=S256&state=st");
    auto full = sso_session::init_address({"https://chat.example.com:8443", "/", "A&B Co", "w=1"}, secrets);
    EXPECT_EQ(full.substr(0, full.find('?')), "https://chat.example.com:8443/api/v1/sso/app/init");
    // Optional values come after the state and are form-encoded, so the "&" and "=" inside them
    // cannot start a new parameter: "A&B Co" becomes A%26B+Co.
    EXPECT_EQ(full.substr(full.find("&state=")), "&state=st&org=A%26B+Co&workspace=w%3D1");
    EXPECT_EQ(sso_session::query_value(full, "org"), "A&B Co");
    EXPECT_EQ(sso_session::query_value(full, "workspace"), "w=1");
    EXPECT_EQ(sso_session::query_value(full, "redirect_uri"), "murmurly://sso");
}

TEST(SsoSession, CallbackGivesTheCodeOrOneErrorWord) {
    struct Case {
        std::optional<std::string> callback;
        bool cancelled;
        std::string code;
        std::string error;
    };
    // The state must be there exactly once and match, so a repeated one fails even when both
    // copies are right. Scheme and host must match too. An error word passes through if it is one
    // of the known ones; anything else, such as %3Cscript%3E, becomes "failed", even with a code
    // beside it. Without a callback, the cancelled flag decides between "cancelled" and "failed".
    const std::vector<Case> cases = {
        {"murmurly://sso?code=abc&state=S", false, "abc", ""},
        {"murmurly://sso?state=S&code=a%22b'c", false, "a\"b'c", ""},
        {std::nullopt, true, "", "cancelled"},
        {std::nullopt, false, "", "failed"},
        {"murmurly://sso?code=abc", false, "", "failed"},
        {"murmurly://sso?code=abc&state=T", false, "", "failed"},
        {"murmurly://sso?code=abc&state=S&state=S", false, "", "failed"},
        {"murmurly://sso?code=abc&state=T&state=S", false, "", "failed"},
        {"murmurly://other?code=abc&state=S", false, "", "failed"},
        {"https://sso?code=abc&state=S", false, "", "failed"},
        {"murmurly://sso?state=S", false, "", "failed"},
        {"murmurly://sso?state=S&code=", false, "", "failed"},
        {"murmurly://sso?state=S&error=cancelled", false, "", "cancelled"},
        {"murmurly://sso?state=S&error=provider", false, "", "provider"},
        {"murmurly://sso?state=S&error=expired", false, "", "expired"},
        {"murmurly://sso?state=S&error=denied", false, "", "denied"},
        {"murmurly://sso?state=S&error=%3Cscript%3E&code=abc", false, "", "failed"},
        {"not a callback", false, "", "failed"},
    };
    for (const auto& c : cases) {
        auto result = sso_session::read_callback(c.callback, c.cancelled, "S");
        EXPECT_EQ(result.code, c.code) << c.callback.value_or("(none)");
        EXPECT_EQ(result.error, c.error) << c.callback.value_or("(none)");
    }
}

}  // namespace
