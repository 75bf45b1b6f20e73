// The application's page bridge scripts in a real web view: the objects they define, the commands they
// call with which arguments, and the frames that get none of it. The display comes from shell_test.cpp.
#include "lib/run.hpp"
#include "platform/shell.hpp"
#include "support/app_watchdog.hpp"
#include "support/http_server.hpp"
#include "support/page_plugins.hpp"
#include "support/temp_home.hpp"

#include <gtk/gtk.h>

#include <functional>
#include <mutex>
#include <optional>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using test_support::HttpRequest;
using test_support::HttpResponse;

using test_support::html;

// The head script notes the type of each name before any body script runs, so the objects must
// exist that early. The freeze check takes the first six names because the seventh is expected to
// be undefined, and Object.isFrozen(undefined) is true anyway. The message listener is added while
// the page is parsed: the frame's script runs before the parent's load event, so a listener added
// in the load handler would come too late. Everything is collected in r, which leaves the page
// with the single "done" call.
constexpr const char* bridge_page = R"HTML(<!doctype html>
<html data-accent="sky" lang="de-DE"><head><meta charset="utf-8"><title>Inbox</title>
<meta name="murmurly-titlebar" content="12" data-row="44">
<script>
const names = ["__murmurlyNotify", "__murmurlyTitlebar", "__murmurlyPush", "__murmurlyCall", "__murmurlyClaude",
               "__murmurlyScreenControl", "__murmurlyEntityWindows"];
window.__seen = {};
for (const name of names) window.__seen[name] = typeof window[name];
</script></head>
<body><button style="position:absolute; left:100px; top:10px; width:50px; height:20px">x</button>
<iframe src="/frame"></iframe>
<script>
const shell = window.__murmurlyShell;
const frameSaw = new Promise(resolve => window.addEventListener("message", event => resolve(event.data)));
window.addEventListener("load", async () => {
  const r = {seen: window.__seen};
  r.frozen = names.slice(0, 6).map(name => Object.isFrozen(window[name]));
  const before = window.__murmurlyPush;
  try { window.__murmurlyPush = {}; } catch (error) {}
  r.kept = window.__murmurlyPush === before;
  r.call_ids = window.__murmurlyCall.instanceIds;
  // Permission is "denied" here: the notification fails and is never shown.
  r.permission = await Notification.requestPermission();
  r.error = await new Promise(resolve => {
    const n = new Notification("Hello", {body: "there", tag: "chat"});
    n.onerror = () => resolve("error");
    n.addEventListener("show", () => resolve("shown"));
  });
  await navigator.setAppBadge(3.7);
  document.title = "Inbox (4)";
  await navigator.clearAppBadge();
  r.kept_sound = await window.__murmurlyCall.keepSound("77", new Uint8Array([1, 2, 3]));
  r.screen = await window.__murmurlyScreenControl.switch(2);
  r.shared = await window.__murmurlyScreenControl.share("wss://room", "t");
  r.unowned = await window.__murmurlyClaude.status().then(v => ({ok: v}), e => ({err: String(e)}));
  r.token = await window.__murmurlyPush.token();
  r.frame = await frameSaw;
  await shell.invoke("done", r);
});
</script></body></html>)HTML";

// The frame comes from the same server as the page, so it has the same origin and still must see
// nothing. It reports typeof strings because an undefined value would be dropped when the report
// is turned into JSON, while the word "undefined" gets through.
constexpr const char* frame_page = R"(<!doctype html><script>
const seen = {};
for (const name of ["__murmurlyShell", "__murmurlyNotify", "__murmurlyTitlebar", "__murmurlyPush", "__murmurlyCall",
                    "__murmurlyClaude", "__murmurlyScreenControl"]) seen[name] = typeof window[name];
parent.postMessage(seen, "*");
</script>)";

