// The real program under an Xvfb of its own, against the stand-in backend: what the page gets from the
// bridge, what call_sound_keep writes, what frames see, and what a person sees in the window.
#include "e2e/e2e_paths.hpp"
#include "e2e/stop_again.hpp"
#include "support/media_room.hpp"
#include "support/messenger_backend.hpp"
#include "support/notification_daemon.hpp"
#include "support/program_env.hpp"
#include "support/screen_shot.hpp"
#include "support/sockets.hpp"
#include "support/sso_server.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <poll.h>
#include <sys/wait.h>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::bridge_page;
using test_support::MessengerBackend;
using test_support::shown_window;
using test_support::shown_windows;
using test_support::ShownWindow;
using test_support::TempHome;

using test_support::page_wait;

// The room's address as a call page hands it to share: its server, without the path and the token.
std::string room_base(const test_support::MediaRoom& room) {
    const std::string url = room.url();
    return url.substr(0, url.find("/rtc"));
}

// A call's script that allows the controller, shares the screen into `room` and moves the pointer every
// tenth of a second until the program ends; it posts the signs of a share's road that ShellE2E::reach waits
// for, "asking<run>" and, after the first move, "shared<run>".
std::string share_and_drive(const test_support::MediaRoom& room, const std::string& run) {
    return "const room = \"" + room_base(room) + "\";\nconst run = \"" + run + "\";\n" + R"(
  await post("asking" + run, true);
  const allowed = await ask("allow", () => control.allow(binding, "Ann", "en"));
  const grant = Object.assign({grant: allowed.ok ? allowed.ok.grant : ""}, binding);
  await ask("share", () => control.share(room, "tok"));
  for (let seq = 1; ; ++seq) {
    await control.pulse(grant);
    const move = {kind: "move", button: 0, x: Math.random(), y: Math.random()};
    await ask("move", () => control.input(grant, seq, move));
    if (seq === 1) await post("shared" + run, seen);
    await new Promise(done => setTimeout(done, 100));
  })";
}

class ShellE2E : public ::testing::Test {
protected:
    ShellE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        m_backend.emplace();
    }

    // The program with a fresh HOME on the test's display; the system opener is a fake that writes down what it
    // was handed.
    void start(std::vector<std::string> env = {}) {
        env.push_back(test_support::fake_opener(m_home));
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), *m_backend, std::move(env)),
                          e2e_paths::program());
        ASSERT_TRUE(m_program->started());
    }

    json result(const std::string& name) { return test_support::page_result(*m_backend, name, *m_program); }

    // The main page opens a call window on a page whose `script` runs with the window's screen control
    // (`control`), `ask` (keeps a call's answer or its error in `seen` under a name, and gives it back),
    // `post` (a result for the test), the call's `binding` and `pulseUntilProceed` (pulses a grant every
    // 200 ms until the flag of `route_proceed` is set); then the program starts with `env`.
    void start_call(const std::string& script, std::vector<std::string> env = {}) {
        std::string call_page = R"(<!doctype html><html><head>
<meta charset="utf-8"><title>Call</title></head><body><script>
(async () => {
  const control = window.__murmurlyScreenControl;
  const seen = {};
  const ask = async (name, call) => {
    try { seen[name] = {ok: await call()}; } catch (error) { seen[name] = {err: String(error)}; }
    return seen[name];
  };
  const post = (name, value) => fetch(location.origin + "/result", {method: "POST", body: JSON.stringify({name, value})});
  const binding = {call: "c1", host: "h1", session: "s1", controller: "k1", request: "r1"};
  const pulseUntilProceed = async grant => {
    for (;;) {
      await control.pulse(grant);
      if (await (await fetch(location.origin + "/proceed")).text() === "go") return;
      await new Promise(done => setTimeout(done, 200));
    }
  };
)" + script + R"(
})();
</script></body></html>)";
        m_backend->route("GET", "/call", [call_page](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html; charset=utf-8", call_page, {}};
        });
        m_backend->set_main_page(bridge_page(R"(window.open("/call?room=1");)"));
        start(std::move(env));
    }

    // How far a share's road has come: the program starts, its call page asks for consent, the share joins the
    // room and connects, the screen streams into the room.
    enum Phase { starting, consenting, connecting, streaming, phases };

    // Waits for the signs of a share's road up to the start of `phase`, each from the one before it, and says
    // which did not come: a loaded machine takes tens of seconds for the program's first page, and as long
    // again to load the media stack when it makes its plugin registry anew, so no one bound covers the whole
    // road. The call page posts "asking<name>" before it asks for consent and, once it shares, "shared<name>"
    // with the answers it has had, each of them ok.
    void reach(Phase phase, test_support::MediaRoom& room, const std::string& name) {
        if (phase >= consenting) {
            ASSERT_TRUE(m_backend->wait_for_result("asking" + name, page_wait))
                << "the call page did not run\n" << m_program->output();
        }
        if (phase >= connecting) {
            ASSERT_TRUE(room.wait_until([&] { return !room.upgrades().empty(); }))
                << "the room was not reached\n" << m_program->output() << m_program->log();
        }
        if (phase >= streaming) {
            const json shared = result("shared" + name);
            ASSERT_TRUE(shared.is_object() && shared.contains("share")) << shared;
            for (const auto& [call, answer] : shared.items())
                ASSERT_TRUE(answer.contains("ok")) << call << ": " << shared;
            ASSERT_TRUE(room.wait_until([&] { return room.decoded_frames() > 0; }))
                << "the room was joined and had no pictures (" << room.rtp_packets() << " RTP packets, publisher "
                << (room.publisher_connected() ? "connected" : "not connected") << ")\n"
                << m_program->output() << m_program->log();
        }
    }

    // The flag that ends the call page's pulseUntilProceed.
    std::shared_ptr<std::atomic<bool>> route_proceed() {
        auto proceed = std::make_shared<std::atomic<bool>>(false);
        m_backend->route("GET", "/proceed", [proceed](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/plain", proceed->load() ? "go" : "wait", {}};
        });
        return proceed;
    }

    TempHome m_home;
    test_support::Xvfb m_xvfb;
    std::optional<MessengerBackend> m_backend;
    std::optional<test_support::Program> m_program;
};

TEST_F(ShellE2E, PageGetsTheBridgeAnswersAndFramesGetNoBridge) {
    m_backend->set_main_page(bridge_page(R"(
(async function () {
  const r = {shell: typeof shell, entity_windows: window.__murmurlyEntityWindows === true};
  r.ping = await call("ping", {nonce: "n-1"});
  r.ping_missing = await call("ping", {});
  r.ping_wrong = await call("ping", {nonce: 5});
  r.ping_raw = await call("ping", new Uint8Array([1]));
  r.app_info = await call("app_info");
  r.app_info_keys = r.app_info.ok ? Object.keys(r.app_info.ok) : null;
  r.runtime = await call("desktop_runtime_config");
  r.crypto = await call("crypto_status");
  r.crypto_keys = r.crypto.ok ? Object.keys(r.crypto.ok) : null;
  r.unknown = await call("no_such_command", {});
  r.notice_start = await call("call_notice_start", {id: "1", title: "t", body: "b", audible: true, remainingMs: 5});
  r.notice_start_bad = await call("call_notice_start", {id: "1", title: "t", body: "b", audible: "yes", remainingMs: 5});
  r.notice_start_negative = await call("call_notice_start", {id: "1", title: "t", body: "b", audible: true, remainingMs: -1});
  r.notice_stop = await call("call_notice_stop", {id: "1"});
  r.notice_stop_bad = await call("call_notice_stop", {});
  await post("bridge", r);
})();
)") + R"(<iframe src="/frame?name=frame"></iframe>)");
    start({"QUELLORY_BACKEND=https://backend.example", "QUELLORY_WS="});

    json r = result("bridge");
    EXPECT_EQ(r["shell"], "object");
    EXPECT_EQ(r["entity_windows"], true);
    EXPECT_EQ(r["ping"], json({{"ok", "pong:n-1"}}));
    EXPECT_EQ(r["ping_missing"]["err"],
              "invalid args `nonce` for command `ping`: command ping missing required key nonce");
    EXPECT_TRUE(r["ping_wrong"]["err"].get<std::string>().starts_with("invalid args `nonce` for command `ping`"));
    EXPECT_TRUE(r["ping_raw"].contains("err"));

    json info = r["app_info"]["ok"];
    EXPECT_EQ(r["app_info_keys"], json({"name", "version", "mode", "murmurly_shell", "os", "arch"}));
    EXPECT_EQ(info["name"], "Murmurly");
    EXPECT_EQ(info["version"], "1.0.46");
    EXPECT_EQ(info["mode"], "server_readable");
    EXPECT_EQ(info["os"], "linux");
    EXPECT_FALSE(info["arch"].get<std::string>().empty());

    EXPECT_EQ(r["runtime"]["ok"], json({{"backend", "https://backend.example"}, {"ws", nullptr}}));
    EXPECT_EQ(r["crypto_keys"], json({"provisioned", "mode", "note"}));
    EXPECT_EQ(r["crypto"]["ok"]["provisioned"], false);
    EXPECT_EQ(r["crypto"]["ok"]["note"], "E2E lands in R2; private keys will live host-side, never in the WebView.");
    EXPECT_EQ(r["unknown"]["err"], "command no_such_command not found");

    // The page is the frontend's own page in the main window: the notice's checks pass.
    EXPECT_EQ(r["notice_start"], json({{"ok", nullptr}}));
    EXPECT_TRUE(r["notice_start_bad"]["err"].get<std::string>().starts_with("invalid args `audible`"));
    EXPECT_TRUE(r["notice_start_negative"]["err"].get<std::string>().starts_with("invalid args `remainingMs`"));
    EXPECT_EQ(r["notice_stop"], json({{"ok", nullptr}}));
    EXPECT_TRUE(r["notice_stop_bad"]["err"].get<std::string>().starts_with("invalid args `id`"));

    // A frame has neither the bridge nor the page objects, nor the channel to forge a call on.
    json frame = result("frame");
    EXPECT_EQ(frame["shell"], "undefined");
    EXPECT_EQ(frame["entity_windows"], "undefined");
    EXPECT_EQ(frame["channel"], "undefined");
    EXPECT_TRUE(frame["forged"].is_string() && frame["forged"].get<std::string>().starts_with("threw: ")) << frame;

    // Without a session bus the program goes on, and its log says why nothing is shown.
    std::string log = m_program->log();
    EXPECT_NE(log.find("notify: no D-Bus session ("), std::string::npos) << log;
    EXPECT_NE(log.find("); notifications are not shown"), std::string::npos) << log;
}

TEST_F(ShellE2E, CallSoundKeepWritesOneRingtoneAndRefusesBadInput) {
    m_backend->set_main_page(bridge_page(R"(
(async function () {
  const keep = (id, bytes) => call("call_sound_keep", bytes, id === null ? {} : {headers: {"sound-id": id}});
  const r = {};
  r.first = await keep("123", new Uint8Array([1, 2, 3, 4]));
  r.array = await keep("789", [7, 8]);
  r.largest = await keep("1000", new Uint8Array(4 * 1024 * 1024));
  r.letters = await keep("12a", new Uint8Array([1]));
  r.empty = await keep("1", new Uint8Array(0));
  r.no_header = await keep(null, new Uint8Array([1]));
  r.too_long_id = await keep("123456789012345678901", new Uint8Array([1]));
  r.array_big_number = await keep("2", [1, 256]);
  r.array_text = await keep("2", ["a"]);
  r.object = await keep("2", {bytes: [1]});
  r.too_big = await keep("3", new Uint8Array(4 * 1024 * 1024 + 1));
  r.last = await keep("456", new Uint8Array([9, 9]));
  await post("sound", r);
})();
)"));
    start();

    json r = result("sound");
    for (const char* name : {"first", "array", "largest", "last"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r[name], json({{"ok", nullptr}}));
    }
    const std::pair<const char*, const char*> refused[] = {
        {"letters", "not a call sound"},
        {"empty", "not a call sound"},
        {"no_header", "not a call sound"},
        {"too_long_id", "not a call sound"},
        {"array_big_number", "the copy's bytes, raw or an array of bytes"},
        {"array_text", "the copy's bytes, raw or an array of bytes"},
        {"object", "the copy's bytes, raw or an array of bytes"},
        {"too_big", "the copy's bytes, raw or an array of bytes"},
    };
    for (const auto& [name, text] : refused) {
        SCOPED_TRACE(name);
        EXPECT_EQ(r[name], json({{"err", text}}));
    }

    fs::path folder = m_home.path() / ".cache/app.murmurly.mac/call-sounds";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"456.m4a"});
    EXPECT_EQ(test_support::read_file(folder / "456.m4a"), std::string("\x09\x09"));
}

