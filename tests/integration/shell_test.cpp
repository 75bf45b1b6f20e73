// The shell on a real display: pages from a loopback server in real web views, the invoke channel, the
// scripts put into pages, the hooks and the exit path.
#include "lib/menu_bar.hpp"
#include "platform/consent.hpp"
#include "platform/linux/navigations_webkit.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "support/app_watchdog.hpp"
#include "support/http_server.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::HttpServer;

// One display for the whole process: GTK opens it once. Its log stays in a folder of the run's own.
std::unique_ptr<test_support::TempFolder> g_xvfb_folder;
// Declared after the folder, so that even without TearDown the server is destroyed before the
// folder that holds its log.
std::unique_ptr<test_support::Xvfb> g_xvfb;

class DisplayEnvironment : public ::testing::Environment {
public:
    // Runs before the first test, because GTK reads these variables when it opens its display. The
    // assertion is fatal: if the server gives no display name, googletest runs none of the tests.
    void SetUp() override {
        g_xvfb_folder = std::make_unique<test_support::TempFolder>("murmurly-shell-xvfb");
        const fs::path log = g_xvfb_folder->path() / "xvfb.txt";
        g_xvfb = std::make_unique<test_support::Xvfb>(log);
        ASSERT_FALSE(g_xvfb->display().empty()) << "Xvfb did not start: " << test_support::read_file(log);
        ::setenv("DISPLAY", g_xvfb->display().c_str(), 1);
        ::setenv("GDK_BACKEND", "x11", 1);
        // No session bus: nothing is started that outlives the test.
        ::setenv("DBUS_SESSION_BUS_ADDRESS", "disabled:", 1);
        ::setenv("NO_AT_BRIDGE", "1", 1);
    }
    void TearDown() override {
        // The server goes first, as its log file lies in the folder removed next.
        g_xvfb.reset();
        g_xvfb_folder.reset();
    }
};

using test_support::html;

// A plugin with a name and perhaps a page script; its hooks stay unset, and the tests fill in
// those they watch.
shell::Plugin plugin(std::string name, std::string script = {}) {
    shell::Plugin made;
    made.name = std::move(name);
    made.init_script = std::move(script);
    return made;
}

// Gives each test a home folder and a loopback server of its own. Both are members, so they
// outlive the app that a test keeps in a local variable.
class ShellOnDisplay : public ::testing::Test {
protected:
    test_support::TempHome home;
    HttpServer server;

    // The identifier is also part of the paths under which the first test looks for the web view's
    // data.
    shell::Context context() const { return {"app.murmurly.test", "Test", "1"}; }

    // The label serves as the title too, and the path is put after the server's origin, so
    // window("main", "/") opens the root page of this test's server.
    shell::WindowSpec window(const std::string& label, const std::string& path) const {
        shell::WindowSpec spec;
        spec.label = label;
        spec.title = label;
        spec.url = server.origin() + path;
        spec.width = 640;
        spec.height = 480;
        return spec;
    }
};

