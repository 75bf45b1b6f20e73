/*
 * Checks the rules that decide where a page may load and what happens to an address that may not.
 * The first tests cover the comparison underneath: the parent domain of a host, and whether an
 * address belongs to the main page's site. The later ones cover decisions about main window
 * navigations, documents in page windows, new windows and media capture. Addresses sent out go
 * through a lib::Opener, which here only records them in a list. The sign-in flow is state kept
 * between calls, so the main window tests reset it and depend on the order of their steps.
 */
#include "lib/navigation.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Kind = lib::NewWindowDecision::Kind;

// An address that does not parse counts as another site, so the table can hold malformed ones
// beside the rest.
bool same_site(const std::string& a, const std::string& b) {
    auto url_a = lib::parse_url(a), url_b = lib::parse_url(b);
    return url_a && url_b && lib::is_same_site(*url_a, *url_b);
}

TEST(ParentDomain, HostLessItsFirstLabelButNeverAPublicSuffix) {
    struct Case {
        const char* url;
        // No value means that the address has no host, as with mailto and about.
        std::optional<std::string> parent;
    };
    const Case cases[] = {
        {"https://a.b.c/", "b.c"},
        {"https://b.c/", "b.c"},
        {"http://localhost:5173/", "localhost"},
        {"https://A.Example.COM/", "example.com"},
        {"https://deep.a.example.com/", "a.example.com"},
        // The rest would be a suffix strangers share: the host is its own parent.
        {"https://own.github.io/", "own.github.io"},
        {"https://shop.co.uk/", "shop.co.uk"},
        {"https://a.shop.co.uk/", "shop.co.uk"},
        {"https://127.0.0.1:8080/", "127.0.0.1"},
        {"https://[::1]/", "[::1]"},
        {"mailto:someone@example.com", std::nullopt},
        {"about:blank", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        auto url = lib::parse_url(c.url);
        // Every address here has to parse, so an empty result below comes from parent_domain and
        // not from a parser that failed.
        ASSERT_TRUE(url);
        EXPECT_EQ(lib::parent_domain(*url), c.parent);
    }
}

TEST(SameSite, OriginOrHttpsUnderTheParentDomain) {
    struct Case {
        const char* a;
        const char* main;
        // The two columns differ only for addresses under "/api/", which belong to the site but
        // are not pages of it. "/api" without the closing slash is still a page, and "/%61pi/x" is
        // not, as "%61" is an encoded "a".
        bool same_site;
        bool same_site_page;
    };
    const Case cases[] = {
        {"https://a.b.c/x", "https://a.b.c/", true, true},
        {"https://d.b.c/x", "https://a.b.c/", true, true},
        {"https://b.c/", "https://a.b.c/", true, true},
        {"http://d.b.c/", "https://a.b.c/", false, false},
        {"http://a.b.c/", "https://a.b.c/", false, false},
        {"https://d.b.c/", "http://a.b.c/", false, false},
        {"https://d.b.c:8443/", "https://a.b.c/", true, true},
        {"http://127.0.0.1:5173/chat", "http://127.0.0.1:5173/", true, true},
        {"http://127.0.0.1:5174/", "http://127.0.0.1:5173/", false, false},
        {"https://10.0.0.1/", "https://127.0.0.1/", false, false},
        {"https://APP.EXAMPLE.COM/", "https://app.example.com/", true, true},
        // Look-alikes.
        {"https://app.example.com.evil.net/", "https://app.example.com/", false, false},
        {"https://app.example.com@evil.net/", "https://app.example.com/", false, false},
        {"https://evil-example.com/", "https://app.example.com/", false, false},
        {"https://xn--exmple-cua.com/", "https://app.example.com/", false, false},
        {"https://app.example.com./", "https://app.example.com/", false, false},
        {"https://evil.net\\@app.example.com/", "https://app.example.com/", false, false},
        {"https://other.github.io/", "https://own.github.io/", false, false},
        // Pages and the API.
        {"https://app.example.com/api/v1/x", "https://app.example.com/", true, false},
        {"https://app.example.com/api", "https://app.example.com/", true, true},
        {"https://app.example.com/apix/", "https://app.example.com/", true, true},
        {"https://app.example.com/%61pi/x", "https://app.example.com/", true, false},
        {"blob:https://app.example.com/1234", "https://app.example.com/", false, false},
        {"data:text/html,hi", "https://app.example.com/", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.a) + " on " + c.main);
        EXPECT_EQ(same_site(c.a, c.main), c.same_site);
        auto a = lib::parse_url(c.a), main = lib::parse_url(c.main);
        // The dereferences are reached only when both addresses parsed.
        EXPECT_EQ(a && main && lib::is_same_site_page(*a, *main), c.same_site_page);
    }
}