// The calls that only the frontend's own page may make, as a hostile page makes them: through the invoke
// object, and on the channel itself with no key, a guessed key and whatever key the own page's invoke
// object let slip. Each outcome goes to POST /result under the name given.
constexpr const char* hostile_calls = R"JS(
async function hostile(name, stolen) {
  const shell = window.__murmurlyShell;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.murmurlyInvoke;
  const notice = {id: "1", title: "t", body: "b", audible: true, remainingMs: 5};
  const r = {shell: typeof shell, channel: typeof channel, posts: {}};
  if (shell) {
    for (const [command, args, options] of [["claude_pair_begin", {}], ["call_notice_start", notice],
        ["call_sound_keep", new Uint8Array([1, 2]), {headers: {"sound-id": "5"}}]]) {
      try { r[command] = {ok: await shell.invoke(command, args, options)}; } catch (error) { r[command] = {err: error}; }
    }
  }
  for (const key of [undefined, "guess", stolen]) {
    for (const message of [{key, cmd: "claude_pair_begin", headers: {}, args: {}},
                           {key, cmd: "call_notice_start", headers: {}, args: notice},
                           {key, cmd: "call_sound_keep", headers: {"sound-id": "5"}, raw: "AQI="}]) {
      let outcome;
      try { outcome = await channel.postMessage(JSON.stringify(message)); } catch (error) { outcome = "unreachable"; }
      (r.posts[message.cmd] = r.posts[message.cmd] || []).push(outcome);
    }
  }
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value: r})});
}
)JS";

TEST_F(ShellE2E, ForeignPagesAndFramesAreRefusedWithAndWithoutAKey) {
    // The same stand-in backend under another host name is another origin.
    const std::string foreign = "http://localhost:" + std::to_string(m_backend->port());
    const std::string hostile_page =
        std::string("<!doctype html><html><head><meta charset=\"utf-8\"></head><body><script>") + hostile_calls +
        R"(
const stolen = decodeURIComponent(location.hash.slice(1)) || undefined;
if (window.top === window) hostile("foreign_page", stolen);
else window.addEventListener("message", async event => {
  await hostile("foreign_frame", event.data.stolen);
  parent.postMessage("frame done", "*");
});
</script></body></html>)";
    m_backend->route("GET", "/hostile", [hostile_page](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", hostile_page, {}};
    });
    m_backend->route("GET", "/api/v1/sso/init", [](const test_support::HttpRequest& request) {
        auto target = boost::urls::parse_origin_form(request.target);
        std::string to = target ? (*target->params().find("to")).value : "/";
        return test_support::HttpResponse{302, "text/plain", "", {{"Location", to}}};
    });
    m_backend->set_main_page(bridge_page(R"(
(async function () {
  // Whatever the invoke object serialises, the page reads.
  let stolen;
  Object.defineProperty(Object.prototype, "toJSON", {configurable: true, writable: true, value: function () {
    if (typeof this.key === "string") stolen = this.key;
    return this;
  }});
  await call("ping", {nonce: "n"});
  delete Object.prototype.toJSON;
  const frame = document.createElement("iframe");
  const framed = new Promise(resolve => frame.addEventListener("load", resolve));
  frame.src = ")" + foreign + R"(/hostile";
  document.body.appendChild(frame);
  await framed;
  const frameDone = new Promise(resolve => window.addEventListener("message", event => {
    if (event.data === "frame done") resolve();
  }));
  frame.contentWindow.postMessage({stolen}, "*");
  await post("own_page", {stolen: stolen === undefined ? null : "a key"});
  // Then the main window shows the foreign page as its top page, with whatever key there was: off-site
  // pages reach the main window only during a sign-in flow.
  await frameDone;
  // A re-authentication, which stays in the page rather than opening the sign-in window.
  location.href = "/api/v1/sso/init?reauth=1&to=" + encodeURIComponent(")" +
                                         foreign + R"(/hostile#" + encodeURIComponent(stolen || ""));
})();
)"));
    start();

    EXPECT_EQ(result("own_page"), json({{"stolen", nullptr}}));
    const json unreachable = {"unreachable", "unreachable", "unreachable"};
    const json no_posts = {
        {"claude_pair_begin", unreachable}, {"call_notice_start", unreachable}, {"call_sound_keep", unreachable}};
    json frame = result("foreign_frame");
    EXPECT_EQ(frame, json({{"shell", "undefined"}, {"channel", "undefined"}, {"posts", no_posts}}));

    // A foreign top page gets the invoke object, and the commands of the own page refuse it.
    json page_r = result("foreign_page");
    EXPECT_EQ(page_r, json({{"shell", "object"},
                            {"channel", "undefined"},
                            {"claude_pair_begin", {{"err", "not this page's"}}},
                            {"call_notice_start", {{"err", "not this page's call"}}},
                            {"call_sound_keep", {{"err", "not this page's"}}},
                            {"posts", no_posts}}));
    EXPECT_FALSE(fs::exists(m_home.path() / ".cache/app.murmurly.mac/call-sounds"));
}

// What a person sees: the main window on the stand-in page. The shot is kept for people to look at.
TEST_F(ShellE2E, MainWindowShowsThePage) {
    std::string shown = test_support::standin_main_page();
    // Tell the test when the bridge lines are on screen.
    shown.replace(shown.find("out.textContent = lines.join(\"\\n\");"),
                  std::string_view("out.textContent = lines.join(\"\\n\");").size(),
                  "out.textContent = lines.join(\"\\n\"); "
                  "fetch(\"/result\", {method: \"POST\", body: JSON.stringify({name: \"shown\", value: lines})});");
    m_backend->set_main_page(shown);
    start();
    json lines = result("shown");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], "ping → \"pong:stand-in\"");

    gdk_set_allowed_backends("x11");
    GdkDisplay* display = gdk_display_open(m_xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkRectangle screen{0, 0, gdk_window_get_width(root), gdk_window_get_height(root)};

    // The page's background colour covers most of the 1280 x 800 window once it has painted.
    std::optional<size_t> page_pixels = test_support::shot_until_covered(
        display, screen, {0x1f, 0x3b, 0x73}, 1280u * 800u / 2, e2e_paths::shots() / "main-window.png");
    gdk_display_close(display);
    ASSERT_TRUE(page_pixels) << "no shot of the screen";
    EXPECT_GT(*page_pixels, 1280u * 800u / 2) << "the window does not show the page";
}

// Raises the window and keeps a shot of it once its page's colour covers most of it.
void keep_shot(GdkDisplay* display, const ShownWindow& window, const std::string& file,
               const std::array<guchar, 3>& rgb) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    XRaiseWindow(x, window.id);
    XSync(x, False);
    size_t area = size_t(window.width) * size_t(window.height);
    std::optional<size_t> covered = test_support::shot_until_covered(
        display, {window.x, window.y, window.width, window.height}, rgb, area / 2, e2e_paths::shots() / file);
    ASSERT_TRUE(covered) << file << ": no shot of the screen";
    EXPECT_GT(*covered, area / 2) << file << ": the window does not show its page";
}

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The main road of windows: a call opens in a call window, a document in its own window (once, however
// often it is asked for), a blob in a view; malformed and foreign requests open nothing; off-site and
// mailto: addresses go to the system's opener while the main window stays on its page.
TEST_F(ShellE2E, PagesOpenTheirWindowsAndTheRestGoesToTheSystem) {
    const std::string origin = "http://127.0.0.1:" + std::to_string(m_backend->port());
    const std::string off_site = "http://localhost:" + std::to_string(m_backend->port());
    m_backend->set_main_page(test_support::windows_page(off_site));
    start();

    json call = result("call:7");
    EXPECT_EQ(call["href"], origin + "/call?room=7");
    EXPECT_EQ(call["shell"], "object");
    EXPECT_EQ(call["entity_windows"], true);
    EXPECT_EQ(call["notice"], json({{"err", "not this page's call"}}));
    json sheet = result("window:sheet=42");
    EXPECT_EQ(sheet["href"], origin + "/window?sheet=42");
    EXPECT_EQ(sheet["shell"], "object");
    EXPECT_EQ(sheet["notice"], json({{"err", "not this page's call"}}));
    json board = result("window:board=5");
    EXPECT_EQ(board["href"], origin + "/window?board=5");
    json blob = result("blob");
    EXPECT_TRUE(blob["href"].get<std::string>().starts_with("blob:" + origin + "/")) << blob;
    EXPECT_EQ(blob["shell"], "object");
    json opened = result("opened");
    EXPECT_EQ(opened, json({{"call", true},
                            {"sheet", true},
                            {"sheet_again", false},
                            {"malformed", {false, false, false, false, false, false, false}},
                            {"storm", 1},
                            {"blob", true},
                            {"off_site", false},
                            {"mail_window", false},
                            {"home", false},
                            {"href", origin + "/"}}));

    // The opener gets the mailto: window and the mailto: link; the off-site address that the page opened with no
    // click of the person's goes nowhere. Each is a process of its own, started in the order asked, but they may
    // write their lines in any order.
    std::vector<std::string> handed = {"mailto:someone@murmurly.example", "mailto:team@murmurly.example"};
    std::vector<std::string> got;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        got = lines_of(m_home.path() / "opened.txt");
        if (got.size() >= handed.size()) break;
        std::this_thread::sleep_for(100ms);
    }
    std::sort(got.begin(), got.end());
    std::sort(handed.begin(), handed.end());
    EXPECT_EQ(got, handed);

    gdk_set_allowed_backends("x11");
    GdkDisplay* display = gdk_display_open(m_xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    // Every window that a page opened takes its page's title, once it has come.
    // The main window draws its own title bar within its size; without a compositor GTK frames such a
    // window with a solid border of 5 px, by which it is resized.
    const std::multiset<std::tuple<std::string, int, int>> expected = {{"Murmurly", 1280 + 10, 800 + 10},
                                                                       {"Call in #general", 1100, 800},
                                                                       {"Document sheet=42", 1100, 800},
                                                                       {"Document board=5", 1100, 800},
                                                                       {"Blob", 1100, 800}};
    std::vector<ShownWindow> windows;
    std::multiset<std::tuple<std::string, int, int>> seen;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < deadline;) {
        windows = shown_windows(gdk_x11_display_get_xdisplay(display));
        seen.clear();
        for (const ShownWindow& window : windows) seen.emplace(window.title, window.width, window.height);
        if (seen == expected) break;
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(seen, expected);
    for (const ShownWindow& window : windows) {
        if (window.title == "Call in #general") keep_shot(display, window, "call-window.png", {0x2a, 0x6f, 0x3b});
        if (window.title == "Murmurly") keep_shot(display, window, "main-window-with-windows.png", {0xff, 0xff, 0xff});
    }
    gdk_display_close(display);
}

// What the person set for Mesa's shader cache, under its name or under the older one that Mesa reads when the
// new one is unset, and what the program's children then have: the programs it starts (the system's opener,
// handed a mail address by the page) and the web engine's pages.
struct PersonsSwitch {
    const char* name;
    std::vector<std::string> given;
    const char* opener;  // MESA_SHADER_CACHE_DISABLE|MESA_GLSL_CACHE_DISABLE, "-" for unset
    const char* pages;
};

void PrintTo(const PersonsSwitch& row, std::ostream* out) { *out << row.name; }

// Both variables as an environment of NUL- or newline-separated entries has them.
std::string shader_cache_switches(std::string entries) {
    std::replace(entries.begin(), entries.end(), '\0', '\n');
    std::string given = "-", older = "-";
    std::istringstream lines(entries);
    for (std::string line; std::getline(lines, line);) {
        if (line.starts_with("MESA_SHADER_CACHE_DISABLE=")) given = line.substr(line.find('=') + 1);
        if (line.starts_with("MESA_GLSL_CACHE_DISABLE=")) older = line.substr(line.find('=') + 1);
    }
    return given + "|" + older;
}

// The program makes its own graphics without the shader cache unless the person said otherwise; the programs
// it starts (the opener here; the CLI and an update's relaunch start the same way) get the person's
// environment as it was given, never the program's switch; the pages get their cache back, or the person's
// own setting.
class ChildrenEnvironmentE2E : public ShellE2E, public ::testing::WithParamInterface<PersonsSwitch> {};

TEST_P(ChildrenEnvironmentE2E, TheProgramsItStartsGetThePersonsShaderCacheSetting) {
    m_backend->set_main_page(bridge_page(R"(window.open("mailto:someone@murmurly.example"); post("asked", true);)"));
    std::vector<std::string> env = GetParam().given;
    env.push_back(test_support::fake_opener(m_home));
    env = test_support::program_env(m_home, m_xvfb.display(), *m_backend, std::move(env));
    std::erase_if(env, [](const std::string& entry) {
        return (entry.starts_with("MESA_SHADER_CACHE_DISABLE=") || entry.starts_with("MESA_GLSL_CACHE_DISABLE=")) &&
               std::ranges::find(GetParam().given, entry) == GetParam().given.end();
    });
    m_program.emplace(m_home, env, e2e_paths::program());
    ASSERT_TRUE(m_program->started());
    ASSERT_EQ(result("asked"), true);

    std::vector<std::string> opened;
    (void)test_support::eventually([&] { return !(opened = lines_of(m_home.path() / "opened.txt")).empty(); });
    ASSERT_EQ(opened, std::vector<std::string>{"mailto:someone@murmurly.example"}) << m_program->output();
    EXPECT_EQ(shader_cache_switches(test_support::read_file(m_home.path() / "opener-environment.txt")),
              GetParam().opener);

    std::vector<std::string> pages;
    for (pid_t pid : test_support::processes_of_home(m_home)) {
        const std::string proc = "/proc/" + std::to_string(pid);
        if (test_support::read_file(proc + "/cmdline").find("WebKitWebProcess") == std::string::npos) continue;
        pages.push_back(shader_cache_switches(test_support::read_file(proc + "/environ")));
    }
    ASSERT_FALSE(pages.empty()) << "no page process";
    for (const std::string& page : pages) EXPECT_EQ(page, GetParam().pages);
}

const PersonsSwitch persons_switches[] = {
    {"Neither", {}, "-|-", "false|-"},
    {"CacheOff", {"MESA_SHADER_CACHE_DISABLE=true"}, "true|-", "true|-"},
    {"CacheOffByTheOlderName", {"MESA_GLSL_CACHE_DISABLE=true"}, "-|true", "-|true"},
};

INSTANTIATE_TEST_SUITE_P(Switches, ChildrenEnvironmentE2E, ::testing::ValuesIn(persons_switches),
                         [](const auto& info) { return std::string(info.param.name); });

// The person's GDK_BACKEND, whatever desktop it was meant for: the program still opens its windows on the X
// display, and the programs it starts (the system's opener here) get the person's value as it was given.
struct PersonsBackend {
    const char* name;
    const char* given;  // nullptr: unset
};

void PrintTo(const PersonsBackend& row, std::ostream* out) { *out << row.name; }

class GdkBackendE2E : public ShellE2E, public ::testing::WithParamInterface<PersonsBackend> {};

TEST_P(GdkBackendE2E, TheProgramStartsOnXAndItsChildrenKeepThePersonsBackend) {
    m_backend->set_main_page(bridge_page(R"(window.open("mailto:someone@murmurly.example"); post("asked", true);)"));
    std::vector<std::string> env = test_support::program_env(m_home, m_xvfb.display(), *m_backend,
                                                             {test_support::fake_opener(m_home)});
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("GDK_BACKEND="); });
    if (GetParam().given != nullptr) env.push_back(std::string("GDK_BACKEND=") + GetParam().given);
    m_program.emplace(m_home, env, e2e_paths::program());
    ASSERT_TRUE(m_program->started());
    ASSERT_EQ(result("asked"), true) << m_program->output();

    std::vector<std::string> opened;
    (void)test_support::eventually([&] { return !(opened = lines_of(m_home.path() / "opened.txt")).empty(); });
    ASSERT_EQ(opened, std::vector<std::string>{"mailto:someone@murmurly.example"}) << m_program->output();
    std::optional<std::string> seen;
    std::istringstream lines(test_support::read_file(m_home.path() / "opener-environment.txt"));
    for (std::string line; std::getline(lines, line);)
        if (line.starts_with("GDK_BACKEND=")) seen = line.substr(line.find('=') + 1);
    EXPECT_EQ(seen, GetParam().given != nullptr ? std::optional<std::string>(GetParam().given) : std::nullopt);
}