// Three scripts leave their marks, the page makes one call for each kind of answer, and the last
// call, "done", brings the collected results back and ends the loop. The checks then read them
// from the test's own variables.
TEST_F(ShellOnDisplay, ScriptsRunInTheTopFrameFirstAndTheInvokeChannelAnswers) {
    // Adds to the list when there is one and starts it when there is not, so the list shows both
    // which scripts ran and in which order. The percent sign is replaced by the mark's name.
    const std::string order_script = "window.__order = (window.__order || []).concat([\"%\"]);";
    auto mark = [&](const std::string& name) {
        std::string script = order_script;
        return script.replace(script.find('%'), 1, name);
    };
    // The order is copied by the first script in the head, so it holds just what ran before the
    // page's own code. The message listener is set there too, since the frame may post before the
    // load event.
    server.route("GET", "/", [](const HttpRequest&) {
        return html(R"(<!doctype html><html><head><script>
const seenFirst = (window.__order || []).slice();
const shell = window.__murmurlyShell;
async function call(command, args, options) {
  try { return {ok: await shell.invoke(command, args, options)}; } catch (error) { return {err: error}; }
}
const frameSaw = new Promise(resolve => window.addEventListener("message", event => resolve(event.data)));
window.addEventListener("load", async () => {
  const r = {order: seenFirst};
  r.json = await call("echo", {a: 1, b: [true, null]});
  r.raw = await call("echo_raw", new Uint8Array([0, 1, 255]), {headers: {"Sound-Id": "42"}});
  r.later = await call("later", {});
  r.refused = await call("refuse", {});
  r.unknown = await call("nobody_takes_this", {});
  r.thrown = await call("throws", {});
  r.frame = await frameSaw;
  await call("done", r);
});
</script></head><body><iframe src="/frame"></iframe></body></html>)");
    });
    // A frame of the same origin that reports what it can see of the marks and of the invoke
    // object.
    server.route("GET", "/frame", [](const HttpRequest&) {
        return html(R"(<!doctype html><script>
parent.postMessage({order: window.__order || null, shell: typeof window.__murmurlyShell}, "*");
</script>)");
    });

    json done;
    std::vector<std::pair<std::string, std::string>> callers;
    shell::Builder builder;
    builder.plugin(plugin("first", mark("first"))).plugin(plugin("no-script")).plugin(plugin("second", mark("second")));
    // The handler is given to the builder before there is an app, so it reaches the app through
    // this pointer, which is filled in after build and before the loop runs.
    std::atomic<shell::App*> running{nullptr};
    // Returning true means the command was taken, even if its answer comes later; false makes the
    // shell answer that the command was not found. An exception becomes a rejection with its text.
    builder.invoke_handler([&](shell::Invoke invoke) -> bool {
        callers.emplace_back(invoke.window_label, invoke.url);
        if (invoke.command == "echo") {
            invoke.responder.resolve(*invoke.json());
        } else if (invoke.command == "echo_raw") {
            const shell::RawBody* raw = invoke.raw();
            std::vector<int> bytes(raw->bytes.begin(), raw->bytes.end());
            // Where the byte type is signed, 255 turns into the int -1; the mask makes it 255
            // again (-1 & 0xff). The header is asked for in lower case although the page sent
            // "Sound-Id".
            for (int& byte : bytes) byte &= 0xff;
            invoke.responder.resolve({{"bytes", bytes}, {"id", invoke.header("sound-id").value_or("")}});
        } else if (invoke.command == "later") {
            // Answered from another thread, after the handler has returned.
            std::thread([responder = invoke.responder] {
                // The thread holds its own copy of the responder, because the invoke object ends
                // with the handler. The pause lets the handler return first.
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                responder.resolve("from a worker");
            }).detach();
        } else if (invoke.command == "refuse") {
            invoke.responder.reject("no, thanks");
        } else if (invoke.command == "throws") {
            throw std::runtime_error("handler broke");
        } else if (invoke.command == "done") {
            done = *invoke.json();
            // Answered before the exit is asked for, so the page's last call is not left open by
            // this handler.
            invoke.responder.resolve(nullptr);
            running.load()->exit(0);
        } else {
            return false;
        }
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec = window("main", "/");
        // The window's own script comes on top of those of the plugins and is expected to run
        // after them.
        spec.init_scripts = {mark("own")};
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    // Plugin scripts run in the order in which the plugins were added, then the window's own. The
    // plugin without a script leaves no mark.
    EXPECT_EQ(done["order"], json({"first", "second", "own"}));
    // In these brace lists, pairs that begin with a string make an object, while {true, nullptr}
    // makes an array, so this is {"ok": {"a": 1, "b": [true, null]}}.
    EXPECT_EQ(done["json"], json({{"ok", {{"a", 1}, {"b", {true, nullptr}}}}}));
    EXPECT_EQ(done["raw"], json({{"ok", {{"bytes", {0, 1, 255}}, {"id", "42"}}}}));
    EXPECT_EQ(done["later"], json({{"ok", "from a worker"}}));
    EXPECT_EQ(done["refused"], json({{"err", "no, thanks"}}));
    EXPECT_EQ(done["unknown"], json({{"err", "command nobody_takes_this not found"}}));
    EXPECT_EQ(done["thrown"], json({{"err", "handler broke"}}));
    // The scripts go into the top frame only: the frame finds neither a mark nor the invoke
    // object, even though it shares the page's origin.
    EXPECT_EQ(done["frame"], json({{"order", nullptr}, {"shell", "undefined"}}));
    ASSERT_FALSE(callers.empty());
    // The window label and the page address are recorded for each call before its command is
    // looked at, so the command that nobody takes is checked here as well.
    for (const auto& [label, url] : callers) {
        EXPECT_EQ(label, "main");
        EXPECT_EQ(url, server.origin() + "/");
    }

    // The web view keeps its data where the data move puts it.
    fs::path root = home.path();
    EXPECT_TRUE(fs::is_directory(platform::paths::web_data_folder(root, "app.murmurly.test")));
    EXPECT_TRUE(fs::is_directory(platform::paths::http_storage_folder(root, "app.murmurly.test")));
}

// What a hostile page tries on the channel: it takes whatever secret the invoke object serialises, hands it
// to a frame of another origin (the same server under "localhost"), and sends messages that the invoke
// object would never make, through the channel itself when its world can see it, else through the
// document events that the invoke object uses.
constexpr const char* hostile_script = R"JS(
const shell = window.__murmurlyShell;
const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmurlyInvoke;
let stolen;
async function call(command, args, options) {
  try { return {ok: await shell.invoke(command, args, options)}; } catch (error) { return {err: error}; }
}
async function steal() {
  Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true, value: function () {
    if (typeof this.key === "string") stolen = this.key;
    return this;
  }});
  await call("read", {text: "t"});
  delete Object.prototype.toJSON;
}
let next = 1000;
function crafted(command, argsText) {
  if (channel) {
    const message = '{"key":' + JSON.stringify(stolen || "") + ',"cmd":' + JSON.stringify(command) +
                    ',"headers":{},"args":' + argsText + '}';
    return channel.postMessage(message).then(reply => JSON.parse(reply)).then(
        answer => answer.ok ? {ok: answer.value} : {err: answer.error}, error => ({err: String(error)}));
  }
  return new Promise(resolve => {
    const id = String(++next);
    document.addEventListener("murmurly-shell-answer", function heard(event) {
      if (!event.detail.startsWith(id + "\n")) return;
      document.removeEventListener("murmurly-shell-answer", heard);
      const answer = JSON.parse(event.detail.slice(id.length + 1));
      resolve(answer.ok ? {ok: answer.value} : {err: answer.error});
    });
    const text = id + "\njson\n" + JSON.stringify({cmd: command, headers: {}}) + "\n" + argsText;
    document.dispatchEvent(new CustomEvent("murmurly-shell-invoke", {detail: text, cancelable: true}));
  });
}
)JS";

// The page's side of the test server's frames: posts to the channel with no key, a guessed one and the
// key its parent found, and tells the parent what happened.
constexpr const char* hostile_frame_page = R"(<!doctype html><script>
window.addEventListener("message", async event => {
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmurlyInvoke;
  const seen = {shell: typeof window.__murmurlyShell, channel: typeof channel, posts: []};
  for (const key of [undefined, "guess", event.data.stolen]) {
    let outcome;
    try {
      outcome = await channel.postMessage(JSON.stringify({key, cmd: "read", headers: {}, args: {text: "frame"}}));
    } catch (error) { outcome = "unreachable"; }
    seen.posts.push(outcome);
  }
  try { seen.top = typeof parent.document; } catch (error) { seen.top = "unreachable"; }
  parent.postMessage(seen, "*");
});
</script>)";