// The page drives the bridge objects itself and the invoke handler plays the native side. The
// checks afterwards look at both ends: what the page saw, in done, and what it asked for, in
// calls.
TEST(PageScripts, DefineFrozenObjectsAndCallTheirCommands) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) { return html(bridge_page); });
    server.route("GET", "/frame", [](const HttpRequest&) { return html(frame_page); });

    // Each invoke is kept in order of arrival, whatever the answer, so the checks can look at
    // single commands after the run.
    std::vector<std::pair<std::string, json>> calls;
    json done;
    bool zones_seen = false;
    // Set after the build and before the loop runs, because the handler that uses it has to be
    // registered while there is no app yet.
    shell::App* running = nullptr;
    // The page's report and its zones come in separate calls with no fixed order. Both branches
    // store their part and then ask here, so whichever comes second ends the run.
    auto finish_when_all_in = [&] {
        if (!done.is_null() && zones_seen) running->exit(0);
    };
    shell::Builder builder;
    lib::register_plugins(builder, lib::build_app_context(), test_support::page_plugins());
    builder.invoke_handler([&](shell::Invoke invoke) -> bool {
        json args = invoke.json() ? *invoke.json() : json();
        // A raw body has no JSON to compare, so it is recorded as its length and its sound-id
        // header. The three bytes sent by keepSound("77", ...) become {"bytes": 3, "sound-id":
        // "77"}.
        if (const shell::RawBody* raw = invoke.raw())
            args = {{"bytes", raw->bytes.size()}, {"sound-id", invoke.header("sound-id").value_or("")}};
        calls.emplace_back(invoke.command, args);
        // The exact names must be tested before the prefixes further down: notify_permission,
        // titlebar_room and titlebar_zones would match those too and be answered with null. The
        // screen_control branch sends the request back, so what the page gets from switch and
        // share is what the bridge sent.
        if (invoke.command == "notify_permission") invoke.responder.resolve("denied");
        else if (invoke.command == "titlebar_room") invoke.responder.resolve(json::array({72, 28, 14, true}));
        else if (invoke.command == "screen_control") invoke.responder.resolve(args["request"]);
        else if (invoke.command == "done") {
            // Stored before the answer and the exit test, since finish_when_all_in reads done to
            // decide whether the run may end.
            done = args;
            invoke.responder.resolve(nullptr);
            finish_when_all_in();
        } else if (invoke.command == "titlebar_zones") {
            // An empty list does not count. The first zones call is expected to be empty, and
            // ending on it would leave no real zones to check.
            if (!args["zones"].empty()) zones_seen = true;
            invoke.responder.resolve(nullptr);
            finish_when_all_in();
        } else if (invoke.command.starts_with("notify_") || invoke.command.starts_with("call_") ||
                   invoke.command.starts_with("titlebar_") || invoke.command == "app_look") {
            invoke.responder.resolve(nullptr);
        } else {
            // Among the commands that end up here are claude_status, whose error the page catches
            // and reports as text, and push_token, which must not make token() reject: the page
            // awaits it without a catch and would never reach "done".
            return false;  // the shell's not-found error, as for commands whose owners are not built
        }
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = server.origin() + "/";
        // The width matters to the result: it comes back as the 800 of the dragging row in the
        // last zones.
        spec.width = 800;
        spec.height = 600;
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    // These are the types noted in the head, so an object defined later in the load would show
    // here as "undefined".
    EXPECT_EQ(done["seen"], json({{"__murmurlyNotify", "object"},
                                  {"__murmurlyTitlebar", "object"},
                                  {"__murmurlyPush", "object"},
                                  {"__murmurlyCall", "object"},
                                  {"__murmurlyClaude", "object"},
                                  {"__murmurlyScreenControl", "object"},
                                  {"__murmurlyEntityWindows", "undefined"}}));
    EXPECT_EQ(done["frozen"], json::array({true, true, true, true, true, true}));
    // The page tried to put an empty object in place of __murmurlyPush. The try around it allows
    // for an assignment that throws as well as one that is ignored; either way the old object must
    // still be there.
    EXPECT_EQ(done["kept"], true);
    EXPECT_EQ(done["call_ids"], true);
    EXPECT_EQ(done["permission"], "denied");
    EXPECT_EQ(done["error"], "error");
    // The handler echoed the request, so this is the argument the bridge built: switch(2) becomes
    // the operation "switch" with display 2.
    EXPECT_EQ(done["screen"], json({{"op", "switch"}, {"display", 2}}));
    EXPECT_EQ(done["shared"], json({{"op", "share"}, {"url", "wss://room"}, {"token", "t"}}));
    // The rejection must reach the page with the shell's own text and name the command that was
    // called, here claude_status for status().
    EXPECT_EQ(done["unowned"], json({{"err", shell::not_found_error("claude_status")}}));
    EXPECT_EQ(done["token"], nullptr);
    EXPECT_EQ(done["frame"], json({{"__murmurlyShell", "undefined"},
                                   {"__murmurlyNotify", "undefined"},
                                   {"__murmurlyTitlebar", "undefined"},
                                   {"__murmurlyPush", "undefined"},
                                   {"__murmurlyCall", "undefined"},
                                   {"__murmurlyClaude", "undefined"},
                                   {"__murmurlyScreenControl", "undefined"}}));

    // Picks the arguments of one command in the order sent. Commands from different parts of the
    // bridge can interleave, so they are compared one name at a time.
    auto sent = [&](const std::string& command) {
        std::vector<json> out;
        for (const auto& [name, args] : calls)
            if (name == command) out.push_back(args);
        return out;
    };
    EXPECT_TRUE(sent("notify_show").empty());
    // The title went out once; after the page set the badge, the title no longer counts.
    EXPECT_EQ(sent("notify_badge"), (std::vector<json>{{{"title", "Inbox"}}, {{"count", 3}}, {{"count", 0}}}));
    EXPECT_EQ(sent("call_sound_keep"), (std::vector<json>{{{"bytes", 3}, {"sound-id", "77"}}}));
    // Both values are attributes of the page's html element, data-accent and lang, and they must
    // be sent once.
    EXPECT_EQ(sent("app_look"), (std::vector<json>{{{"accent", "sky"}, {"lang", "de-DE"}}}));
    // The row is the meta tag's data-row unchanged, while its content of 12 is expected to arrive
    // as marker 9.
    EXPECT_EQ(sent("titlebar_page"), (std::vector<json>{{{"marker", 9}, {"row", 44}}}));
    std::vector<json> zones = sent("titlebar_zones");
    // The number of zone calls depends on how the layout settles, so just a minimum is asked for.
    // It is an assertion that stops the test because front and back below need entries.
    ASSERT_GE(zones.size(), 2u);
    EXPECT_EQ(zones.front(), json({{"zones", json::array()}}));
    // No marks and an overlay title bar: the whole top row drags, except the controls in the band (the
    // button, and the frame cut to the band's bottom).
    EXPECT_EQ(zones.back(), json({{"zones", {{0, 0, 800, 28, 1}, {100, 10, 50, 20, 0}, {8, 8, 304, 88, 0}}}}));
    // A new list is sent when the zones differ from the last ones sent. The same list may return
    // later, so only neighbours are compared.
    for (size_t at = 1; at < zones.size(); ++at) EXPECT_NE(zones[at], zones[at - 1]) << "sent twice in a row";
    EXPECT_EQ(sent("push_token").size(), 1u);
}

// The application's plugins with their scripts, one main window on `url`, and every invoke answered by
// `answer` (nullopt: the shell's not-found error) until the page calls `finish`; the calls come back in order.
std::vector<std::pair<std::string, json>> run_scripts(
    const std::string& url, const std::function<std::optional<json>(const std::string&, const json&)>& answer,
    const std::string& finish = "done") {
    std::vector<std::pair<std::string, json>> calls;
    shell::App* running = nullptr;
    shell::Builder builder;
    lib::register_plugins(builder, lib::build_app_context(), test_support::page_plugins());
    builder.invoke_handler([&](shell::Invoke invoke) -> bool {
        json args = invoke.json() ? *invoke.json() : json();
        // Recorded before the finish test, so the closing command is in the list too and callers
        // can read its arguments.
        calls.emplace_back(invoke.command, args);
        // The finishing command is handled here and never passed to answer, so a caller need not
        // provide for it.
        if (invoke.command == finish) {
            invoke.responder.resolve(nullptr);
            running->exit(0);
            return true;
        }
        // An empty optional and a null json differ: json() resolves the call with null, nullopt
        // refuses it.
        std::optional<json> value = answer(invoke.command, args);
        if (!value) return false;
        invoke.responder.resolve(*value);
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = url;
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    // A fatal gtest assertion works only in functions returning void, so the failure is noted here
    // and the empty list returned by hand.
    EXPECT_TRUE(app.has_value()) << app.error();
    if (!app) return calls;
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    return calls;
}

// A failure in check() is sent as "done" with an error, so the run ends at once and does not wait
// for the watchdog. The counter in the ids runs over all tags: a, b and c take 1 to 3, so the
// burst of 101 gets 4 to 104. One more than a hundred is just enough to push out the first and
// keep the last.
constexpr const char* notifications_page = R"HTML(<!doctype html><html><head><title>Chat</title></head><body><script>
window.addEventListener("load", () => check().catch(error => window.__murmurlyShell.invoke("done", {error: String(error)})));
async function check() {
  const r = {permission: await Notification.requestPermission()};
  const shown = (n) => new Promise(resolve => { n.onshow = () => resolve("show"); n.onerror = () => resolve("error"); });
  const a = new Notification("A", {tag: "chat", data: {message: "12345"}});
  const b = new Notification("B", {tag: "bad tag!", silent: 1, data: {message: "12a"}});
  const c = new Notification("C", {body: "c", tag: "other"});
  r.shown = await Promise.all([a, b, c].map(shown));
  r.ids = [a.id, b.id, c.id];
  r.clicked = await new Promise(resolve => {
    a.addEventListener("click", () => resolve("click"));
    window.__murmurlyNotify.click(a.id);
  });
  window.__murmurlyNotify.closeTag("bad tag!");
  window.__murmurlyNotify.closeTag("chat");
  a.close();
  r.closed_c = await new Promise(resolve => { c.onclose = () => resolve("close"); c.close(); });
  c.close();
  window.__murmurlyNotify.clear();
  // A hundred more: the first of them leaves the map, and with it its click.
  const many = [];
  const showing = [];
  for (let i = 0; i < 101; ++i) {
    many.push(new Notification("n" + i, {tag: "t"}));
    showing.push(shown(many[i]));
  }
  await Promise.all(showing);
  let first = 0, last = 0;
  many[0].addEventListener("click", () => ++first);
  many[100].addEventListener("click", () => ++last);
  window.__murmurlyNotify.click(many[0].id);
  window.__murmurlyNotify.click(many[100].id);
  r.clicks = [first, last];
  await window.__murmurlyShell.invoke("done", r);
}
</script></body></html>)HTML";

TEST(PageScripts, NotificationsKeepTheirIdsTagsAndTheLatestHundred) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) { return html(notifications_page); });
    // Permission is granted here, and the null answer to notify_show is what lets a notification
    // report "show".
    auto calls = run_scripts(server.origin() + "/", [](const std::string& command, const json&) -> std::optional<json> {
        if (command == "notify_permission") return json("granted");
        if (command.starts_with("notify_") || command.starts_with("titlebar_") || command == "app_look") return json();
        return std::nullopt;
    });
    ASSERT_FALSE(calls.empty());
    // The "done" call ends the run, so it is the last one recorded and its arguments are the
    // page's report.
    json r = calls.back().second;
    EXPECT_EQ(r["permission"], "granted");
    EXPECT_EQ(r["shown"], json({"show", "show", "show"}));
    // A usable tag gives tag, dot, counter. "bad tag!" cannot be part of an id, so b gets a
    // made-up one starting with "n-", of which just the start and the counter at the end can be
    // known beforehand.
    EXPECT_EQ(r["ids"][0], "chat.1");
    EXPECT_TRUE(r["ids"][1].get<std::string>().starts_with("n-")) << r["ids"][1];
    EXPECT_TRUE(r["ids"][1].get<std::string>().ends_with("-2")) << r["ids"][1];
    EXPECT_EQ(r["ids"][2], "other.3");
    EXPECT_EQ(r["clicked"], "click");
    EXPECT_EQ(r["closed_c"], "close");
    // The first of the 101 no longer gets its click and the last still does.
    EXPECT_EQ(r["clicks"], json({0, 1}));

    // Permission and badge calls are left out, as they say nothing about single notifications.
    // Seven entries cover the three shows, the three closing calls and the first of the burst; the
    // rest of the burst would only repeat it.
    std::vector<std::pair<std::string, json>> sent;
    for (const auto& [command, args] : calls)
        if (command != "notify_permission" && command != "notify_badge" && command.starts_with("notify_") &&
            sent.size() < 7)
            sent.emplace_back(command, args);
    const json nulls = nullptr;
    // The page's values are normalised on the way: silent: 1 becomes true, an absent body becomes
    // an empty string, and a message that is not all digits, such as "12a", becomes null. The
    // second c.close() must send nothing, so notify_close appears once.
    EXPECT_EQ(sent,
              (std::vector<std::pair<std::string, json>>{
                  {"notify_show",
                   {{"id", "chat.1"},
                    {"title", "A"},
                    {"body", ""},
                    {"tag", "chat"},
                    {"silent", false},
                    {"message", "12345"}}},
                  {"notify_show",
                   {{"id", r["ids"][1]},
                    {"title", "B"},
                    {"body", ""},
                    {"tag", "bad tag!"},
                    {"silent", true},
                    {"message", nulls}}},
                  {"notify_show",
                   {{"id", "other.3"},
                    {"title", "C"},
                    {"body", "c"},
                    {"tag", "other"},
                    {"silent", false},
                    {"message", nulls}}},
                  // The tag that is no id does nothing; the closed notification a is no longer mapped.
                  {"notify_clear", {{"tag", "chat"}}},
                  {"notify_close", {{"id", "other.3"}}},
                  {"notify_clear", {{"tag", nulls}}},
                  {"notify_show",
                   {{"id", "t.4"}, {"title", "n0"}, {"body", ""}, {"tag", "t"}, {"silent", false}, {"message", nulls}}},
              }));
}