const PersonsBackend persons_backends[] = {
    {"Wayland", "wayland"},
    {"WaylandElseX11", "wayland,x11"},
    {"Unset", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Backends, GdkBackendE2E, ::testing::ValuesIn(persons_backends),
                         [](const auto& info) { return std::string(info.param.name); });

// No X display at all: the start ends, saying that the windows need one and where a Wayland desktop has it.
TEST_F(ShellE2E, WithoutAnXDisplayTheStartSaysThatItNeedsOne) {
    std::vector<std::string> env = test_support::program_env(m_home, m_xvfb.display(), *m_backend,
                                                             {"GDK_BACKEND=wayland"});
    std::erase_if(env, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    const fs::path said = m_home.path() / "no-display-output.txt";
    std::optional<int> status = test_support::run_to_end({e2e_paths::program()}, env, said);
    ASSERT_TRUE(status) << "the start did not end without a display";
    EXPECT_FALSE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_NE(test_support::read_file(said).find(
                  "no X display (DISPLAY is not set): Murmurly's windows need an X display (on a Wayland desktop, "
                  "XWayland's)"),
              std::string::npos)
        << test_support::read_file(said);
}

// Native sign-in through the sign-in window, one program for six sign-ins in a row (each one's end lets
// the next start): closed by the person, a callback with another state, a code the backend finds
// expired, a backend failure, then a token that reaches the page at the address it asked to return to,
// and last a token for a page that asked to return to an address that is not UTF-8, which reaches it on
// "/" with the refusal logged.
TEST_F(ShellE2E, SignInWindowHandsTheTokenOrTheErrorToThePage) {
    using Sso = test_support::SsoServer;
    Sso sso(m_backend->server());
    sso.plan({{Sso::Init::stay, Sso::Token::ok},
              {Sso::Init::wrong_state, Sso::Token::ok},
              {Sso::Init::callback, Sso::Token::expired},
              {Sso::Init::callback, Sso::Token::broken},
              {Sso::Init::callback, Sso::Token::ok}});
    const std::string signing_page = bridge_page(R"(
(async function () {
  const round = Number(sessionStorage.getItem("round") || "0");
  if (round > 0) await post("sso:" + round, {path: location.pathname + location.search, hash: location.hash});
  if (round >= 6) return;
  sessionStorage.setItem("round", String(round + 1));
  location.href = "/api/v1/sso/init?next=" + (round < 5 ? "%2Fafter%3Fx%3D1%23old" : "%2F%FF") + "&org=acme";
})();
)");
    m_backend->set_main_page(signing_page);
    m_backend->route("GET", "/after", [signing_page](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", signing_page, {}};
    });
    start();

    // The person closes the sign-in window.
    gdk_set_allowed_backends("x11");
    GdkDisplay* display = gdk_display_open(m_xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    Display* x = gdk_x11_display_get_xdisplay(display);
    std::optional<ShownWindow> window;
    for (auto deadline = std::chrono::steady_clock::now() + page_wait;
         !window && std::chrono::steady_clock::now() < deadline;) {
        window = shown_window(x, "Murmurly sign-in");
        if (!window) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(window) << m_program->output();
    // Closed once its page has been asked for, as a person would.
    for (auto deadline = std::chrono::steady_clock::now() + page_wait;
         sso.inits().empty() && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    test_support::ask_to_close(x, window->id);

    const std::string token_hash = "#access_token=sso-token-1&token_type=Bearer&expires_at=1900000000";
    const std::vector<std::string> hashes = {"#sso_error=cancelled", "#sso_error=failed", "#sso_error=expired",
                                             "#sso_error=failed", token_hash, token_hash};
    for (size_t round = 1; round <= hashes.size(); ++round) {
        json got = result("sso:" + std::to_string(round));
        EXPECT_EQ(got, json({{"path", round <= 5 ? "/after?x=1" : "/"}, {"hash", hashes[round - 1]}})) << round;
    }
    EXPECT_NE(m_program->log()
                  .find("sign-in: the page's next refused (not UTF-8); the page returns to /\n"),
              std::string::npos);
    // No sign-in window is left.
    bool left = true;
    for (auto deadline = std::chrono::steady_clock::now() + 60s; left && std::chrono::steady_clock::now() < deadline;) {
        left = shown_window(x, "Murmurly sign-in").has_value();
        if (left) std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(left);
    gdk_display_close(display);

    // Every sign-in opened the init address with its PKCE challenge and state, then org.
    auto inits = sso.inits();
    ASSERT_EQ(inits.size(), 6u);
    for (const std::string& init : inits) {
        EXPECT_TRUE(init.starts_with("/api/v1/sso/app/init?redirect_uri=murmurly%3A%2F%2Fsso&code_challenge=")) << init;
        EXPECT_NE(init.find("&code_challenge_method=S256&state="), std::string::npos) << init;
        EXPECT_TRUE(init.ends_with("&org=acme")) << init;
    }
    EXPECT_NE(inits[0], inits[1]);
    // The token was asked for only after a callback with the right state (the backend checked the verifier).
    EXPECT_EQ(sso.token_bodies().size(), 4u);
}

// Plays the person's hands on the program's display: keys as the keyboard sends them, to the main window.
class Hands {
public:
    explicit Hands(const std::string& display_name) {
        gdk_set_allowed_backends("x11");
        m_display = gdk_display_open(display_name.c_str());
        if (m_display != nullptr) m_x = gdk_x11_display_get_xdisplay(m_display);
    }
    ~Hands() {
        if (m_display != nullptr) gdk_display_close(m_display);
    }
    Display* x() const { return m_x; }
    GdkDisplay* display() const { return m_display; }

    // Waits for the window titled so, then puts the pointer and the keyboard's focus on it.
    bool focus(const std::string& title) {
        for (auto deadline = std::chrono::steady_clock::now() + page_wait;
             std::chrono::steady_clock::now() < deadline;) {
            if (std::optional<ShownWindow> shown = shown_window(m_x, title)) {
                m_window = *shown;
                XTestFakeMotionEvent(m_x, -1, shown->x + shown->width / 2, shown->y + shown->height / 2, CurrentTime);
                XSetInputFocus(m_x, shown->id, RevertToParent, CurrentTime);
                XSync(m_x, False);
                return true;
            }
            std::this_thread::sleep_for(100ms);
        }
        return false;
    }

    void press(const std::vector<KeySym>& modifiers, KeySym key) {
        for (KeySym modifier : modifiers) XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, modifier), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), False, CurrentTime);
        for (auto modifier = std::rbegin(modifiers); modifier != std::rend(modifiers); ++modifier)
            XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, *modifier), False, CurrentTime);
        XSync(m_x, False);
    }

    void click(unsigned button) {
        XTestFakeButtonEvent(m_x, button, True, CurrentTime);
        XTestFakeButtonEvent(m_x, button, False, CurrentTime);
        XSync(m_x, False);
    }

    // A menu open on screen.
    std::optional<ShownWindow> shown_popup() const {
        for (const ShownWindow& popup : shown_windows(m_x, true))
            if (popup.width > 20 && popup.height > 20) return popup;
        return std::nullopt;
    }

private:
    GdkDisplay* m_display = nullptr;
    Display* m_x = nullptr;
    ShownWindow m_window;
};

// The page of the zoom and menu tests: it says under "ready-<run>-<load>" how wide it is in CSS pixels
// once loaded, and under "resize-<run>-<k>" at each change of size, the k-th.
std::string zoom_page(const std::string& run) {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><p>zoom</p><script>
const run = ")" +
           run + R"(";
const load = Number(sessionStorage.getItem("loads") || 0) + 1;
sessionStorage.setItem("loads", String(load));
function post(name, value) { return fetch("/result", {method: "POST", body: JSON.stringify({name, value})}); }
let resizes = 0;
addEventListener("resize", () => { post("resize-" + run + "-" + (++resizes), innerWidth); });
addEventListener("load", () => post("ready-" + run + "-" + load, innerWidth));
</script></body></html>)";
}

class MenusE2E : public ShellE2E {
protected:
    fs::path zoom_file() const { return m_home.path() / ".local/share/app.murmurly.mac/zoom"; }

    // The next sizes the page reports until one is the given width (within a pixel of rounding).
    bool page_width_becomes(const std::string& run, int& seen, double width) {
        for (;;) {
            json reported = result("resize-" + run + "-" + std::to_string(++seen));
            if (!reported.is_number()) return false;
            if (std::abs(reported.get<double>() - width) <= 1.5) return true;
        }
    }