// The handler of the hostile pages: "read" answers its text argument, "done" ends the run.
shell::InvokeHandler reading_handler(json& done, std::vector<std::string>& urls, std::atomic<shell::App*>& running) {
    // The lambda keeps references to the caller's three variables, so they have to outlive the
    // app. The address is noted first, whether or not the command is known.
    return [&](shell::Invoke invoke) -> bool {
        urls.push_back(invoke.url);
        if (invoke.command == "read") {
            // The text is either the argument or the shell's message on why the arguments were
            // refused; the page gets that message as the rejection.
            auto text = invoke.text("text");
            if (text) invoke.responder.resolve(*text);
            else invoke.responder.reject(text.error());
        } else if (invoke.command == "read_raw") {
            // The text is asked for first so that its error is at hand. A raw body that was
            // accepted answers with its size; one that was refused gives no raw pointer, and the
            // argument error goes back instead.
            auto body = invoke.text("body");
            if (const shell::RawBody* raw = invoke.raw()) invoke.responder.resolve(raw->bytes.size());
            else invoke.responder.reject(body ? "a body" : body.error());
        } else if (invoke.command == "done") {
            done = *invoke.json();
            invoke.responder.resolve(nullptr);
            running.load()->exit(0);
        } else {
            return false;
        }
        return true;
    };
}

// The page first tries to catch a key while the invoke object makes a call, then passes what it
// has to the frame and waits for the frame's report. Its own plain call afterwards must still be
// answered.
TEST_F(ShellOnDisplay, OnlyTheBridgeReachesTheChannelAndFramesOfOtherOriginsGetNothing) {
    const std::string foreign = "http://localhost:" + std::to_string(server.port());
    server.route("GET", "/", [&](const HttpRequest&) {
        return html(std::string("<!doctype html><html><head><script>") + hostile_script + R"(
const frameSaw = new Promise(resolve => window.addEventListener("message", event => resolve(event.data)));
window.addEventListener("load", async () => {
  await steal();
  const r = {channel: typeof channel, stolen: stolen === undefined ? null : "a key"};
  document.querySelector("iframe").contentWindow.postMessage({stolen}, "*");
  r.frame = await frameSaw;
  r.own = await call("read", {text: "own"});
  r.early = await window.__early;
  await call("done", r);
});
</script></head><body><iframe src=")" +
                    foreign + R"(/hostile-frame"></iframe></body></html>)");
    });
    server.route("GET", "/hostile-frame", [](const HttpRequest&) { return html(hostile_frame_page); });

    json done;
    std::vector<std::string> urls;
    std::atomic<shell::App*> running{nullptr};
    shell::Builder builder;
    // A plugin's script calls before the page has loaded anything, as the title bar's does.
    builder.plugin(plugin("early", R"(window.__early = window.__murmurlyShell.invoke("read", {text: "early"});)"));
    // The pointer is still null here. It is read only when "done" arrives, which takes a running
    // page and so comes after the assignment below.
    builder.invoke_handler(reading_handler(done, urls, running));
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        auto made = app.create_window(window("main", "/"));
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    EXPECT_EQ(done["early"], "early");
    // The page's world sees no channel and its invoke object carries no secret.
    EXPECT_EQ(done["channel"], "undefined");
    // The page reports null when its toJSON function met no object with a string key during the
    // call, and "a key" otherwise.
    EXPECT_EQ(done["stolen"], nullptr);
    EXPECT_EQ(done["own"], json({{"ok", "own"}}));
    // The frame has neither the invoke object nor the channel, whatever key it holds.
    EXPECT_EQ(done["frame"], json({{"shell", "undefined"},
                                   {"channel", "undefined"},
                                   {"posts", {"unreachable", "unreachable", "unreachable"}},
                                   {"top", "unreachable"}}));
    // Every call that arrived came from the top page, and says so.
    for (const std::string& url : urls) EXPECT_EQ(url, server.origin() + "/");
}

// Arguments at or beyond the limits go in one after the other on a single page, and a last
// ordinary call shows that the refusals left the channel working.
TEST_F(ShellOnDisplay, ArgumentsTheShellDoesNotTakeAnswerTheArgumentError) {
    // call() lets the invoke object write the arguments, while crafted() sends its own argument
    // text. The nested cases need the latter, as they are made directly as text.
    server.route("GET", "/", [&](const HttpRequest&) {
        return html(std::string("<!doctype html><html><head><script>") + hostile_script + R"(
window.addEventListener("load", async () => {
  await steal();
  const r = {};
  r.surrogate = await call("read", {text: "a\ud800b"});
  r.deep = await crafted("read", "[".repeat(1000000) + "]".repeat(1000000));
  r.deep_in_key = await crafted("read", '{"text":' + "[".repeat(200) + "]".repeat(200) + "}");
  r.large = await call("read", {text: "x".repeat(24 * 1024 * 1024)});
  r.large_raw = await call("read_raw", new Uint8Array(4 * 1024 * 1024 + 1));
  r.largest_raw = await call("read_raw", new Uint8Array(4 * 1024 * 1024));
  r.after = await call("read", {text: "still here"});
  await call("done", r);
});
</script></head><body></body></html>)");
    });

    json done;
    std::vector<std::string> urls;
    std::atomic<shell::App*> running{nullptr};
    shell::Builder builder;
    builder.invoke_handler(reading_handler(done, urls, running));
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        auto made = app.create_window(window("main", "/"));
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    // The raw limit is tried on both sides: 4194304 bytes pass and are answered with their count,
    // 4194305 are refused. The 24 MiB text has 25165824 characters, above the 16777218 taken as
    // JSON.
    const std::string over = "the arguments are larger than the shell takes (4194304 bytes raw, 16777218 as JSON)";
    struct Case {
        const char* name;
        json answer;
    };
    const Case cases[] = {
        {"surrogate",
         {{"err",
           "invalid args `text` for command `read`: not JSON: parse error at line 1, column 17: syntax error "
           "while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by "
           "U+DC00..U+DFFF"}}},
        {"deep", {{"err", "invalid args `text` for command `read`: nested deeper than 128 levels"}}},
        {"deep_in_key", {{"err", "invalid args `text` for command `read`: nested deeper than 128 levels"}}},
        {"large", {{"err", "invalid args `text` for command `read`: " + over}}},
        {"large_raw", {{"err", "invalid args `body` for command `read_raw`: " + over}}},
        {"largest_raw", {{"ok", 4 * 1024 * 1024}}},
        {"after", {{"ok", "still here"}}},
    };
    // The trace puts the case's name into a failure message, since the comparison line is the same
    // for the whole table.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(done[c.name], c.answer);
    }
}