// The token is stored in the head, before the event that starts the look. Its middle part carries
// sub 7, the signed-in person, which the test sets against the user_id "8" of the linked machine.
constexpr const char* agent_page = R"HTML(<!doctype html><html><head><title>Chat</title><script>
localStorage.setItem("qy.token", "e30." + btoa(JSON.stringify({sub: 7})).replace(/=+$/, "") + ".sig");
</script></head><body><script>
// The status event of a machine that can pair makes the bridge look at once.
window.addEventListener("load", () => window.dispatchEvent(new CustomEvent("murmurly-claude",
    {detail: {found: true, linked: false, off: false}})));
</script></body></html>)HTML";

// The agent look of a signed-in page: it pairs a machine that can pair through the page's own server, and
// unlinks a machine linked for somebody else at its first timed look.
TEST(PageScripts, TheAgentLookPairsAndUnlinksForTheSignedInPerson) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) { return html(agent_page); });
    // Guards pair_requests, which the route handler fills while the page runs and the test reads
    // at the end.
    std::mutex mutex;
    std::vector<HttpRequest> pair_requests;
    server.route("POST", "/api/v1/claude/device/pair", [&](const HttpRequest& request) {
        std::lock_guard lock(mutex);
        pair_requests.push_back(request);
        // The code is a number here, yet claude_pair_finish must receive it as the string "12345",
        // so the bridge has to convert it.
        return HttpResponse{200, "application/json", R"({"code": 12345})", {}};
    });
    // Switches the status answer. Until the pairing is finished the machine is unlinked, which
    // leads to pairing; afterwards it is linked for user "8", not the token's 7, which leads to
    // the unlink that ends the run.
    bool paired = false;
    auto calls = run_scripts(
        server.origin() + "/",
        [&](const std::string& command, const json&) -> std::optional<json> {
            if (command == "claude_status")
                return paired ? json({{"found", true}, {"linked", true}, {"off", false}, {"user_id", "8"}})
                              : json({{"found", true}, {"linked", false}, {"off", false}, {"user_id", nullptr}});
            if (command == "claude_pair_begin") return json({{"challenge", "ch-1"}, {"name", "desk"}});
            if (command == "claude_pair_finish") {
                paired = true;
                return json();
            }
            if (command.starts_with("notify_") || command.starts_with("titlebar_") || command == "app_look")
                return json();
            return std::nullopt;
        },
        "claude_unlink");

    std::vector<std::pair<std::string, json>> agent;
    for (const auto& [command, args] : calls)
        if (command.starts_with("claude_")) agent.emplace_back(command, args);
    // The whole exchange in order, with one status look before each decision. The unlink carries
    // off as false.
    EXPECT_EQ(agent, (std::vector<std::pair<std::string, json>>{{"claude_status", json::object()},
                                                                {"claude_pair_begin", json::object()},
                                                                {"claude_pair_finish", {{"code", "12345"}}},
                                                                {"claude_status", json::object()},
                                                                {"claude_unlink", {{"off", false}}}}));
    std::lock_guard lock(mutex);
    ASSERT_EQ(pair_requests.size(), 1u);
    // The bridge must pass on what claude_pair_begin returned as it is, and sign the request with
    // the page's stored token.
    EXPECT_EQ(json::parse(pair_requests[0].body), json({{"challenge", "ch-1"}, {"name", "desk"}}));
    EXPECT_EQ(pair_requests[0].headers["content-type"], "application/json");
    EXPECT_TRUE(pair_requests[0].headers["authorization"].starts_with("Bearer e30."))
        << pair_requests[0].headers["authorization"];
}