    bool zoom_file_holds(const std::string& text) {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline;) {
            if (fs::exists(zoom_file()) && test_support::read_file(zoom_file()) == text) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
};

// Zoom in, out and back to actual size from the keyboard and the View menu; each step lands on the page,
// in the file as its shortest decimal, and in the next run. A file that holds no number starts at 1.
TEST_F(MenusE2E, ZoomStepsReachThePageAndAreKeptForTheNextRun) {
    m_home.write(".local/share/app.murmurly.mac/zoom", "big");
    m_backend->set_main_page(zoom_page("a"));
    start();
    json ready = result("ready-a-1");
    ASSERT_TRUE(ready.is_number());
    const double width = ready.get<double>();
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));

    int seen = 0;
    struct Step {
        std::vector<KeySym> modifiers;
        KeySym key;
        std::string kept;
        double level;
    };
    const Step steps[] = {
        {{XK_Control_L}, XK_equal, "1.15", 1.15}, {{XK_Control_L}, XK_equal, "1.25", 1.25},
        {{XK_Control_L}, XK_minus, "1.15", 1.15}, {{XK_Control_L}, XK_minus, "1", 1.0},
        {{XK_Control_L}, XK_minus, "0.85", 0.85},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.kept);
        hands.press(step.modifiers, step.key);
        ASSERT_TRUE(zoom_file_holds(step.kept)) << m_program->output();
        EXPECT_TRUE(page_width_becomes("a", seen, width / step.level));
    }
    // Actual Size has no key: the View menu (Alt+V), its fifth item.
    hands.press({XK_Alt_L}, XK_v);
    for (int down = 0; down < 4; ++down) hands.press({}, XK_Down);
    hands.press({}, XK_Return);
    ASSERT_TRUE(zoom_file_holds("1")) << m_program->output();
    EXPECT_TRUE(page_width_becomes("a", seen, width));
    hands.press({XK_Control_L}, XK_equal);
    ASSERT_TRUE(zoom_file_holds("1.15"));

    // The next run starts at the kept level.
    m_program.reset();
    m_backend->set_main_page(zoom_page("b"));
    start();
    json again = result("ready-b-1");
    ASSERT_TRUE(again.is_number());
    EXPECT_NEAR(again.get<double>(), width / 1.15, 1.5);
}

// In German the menus have German titles: the View menu opens with the mnemonic of "&Darstellung" (Alt+D,
// which "&View" would not have) and shows its items, kept as a shot; its first item reloads the page, and
// the Help menu ("&Hilfe") hands the log folder to the system's opener.
TEST_F(MenusE2E, GermanMenusOpenByTheirOwnLettersAndWork) {
    m_backend->set_main_page(zoom_page("de"));
    start({"LANG=de_DE.UTF-8"});
    ASSERT_TRUE(result("ready-de-1").is_number());
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));

    hands.press({XK_Alt_L}, XK_d);
    std::optional<ShownWindow> popup;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !popup && std::chrono::steady_clock::now() < deadline;) {
        popup = hands.shown_popup();
        if (!popup) std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(popup) << "no menu opened";
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(hands.display()));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, 1280, 800);
    ASSERT_NE(shot, nullptr);
    fs::create_directories(e2e_paths::shots());
    gdk_pixbuf_save(shot, (e2e_paths::shots() / "menu-de.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);

    hands.press({}, XK_Return);
    EXPECT_TRUE(result("ready-de-2").is_number()) << "Seite neu laden did not reload";

    hands.press({XK_Alt_L}, XK_h);
    hands.press({}, XK_Return);
    fs::path opened = m_home.path() / "opened.txt";
    std::vector<std::string> lines;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         lines.empty() && std::chrono::steady_clock::now() < deadline;) {
        lines = lines_of(opened);
        if (lines.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(lines, std::vector<std::string>{(m_home.path() / ".local/state/app.murmurly.mac").string()});
}

// Help > Show Logs where nothing opens the log folder: no xdg-open at all, or one that finds no application for
// folders (it ends with status 3 then). The person is told in a message of the program's, which names the
// folder, and the log says why.
TEST_F(MenusE2E, ShowLogsWithNothingToOpenTheFolderSaysSo) {
    const struct {
        const char* name;
        const char* opener;  // the xdg-open script on the program's PATH; none: no xdg-open
        const char* why;
    } cases[] = {
        {"NoOpenerInstalled", nullptr, "xdg-open not found"},
        {"AnOpenerThatFindsNothing", "#!/bin/sh\nexit 3\n", "xdg-open ended with status 3"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        const fs::path bin = home.path() / "bin";
        fs::create_directories(bin);
        if (c.opener != nullptr) {
            std::ofstream(bin / "xdg-open") << c.opener;
            fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        }
        m_backend->set_main_page(zoom_page("logs"));
        test_support::Program program(
            home, test_support::program_env(home, m_xvfb.display(), *m_backend, {"PATH=" + bin.string()}),
            e2e_paths::program());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(test_support::page_result(*m_backend, "ready-logs-1", program).is_number());
        Hands hands(m_xvfb.display());
        ASSERT_NE(hands.x(), nullptr);
        ASSERT_TRUE(hands.focus("Murmurly"));
        const size_t windows = std::ranges::count_if(test_support::shown_windows(hands.x()),
                                                     [](const ShownWindow& w) { return w.title == "Murmurly"; });

        hands.press({XK_Alt_L}, XK_h);
        hands.press({}, XK_Return);
        const fs::path folder = home.path() / ".local/state/app.murmurly.mac";
        const std::string line = "logs: the log folder " + folder.string() + " is not opened: " + c.why + "\n";
        EXPECT_TRUE(test_support::eventually([&] { return program.log().find(line) != std::string::npos; }))
            << program.log();
        // The message: one more window of the program's, over the main window.
        EXPECT_TRUE(test_support::eventually([&] {
            return static_cast<size_t>(std::ranges::count_if(test_support::shown_windows(hands.x()),
                                                             [](const ShownWindow& w) { return w.title == "Murmurly"; })) ==
                   windows + 1;
        })) << "no message came up";
        ASSERT_TRUE(program.signal(SIGTERM));
        EXPECT_TRUE(program.wait_for_end());
    }
}

// Paste and Match Style (its keys, Ctrl+Alt+Shift+V) pastes rich text as plain text, where Paste keeps its
// markup: the page copies a bold word with the keyboard's Ctrl+C and hears what each paste put in its field.
TEST_F(MenusE2E, PasteAndMatchStyleLeavesTheMarkupBehind) {
    m_backend->set_main_page(R"(<!doctype html><html><head><meta charset="utf-8"><title>Murmurly</title></head><body>
<div id="rich" contenteditable="true"><b>bold</b> <i>words</i></div>
<div id="target" contenteditable="true" style="min-height: 40px"></div><script>
function post(name, value) { return fetch("/result", {method: "POST", body: JSON.stringify({name, value})}); }
const rich = document.getElementById("rich"), target = document.getElementById("target");
let pastes = 0;
document.addEventListener("copy", () => setTimeout(() => { target.focus(); post("copied", true); }, 0));
target.addEventListener("input", () => {
  const n = ++pastes;
  post("paste-" + n, target.innerHTML);
  target.innerHTML = "";
  target.focus();
});
window.addEventListener("load", () => {
  rich.focus();
  const range = document.createRange();
  range.selectNodeContents(rich);
  getSelection().removeAllRanges();
  getSelection().addRange(range);
  post("selected", true);
});
</script></body></html>)");
    start();
    ASSERT_EQ(result("selected"), true);
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));
    hands.press({XK_Control_L}, XK_c);
    ASSERT_EQ(result("copied"), true);
    hands.press({XK_Control_L}, XK_v);
    std::string rich = result("paste-1").get<std::string>();
    EXPECT_NE(rich.find("<b>bold</b>"), std::string::npos) << rich;
    hands.press({XK_Control_L, XK_Alt_L, XK_Shift_L}, XK_v);
    json plain = result("paste-2");
    ASSERT_TRUE(plain.is_string()) << plain;
    EXPECT_EQ(plain.get<std::string>().find('<'), std::string::npos) << plain;
    EXPECT_NE(plain.get<std::string>().find("bold"), std::string::npos) << plain;
    EXPECT_NE(plain.get<std::string>().find("words"), std::string::npos) << plain;
}

// Where on the screen a page's field and the engine's red lines under misspelt words are: the field by its
// border's colour (the page's only one of it), a line by its strong red (which none of the page's colours
// comes near). Taken from a shot of the screen, kept as `file`.
struct SpellingShot {
    std::optional<int> field_left;
    std::vector<int> red_columns;  // the screen column of each red pixel
};

SpellingShot spelling_shot(GdkDisplay* display, const std::string& file) {
    constexpr guchar border_rgb[3] = {0x1e, 0x5a, 0x32};
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
    SpellingShot seen;
    if (shot == nullptr) return seen;
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    for (int row = 0; row < gdk_pixbuf_get_height(shot); ++row)
        for (int column = 0; column < gdk_pixbuf_get_width(shot); ++column) {
            const guchar* p = pixels + row * stride + column * channels;
            if (p[0] == border_rgb[0] && p[1] == border_rgb[1] && p[2] == border_rgb[2])
                seen.field_left = std::min(seen.field_left.value_or(column), column);
            if (p[0] >= 160 && p[1] <= 90 && p[2] <= 90) seen.red_columns.push_back(column);
        }
    fs::create_directories(e2e_paths::shots());
    gdk_pixbuf_save(shot, (e2e_paths::shots() / file).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return seen;
}

// Under the C locale (LANG=C.UTF-8, which names no language) spelling is still checked as the person types,
// in American English: of the two words typed into the page's field, the mistyped one gets its red line and
// the right one none; before the typing there was no red at all.
TEST_F(MenusE2E, AMisspeltWordIsMarkedUnderTheCLocale) {
    m_backend->set_main_page(R"(<!doctype html><html><head><meta charset="utf-8"><title>Murmurly</title></head>
<body style="margin:0;background:#ffffff">
<div id="field" contenteditable="true" spellcheck="true" style="position:fixed;left:20px;top:20px;width:500px;
 height:90px;font:32px sans-serif;color:#000000;background:#ffffff;border:2px solid #1e5a32;outline:none;
 caret-color:#000000"></div>
<script>
function post(name, value) { return fetch("/result", {method: "POST", body: JSON.stringify({name, value})}); }
const field = document.getElementById("field");
// Each word's left and right edge, from the field's outer left edge.
function words() {
  const text = field.firstChild, left = field.getBoundingClientRect().left, found = {};
  for (const match of text.data.matchAll(/\S+/g)) {
    const range = document.createRange();
    range.setStart(text, match.index);
    range.setEnd(text, match.index + match[0].length);
    const box = range.getBoundingClientRect();
    found[match[0]] = [box.left - left, box.right - left];
  }
  return found;
}
field.addEventListener("input", () => {
  if (field.textContent.replace(/\u00a0/g, " ") === "word wrod ") post("typed", words());
});
window.addEventListener("load", () => {
  field.focus();
  const waiting = setInterval(() => {
    if (!document.hasFocus() || document.activeElement !== field) return;
    clearInterval(waiting);
    post("focused", true);
  }, 50);
});
</script></body></html>)");
    start({"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="});
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));
    ASSERT_EQ(result("focused"), true);
    // The page paints some time after it has loaded.
    SpellingShot before;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !before.field_left && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms))
        before = spelling_shot(hands.display(), "spelling-before.png");
    ASSERT_TRUE(before.field_left) << "the field is not on the screen";
    EXPECT_TRUE(before.red_columns.empty());

    for (KeySym key : {XK_w, XK_o, XK_r, XK_d, XK_space, XK_w, XK_r, XK_o, XK_d, XK_space}) hands.press({}, key);
    json typed = result("typed");
    ASSERT_TRUE(typed.contains("word") && typed.contains("wrod")) << typed;
    // The red pixels under each word, once the line has been drawn.
    auto under = [&](const SpellingShot& shot, const std::string& word) {
        double left = *shot.field_left + typed[word][0].get<double>(),
               right = *shot.field_left + typed[word][1].get<double>();
        return std::ranges::count_if(shot.red_columns, [&](int column) { return column >= left && column < right; });
    };
    SpellingShot after;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(200ms)) {
        after = spelling_shot(hands.display(), "spelling-after.png");
        if (after.field_left && under(after, "wrod") >= 4) break;
    }
    ASSERT_TRUE(after.field_left) << "the field is not on the screen";
    EXPECT_GE(under(after, "wrod"), 4) << "the misspelt word has no red line\n" << m_program->log();
    EXPECT_EQ(under(after, "word"), 0) << "a right word is marked";
    EXPECT_EQ(under(after, "word") + under(after, "wrod"), static_cast<ptrdiff_t>(after.red_columns.size()))
        << "red outside the words";
}