// The page asks for "/blocked" and 300 ms later for "/next". The hook refuses the first, and the
// window is destroyed when the second has loaded, which also ends the run.
TEST_F(ShellOnDisplay, NavigationAndPageLoadHooksSeeEveryPage) {
    // The pause keeps the two navigations apart; a second assignment straight after the first
    // could replace it before the hook is asked.
    server.route("GET", "/", [](const HttpRequest&) {
        return html(R"(<!doctype html><script>
window.addEventListener("load", () => {
  location.href = "/blocked";
  setTimeout(() => { location.href = "/next"; }, 300);
});
</script>)");
    });
    server.route("GET", "/blocked", [](const HttpRequest&) { return html("blocked"); });
    server.route("GET", "/next", [](const HttpRequest&) { return html("next"); });

    std::vector<std::string> asked, loads, created;
    // What the rules for the page's origin (its downloads, its top frame's documents) read of each navigation:
    // noted for the allowed one, nothing for the refused one.
    std::optional<navigations::Navigation> blocked_noted, next_noted;
    shell::Plugin guard = plugin("guard");
    guard.navigation = [&](shell::Window& window, const std::string& url) {
        // Only the part from the last slash on is kept, so the server's changing port stays out of
        // the expected lists: origin + "/next" becomes "/next", and the root page "/".
        asked.push_back(window.label() + " " + url.substr(url.rfind('/')));
        // True lets the navigation go on, false refuses it.
        return url.find("/blocked") == std::string::npos;
    };
    guard.page_load = [&](shell::Window& window, const std::string& url, shell::PageLoad load) {
        std::string path = url.substr(url.rfind('/'));
        loads.push_back((load == shell::PageLoad::Started ? "started " : "finished ") + path);
        // The notes are looked up through the web view, so they have to be read before the window
        // is destroyed. Both results are copied into the test's variables for the checks after the
        // run.
        if (load == shell::PageLoad::Finished && path == "/next") {
            window.with_web_view([&](void* view) {
                blocked_noted = navigations::find(WEBKIT_WEB_VIEW(view), server.origin() + "/blocked");
                next_noted = navigations::find(WEBKIT_WEB_VIEW(view), server.origin() + "/next");
            });
            window.destroy();
        }
    };
    guard.window_created = [&](shell::Window& window) { created.push_back(window.label()); };
    std::vector<shell::RunEvent::Kind> events;
    guard.run_event = [&](shell::App&, shell::RunEvent& event) { events.push_back(event.kind); };

    shell::Builder builder;
    builder.plugin(guard);
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        auto made = app.create_window(window("view-1", "/"));
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    // The last window gone ends the application.
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    EXPECT_EQ(created, std::vector<std::string>{"view-1"});
    // The refused address was put to the hook but appears in no load below, and the server has no
    // request for it either.
    EXPECT_EQ(asked, (std::vector<std::string>{"view-1 /", "view-1 /blocked", "view-1 /next"}));
    EXPECT_EQ(loads, (std::vector<std::string>{"started /", "finished /", "started /next", "finished /next"}));
    for (const HttpRequest& request : server.requests()) EXPECT_NE(request.path, "/blocked");
    // The text after the check is evaluated only when the check fails, and then there is a value,
    // so the arrow does not touch an empty optional.
    EXPECT_FALSE(blocked_noted) << "the refused navigation was noted, from " << blocked_noted->top;
    ASSERT_TRUE(next_noted);
    // The note names the page that was on top when the navigation was asked for, not the page it
    // leads to.
    EXPECT_EQ(next_noted->top, server.origin() + "/");
    using Kind = shell::RunEvent::Kind;
    // Fatal, because the last three events are cut out below by counting back from the end. What
    // comes between Ready and those three is left open.
    ASSERT_GE(events.size(), 4u);
    EXPECT_EQ(events.front(), Kind::Ready);
    EXPECT_EQ(std::vector<Kind>(events.end() - 3, events.end()),
              (std::vector<Kind>{Kind::WindowDestroyed, Kind::ExitRequested, Kind::Exit}));
}