// Each titlebar event adds the attribute's value at that moment, so the length of __rooms tells
// how many times the room changed.
constexpr const char* titlebar_page = R"HTML(<!doctype html><html><head><meta charset="utf-8">
<meta name="murmurly-titlebar" content="3" data-row="40"></head><body><script>
window.__rooms = [];
window.addEventListener("murmurly-titlebar",
  () => window.__rooms.push(document.documentElement.getAttribute("data-mac-titlebar")));
</script></body></html>)HTML";

// The page asks for the room as it starts; an answer that comes after the application has told the page a
// newer room is out of date and changes nothing.
TEST(PageScripts, ALateRoomAnswerDoesNotUndoANewerRoom) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) { return html(titlebar_page); });

    json done;
    // Keeps the responder after its handler has returned, so the first room request stays open
    // until the test chooses to answer it.
    std::optional<shell::Responder> asked;
    shell::App* running = nullptr;
    shell::Builder builder;
    lib::register_plugins(builder, lib::build_app_context(), test_support::page_plugins());
    builder.invoke_handler([&](shell::Invoke invoke) -> bool {
        if (invoke.command == "titlebar_room") {
            asked = invoke.responder;  // answered only after the newer room
            return true;
        }
        if (invoke.command == "titlebar_page") {
            invoke.responder.resolve(nullptr);
            // The order is forced by nesting: the newer room is set by script, and the old request
            // is answered in that script's callback. main is captured by value because it is a
            // local of this handler and the callback may run after the handler has returned.
            shell::Window* main = running->window("main");
            main->evaluate_script("window.__murmurlyTitlebar.room(90, 47, 30, true)", [&, main](auto) {
                if (asked) asked->resolve(json::array({0, 0, 0, false}));
                // Answers reach the page in order: by this one's, the late one has been dealt with.
                main->evaluate_script(
                    "window.__murmurlyShell.invoke('probe', {}).then(() => window.__murmurlyShell.invoke('done', "
                    "{attribute: document.documentElement.getAttribute('data-mac-titlebar'), rooms: window.__rooms}))");
            });
            return true;
        }
        if (invoke.command == "done") {
            done = invoke.json() ? *invoke.json() : json();
            invoke.responder.resolve(nullptr);
            running->exit(0);
            return true;
        }
        // The probe needs an answer, since the page sends "done" from its then().
        if (invoke.command == "probe" || invoke.command.starts_with("titlebar_") ||
            invoke.command.starts_with("notify_") || invoke.command == "app_look") {
            invoke.responder.resolve(nullptr);
            return true;
        }
        return false;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = server.origin() + "/";
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    // Had the late answer of zeros and false been applied, the attribute would no longer be
    // "overlay" or a second entry would stand in rooms.
    EXPECT_EQ(done, json({{"attribute", "overlay"}, {"rooms", {"overlay"}}}));
}

}  // namespace