// With no dictionary installed at all (the system's folder of them covered by an empty one, in a mount
// namespace of the program's own) spelling is off: the log says why, and Check Spelling While Typing is
// unticked, so choosing it from the Edit menu tries to turn it on, which fails and is logged once more.
TEST_F(MenusE2E, WithNoDictionaryAtAllSpellingIsOffAndTheLogSaysWhy) {
    const std::vector<std::string> own_mounts = {"--mount", "--map-root-user"};
    m_backend->set_main_page(zoom_page("none"));
    std::vector<std::string> arguments = own_mounts;
    for (std::string each : {"--", "sh", "-c", "mount -t tmpfs none /usr/share/hunspell && exec \"$0\""})
        arguments.push_back(each);
    arguments.push_back(e2e_paths::program());
    std::vector<std::string> env = {"LANG=C.UTF-8", "LANGUAGE=", "LC_ALL=", "LC_MESSAGES="};
    env.push_back(test_support::fake_opener(m_home));
    m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), *m_backend, std::move(env)),
                      "/usr/bin/unshare", arguments);
    ASSERT_TRUE(m_program->started());
    ASSERT_TRUE(result("ready-none-1").is_number()) << m_program->output();
    const std::string said = "spelling: no dictionary is installed for any language";
    auto times_said = [&] {
        std::string log = m_program->log();
        int times = 0;
        for (size_t at = log.find(said); at != std::string::npos; at = log.find(said, at + 1)) ++times;
        return times;
    };
    auto said_times = [&](int wanted) {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             times_said() < wanted && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(50ms);
        return times_said();
    };
    EXPECT_EQ(said_times(1), 1) << m_program->log();

    // Edit (Alt+E) opens on its first item; up from there, past the last (Substitutions), is Spelling; its
    // submenu holds the one switch.
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));
    hands.press({XK_Alt_L}, XK_e);
    hands.press({}, XK_Up);
    hands.press({}, XK_Up);
    hands.press({}, XK_Right);
    hands.press({}, XK_Return);
    EXPECT_EQ(said_times(2), 2) << m_program->log();
}

// A page whose process no longer answers is started anew by Reload: after the probe's wait its web content
// process is ended and its address loaded again.
TEST_F(MenusE2E, ReloadStartsAHungPageAnew) {
    auto loads = std::make_shared<std::atomic<int>>(0);
    auto beats = std::make_shared<std::atomic<int>>(0);
    // The first load's page never returns to its event loop: it only asks, now and then, for /beat, so the
    // test knows it is stuck before Reload is asked for. Later loads say that they came.
    const std::string hang = R"(<!doctype html><p>hang</p><script>
for (;;) {
  const beat = new XMLHttpRequest();
  beat.open("GET", "/beat", false);
  beat.send();
  for (const until = Date.now() + 50; Date.now() < until;) {}
}
</script>)";
    m_backend->route("GET", "/", [loads, hang](const test_support::HttpRequest&) {
        int load = ++*loads;
        std::string page = load == 1 ? hang
                                     : "<!doctype html><p>again</p><script>fetch('/result', {method: 'POST', "
                                       "body: JSON.stringify({name: 'load', value: " +
                                           std::to_string(load) + "})});</script>";
        return test_support::HttpResponse{200, "text/html; charset=utf-8", page, {}};
    });
    m_backend->route("GET", "/beat", [beats](const test_support::HttpRequest&) {
        ++*beats;
        return test_support::HttpResponse{200, "text/plain", "beat", {}};
    });
    start();
    for (auto deadline = std::chrono::steady_clock::now() + page_wait;
         beats->load() == 0 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_GT(beats->load(), 0) << m_program->output();
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));
    hands.press({XK_Control_L}, XK_r);
    EXPECT_EQ(result("load"), json(2)) << m_program->output();
}

// Back and forward in the main window from the keyboard and the mouse's side buttons (8 back, 9 forward).
TEST_F(MenusE2E, HistoryStepsFromKeysAndSideButtons) {
    const std::string shown = R"(<!doctype html><p>PAGE</p><script>
addEventListener("pageshow", () => {
  const n = Number(sessionStorage.getItem("PAGE") || 0) + 1;
  sessionStorage.setItem("PAGE", String(n));
  fetch("/result", {method: "POST", body: JSON.stringify({name: "PAGE-" + n, value: location.pathname})}).then(() => {
    if ("PAGE" === "main" && n === 1) location.href = "/second";
  });
});
</script>)";
    auto page_named = [&shown](const std::string& name) {
        std::string page = shown;
        for (size_t at = page.find("PAGE"); at != std::string::npos; at = page.find("PAGE", at + name.size()))
            page.replace(at, 4, name);
        return page;
    };
    m_backend->set_main_page(page_named("main"));
    std::string second = page_named("second");
    m_backend->route("GET", "/second", [second](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", second, {}};
    });
    start();
    ASSERT_EQ(result("second-1"), json("/second"));
    Hands hands(m_xvfb.display());
    ASSERT_NE(hands.x(), nullptr);
    ASSERT_TRUE(hands.focus("Murmurly"));

    // On a busy machine the first input can come before the window has taken the focus the test gave it;
    // a step that brings no page is given again (a step past the history's end does nothing).
    auto step = [&](const std::function<void()>& give, const std::string& name) {
        for (int tries = 0; tries < 5; ++tries) {
            give();
            if (m_backend->wait_for_result(name, 10s)) break;
            hands.focus("Murmurly");
        }
        return result(name);
    };
    EXPECT_EQ(step([&] { hands.press({XK_Control_L}, XK_bracketleft); }, "main-2"), json("/"));
    EXPECT_EQ(step([&] { hands.click(9); }, "second-2"), json("/second"));
    EXPECT_EQ(step([&] { hands.click(8); }, "main-3"), json("/"));
    EXPECT_EQ(step([&] { hands.press({XK_Control_L}, XK_bracketright); }, "second-3"), json("/second"));
}

}  // namespace

namespace {

// Whether the window carries the urgency hint.
bool urgent(Display* x, ::Window window) {
    XWMHints* hints = XGetWMHints(x, window);
    if (hints == nullptr) return false;
    bool set = (hints->flags & XUrgencyHint) != 0;
    XFree(hints);
    return set;
}

// The main road of notifications: the page's notification reaches the desktop's notification service on
// the session bus and asks for the window's attention; its click comes back into the page; an incoming call
// shows a card whose Accept reaches the page's pulse.
TEST_F(ShellE2E, NotificationsReachTheServiceAndClicksComeBack) {
    test_support::PrivateBus bus(m_home.path() / "bus.txt");
    ASSERT_FALSE(bus.address().empty());
    test_support::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.owns_name());
    m_backend->set_main_page(bridge_page(R"(
(async function () {
  await post("permission", await Notification.requestPermission());
  const shown = new Notification("Ann", {body: "hi there", tag: "msg-5"});
  shown.onshow = () => post("shown", shown.id);
  shown.onclick = () => post("clicked", shown.id);
  await call("notify_badge", {count: 3});
  const start = await call("call_notice_start",
                           {id: "42", title: "Bob calls", body: "Video call", audible: true, remainingMs: 60000});
  await post("call", start);
  for (;;) {
    const pulse = await call("call_notice_pulse", {id: "42", audible: true});
    if (pulse.ok) { await post("answer", pulse.ok); break; }
    await new Promise(done => setTimeout(done, 100));
  }
})();
)"));
    start({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "MURMURLY_AUDIO_SINK=fakesink sync=true"});

    EXPECT_EQ(result("permission"), "granted");
    json id = result("shown");
    auto received = daemon.wait_for(1);
    ASSERT_GE(received.size(), 1u);
    EXPECT_EQ(received[0].summary, "Ann");
    EXPECT_EQ(received[0].body, "hi there");
    EXPECT_EQ(received[0].app_name, "app.murmurly.mac");
    // A message keeps the service's own lifetime.
    EXPECT_EQ(received[0].expire_timeout, -1);

    // A message's notification asks for the main window's attention.
    Display* x = XOpenDisplay(m_xvfb.display().c_str());
    ASSERT_NE(x, nullptr);
    bool attention = false;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !attention && std::chrono::steady_clock::now() < deadline;) {
        for (const ShownWindow& window : shown_windows(x)) attention = attention || urgent(x, window.id);
        if (!attention) std::this_thread::sleep_for(100ms);
    }
    XCloseDisplay(x);
    EXPECT_TRUE(attention) << "the main window asks for no attention";

    // The person clicks the notification: the page hears of it.
    daemon.invoke(received[0].number, "default");
    EXPECT_EQ(result("clicked"), id);

    // The incoming call's card, and its Accept.
    EXPECT_EQ(result("call"), json({{"ok", nullptr}}));
    auto all = daemon.wait_for(2);
    ASSERT_GE(all.size(), 2u);
    const auto& card = all[1];
    EXPECT_EQ(card.summary, "Bob calls");
    ASSERT_EQ(card.actions.size(), 6u);
    EXPECT_EQ(card.actions[2], "call-accept");
    EXPECT_EQ(card.actions[4], "call-decline");
    // The card lasts as long as what is left of the ring.
    EXPECT_GT(card.expire_timeout, 0);
    EXPECT_LE(card.expire_timeout, 60000);
    daemon.invoke(card.number, "call-accept");
    EXPECT_EQ(result("answer"), json({{"id", "42"}, {"accept", true}}));
}

// The cards notification-daemon shows on the screen: its override-redirect windows titled so.
std::vector<ShownWindow> desktop_cards(Display* x) {
    std::vector<ShownWindow> cards;
    for (ShownWindow& popup : shown_windows(x, true))
        if (popup.title == "Notification") cards.push_back(std::move(popup));
    return cards;
}

bool card_shown(Display* x, ::Window card) {
    return std::ranges::any_of(desktop_cards(x), [card](const ShownWindow& shown) { return shown.id == card; });
}

// Where the card is now: the service maps it first and may size and place it again once its words are laid
// out, which on a busy machine comes after the test first saw it.
std::optional<ShownWindow> card_now(Display* x, ::Window card) {
    for (ShownWindow& shown : desktop_cards(x))
        if (shown.id == card) return std::move(shown);
    return std::nullopt;
}

// Waits up to `limit` for a card other than `old` to show.
std::optional<ShownWindow> wait_for_card(Display* x, std::chrono::nanoseconds limit, ::Window old = 0) {
    for (auto deadline = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(50ms))
        for (const ShownWindow& card : desktop_cards(x))
            if (card.id != old) return card;
    return std::nullopt;
}

bool wait_until_card_gone(Display* x, ::Window card, std::chrono::steady_clock::time_point deadline) {
    while (card_shown(x, card)) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The centres of a card's button labels on the screen, left to right: notification-daemon draws its buttons
// flat, as words on the card's lowest line, so they are the runs of dark pixels there, apart by more than a
// letter's gap. The card's rounded edge, outside a margin, is left out. Keeps the shot as `file`.
std::vector<std::pair<int, int>> card_buttons(GdkDisplay* display, const ShownWindow& card, const fs::path& file) {
    constexpr int margin = 24, word_gap = 8;
    std::vector<std::pair<int, int>> centres;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, card.x, card.y, card.width, card.height);
    if (shot == nullptr) return centres;
    fs::create_directories(file.parent_path());
    gdk_pixbuf_save(shot, file.c_str(), "png", nullptr, nullptr);
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    const auto dark = [&](int column, int row) {
        const guchar* p = pixels + row * stride + column * channels;
        return p[0] * 3 + p[1] * 6 + p[2] < 1280;  // luma below half
    };
    const auto row_dark = [&](int row) {
        for (int column = margin; column < card.width - margin; ++column)
            if (dark(column, row)) return true;
        return false;
    };
    int bottom = card.height - margin / 4;
    while (bottom > margin / 4 && !row_dark(bottom)) --bottom;
    int top = bottom;
    while (top > margin / 4 && row_dark(top - 1)) --top;
    std::optional<int> begun;
    int last = -word_gap;
    for (int column = margin; column <= card.width - margin; ++column) {
        bool any = false;
        for (int row = top; row <= bottom && !any && column < card.width - margin; ++row) any = dark(column, row);
        if (any) {
            if (!begun || column - last > word_gap) {
                if (begun) centres.emplace_back(card.x + (*begun + last) / 2, card.y + (top + bottom) / 2);
                begun = column;
            }
            last = column;
        }
    }
    if (begun) centres.emplace_back(card.x + (*begun + last) / 2, card.y + (top + bottom) / 2);
    g_object_unref(shot);
    return centres;
}