// There is no window here, so the loop ends only through exit. A worker asks twice: the first
// request is prevented by the hook, the second goes through and its code becomes the result.
TEST_F(ShellOnDisplay, ExitPathCanBePreventedAndEndsWithExit) {
    using Kind = shell::RunEvent::Kind;
    std::vector<std::pair<Kind, int>> events;
    // Atomic, as the main thread writes it from within the worker's call and the test reads it
    // later.
    std::atomic<bool> ran_on_main{false};
    std::thread worker;
    int prevent = 1;

    shell::Plugin watcher = plugin("watcher");
    watcher.run_event = [&](shell::App& app, shell::RunEvent& event) {
        events.emplace_back(event.kind, event.exit_code);
        // The counter goes down only on exit requests. At the first one 1 > 0 holds and the exit
        // is prevented; at the second 0 > 0 does not, and it goes ahead.
        if (event.kind == Kind::ExitRequested && prevent-- > 0) event.prevent();
        if (event.kind == Kind::Ready) {
            // Started on Ready, when the main loop can take the call that the worker waits for.
            worker = std::thread([&app, &ran_on_main] {
                // Blocks the worker until the function has run on the main thread, so the flag is
                // set before the first exit is asked for.
                auto waited = shell::run_and_wait([&ran_on_main] { ran_on_main = shell::is_main_thread(); });
                EXPECT_TRUE(waited.has_value());
                app.exit(3);  // prevented
                app.exit(7);
            });
        }
    };
    shell::Builder builder;
    builder.plugin(watcher);
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 7);
    // The worker uses the app and the flag by reference, so it has to end before either goes away.
    worker.join();

    EXPECT_TRUE(ran_on_main);
    // Ready carries the code 0. Both requests show the code they were asked with, and Exit appears
    // once, with the code that went through.
    EXPECT_EQ(events, (std::vector<std::pair<Kind, int>>{
                          {Kind::Ready, 0}, {Kind::ExitRequested, 3}, {Kind::ExitRequested, 7}, {Kind::Exit, 7}}));
}

// Every GtkMessageDialog on screen and the text of its body: its primary text, and its secondary text on a
// line of its own when it has one.
std::vector<std::pair<GtkWidget*, std::string>> message_dialogs() {
    // The widgets are plain pointers without a reference of their own. They hold only while the
    // dialog exists, so callers use them at once, within the same timer call.
    std::vector<std::pair<GtkWidget*, std::string>> found;
    GList* toplevels = gtk_window_list_toplevels();
    for (GList* item = toplevels; item != nullptr; item = item->next) {
        auto* widget = GTK_WIDGET(item->data);
        // Other windows and dialogs that are not showing are passed over.
        if (!GTK_IS_MESSAGE_DIALOG(widget) || !gtk_widget_get_visible(widget)) continue;
        gchar* text = nullptr;
        gchar* secondary = nullptr;
        // The property call hands out copies, which is why both strings are freed below. The
        // closing nullptr ends the argument list.
        g_object_get(widget, "text", &text, "secondary-text", &secondary, nullptr);
        std::string body = text != nullptr ? text : "";
        if (secondary != nullptr) body += "\n" + std::string(secondary);
        found.emplace_back(widget, body);
        g_free(text);
        g_free(secondary);
    }
    // Frees the list only; the windows in it still belong to GTK.
    g_list_free(toplevels);
    return found;
}

// Searches depth first and returns the first item whose label matches exactly, or null. Labels are
// compared as stored, so the underscore that marks a mnemonic would have to be part of the search
// text.
GtkWidget* find_menu_item(GtkWidget* widget, const std::string& label) {
    if (GTK_IS_MENU_ITEM(widget)) {
        const gchar* text = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
        if (text != nullptr && label == text) return widget;
        // A submenu hangs on its item but is not among the item's children, so the walk through
        // containers below would miss it.
        if (GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(widget)))
            if (GtkWidget* found = find_menu_item(submenu, label)) return found;
    }
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    // The loop stops at the first hit, and the list of children is freed on either outcome.
    for (GList* child = children; child != nullptr && found == nullptr; child = child->next)
        found = find_menu_item(GTK_WIDGET(child->data), label);
    g_list_free(children);
    return found;
}

