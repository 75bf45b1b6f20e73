// The real program under an Xvfb of its own, against the stand-in backend: what the page gets from the
// bridge, what call_sound_keep writes, what frames see, and what a person sees in the window.
#include "support/messenger_backend.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::MessengerBackend;
using test_support::TempHome;

// Generous: the first start of WebKit's helper processes on a loaded machine takes seconds.
constexpr auto page_deadline = 90s;

// The program with a fresh HOME on the test's display.
class Program {
public:
    Program(const TempHome& home, const std::string& display, std::vector<std::string> extra_env = {}) {
        std::vector<std::string> env;
        for (char** var = environ; *var != nullptr; ++var) {
            std::string entry(*var);
            for (const char* drop : {"HOME=", "DISPLAY=", "XDG_", "QUELLORY_",
                                     "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "MURMURLY_"})
                if (entry.starts_with(drop)) entry.clear();
            if (!entry.empty()) env.push_back(entry);
        }
        env.push_back("HOME=" + home.path().string());
        env.push_back("DISPLAY=" + display);
        env.push_back("GDK_BACKEND=x11");
        // No session bus in tests: nothing to start, nothing left running afterwards.
        env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
        env.push_back("NO_AT_BRIDGE=1");
        for (auto& var : extra_env) env.push_back(std::move(var));
        m_output = home.path() / "program-output.txt";
        m_pid = test_support::spawn_process({MURMURLY_E2E_PROGRAM}, env, m_output);
    }
    ~Program() {
        test_support::stop_process(m_pid);
        EXPECT_EQ(test_support::sanitizer_report(output()), "");
    }
    bool started() const { return m_pid > 0; }
    std::string output() const { return test_support::read_file(m_output); }

private:
    pid_t m_pid = -1;
    fs::path m_output;
};

class ShellE2E : public ::testing::Test {
protected:
    ShellE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        m_backend.emplace();
    }

    void start(std::vector<std::string> env = {}) {
        env.push_back("MURMURLY_E2E_FRONTEND=" + m_backend->origin() + "/");
        m_program.emplace(m_home, m_xvfb.display(), std::move(env));
        ASSERT_TRUE(m_program->started());
    }

    json result(const std::string& name) {
        auto value = m_backend->wait_for_result(name, page_deadline);
        if (!value) {
            ADD_FAILURE() << "no result " << name << "; program said:\n" << m_program->output();
            return json();
        }
        return *value;
    }

    static std::string page(const std::string& script) {
        return R"(<!doctype html><html><head><meta charset="utf-8"></head><body><script>
const shell = window.__murmurlyShell;
async function call(command, args, options) {
  try { return {ok: await shell.invoke(command, args, options)}; } catch (error) { return {err: error}; }
}
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
)" + script + "</script></body></html>";
    }

    TempHome m_home;
    test_support::Xvfb m_xvfb;
    std::optional<MessengerBackend> m_backend;
    std::optional<Program> m_program;
};

TEST_F(ShellE2E, PageGetsTheBridgeAnswersAndFramesGetNoBridge) {
    m_backend->set_main_page(page(R"(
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
}

TEST_F(ShellE2E, CallSoundKeepWritesOneRingtoneAndRefusesBadInput) {
    m_backend->set_main_page(page(R"(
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
    m_backend->set_main_page(page(R"(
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
  // Then the main window shows the foreign page as its top page, with whatever key there was.
  await frameDone;
  location.href = ")" + foreign + R"(/hostile#" + encodeURIComponent(stolen || "");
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
    int width = gdk_window_get_width(root), height = gdk_window_get_height(root);

    // The page's background colour covers most of the 1280 x 800 window once it has painted.
    size_t page_pixels = 0;
    GdkPixbuf* shot = nullptr;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         std::chrono::steady_clock::now() < deadline;) {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, width, height);
        ASSERT_NE(shot, nullptr);
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        page_pixels = 0;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                const guchar* p = pixels + y * stride + x * channels;
                if (p[0] == 0x1f && p[1] == 0x3b && p[2] == 0x73) ++page_pixels;
            }
        if (page_pixels > 1280u * 800u / 2) break;
        std::this_thread::sleep_for(250ms);
    }
    fs::create_directories(MURMURLY_E2E_SHOTS);
    gdk_pixbuf_save(shot, (fs::path(MURMURLY_E2E_SHOTS) / "main-window.png").c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    gdk_display_close(display);
    EXPECT_GT(page_pixels, 1280u * 800u / 2) << "the window does not show the page";
}

}  // namespace