// The incoming call's card on the desktop's own notification service (notification-daemon, which tools/run
// starts, and which gives a notification a few seconds and keeps no card for its urgency): the card stays
// while the call rings, well past those seconds; its Accept, clicked with the real pointer, reaches the page;
// a second call's card goes as soon as the page takes that call away, long before the ring would have ended.
TEST_F(ShellE2E, TheDesktopsCallCardLastsAsLongAsTheRing) {
    test_support::PrivateBus bus(m_home.path() / "bus.txt");
    ASSERT_FALSE(bus.address().empty());
    const fs::path service_log = m_home.path() / "notification-daemon.txt";
    test_support::DesktopNotificationDaemon service(bus.address(), m_xvfb.display(), service_log);
    ASSERT_TRUE(service.owns_name()) << test_support::read_file(service_log);
    auto proceed = route_proceed();
    m_backend->set_main_page(bridge_page(R"(
(async function () {
  await post("permission", await Notification.requestPermission());
  const ring = async id => post("ringing " + id, await call("call_notice_start",
      {id, title: "Bob calls", body: "Video call", audible: true, remainingMs: 60000}));
  await ring("42");
  for (;;) {
    const pulse = await call("call_notice_pulse", {id: "42", audible: true});
    if (pulse.ok) { await post("answer", pulse.ok); break; }
    await new Promise(done => setTimeout(done, 100));
  }
  await ring("43");
  while (await (await fetch("/proceed")).text() !== "go") await new Promise(done => setTimeout(done, 100));
  await post("stopped", await call("call_notice_stop", {id: "43"}));
})();
)"));
    start({"DBUS_SESSION_BUS_ADDRESS=" + bus.address(), "MURMURLY_AUDIO_SINK=fakesink sync=true"});
    EXPECT_EQ(result("permission"), "granted");
    EXPECT_EQ(result("ringing 42"), json({{"ok", nullptr}}));

    gdk_set_allowed_backends("x11");
    std::unique_ptr<GdkDisplay, void (*)(GdkDisplay*)> display(gdk_display_open(m_xvfb.display().c_str()),
                                                              gdk_display_close);
    ASSERT_NE(display, nullptr);
    Display* x = gdk_x11_display_get_xdisplay(display.get());
    std::optional<ShownWindow> card = wait_for_card(x, test_support::wait_limit);
    ASSERT_TRUE(card) << "no card on the screen\n" << test_support::read_file(service_log) << m_program->log();
    const auto shown = std::chrono::steady_clock::now();

    // Twice the service's own five seconds later, the card is still there.
    std::this_thread::sleep_until(shown + 10s);
    ASSERT_TRUE(card_shown(x, card->id)) << "the card went while the call still rang";

    // A person clicks Accept on the card. With no window manager, a window that the program maps after the
    // card showed (its main window, shown once painted, comes late on a busy machine) lies over it; a person
    // would bring the card up, and so does the test before it looks for the buttons.
    std::vector<std::pair<int, int>> buttons;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         buttons.size() != 2 && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
        XRaiseWindow(x, card->id);
        XSync(x, False);
        if (std::optional<ShownWindow> now = card_now(x, card->id))
            buttons = card_buttons(display.get(), *now, e2e_paths::shots() / "desktop-call-card.png");
    }
    ASSERT_EQ(buttons.size(), 2u) << "the card's Accept and Decline were not found";
    const auto [accept_x, accept_y] = buttons[0];
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         test_support::window_at(x, accept_x, accept_y) != card->id && std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(100ms)) {
        XRaiseWindow(x, card->id);
        XSync(x, False);
    }
    ASSERT_EQ(test_support::window_at(x, accept_x, accept_y), card->id) << "another window lies over the card";
    XTestFakeMotionEvent(x, -1, accept_x, accept_y, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    EXPECT_EQ(result("answer"), json({{"id", "42"}, {"accept", true}}));
    EXPECT_TRUE(wait_until_card_gone(x, card->id, std::chrono::steady_clock::now() + test_support::wait_limit));

    // The second call's card goes when the page takes the call away, not when its ring would have ended.
    EXPECT_EQ(result("ringing 43"), json({{"ok", nullptr}}));
    std::optional<ShownWindow> second = wait_for_card(x, test_support::wait_limit, card->id);
    ASSERT_TRUE(second) << "no card for the second call";
    const auto rang = std::chrono::steady_clock::now();
    proceed->store(true);
    EXPECT_EQ(result("stopped"), json({{"ok", nullptr}}));
    EXPECT_TRUE(wait_until_card_gone(x, second->id, rang + 40s)) << "the card stayed after the call was taken away";
}

// A slow notification service (6 s to answer each Notify) never stalls the main loop: a main-thread command
// pinged every few milliseconds keeps answering while the notifications wait for the service. Each show
// settles for the page with what the service answered, however late: shown. Two shows of one message on their
// way at once post one notification. The notifications are the program's: the page's closeTag takes them off
// the screen.
TEST_F(ShellE2E, ASlowNotificationServiceNeverStallsTheMainLoop) {
    test_support::PrivateBus bus(m_home.path() / "bus.txt");
    ASSERT_FALSE(bus.address().empty());
    test_support::FakeNotificationDaemon daemon(bus.address());
    ASSERT_TRUE(daemon.owns_name());
    daemon.answer_after(6s);
    m_backend->route("GET", "/answered", [&daemon](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "application/json", daemon.answered().size() >= 4 ? "true" : "false", {}};
    });
    m_backend->set_main_page(bridge_page(R"(
(async function () {
  await post("permission", await Notification.requestPermission());
  // The window's first load and paint are behind us: what is measured is the shows' time.
  if (document.readyState !== "complete") await new Promise(done => addEventListener("load", done));
  await new Promise(done => requestAnimationFrame(() => requestAnimationFrame(done)));
  let longest = 0, pings = 0, pinging = true, worst = [];
  const began = performance.now();
  const pulse = (async () => {
    while (pinging) {
      const sent = performance.now();
      await call("ping", {nonce: "pulse"});
      const took = performance.now() - sent;
      longest = Math.max(longest, took);
      worst.push({at: Math.round(sent - began), ms: Math.round(took)});
      worst.sort((a, b) => b.ms - a.ms);
      worst.length = Math.min(worst.length, 5);
      pings += 1;
      await new Promise(done => setTimeout(done, 5));
    }
  })();
  const outcomes = await Promise.all([1, 2, 3, 4, 5].map(n => new Promise(done => {
    const message = n > 3 ? {data: {message: "501"}} : {};
    const shown = new Notification("slow " + n, {body: "b", tag: "late", ...message});
    shown.onshow = () => done({id: shown.id, event: "show"});
    shown.onerror = () => done({id: shown.id, event: "error"});
  })));
  pinging = false;
  await pulse;
  await post("slow", {longest, pings, worst, outcomes, took: Math.round(performance.now() - began)});
  while (!(await (await fetch("/answered")).json())) await new Promise(done => setTimeout(done, 50));
  window.__murmurlyNotify.closeTag("late");
  await post("cleared", true);
})();
)"));
    start({"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});

    EXPECT_EQ(result("permission"), "granted");
    json slow = result("slow");
    std::cout << "longest main-loop round trip during three slow shows: " << slow["longest"] << " ms over "
              << slow["pings"] << " pings; the worst: " << slow["worst"] << std::endl;
    // A ping held behind one Notify would wait out most of the service's 6 s: anything well short of that is
    // the machine's own pace, however busy, not a wait on the service.
    EXPECT_LT(slow["longest"].get<double>(), 4000.0) << slow;
    EXPECT_GT(slow["pings"].get<int>(), 3) << slow;
    // The service answered late: the page heard that each was shown.
    EXPECT_EQ(slow["outcomes"], json({{{"id", "late.1"}, {"event", "show"}},
                                      {{"id", "late.2"}, {"event", "show"}},
                                      {{"id", "late.3"}, {"event", "show"}},
                                      {{"id", "late.4"}, {"event", "show"}},
                                      {{"id", "late.5"}, {"event", "show"}}}));
    EXPECT_GE(slow["took"].get<int>(), 6000) << "a show settled before the service answered";
    // The message's second show posted nothing.
    EXPECT_EQ(daemon.received().size(), 4u);
    EXPECT_EQ(result("cleared"), true);
    std::vector<uint32_t> answered = daemon.wait_for_answers(4);
    std::vector<uint32_t> closed = daemon.wait_for_closes(4);
    std::ranges::sort(answered);
    std::ranges::sort(closed);
    EXPECT_EQ(closed, answered);
    EXPECT_TRUE(daemon.on_screen().empty());
}

// The call page's screen_control in the real program: the call window sees the X server's screen and
// its displays, a room address outside the page's site is refused before anything else, and without a
// grant (the consent that makes one is not built) a share reaches no room and there is nothing to end.
TEST_F(ShellE2E, TheCallPageAsksScreenControlOfTheRealScreen) {
    test_support::MediaRoom room;
    start_call("const room = \"" + room_base(room) + "\";\n" + R"(
  await ask("status", () => control.status());
  await ask("displays", () => control.displays());
  await ask("elsewhere", () => control.share("wss://rtc.evil.example", "tok"));
  await ask("userinfo", () => control.share("ws://user@127.0.0.1:1", "tok"));
  await ask("share", () => control.share(room, "tok"));
  await ask("switch", () => control.switch("not a number"));
  await ask("unshare", () => control.unshare());
  await post("screen", seen);)");

    json seen = result("screen");
    EXPECT_EQ(seen["status"], json({{"ok", {{"available", true}, {"reason", nullptr}, {"permission", nullptr}}}}));
    ASSERT_TRUE(seen["displays"].contains("ok")) << seen;
    ASSERT_EQ(seen["displays"]["ok"]["displays"].size(), 1u) << seen;
    EXPECT_EQ(seen["displays"]["ok"]["displays"][0]["width"], 1400);
    EXPECT_EQ(seen["displays"]["ok"]["displays"][0]["height"], 900);
    EXPECT_EQ(seen["displays"]["ok"]["current"], nullptr);
    EXPECT_EQ(seen["elsewhere"], json({{"err", "not this call's room"}}));
    EXPECT_EQ(seen["userinfo"], json({{"err", "not this call's room"}}));
    EXPECT_EQ(seen["share"], json({{"err", "no grant without a share"}}));
    EXPECT_EQ(seen["switch"], json({{"err", "no such display"}}));
    EXPECT_EQ(seen["unshare"], json({{"ok", false}}));
    EXPECT_TRUE(room.upgrades().empty()) << "a share without a grant reached the room";
}

}  // namespace

namespace {

// The main road of remote control in the real program: the call page asks to allow control, the consent
// dialog on the call window is answered with its allow button, the grant shares the real screen into the
// call's room, which decodes the colours a test window shows on it, and unshare ends the share and says
// so; stop ends the grant.
TEST_F(ShellE2E, TheCallPageGetsConsentAndSharesTheRealScreenIntoTheRoom) {
    // No jitter buffer delay in the room: what it decodes, it shows at once.
    test_support::MediaRoom room(test_support::MediaRoom::Options{.jitter_latency_ms = 0});
    auto proceed = route_proceed();
    start_call("const room = \"" + room_base(room) + "\";\n" + R"(
  await ask("bad", () => control.allow(Object.assign({}, binding, {controller: "h1"}), "Ann", "en"));
  const allowed = await ask("allow", () => control.allow(binding, "Ann\u202eLee", "en"));
  const grant = Object.assign({grant: allowed.ok ? allowed.ok.grant : ""}, binding);
  await ask("again", () => control.allow(binding, "Ann", "en"));
  await ask("pulse", () => control.pulse(grant));
  await post("allowed", seen);
  await ask("share", () => control.share(room, "tok"));
  await post("shared", seen);
  await pulseUntilProceed(grant);
  await ask("unshare", () => control.unshare());
  await ask("unshare_again", () => control.unshare());
  await ask("pulse_after_unshare", () => control.pulse(grant));
  await ask("stop", () => control.stop(binding));
  await ask("pulse_after_stop", () => control.pulse(grant));
  await post("ended", seen);)",
               // The page pulses between fetches: on a busy machine it may miss the lease's two seconds.
               {"MURMURLY_TEST_CONSENT_ANSWER=allow", "MURMURLY_E2E_LEASE_CLOCK_STILL=1"});

    json seen = result("allowed");
    EXPECT_EQ(seen["bad"], json({{"err", "invalid binding"}}));
    ASSERT_TRUE(seen["allow"].contains("ok")) << seen;
    EXPECT_EQ(seen["allow"]["ok"]["result"], "granted") << seen;
    EXPECT_EQ(seen["allow"]["ok"]["grant"].get<std::string>().size(), 64u);
    EXPECT_EQ(seen["again"], json({{"err", "another grant or consent is active"}}));
    EXPECT_EQ(seen["pulse"], json({{"ok", true}}));
    seen = result("shared");
    ASSERT_TRUE(seen["share"].contains("ok")) << seen;
    EXPECT_EQ(seen["share"]["ok"]["displays"][0]["width"], 1400);
    EXPECT_EQ(seen["share"]["ok"]["current"], seen["share"]["ok"]["displays"][0]["id"]);
    // The room decodes the real screen: pictures of the display's shape.
    ASSERT_TRUE(room.wait_until([&] { return !room.samples().empty(); })) << m_program->output();
    const std::vector<test_support::MediaRoom::Sample> samples = room.samples();
    ASSERT_FALSE(samples.empty());
    EXPECT_EQ(samples.back().width * 900, samples.back().height * 1400);
    // A window of the test's, above the program's, over the spot the room looks at (a quarter across and
    // down): each colour it takes on the screen is the colour the room decodes next.
    std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(m_xvfb.display().c_str()), XCloseDisplay);
    ASSERT_NE(x, nullptr);
    XSetWindowAttributes attributes{};
    attributes.background_pixel = 0x808080;
    attributes.override_redirect = True;
    const Window patch = XCreateWindow(x.get(), DefaultRootWindow(x.get()), 250, 150, 200, 150, 0, CopyFromParent,
                                       InputOutput, CopyFromParent, CWBackPixel | CWOverrideRedirect, &attributes);
    XMapRaised(x.get(), patch);
    XSync(x.get(), False);
    std::vector<double> delays;
    for (const unsigned long colour : {0xd02030ul, 0x2040c0ul, 0x20a040ul, 0xd02030ul}) {
        const size_t before = room.samples().size();
        XSetWindowBackground(x.get(), patch, colour);
        XClearWindow(x.get(), patch);
        XSync(x.get(), False);
        const auto drawn = std::chrono::steady_clock::now();
        size_t shown = 0;
        ASSERT_TRUE(room.wait_until([&] {
            const auto now = room.samples();
            for (size_t at = before; at < now.size(); ++at)
                if (test_support::MediaRoom::shows(now[at], colour)) {
                    shown = at;
                    return true;
                }
            return false;
        })) << "the room never showed colour "
            << std::hex << colour << " (" << room.samples().size() << " pictures decoded)";
        delays.push_back(std::chrono::duration<double, std::milli>(room.decode_times()[shown] - drawn).count());
    }
    std::sort(delays.begin(), delays.end());
    std::printf("glass to decode in the room over %zu changes: median %.0f ms, worst %.0f ms\n", delays.size(),
                delays[delays.size() / 2], delays.back());
    // The screen is still now: the room's key-frame request brings a key frame of it all the same.
    const size_t keys_before = room.key_frame_times().size();
    const size_t sent_before = room.key_frame_request_times().size();
    room.request_key_frame();
    ASSERT_TRUE(room.wait_until([&] {
        return room.key_frame_times().size() > keys_before && room.key_frame_request_times().size() > sent_before;
    })) << "no key frame after the room's request";
    std::printf("key frame of the still screen %.0f ms after the room's PLI left it\n",
                std::chrono::duration<double, std::milli>(room.key_frame_times()[keys_before] -
                                                          room.key_frame_request_times()[sent_before])
                    .count());
    XDestroyWindow(x.get(), patch);
    XSync(x.get(), False);
    proceed->store(true);

    seen = result("ended");
    EXPECT_EQ(seen["unshare"], json({{"ok", true}}));
    EXPECT_EQ(seen["unshare_again"], json({{"ok", false}}));
    EXPECT_EQ(seen["pulse_after_unshare"], json({{"ok", true}}));
    EXPECT_EQ(seen["stop"], json({{"ok", true}}));
    EXPECT_EQ(seen["pulse_after_stop"], json({{"ok", false}}));
    EXPECT_TRUE(room.wait_until([&] { return room.left(); })) << "the room was not left";
}