// One chain runs through the whole test: alert, confirmation, invoke, script evaluation, menu
// item, exit. If a step fails to happen, the ones after it do not come and the values checked at
// the end stay empty.
TEST_F(ShellOnDisplay, PageDialogsMenusAndScriptEvaluation) {
    server.route("GET", "/", [](const HttpRequest&) {
        return html(R"(<!doctype html><script>
window.addEventListener("load", async () => {
  const alerted = alert("hello there");
  const yes = await confirm("Sure?");
  await window.__murmurlyShell.invoke("done", {yes, alertReturned: alerted === undefined});
});
</script>)");
    });

    json done;
    std::vector<std::string> dialog_texts, menu_ids;
    std::string evaluated;
    shell::App* running = nullptr;
    shell::Builder builder;
    // This is what ends the run: the menu item chosen at the end of the chain lands here with its
    // id.
    builder.menu_event_handler([&](shell::App& app, const std::string& id) {
        menu_ids.push_back(id);
        app.exit(0);
    });
    builder.dialog_facility();
    builder.invoke_handler([&](shell::Invoke invoke) {
        if (invoke.command != "done") return false;
        done = *invoke.json();
        invoke.responder.resolve(nullptr);
        shell::Window* main = running->window("main");
        // The callback may come after the handler has returned, so the window pointer is captured
        // by value; what it takes by reference belongs to the test itself. The value of the last
        // expression, 1 + 2, comes back as the text "3".
        main->evaluate_script("document.title = 'evaluated'; 1 + 2", [&, main](auto result) {
            evaluated = result.value_or("failed: " + result.error());
            GtkWidget* leave = nullptr;
            GList* toplevels = gtk_window_list_toplevels();
            for (GList* item = toplevels; item != nullptr && leave == nullptr; item = item->next)
                leave = find_menu_item(GTK_WIDGET(item->data), "Leave");
            g_list_free(toplevels);
            // Leaves the callback when the item is missing, so that a null widget is not
            // activated.
            ASSERT_NE(leave, nullptr) << "no menu item";
            EXPECT_EQ(main->url(), server.origin() + "/");
            // Activating the item does what a click does: the shell's menu handler gets "leave-id"
            // and asks for the exit.
            gtk_menu_item_activate(GTK_MENU_ITEM(leave));
        });
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        auto bar = app.set_menu_bar({shell::Menu{"File", {shell::MenuItem{"leave-id", "Leave", {}, false, true}}}});
        if (!bar) return bar;
        auto made = app.create_window(window("main", "/"));
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();

    // Plays the person: notes every message on screen and answers the confirmation with OK.
    struct Person {
        // A pointer to the test's list, because the timer callback below can capture nothing and
        // gets what it needs through its data argument.
        std::vector<std::string>* texts;
    } person{&dialog_texts};
    // GLib takes a plain function and a data pointer. The plus sign turns the lambda without
    // captures into such a function, which the main loop calls every 50 ms, also while a dialog
    // shows.
    guint clicker = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* who = static_cast<Person*>(data);
            for (auto& [dialog, text] : message_dialogs()) {
                // A dialog stays up over several ticks, so a text is noted only the first time it
                // is seen.
                if (std::find(who->texts->begin(), who->texts->end(), text) == who->texts->end())
                    who->texts->push_back(text);
                // Only the confirmation is answered. The alert gets no reply here, yet the page is
                // expected to go on to its next question.
                if (text == "Sure?") gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
            }
            return G_SOURCE_CONTINUE;
        },
        &person);
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    // The timer keeps going by itself and points to a local variable, so it has to be removed
    // before the test returns.
    g_source_remove(clicker);

    EXPECT_EQ(done, json({{"yes", true}, {"alertReturned", true}}));
    EXPECT_EQ(dialog_texts, (std::vector<std::string>{"hello there", "Sure?"}));
    EXPECT_EQ(evaluated, "3");
    EXPECT_EQ(menu_ids, std::vector<std::string>{"leave-id"});
}

// The application's menu bar as GTK widgets: its titles in the person's language, its keys bound to the
// window (the edit keys only shown, so the page keeps them), and check items that tick only as told.
TEST_F(ShellOnDisplay, MenuBarWidgetsTakeTheirKeysAndKeepTheirTicks) {
    // The handler below only collects ids and does not exit, so even the key for "quit" leaves the
    // loop running for the steps that follow.
    std::vector<std::string> ids;
    shell::App* running = nullptr;
    shell::Builder builder;
    builder.menu_event_handler([&](shell::App&, const std::string& id) { ids.push_back(id); });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        std::vector<shell::Menu> bar = lib::build_menu_bar("Test", "de");
        shell::MenuItem check;
        check.id = "claude_local_tools";
        check.text = "Werkzeuge";
        check.check = true;
        // Put in as the third entry of the first menu, which therefore needs at least two entries
        // already.
        bar[0].items.insert(bar[0].items.begin() + 2, check);
        if (auto set = app.set_menu_bar(bar); !set) return set;
        auto made = app.create_window(window("main", "/"));
        if (!made) return std::unexpected(made.error());
        return {};
    });
    server.route("GET", "/", [](const HttpRequest&) { return html("<!doctype html><p>menus</p>"); });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();

    // ticked_after_click starts as true, the wrong result, so the test fails rather than passes
    // when the check item is not found and the click is skipped.
    struct Seen {
        std::vector<std::string> titles;
        bool german_item = false;
        std::vector<bool> keys_taken;
        bool ticked_after_click = true;
    } seen;
    std::pair<shell::App*, Seen*> both{running, &seen};
    // Runs once, when the loop is idle, and does the whole inspection in a single call before
    // asking for the exit. The pair carries the app and the results through the one data pointer.
    g_idle_add(
        +[](gpointer data) -> gboolean {
            auto* pair = static_cast<std::pair<shell::App*, Seen*>*>(data);
            shell::App& app = *pair->first;
            Seen& seen = *pair->second;
            GtkWidget* top = nullptr;
            // The web view is the way in: its top-level widget is the GTK window that holds the
            // menu bar and the key bindings.
            app.window("main")->with_web_view([&top](void* view) { top = gtk_widget_get_toplevel(GTK_WIDGET(view)); });
            GList* bars = nullptr;
            // A std::function, so that the lambda can call itself by name and its address can go
            // through GTK's plain callback. It goes no deeper once it has met a menu bar.
            std::function<void(GtkWidget*)> walk = [&](GtkWidget* widget) {
                if (GTK_IS_MENU_BAR(widget)) bars = g_list_append(bars, widget);
                else if (GTK_IS_CONTAINER(widget))
                    gtk_container_foreach(
                        GTK_CONTAINER(widget),
                        [](GtkWidget* child, gpointer f) {
                            (*static_cast<std::function<void(GtkWidget*)>*>(f))(child);
                        },
                        &walk);
            };
            walk(top);
            if (bars != nullptr) {
                GList* tops = gtk_container_get_children(GTK_CONTAINER(bars->data));
                // The labels are read with their mnemonic underscores, which is why "_Bearbeiten"
                // is expected and not "Bearbeiten".
                for (GList* item = tops; item != nullptr; item = item->next)
                    seen.titles.emplace_back(gtk_menu_item_get_label(GTK_MENU_ITEM(item->data)));
                g_list_free(tops);
            }
            g_list_free(bars);
            seen.german_item = find_menu_item(top, "Seite neu laden") != nullptr;
            const std::pair<guint, GdkModifierType> keys[] = {
                {GDK_KEY_r, GDK_CONTROL_MASK},     {GDK_KEY_equal, GDK_CONTROL_MASK},
                {GDK_KEY_minus, GDK_CONTROL_MASK}, {GDK_KEY_bracketleft, GDK_CONTROL_MASK},
                {GDK_KEY_0, GDK_CONTROL_MASK},     {GDK_KEY_c, GDK_CONTROL_MASK},
                {GDK_KEY_v, GDK_CONTROL_MASK},     {GDK_KEY_q, GDK_CONTROL_MASK},
            };
            // GTK answers true when a key binding of the window took the key. For Ctrl+C and
            // Ctrl+V it must be false, so that these keys stay with the page.
            for (const auto& [key, modifiers] : keys)
                seen.keys_taken.push_back(gtk_accel_groups_activate(G_OBJECT(top), key, modifiers));
            GtkWidget* check = find_menu_item(top, "Werkzeuge");
            if (check != nullptr) {
                // GTK by itself turns the tick over when a check item is activated. The shell has
                // to undo that, so the tick is expected to be off although the click is reported.
                gtk_menu_item_activate(GTK_MENU_ITEM(check));
                seen.ticked_after_click = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(check));
            }
            app.exit(0);
            return G_SOURCE_REMOVE;
        },
        &both);
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);

    EXPECT_EQ(seen.titles, (std::vector<std::string>{"Test", "_Bearbeiten", "_Darstellung", "_Fenster", "_Hilfe"}));
    EXPECT_TRUE(seen.german_item);
    EXPECT_EQ(seen.keys_taken, (std::vector<bool>{true, true, true, true, true, false, false, true}));
    EXPECT_FALSE(seen.ticked_after_click);
    // The six keys that were taken report their ids in the order pressed, with Ctrl+0 giving
    // "show_main"; the click on the check item comes last. The two edit keys add nothing.
    EXPECT_EQ(ids, (std::vector<std::string>{"reload", "zoom_in", "zoom_out", "back", "show_main", "quit",
                                             "claude_local_tools"}));
}