// Holds the main page, the list of opened addresses and a short way to ask the policy. The sign-in
// flow is not a member: it lives in the library and would carry over from one test to the next.
class MainNavigation : public ::testing::Test {
protected:
    // Each test begins and ends outside a sign-in flow, left as the program leaves one: the main page ends it.
    void SetUp() override { end_sign_in_flow(); }
    void TearDown() override { end_sign_in_flow(); }
    static void end_sign_in_flow() {
        // The call is made for its effect on the flow, hence the ignored result. Passing the main
        // page as both the target and the site makes it the app page that ends a flow.
        auto page = lib::main_page_url("https://app.example.com/");
        (void)lib::leaves_app_site(*page, *page);
        ASSERT_FALSE(lib::sign_in_flow());
    }

    std::vector<std::string> opened;
    // The opener writes to the list through this, so tests see at once what was sent out.
    lib::Opener open = [this](const std::string& url) { opened.push_back(url); };
    // A test may replace this before it calls go, to try another site or none.
    std::optional<boost::urls::url> main = lib::main_page_url("https://app.example.com/");

    // True means that the page may load in the main window; false means it may not, whether or not
    // the address was handed to the opener.
    bool go(const std::string& url) { return lib::navigation_policy(url, main, open); }
};

// The two flags are separate because "not a url" is neither loaded nor opened, while an off-site
// address is refused here and opened outside. Schemes compare without regard to case, so "MAILTO:"
// leaves like "mailto:".
TEST_F(MainNavigation, StaysOnTheSiteAndSendsTheRestOut) {
    struct Case {
        const char* url;
        bool allowed;
        bool opened;
    };
    const Case cases[] = {
        {"https://app.example.com/chat/1", true, false},
        {"https://files.example.com/x", true, false},
        {"https://app.example.com/api/v1/files/1", true, false},
        {"https://evil.net/", false, true},
        {"http://app.example.com/", false, true},
        {"https://app.example.com.evil.net/", false, true},
        {"https://app.example.com@evil.net/", false, true},
        {"mailto:someone@example.com", false, true},
        {"tel:+123", false, true},
        {"sms:+123", false, true},
        {"facetime:someone", false, true},
        {"facetime-audio:someone", false, true},
        {"maps:q=here", false, true},
        {"x-apple.systempreferences:privacy", false, true},
        {"MAILTO:someone@example.com", false, true},
        {"about:blank", true, false},
        {"blob:https://app.example.com/1", true, false},
        {"data:text/html,hi", true, false},
        {"javascript:alert(1)", true, false},
        {"not a url", false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        // The list is shared by the whole loop, and each case expects at most one entry of its
        // own.
        opened.clear();
        EXPECT_EQ(go(c.url), c.allowed);
        EXPECT_EQ(opened.size(), c.opened ? 1u : 0u);
        // None of these addresses starts a flow, not even the one under "/api/v1/files/".
        EXPECT_FALSE(lib::sign_in_flow());
    }
}

TEST_F(MainNavigation, ASignInFlowLetsOffSitePagesInUntilAnAppPage) {
    // The start of the sign-in is itself an address on the site, and going there is what turns the
    // flow on.
    EXPECT_TRUE(go("https://app.example.com/api/v1/sso/init?x=1"));
    EXPECT_TRUE(lib::sign_in_flow());
    // The same address is refused further down, once the flow has ended; here it loads because of
    // the flow.
    EXPECT_TRUE(go("https://login.identity.net/authorize"));
    EXPECT_TRUE(go("https://app.example.com/api/v1/sso/callback"));
    EXPECT_TRUE(lib::sign_in_flow());
    // The parent domain's own host keeps the flow; any other app page ends it.
    EXPECT_TRUE(go("https://example.com/"));
    EXPECT_TRUE(lib::sign_in_flow());
    EXPECT_TRUE(go("https://app.example.com/chat"));
    EXPECT_FALSE(lib::sign_in_flow());
    EXPECT_FALSE(go("https://login.identity.net/authorize"));
    // A single entry shows that the first visit to this address, during the flow, was not sent
    // out.
    EXPECT_EQ(opened, std::vector<std::string>{"https://login.identity.net/authorize"});

    // A second path that starts a flow, apart from the sso one.
    EXPECT_TRUE(go("https://app.example.com/api/v1/auth/cp/start"));
    EXPECT_TRUE(lib::sign_in_flow());
    // External schemes still leave while a flow runs.
    EXPECT_FALSE(go("mailto:help@example.com"));
}

// The parent domain of localhost is localhost itself. The exception for the parent domain's own
// host would otherwise cover the app's own pages, and the flow would not end.
TEST_F(MainNavigation, WithoutAParentDomainEveryAppPageEndsTheFlow) {
    main = lib::main_page_url("http://localhost:5173/");
    EXPECT_TRUE(go("http://localhost:5173/api/v1/sso/init"));
    EXPECT_TRUE(lib::sign_in_flow());
    EXPECT_TRUE(go("https://idp.example.net/"));
    EXPECT_TRUE(go("http://localhost:5173/"));
    EXPECT_FALSE(lib::sign_in_flow());
}

TEST_F(MainNavigation, WithoutAMainPageOnlyExternalSchemesLeave) {
    // Without a main page there is no site to compare with, so web addresses load in place and are
    // not sent out.
    main = std::nullopt;
    EXPECT_TRUE(go("https://evil.net/"));
    EXPECT_FALSE(go("mailto:a@b.c"));
    EXPECT_EQ(opened, std::vector<std::string>{"mailto:a@b.c"});
}

TEST(SecondaryNavigation, OnlyExternalSchemesLeave) {
    std::vector<std::string> opened;
    lib::Opener open = [&](const std::string& url) { opened.push_back(url); };
    // This policy is given no main page, so an address on the site and one off it are treated
    // alike.
    EXPECT_TRUE(lib::secondary_navigation_policy("https://evil.net/", open));
    EXPECT_TRUE(lib::secondary_navigation_policy("https://app.example.com/call", open));
    EXPECT_FALSE(lib::secondary_navigation_policy("mailto:a@b.c", open));
    EXPECT_EQ(opened, std::vector<std::string>{"mailto:a@b.c"});
}

// What a window made for a page takes for its top frame, and what goes to the person's browser instead: by
// the document, by who started its navigation, and by the person's act.
TEST(PageWindowDocuments, OnlyTheSitesPagesShowAndOnlyThePersonSendsTheRestOut) {
    const auto main = lib::main_page_url("https://app.example.com/");
    const std::string call = "https://app.example.com/call?room=1";
    struct Case {
        const char* name;
        std::string url;
        // The flag tells whether the person started the navigation. The first address is the
        // document that started it, empty when none is named; the second is the page in the
        // window, empty when the window has just been opened.
        shell::TopFrameStart start;
        bool shown;
        bool to_browser;
    };
    // Being on the site is not enough to be shown: the call page sent by a frame of evil.net is
    // turned away too. A blob is judged by the origin inside its address.
    const Case cases[] = {
        {"the site's call page, opened", call, {false, "https://app.example.com/chat", ""}, true, false},
        {"the site's page, by the call page",
         "https://app.example.com/call?room=2",
         {false, "https://app.example.com/", call},
         true,
         false},
        {"a subdomain's page over https", "https://files.example.com/doc", {false, "", call}, true, false},
        {"about:blank", "about:blank", {}, true, false},
        {"the site's own blob", "blob:https://app.example.com/5f1c", {false, "", call}, true, false},
        {"another site's blob", "blob:https://evil.net/5f1c", {false, "", call}, false, false},
        {"another site's page, sent by its frame",
         "https://evil.net/landing",
         {false, "https://evil.net/try", call},
         false,
         false},
        {"the site's page, sent by a frame of another site",
         "https://app.example.com/call?room=3",
         {false, "https://evil.net/try", call},
         false,
         false},
        {"another site's page, named by no document", "https://evil.net/landing", {false, "", call}, false, false},
        {"another site's page, by the person's click",
         "https://evil.net/landing",
         {true, "https://evil.net/", call},
         false,
         true},
        {"another site's page, by the site's own page",
         "https://docs.example.net/",
         {false, "https://app.example.com/", call},
         false,
         false},
        {"another site's page, by a sibling host of the site",
         "https://docs.example.net/",
         {false, "https://files.example.com/", call},
         false,
         false},
    };
    for (const Case& one : cases) {
        SCOPED_TRACE(one.name);
        std::vector<std::string> opened;
        lib::Opener open = [&](const std::string& url) {
            // The person's act is weighed in this opener, which takes an address only when the
            // flag is set. So the clicked case alone expects an entry, and the site's own page
            // gets nothing out without a click.
            if (one.start.persons) opened.push_back(url);
        };
        EXPECT_EQ(lib::page_window_document_arrives("call-1", one.url, one.start, main, open), one.shown);
        EXPECT_EQ(opened, one.to_browser ? std::vector<std::string>{one.url} : std::vector<std::string>{});
    }
}

// The opener is the page that asked for the window. The site's call, entity and main window
// addresses get their treatment only when that page is on the site too; from a foreign opener or
// none, the call page opens outside.
TEST(NewWindow, SortedByOpenerAndPath) {
    const auto main = lib::main_page_url("https://app.example.com/");
    const std::string own = "https://app.example.com/chat/7";
    struct Case {
        const char* name;
        std::string target;
        std::string opener;
        // The second field is the window's label, made of the kind and the id: "sheet=42" gives
        // "window-sheet-42". The third is an address for the main window; it stays empty for the
        // bare home page and holds the full address when there is a query or another path.
        lib::NewWindowDecision decision;
    };
    // An entity address needs exactly one pair with a known lower-case kind and an id in plain
    // ASCII digits, without sign or leading zero. The largest id taken is 9223372036854775807, the
    // top of a signed 64-bit integer, and one more is refused. A sibling host, though of the same
    // site, opens outside.
    const Case cases[] = {
        {"call", "https://app.example.com/call?room=1", own, {Kind::call_window}},
        {"sheet", "https://app.example.com/window?sheet=42", own, {Kind::entity_window, "window-sheet-42"}},
        {"canvas", "https://app.example.com/window?canvas=1", own, {Kind::entity_window, "window-canvas-1"}},
        {"board",
         "https://app.example.com/window?board=9223372036854775807",
         own,
         {Kind::entity_window, "window-board-9223372036854775807"}},
        {"c", "https://app.example.com/window?c=5", own, {Kind::entity_window, "window-c-5"}},
        {"leading zero", "https://app.example.com/window?sheet=042", own, {Kind::refuse}},
        {"empty id", "https://app.example.com/window?sheet=", own, {Kind::refuse}},
        {"no value", "https://app.example.com/window?sheet", own, {Kind::refuse}},
        {"past int64", "https://app.example.com/window?sheet=9223372036854775808", own, {Kind::refuse}},
        {"sign", "https://app.example.com/window?sheet=-1", own, {Kind::refuse}},
        {"plus", "https://app.example.com/window?sheet=%2B1", own, {Kind::refuse}},
        {"other kind", "https://app.example.com/window?note=1", own, {Kind::refuse}},
        {"upper kind", "https://app.example.com/window?SHEET=1", own, {Kind::refuse}},
        {"two pairs", "https://app.example.com/window?sheet=1&board=2", own, {Kind::refuse}},
        {"trailing pair", "https://app.example.com/window?sheet=1&", own, {Kind::refuse}},
        {"no query", "https://app.example.com/window", own, {Kind::refuse}},
        {"empty query", "https://app.example.com/window?", own, {Kind::refuse}},
        {"unicode digits", "https://app.example.com/window?sheet=%D9%A1", own, {Kind::refuse}},
        {"zephyn sign-in", "https://app.example.com/api/v1/zephyn/oauth/start", own, {Kind::open_outside}},
        {"home", "https://app.example.com/", own, {Kind::show_main}},
        {"home with query", "https://app.example.com/?c=1", own, {Kind::show_main, {}, "https://app.example.com/?c=1"}},
        {"other page",
         "https://app.example.com/settings",
         own,
         {Kind::show_main, {}, "https://app.example.com/settings"}},
        {"off-site", "https://evil.net/window?sheet=1", own, {Kind::open_outside}},
        {"sibling host", "https://files.example.com/call", own, {Kind::open_outside}},
        {"look-alike", "https://app.example.com.evil.net/call", own, {Kind::open_outside}},
        {"userinfo", "https://app.example.com@evil.net/call", own, {Kind::open_outside}},
        {"foreign opener", "https://app.example.com/call", "https://evil.net/", {Kind::open_outside}},
        {"no opener", "https://app.example.com/call", "", {Kind::open_outside}},
        {"blob", "blob:https://app.example.com/5e1a", own, {Kind::blob_window}},
        {"foreign blob", "blob:https://evil.net/5e1a", own, {Kind::refuse}},
        {"blob from foreign", "blob:https://app.example.com/5e1a", "https://evil.net/", {Kind::refuse}},
        {"mailto", "mailto:a@b.c", own, {Kind::open_outside}},
        {"mailto from foreign", "mailto:a@b.c", "https://evil.net/", {Kind::open_outside}},
        {"javascript", "javascript:alert(1)", own, {Kind::refuse}},
        {"data", "data:text/html,hi", own, {Kind::refuse}},
        {"about", "about:blank", own, {Kind::refuse}},
        {"backslashes", "https:\\\\evil.net\\call", own, {Kind::refuse}},
        {"not a url", "call", own, {Kind::refuse}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::sort_new_window(c.target, c.opener, main), c.decision);
    }
    // With no main page known, even the call address is refused and not passed to the browser.
    EXPECT_EQ(lib::sort_new_window("https://app.example.com/call", own, std::nullopt),
              lib::NewWindowDecision{Kind::refuse});
}

TEST(NewWindow, CallWindowsAndBlobViewsShareOneCounter) {
    std::string first = lib::next_page_window_label(true);
    // An assertion that ends the test, since the next line cuts off five characters and reads the
    // rest as a number.
    ASSERT_TRUE(first.starts_with("call-"));
    // The counter belongs to the library and may have moved before this test, so the later labels
    // are worked out from the first: after "call-3" come "view-4" and "call-5".
    uint64_t n = std::stoull(first.substr(5));
    EXPECT_EQ(lib::next_page_window_label(false), "view-" + std::to_string(n + 1));
    EXPECT_EQ(lib::next_page_window_label(true), "call-" + std::to_string(n + 2));
}

TEST(MediaCapture, GrantedToPagesOfTheSiteOnly) {
    const auto main = lib::main_page_url("https://app.example.com/");
    struct Case {
        const char* url;
        shell::CaptureDecision decision;
    };
    // The answers follow the rule for pages of the site: another host under the parent domain is
    // granted over https, while an address under "/api/" is denied although it is on the site. An
    // empty address is denied as well.
    const Case cases[] = {
        {"https://app.example.com/call?room=1", shell::CaptureDecision::grant},
        {"https://meet.example.com/", shell::CaptureDecision::grant},
        {"https://app.example.com/api/v1/x", shell::CaptureDecision::deny},
        {"https://evil.net/", shell::CaptureDecision::deny},
        {"http://app.example.com/", shell::CaptureDecision::deny},
        {"about:blank", shell::CaptureDecision::deny},
        {"", shell::CaptureDecision::deny},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(lib::decide_media_capture(c.url, main), c.decision);
    }
    // Without a main page no address can be on the site, so the answer is to deny.
    EXPECT_EQ(lib::decide_media_capture("https://app.example.com/", std::nullopt), shell::CaptureDecision::deny);
}

// A page the main window could not load is logged with its place and the engine's reason; what its query or
// fragment carries (a sign-in's code or token) stays out of the log.
TEST(PageFailure, TheLogLineNamesThePlaceAndTheReason) {
    // An address with neither query nor fragment appears unchanged, port and closing slash
    // included.
    EXPECT_EQ(lib::page_failure_line("http://localhost:5173/", "Could not connect: Connection refused"),
              "the main window could not load http://localhost:5173/: Could not connect: Connection refused");
    // Both parts are cut off, from the "?" on, and the path "/after" stays to show which page
    // failed.
    EXPECT_EQ(lib::page_failure_line("https://app.murmurly.chat/after?code=secret#access_token=t", "timed out"),
              "the main window could not load https://app.murmurly.chat/after: timed out");
    // A fragment without a query in front of it is cut as well.
    EXPECT_EQ(lib::page_failure_line("https://app.murmurly.chat/#token", "x"),
              "the main window could not load https://app.murmurly.chat/: x");
}

}  // namespace