// The program's first share of a fresh home as the room sees it. GStreamer had its plugin registry rebuilt
// before the room's socket opened (the program loads it from setup on, not in the middle of connecting), so
// the room hears the add-track at once; the offer names the track; "+<id>" switches to that display; the
// program holds nothing on the UPnP port (it asks the router for no port mapping); and the socket ends with
// a Close of no code and no reason.
TEST_F(ShellE2E, TheRoomSeesTheFirstShareOfAFreshHomeAsItShould) {
    // The program's own registry, new: the test's GStreamer keeps another.
    const fs::path registry = m_home.path() / "program-cache" / "gstreamer-registry.bin";
    auto registry_at_open = std::make_shared<std::atomic<int>>(-1);
    test_support::MediaRoom room(test_support::MediaRoom::Options{
        .on_upgrade = [registry, registry_at_open] { registry_at_open->store(fs::exists(registry) ? 1 : 0); }});
    auto proceed = route_proceed();
    start_call("const room = \"" + room_base(room) + "\";\n" + R"(
  await post("asking", true);
  const allowed = await ask("allow", () => control.allow(binding, "Ann", "en"));
  const grant = Object.assign({grant: allowed.ok ? allowed.ok.grant : ""}, binding);
  const shared = await ask("share", () => control.share(room, "tok"));
  await ask("switch", () => control.switch("+" + (shared.ok ? shared.ok.current : "")));
  await post("shared", seen);
  await pulseUntilProceed(grant);
  await ask("unshare", () => control.unshare());
  await ask("stop", () => control.stop(binding));
  await post("ended", seen);)",
               // The page pulses between fetches: on a busy machine it may miss the lease's two seconds.
               {"MURMURLY_TEST_CONSENT_ANSWER=allow", "MURMURLY_E2E_LEASE_CLOCK_STILL=1",
                "GST_REGISTRY_1_0=" + registry.string()});
    // Pictures arrive: both connections gathered their candidates.
    reach(streaming, room, "");
    if (HasFatalFailure()) return;

    json seen = result("shared");
    const json current = seen["share"]["ok"]["current"];
    ASSERT_TRUE(current.is_string()) << seen;
    // "+60" is display 60.
    EXPECT_TRUE(seen["switch"].contains("ok") && seen["switch"]["ok"]["current"] == current) << seen;

    const std::vector<livekit::SignalRequest> requests = room.requests();
    const std::vector<std::chrono::steady_clock::time_point> times = room.request_times();
    const auto add_track = std::find_if(requests.begin(), requests.end(), [](const livekit::SignalRequest& request) {
        return request.message_case() == livekit::SignalRequest::kAddTrack;
    });
    ASSERT_NE(add_track, requests.end());
    ASSERT_FALSE(room.upgrade_times().empty());
    std::printf("first share of a fresh home: the room's socket open to add_track %.0f ms\n",
                std::chrono::duration<double, std::milli>(times[add_track - requests.begin()] -
                                                          room.upgrade_times()[0])
                    .count());
    EXPECT_EQ(registry_at_open->load(), 1) << "GStreamer was still loading when the room's socket opened";

    std::string offer;
    for (const livekit::SignalRequest& request : requests)
        if (request.message_case() == livekit::SignalRequest::kOffer) offer = request.offer().sdp();
    EXPECT_NE(offer.find("\r\na=msid:stream-screen screen\r\n"), std::string::npos) << offer;

    // None of the connections asked for a port mapping.
    EXPECT_EQ(test_support::udp_sockets_on_port(m_program->pid(), 1900), 0)
        << "the program holds a socket on the UPnP port";
    proceed->store(true);

    seen = result("ended");
    EXPECT_EQ(seen["unshare"], json({{"ok", true}})) << seen << "\n" << m_program->output();
    EXPECT_EQ(seen["stop"], json({{"ok", true}})) << seen;
    ASSERT_TRUE(room.wait_until([&] { return room.left() && room.socket_ended(); }));
    const std::optional<test_support::WsClose> close = room.client_close();
    ASSERT_TRUE(close.has_value()) << "the socket ended without a Close";
    EXPECT_EQ(close->code, 0);
    EXPECT_EQ(close->reason, "");
}

// The room ends the share from below: the page learns it by its pulse, and only a new allow starts again.
TEST_F(ShellE2E, TheRoomClosingEndsTheShareAndANewShareNeedsANewAllow) {
    test_support::MediaRoom room;
    start_call("const room = \"" + room_base(room) + "\";\n" + R"(
  await post("asking", true);
  const allowed = await ask("allow", () => control.allow(binding, "Ann", "en"));
  const grant = Object.assign({grant: allowed.ok ? allowed.ok.grant : ""}, binding);
  await ask("share", () => control.share(room, "tok"));
  await post("shared", seen);
  // An upper bound only a hang reaches: the room's end shows within a minute.
  const until = Date.now() + 60000;
  let alive = true;
  while (alive && Date.now() < until) {
    alive = await control.pulse(grant);
    if (alive) await new Promise(done => setTimeout(done, 200));
  }
  seen.pulse_after_room = {ok: alive};
  await ask("displays", () => control.displays());
  await ask("share_again", () => control.share(room, "tok"));
  const again = await ask("allow_again", () => control.allow(Object.assign({}, binding, {request: "r2"}), "Ann", "en"));
  const fresh = Object.assign({}, binding, {request: "r2", grant: again.ok ? again.ok.grant : ""});
  seen.new_grant_differs = {ok: fresh.grant !== grant.grant};
  await ask("pulse_old", () => control.pulse(grant));
  await ask("pulse_new", () => control.pulse(fresh));
  await ask("stop", () => control.stop(Object.assign({}, binding, {request: "r2"})));
  await post("ended", seen);)",
               {"MURMURLY_TEST_CONSENT_ANSWER=allow"});

    reach(streaming, room, "");
    if (HasFatalFailure()) return;
    json seen = result("shared");
    EXPECT_EQ(seen["allow"]["ok"]["result"], "granted") << seen;
    room.close_socket();

    seen = result("ended");
    EXPECT_EQ(seen["pulse_after_room"], json({{"ok", false}})) << seen;
    ASSERT_TRUE(seen["displays"].contains("ok")) << seen;
    EXPECT_EQ(seen["displays"]["ok"]["current"], nullptr) << seen;
    EXPECT_EQ(seen["share_again"], json({{"err", "no grant without a share"}})) << seen;
    ASSERT_TRUE(seen["allow_again"].contains("ok")) << seen;
    EXPECT_EQ(seen["allow_again"]["ok"]["result"], "granted") << seen;
    EXPECT_EQ(seen["new_grant_differs"], json({{"ok", true}}));
    EXPECT_EQ(seen["pulse_old"], json({{"ok", false}}));
    EXPECT_EQ(seen["pulse_new"], json({{"ok", true}}));
    EXPECT_EQ(seen["stop"], json({{"ok", true}}));
}

// The person presses deny: the page hears the declined answer and nothing is granted.
TEST_F(ShellE2E, ADeniedConsentGrantsNothing) {
    start_call(R"(
  await ask("allow", () => control.allow(binding, "Ann", "en"));
  await ask("pulse", () => control.pulse(Object.assign({grant: "0".repeat(64)}, binding)));
  await ask("share", () => control.share(location.origin.replace("http", "ws"), "tok"));
  await ask("stop", () => control.stop(binding));
  await post("denied", seen);)",
               {"MURMURLY_TEST_CONSENT_ANSWER=deny"});

    const json seen = result("denied");
    EXPECT_EQ(seen["allow"], json({{"ok", {{"result", "declined"}}}})) << seen;
    EXPECT_EQ(seen["pulse"], json({{"ok", false}})) << seen;
    EXPECT_EQ(seen["share"], json({{"err", "no grant without a share"}})) << seen;
    EXPECT_EQ(seen["stop"], json({{"ok", true}})) << seen;
}

// Stopped at random moments of a share, again and again: while the program starts, while the consent is
// asked, while it joins the room and connects, and while it streams the screen with the controller's pointer
// moving. Each run is a fresh program in the same home and a fresh room; SIGTERM ends it through its exit and
// nothing of it is left running. How long each end took is a figure the test prints; the moments come from a
// seed that it prints too.
TEST_F(ShellE2E, StoppedAtRandomMomentsOfAShareEveryRunEndsWithNothingLeft) {
    constexpr int runs = 8;
    static constexpr const char* phase_names[] = {"starting", "consenting", "connecting", "streaming"};
    // How far past the phase's start the stop may come, in ms.
    static constexpr int spread_ms[] = {4000, 300, 1500, 2000};
    const unsigned seed = std::random_device{}();
    std::printf("random stops of a share: seed %u\n", seed);
    std::mt19937 random(seed);
    // The phases after the first share one plugin registry of the media stack, made here by a share that
    // ends once it streams: a run stopped while its stack still loads never writes the registry, and the
    // next run would make it anew while the test waits on the room.
    {
        test_support::MediaRoom room;
        start_call(share_and_drive(room, "warm"),
                   {"MURMURLY_TEST_CONSENT_ANSWER=allow", "MURMURLY_E2E_LEASE_CLOCK_STILL=1",
                    "GST_REGISTRY_1_0=" + (m_home.path() / "registry.bin").string()});
        if (HasFatalFailure()) return;
        reach(streaming, room, "warm");
        if (HasFatalFailure()) return;
        ASSERT_TRUE(m_program->signal(SIGTERM));
        ASSERT_TRUE(m_program->wait_for_end()) << "the program did not end\n" << m_program->output();
    }
    double longest_s = 0;
    for (int run = 0; run < runs; ++run) {
        const Phase phase = static_cast<Phase>(run % phases);
        const int moment = std::uniform_int_distribution<int>(0, spread_ms[phase])(random);
        SCOPED_TRACE(::testing::Message() << "run " << run << ", " << phase_names[phase] << ", SIGTERM " << moment
                                          << " ms in (seed " << seed << ")");
        const std::string name = std::to_string(run);
        test_support::MediaRoom room;
        // Streams and moves the pointer until the program ends.
        start_call(share_and_drive(room, name),
                   {"MURMURLY_TEST_CONSENT_ANSWER=allow", "MURMURLY_E2E_LEASE_CLOCK_STILL=1",
                    // A start meets the media stack still loading, as in a fresh home: the stack's plugin
                    // registry is made anew, which takes seconds. The other phases share one made before.
                    "GST_REGISTRY_1_0=" +
                        (m_home.path() / (phase == starting ? "registry-" + name + ".bin" : "registry.bin")).string()});
        if (HasFatalFailure()) return;
        const pid_t pid = m_program->pid();

        // The phase's start, then the moment within it.
        reach(phase, room, name);
        if (HasFatalFailure()) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(moment));
        const bool running_its_code = test_support::runs_its_own_code(pid);
        const auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(m_program->signal(SIGTERM));
        const std::optional<int> status = m_program->wait_for_end();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ASSERT_TRUE(status) << "the program did not end\n" << m_program->output() << m_program->log();
        longest_s = std::max(longest_s, took);
        // Before its own code runs, a signal has its own action.
        if (running_its_code) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
                << (WIFSIGNALED(*status) ? "ended by signal " + std::to_string(WTERMSIG(*status))
                                         : "exit status " + std::to_string(WEXITSTATUS(*status)))
                << "\n"
                << m_program->output();
        }
        const std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        std::printf("run %d (%s): SIGTERM %d ms in, %s, ended %.2f s later\n", run, phase_names[phase], moment,
                    room.decoded_frames() > 0 ? "the room had pictures"
                    : room.upgrades().empty() ? "the room was not reached"
                                              : "the room was joined",
                    took);
        if (HasFailure()) break;
    }
    std::printf("random stops of a share: the longest end took %.2f s\n", longest_s);
}