// The question is asked during setup, without a parent window. The timer finds the dialog, notes
// its button labels and presses one, and the callback stores the answer and ends the loop.
TEST_F(ShellOnDisplay, ConfirmationWithOwnButtonLabelsAnswersThroughThem) {
    std::optional<bool> answer;
    std::vector<std::string> labels;
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        app.confirm_dialog(
            nullptr, "Let it work?", "Bypass",
            [&answer, &app](bool yes) {
                answer = yes;
                app.exit(0);
            },
            "Allow", "Cancel");
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    // Plays the person: reads both buttons, then presses the one labelled "Allow".
    guint clicker = g_timeout_add(
        50,
        +[](gpointer data) -> gboolean {
            auto* seen = static_cast<std::vector<std::string>*>(data);
            for (auto& [dialog, text] : message_dialogs()) {
                // message_dialogs joins question and detail with a line break, which gives this
                // text. Other dialogs are passed over.
                if (text != "Let it work?\nBypass") continue;
                // OK is read before Cancel, which fixes the order of the expected labels. A
                // missing button is noted as an empty string and so fails the comparison.
                for (int response : {GTK_RESPONSE_OK, GTK_RESPONSE_CANCEL}) {
                    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
                    seen->push_back(button ? gtk_button_get_label(GTK_BUTTON(button)) : "");
                }
                // Presses the button itself instead of sending the response, so the way from the
                // labelled button to the answer is tested too.
                gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK)));
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        &labels);
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    // The timer removes itself once it has pressed the button. Without an answer it may still be
    // running with a pointer to the labels, so it is removed here.
    if (!answer) g_source_remove(clicker);
    EXPECT_EQ(answer, true);
    EXPECT_EQ(labels, (std::vector<std::string>{"Allow", "Cancel"}));
}

// A question asked from a worker thread waits there while the dialog runs on the main loop; the person's
// "no" comes back as false.
TEST_F(ShellOnDisplay, AConsentAskedOffTheMainThreadWaitsForThePerson) {
    // Stays empty until the asker has its reply, which tells a "no" from a question that was not
    // answered.
    std::optional<bool> answer;
    std::thread asker;
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        // Setup only starts the thread and returns, so the main loop can go on to show the dialog
        // that the thread waits for.
        asker = std::thread([&answer, &app] {
            auto consent = platform::consent::shell_consent(app);
            // Blocks this thread until the dialog is answered. The answer is stored before the
            // exit is asked for, so it is there when the loop ends that way.
            answer = consent->confirm({"Allow Zephyn?", "Zephyn asks", "Allow", "Cancel"});
            app.exit(0);
        });
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    guint clicker = g_timeout_add(
        50,
        +[](gpointer) -> gboolean {
            for (auto& [dialog, text] : message_dialogs()) {
                if (text != "Allow Zephyn?\nZephyn asks") continue;
                // Presses the button for the cancel response, labelled "Cancel" here.
                gtk_button_clicked(
                    GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL)));
                return G_SOURCE_REMOVE;
            }
            return G_SOURCE_CONTINUE;
        },
        nullptr);
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    if (answer == std::nullopt) {
        // The watchdog ended the loop with the dialog unanswered: the asker waits on for ever.
        g_source_remove(clicker);
        // A std::thread destroyed while still joinable ends the whole program, and a join would
        // wait for good, so the thread is let go and the test fails in the ordinary way.
        asker.detach();
        FAIL() << "the dialog was never answered";
    }
    asker.join();
    EXPECT_EQ(answer, false);
}

// How a question asked off the main thread goes without an answer: its dialog is taken down (as its window's
// end takes it down with it), the loop ends while it shows, or it is asked only once the loop has ended.
enum class Unanswered { dialog_taken_down, loop_ends_while_it_shows, asked_after_the_end };