// Stop signals in a row while the screen streams into a room with the controller's pointer moving: a later
// one that comes while the share and its pipelines end does not end the program outright, which still ends
// through its exit, leaving nothing. (The share's end is quick: the later signals of the slower rows find
// the program gone.)
class ShellE2EStopAgain : public ShellE2E, public ::testing::WithParamInterface<e2e::StopAgain> {};

TEST_P(ShellE2EStopAgain, DuringAShareEndsTheProgramAsOneStopDoes) {
    test_support::MediaRoom room;
    start_call(share_and_drive(room, ""),
               {"MURMURLY_TEST_CONSENT_ANSWER=allow", "MURMURLY_E2E_LEASE_CLOCK_STILL=1"});
    reach(streaming, room, "");
    if (HasFatalFailure()) return;

    const e2e::Stopped stopped = e2e::stop_again(*m_program, GetParam());
    EXPECT_TRUE(e2e::ended_as_usual(stopped.status)) << m_program->output() << m_program->log();
    const std::vector<std::string> left = test_support::processes_of_home_gone_within(m_home);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    std::printf("%s during a share: %s\n", e2e::stop_again_name({GetParam(), 0}).c_str(), stopped.what().c_str());
}

INSTANTIATE_TEST_SUITE_P(Signals, ShellE2EStopAgain, ::testing::ValuesIn(e2e::stop_again_rows), e2e::stop_again_name);

}  // namespace

namespace {

// What an X client sees of the controller's input: pointer events in root coordinates, and keys.
struct SeenEvent {
    enum class Kind { motion, press, release, key_down, key_up } kind;
    unsigned detail = 0;  // the button or the keycode
    int x = 0;
    int y = 0;
    bool shifted = false;  // a key event's state carries Shift
    bool operator==(const SeenEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SeenEvent& seen) {
    static constexpr const char* kinds[] = {"motion", "press", "release", "key_down", "key_up"};
    return out << kinds[static_cast<int>(seen.kind)] << "(" << seen.detail << " at " << seen.x << "," << seen.y
               << (seen.shifted ? " shift" : "") << ")";
}

// A plain X window of the test's own that takes the keyboard and records what reaches it.
class WatchingWindow {
public:
    WatchingWindow(const std::string& display, int x, int y, int width, int height) {
        m_display = XOpenDisplay(display.c_str());
        if (!m_display) return;
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.event_mask = PointerMotionMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask | KeyReleaseMask;
        m_window = XCreateWindow(m_display, DefaultRootWindow(m_display), x, y, static_cast<unsigned>(width),
                                 static_cast<unsigned>(height), 0, CopyFromParent, InputOutput, CopyFromParent,
                                 CWOverrideRedirect | CWEventMask, &attributes);
        XMapRaised(m_display, m_window);
        XSync(m_display, False);
    }
    ~WatchingWindow() {
        if (!m_display) return;
        XUngrabKeyboard(m_display, CurrentTime);
        XDestroyWindow(m_display, m_window);
        XCloseDisplay(m_display);
    }
    Display* display() const { return m_display; }

    // Every key goes here, wherever the focus is; a grab of another client may take a moment to go.
    bool grab_keyboard() {
        const auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (XGrabKeyboard(m_display, m_window, False, GrabModeAsync, GrabModeAsync, CurrentTime) == GrabSuccess)
                return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The events seen so far and those arriving until `count` have been seen, or a minute went by.
    std::vector<SeenEvent> wait_for(size_t count) {
        const auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (m_seen.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (XPending(m_display) == 0) {
                pollfd wait{ConnectionNumber(m_display), POLLIN, 0};
                ::poll(&wait, 1, 100);
                continue;
            }
            XEvent event;
            XNextEvent(m_display, &event);
            switch (event.type) {
                case MotionNotify:
                    // XTest reports a move to where the pointer already is too; only real moves count.
                    if (m_pointer != std::pair(event.xmotion.x_root, event.xmotion.y_root))
                        m_seen.push_back({SeenEvent::Kind::motion, 0, event.xmotion.x_root, event.xmotion.y_root});
                    m_pointer = {event.xmotion.x_root, event.xmotion.y_root};
                    break;
                case ButtonPress:
                case ButtonRelease:
                    m_seen.push_back({event.type == ButtonPress ? SeenEvent::Kind::press : SeenEvent::Kind::release,
                                      event.xbutton.button, event.xbutton.x_root, event.xbutton.y_root});
                    break;
                case KeyPress:
                case KeyRelease:
                    m_seen.push_back({event.type == KeyPress ? SeenEvent::Kind::key_down : SeenEvent::Kind::key_up,
                                      event.xkey.keycode, 0, 0, (event.xkey.state & ShiftMask) != 0});
                    break;
                default: break;
            }
        }
        return m_seen;
    }

private:
    Display* m_display = nullptr;
    Window m_window = 0;
    std::vector<SeenEvent> m_seen;
    std::pair<int, int> m_pointer{-1, -1};
};

// The main road of remote input in the real program: the call page, granted control through the consent
// dialog's own button, drives the real X server's pointer, buttons, wheel and keys; an X client sees them
// at the places the page named; the stop panel's real button ends control and every held key comes up.
TEST_F(ShellE2E, TheCallPageDrivesTheRealPointerAndKeysUntilTheStopPanelEndsIt) {
    auto proceed = route_proceed();
    // The screen is 1400 x 900: x = X / 1399 and y = Y / 899 land on pixel (X, Y).
    auto at = [](json input, int x, int y) {
        input["x"] = x / 1399.0;
        input["y"] = y / 899.0;
        return input;
    };
    const json move = {{"kind", "move"}, {"button", 0}};
    const json left_down = {{"kind", "down"}, {"button", 0}};
    const json left_up = {{"kind", "up"}, {"button", 0}};
    const json right_down = {{"kind", "down"}, {"button", 2}};
    const json right_up = {{"kind", "up"}, {"button", 2}};
    auto key = [](const char* code, bool down) { return json{{"kind", "key"}, {"code", code}, {"down", down}}; };
    const json plan = json::array({
        at(move, 650, 150),
        at(move, 700, 200),
        at(left_down, 700, 200),
        at(left_up, 700, 200),
        // A double click.
        at(left_down, 800, 300),
        at(left_up, 800, 300),
        at(left_down, 800, 300),
        at(left_up, 800, 300),
        at(right_down, 750, 250),
        at(right_up, 750, 250),
        // Content down by 120 pixels (three notches), and left by 40 (one).
        {{"kind", "wheel"}, {"dx", -40}, {"dy", 120}},
        key("KeyA", true),
        key("KeyA", false),
        // Held when the panel's button ends control.
        key("ShiftLeft", true),
        key("KeyB", true),
    });
    m_backend->route("GET", "/plan", [plan](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "application/json", plan.dump(), {}};
    });
    start_call(R"(
  const pause = ms => new Promise(done => setTimeout(done, ms));
  const attempt = async call => { try { return {ok: await call()}; } catch (error) { return {err: String(error)}; } };
  const allowed = await attempt(() => control.allow(binding, "Ann", "en"));
  await post("allowed", allowed);
  const grant = Object.assign({grant: allowed.ok ? allowed.ok.grant : ""}, binding);
  await pulseUntilProceed(grant);
  const plan = await (await fetch(location.origin + "/plan")).json();
  let seq = 0;
  const answers = [];
  for (const input of plan) {
    await control.pulse(grant);
    answers.push(await attempt(() => control.input(grant, ++seq, input)));
  }
  await post("inputs", answers);
  // Alive until the person stops it; an upper bound only a hang reaches.
  const until = Date.now() + 60000;
  let alive = true;
  while (alive && Date.now() < until) {
    alive = await control.pulse(grant);
    if (alive) await pause(200);
  }
  const after = await attempt(() => control.input(grant, ++seq, plan[0]));
  await post("stopped", {pulse: alive, input: after});)",
               // The page pulses between fetches: on a busy machine it may miss the lease's two seconds.
               {"MURMURLY_TEST_CONSENT_ANSWER=allow", "MURMURLY_E2E_LEASE_CLOCK_STILL=1"});

    const json allowed = result("allowed");
    ASSERT_TRUE(allowed.contains("ok")) << allowed;
    ASSERT_EQ(allowed["ok"]["result"], "granted") << allowed;

    // The test's window lies away from the panel in the lower left corner.
    WatchingWindow watcher(m_xvfb.display(), 600, 100, 500, 400);
    Display* x = watcher.display();
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(watcher.grab_keyboard());
    const unsigned key_a = XKeysymToKeycode(x, XK_a);
    const unsigned key_b = XKeysymToKeycode(x, XK_b);
    const unsigned shift = XKeysymToKeycode(x, XK_Shift_L);
    ASSERT_TRUE(key_a && key_b && shift);
    // The X server repeats a key held past its delay (660 ms), and a page starved of the processor holds
    // "a" that long between its two inputs: this test is about what the program posts, not the server's
    // repeat.
    XAutoRepeatOff(x);
    XSync(x, False);
    proceed->store(true);

    const json inputs = result("inputs");
    ASSERT_EQ(inputs.size(), plan.size()) << inputs;
    for (size_t index = 0; index < inputs.size(); ++index)
        EXPECT_EQ(inputs[index], json({{"ok", true}})) << index << ": " << plan[index];

    using Kind = SeenEvent::Kind;
    std::vector<SeenEvent> expected = {
        {Kind::motion, 0, 650, 150},  {Kind::motion, 0, 700, 200}, {Kind::press, 1, 700, 200},
        {Kind::release, 1, 700, 200}, {Kind::motion, 0, 800, 300}, {Kind::press, 1, 800, 300},
        {Kind::release, 1, 800, 300}, {Kind::press, 1, 800, 300},  {Kind::release, 1, 800, 300},
        {Kind::motion, 0, 750, 250},  {Kind::press, 3, 750, 250},  {Kind::release, 3, 750, 250},
    };
    for (int notch = 0; notch < 3; ++notch) {
        expected.push_back({Kind::press, 5, 750, 250});
        expected.push_back({Kind::release, 5, 750, 250});
    }
    expected.push_back({Kind::press, 6, 750, 250});
    expected.push_back({Kind::release, 6, 750, 250});
    expected.push_back({Kind::key_down, key_a});
    expected.push_back({Kind::key_up, key_a});
    expected.push_back({Kind::key_down, shift});
    expected.push_back({Kind::key_down, key_b, 0, 0, true});
    EXPECT_EQ(watcher.wait_for(expected.size()), expected);

    // The person presses "Stop control" on the panel with the real pointer.
    std::optional<ShownWindow> panel;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !(panel = shown_window(x, "Ann is controlling this screen")) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(panel) << "no stop panel on the screen";
    EXPECT_LT(panel->x + panel->width, 600) << "the panel sits in the lower left corner";
    EXPECT_GT(panel->y, 450);
    // The button fills the panel's lower part, inside a 16-pixel margin.
    XTestFakeMotionEvent(x, -1, panel->x + panel->width / 2, panel->y + panel->height - 16 - 8, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XFlush(x);

    // Every held key comes up, the ordinary one before its modifier.
    expected.push_back({Kind::key_up, key_b, 0, 0, true});
    expected.push_back({Kind::key_up, shift, 0, 0, true});
    EXPECT_EQ(watcher.wait_for(expected.size()), expected);
    const json stopped = result("stopped");
    EXPECT_EQ(stopped, json({{"pulse", false}, {"input", {{"err", "no grant"}}}}));
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !(gone = !shown_window(x, "Ann is controlling this screen")) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(gone) << "the stop panel stayed";
}

}  // namespace