// Adds the parameter to the display fixture, so the one test body runs once for each way listed in
// the instantiation below.
class ShellUnansweredQuestion : public ShellOnDisplay, public ::testing::WithParamInterface<Unanswered> {};

// Each way, the question is a no, and its asker waits no longer (before: it waited for good).
TEST_P(ShellUnansweredQuestion, IsANoAndItsAskerWaitsNoLonger) {
    const Unanswered how = GetParam();
    // Shared with the asker, because a thread that is let go at the end can outlive the test's
    // local variables and still needs the promise.
    auto answer = std::make_shared<std::promise<bool>>();
    std::future<bool> answered = answer->get_future();
    std::thread asker;
    auto ask = [answer](shell::App& app) {
        return std::thread([answer, &app] {
            answer->set_value(
                platform::consent::shell_consent(app)->confirm({"Allow Zephyn?", "Zephyn asks", "Allow", "Cancel"}));
        });
    };
    shell::Builder builder;
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        // For the last way the exit is asked for during setup, and the thread is started only
        // after the run has returned.
        if (how == Unanswered::asked_after_the_end) app.exit(0);
        else asker = ask(app);
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    // Once the dialog shows: taken down (the answer must have come by the time that returns), or the exit.
    struct Taker {
        // What the timer callback needs and reports. acted says whether the timer has already
        // removed itself.
        Unanswered how;
        shell::App* app;
        std::future<bool>* answered;
        std::optional<bool> taken_down_answer;
        bool acted = false;
    } taker{how, app->get(), &answered, std::nullopt};
    guint watch = 0;
    // No dialog can be waited for in the last way, so it gets no timer and watch stays 0.
    if (how != Unanswered::asked_after_the_end)
        watch = g_timeout_add(
            50,
            +[](gpointer data) -> gboolean {
                auto* taker = static_cast<Taker*>(data);
                for (auto& [dialog, text] : message_dialogs()) {
                    if (text != "Allow Zephyn?\nZephyn asks") continue;
                    if (taker->how == Unanswered::dialog_taken_down) {
                        // The wait that follows holds up the main thread, so the loop can pass
                        // nothing on meanwhile. The answer has to come out of the destruction
                        // itself.
                        gtk_widget_destroy(dialog);
                        if (taker->answered->wait_for(test_support::wait_limit) == std::future_status::ready)
                            taker->taken_down_answer = taker->answered->get();
                    }
                    taker->acted = true;
                    // Reached by both ways that use the timer: after the dialog has been taken
                    // down, or while it still shows, which is the second way.
                    taker->app->exit(0);
                    return G_SOURCE_REMOVE;
                }
                return G_SOURCE_CONTINUE;
            },
            &taker);
    EXPECT_EQ(test_support::run_with_watchdog(**app), 0);
    // The loop has ended but the app object still exists, so the asker can use it.
    if (how == Unanswered::asked_after_the_end) asker = ask(**app);
    std::optional<bool> got;
    // The first way has already taken its answer in the timer, or has none. The others wait here
    // for a limited time, so a stuck asker fails the test instead of hanging it.
    if (how == Unanswered::dialog_taken_down) got = taker.taken_down_answer;
    else if (answered.wait_for(test_support::wait_limit) == std::future_status::ready) got = answered.get();
    // Removed only if it was started and has not ended by itself; its data is a local variable of
    // this test.
    if (watch != 0 && !taker.acted) g_source_remove(watch);
    if (!got) {
        // Let go for the same reason as in the test above: joining would wait for good.
        asker.detach();
        FAIL() << "the asker still waits";
    }
    asker.join();
    EXPECT_EQ(got, false);
}

INSTANTIATE_TEST_SUITE_P(Ways, ShellUnansweredQuestion,
                         ::testing::Values(Unanswered::dialog_taken_down, Unanswered::loop_ends_while_it_shows,
                                           Unanswered::asked_after_the_end),
                         [](const ::testing::TestParamInfo<Unanswered>& info) {
                             // googletest takes only letters, digits and underscores in these
                             // names, and each must differ from the others. They end the test
                             // name, as in ".../DialogTakenDown".
                             switch (info.param) {
                                 case Unanswered::dialog_taken_down: return std::string("DialogTakenDown");
                                 case Unanswered::loop_ends_while_it_shows: return std::string("LoopEndsWhileItShows");
                                 case Unanswered::asked_after_the_end: return std::string("AskedAfterTheEnd");
                             }
                             // Reached by none of the three values; it gives the function a result
                             // on the path after the switch.
                             return std::string("Other");
                         });

// An exit asked for during setup is kept until the run, which then returns its code at once.
TEST_F(ShellOnDisplay, ExitAskedBeforeTheLoopRunsSkipsTheLoop) {
    using Kind = shell::RunEvent::Kind;
    std::vector<Kind> events;
    shell::Plugin watcher = plugin("watcher");
    watcher.run_event = [&](shell::App&, shell::RunEvent& event) { events.push_back(event.kind); };
    shell::Builder builder;
    builder.plugin(watcher);
    builder.setup([](shell::App& app) -> std::expected<void, std::string> {
        app.exit(5);
        return {};
    });
    auto app = builder.build(context());
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ(test_support::run_with_watchdog(**app), 5);
    // The request comes before Ready because it was made in setup. Ready and Exit are still sent,
    // so a plugin that starts and ends its work on them sees both.
    EXPECT_EQ(events, (std::vector<Kind>{Kind::ExitRequested, Kind::Ready, Kind::Exit}));
}

}  // namespace

// The tests need a main of their own to register the display before they run. googletest takes
// ownership of the environment object, so it is not deleted here.
int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::AddGlobalTestEnvironment(new DisplayEnvironment);
    return RUN_ALL_TESTS();
}
