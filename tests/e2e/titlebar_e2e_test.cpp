// The real program under an Xvfb of its own: a page that asks to be drawn under the title bar, with its
// drag zones and its row. The window drags by the page's bar and the page keeps its own controls' clicks;
// the zoom moves the window's controls; another page brings the ordinary title bar back.
#include "e2e/e2e_paths.hpp"
#include "e2e/titlebar_page.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/screen_shot.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// The page's bar (it drags the window) and its button inside the bar (the page's own control), by colour.
constexpr guchar bar_rgb[3] = {0x0c, 0x22, 0x38};
constexpr guchar button_rgb[3] = {0xc8, 0x0a, 0x0a};

std::string titlebar_page() {
    return e2e::titlebar_page_start(R"(
#bar { position: fixed; left: 0; top: 0; width: 100%; height: 52px; background: #0c2238; }
#button { position: absolute; left: 300px; top: 10px; width: 40px; height: 30px; background: #c80a0a;
          border: 0; padding: 0; margin: 0; }
)") +
           R"(<div id="bar" data-window-drag><button id="button"></button></div><script>
const shell = window.__murmurlyShell;
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
const presses = [];
document.addEventListener("mousedown", e => presses.push((e.target.id || e.target.tagName) + ":" + e.button), true);
document.addEventListener("contextmenu", e => e.preventDefault());
document.getElementById("button").addEventListener("click", () => post("button-click", presses.slice()));
let rooms = 0, lastResize = -Infinity;
window.addEventListener("resize", () => { lastResize = Date.now(); }, true);
window.addEventListener("murmurly-titlebar", () => {
  const root = document.documentElement, style = root.style;
  const room = {w: parseFloat(style.getPropertyValue("--mac-lights-w")),
                h: parseFloat(style.getPropertyValue("--mac-lights-h")),
                cy: parseFloat(style.getPropertyValue("--mac-lights-cy")),
                overlay: root.getAttribute("data-mac-titlebar"), inner: innerHeight};
  const n = ++rooms;
  // The title-bar script sends its zones in the next frame, or 150 ms after the last resize; a call made
  // after that is answered after them.
  (function settled() {
    if (Date.now() - lastResize < 200) return setTimeout(settled, 50);
    requestAnimationFrame(() => requestAnimationFrame(() =>
      shell.invoke("ping", {nonce: "zones"}).then(() => post("room-" + n, room))));
  })();
});
(async function away() {
  const answer = await fetch("/go");
  if ((await answer.text()) === "yes") location.href = "/api/v1/away";
  else setTimeout(away, 100);
})();
</script></body></html>)";
}

std::string away_page() {
    return R"(<!doctype html><html><head><meta charset="utf-8"></head><body style="margin:0;background:#f0f0f0">
<script>
// Its room once loaded, and again after each resize: the ordinary title bar may come after the load.
const report = () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch("/result", {method: "POST", body: JSON.stringify({name: "away", value: {inner: innerHeight,
    overlay: document.documentElement.getAttribute("data-mac-titlebar")}})})));
window.addEventListener("load", report);
window.addEventListener("resize", report);
</script></body></html>)";
}

// A dragging zone and a control of the page's inside it, each edge of both exactly halfway between two
// pixels at the zoom that the tag names ("1.25:"; none: 1): the page puts each at a pixel and a half (in
// the engine's 64ths of a pixel) and posts where the engine laid them out once their zones have gone out.
// A target below the band never drags. Each press is recorded ("s" on the target, "p" anywhere else); each
// press on the target posts the record so far, under the tag that GET /tag answers.
constexpr guchar edge_rgb[3] = {0x1e, 0x5a, 0x32};
constexpr guchar control_rgb[3] = {0xb4, 0x3c, 0x1e};
constexpr guchar target_rgb[3] = {0x64, 0x28, 0x8c};

// The end of a page's script that posts each room the page hears of under "room-<n>", once its zones have
// gone out.
constexpr const char* room_posting_script = R"(let rooms = 0;
window.addEventListener("murmurly-titlebar", () => {
  const overlay = document.documentElement.getAttribute("data-mac-titlebar");
  const n = ++rooms;
  requestAnimationFrame(() => requestAnimationFrame(() =>
    shell.invoke("ping", {nonce: "zones"}).then(() => post("room-" + n, {overlay}))));
});
)";

std::string edges_page() {
    return e2e::titlebar_page_start(R"(
#edge { position: fixed; background: #1e5a32; }
#control { position: fixed; background: #b43c1e; border: 0; padding: 0; margin: 0; }
#target { position: fixed; left: 20px; top: 200px; width: 100px; height: 100px; background: #64288c; }
)") +
           R"html(<div id="edge" data-window-drag><button id="control"></button></div><div id="target"></div><script>
const shell = window.__murmurlyShell;
let tag = "";
const ready = fetch("/tag").then(answer => answer.text()).then(text => { tag = text; });
async function post(name, value) {
  await ready;
  await fetch("/result", {method: "POST", body: JSON.stringify({name: tag + name, value})});
}
// Left, top, right and bottom in pixels of the window; each lands on the half, a little past it in CSS px
// so that the engine's 64ths, cut from the zoomed number, hold the half exactly.
function place(element, box, zoom) {
  const css = pixels => ((pixels + 0.5 + 0.004) / zoom) + "px";
  element.style.left = css(box[0]);
  element.style.top = css(box[1]);
  element.style.width = "calc(" + css(box[2]) + " - " + css(box[0]) + ")";
  element.style.height = "calc(" + css(box[3]) + " - " + css(box[1]) + ")";
}
ready.then(() => {
  const zoom = parseFloat(tag) || 1;
  const edge = document.getElementById("edge"), control = document.getElementById("control");
  place(edge, [422, 8, 522, 40], zoom);
  place(control, [452, 12, 482, 30], zoom);
  // The zones go out in the next frame; a call made after that is answered after them.
  requestAnimationFrame(() => requestAnimationFrame(() => shell.invoke("ping", {nonce: "zones"}).then(() => {
    const laid = element => { const r = element.getBoundingClientRect();
                              return [r.left, r.top, r.right, r.bottom].map(v => v * zoom); };
    post("placed", {edge: laid(edge), control: laid(control)});
  })));
});
let record = "", targets = 0;
document.addEventListener("mousedown", e => {
  record += e.target.id === "target" ? "s" : "p";
  if (e.target.id === "target") post("record-" + ++targets, record);
}, true);
)html" + std::string(room_posting_script) +
           "</script></body></html>";
}

// A page under the title bar with a button that asks for full screen (the engine grants it only to a
// click); it posts each room it hears of under "room-<n>", once its zones have gone out.
constexpr guchar full_rgb[3] = {0x2a, 0x7a, 0x4a};

std::string full_screen_page() {
    return e2e::titlebar_page_start(R"(
#full { position: fixed; left: 60px; top: 160px; width: 160px; height: 80px; background: #2a7a4a;
        border: 0; padding: 0; margin: 0; }
)") +
           R"(<button id="full"></button><script>
const shell = window.__murmurlyShell;
const post = (name, value) => fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
document.getElementById("full").addEventListener("click", () =>
  document.documentElement.requestFullscreen().catch(error => post("refused", String(error))));
)" + std::string(room_posting_script) +
           "</script></body></html>";
}

struct Box {
    int x = 0, y = 0, width = 0, height = 0;
    int cx() const { return x + width / 2; }
    int cy() const { return y + height / 2; }
};

class TitlebarE2E : public ::testing::Test {
protected:
    TitlebarE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}
    ~TitlebarE2E() override {
        if (m_display != nullptr) gdk_display_close(m_display);
    }

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        m_backend.set_main_page(titlebar_page());
        m_backend.route("GET", "/go", [this](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/plain", m_go ? "yes" : "no", {}};
        });
        m_backend.route("GET", "/api/v1/away", [](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html; charset=utf-8", away_page(), {}};
        });
    }

    void start() {
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), m_backend), e2e_paths::program());
        ASSERT_TRUE(m_program->started());
        gdk_set_allowed_backends("x11");
        m_display = gdk_display_open(m_xvfb.display().c_str());
        ASSERT_NE(m_display, nullptr);
        m_x = gdk_x11_display_get_xdisplay(m_display);
    }

    std::string output() const { return m_program ? m_program->output() : ""; }
    std::string log() const { return m_program ? m_program->log() : ""; }

    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    // The main window: without a window manager, a child of the root titled "Murmurly".
    std::optional<Box> main_window() {
        std::optional<test_support::ShownWindow> shown = test_support::shown_window(m_x, "Murmurly");
        if (!shown) return std::nullopt;
        m_window = shown->id;
        return Box{shown->x, shown->y, shown->width, shown->height};
    }

    // The screen's pixels, kept under `file` when one is named.
    GdkPixbuf* shot(const std::string& file = {}) {
        XSync(m_x, False);
        GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(m_display));
        GdkPixbuf* pixels =
            gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        if (pixels != nullptr && !file.empty()) {
            fs::create_directories(e2e_paths::shots());
            gdk_pixbuf_save(pixels, (e2e_paths::shots() / file).c_str(), "png", nullptr, nullptr);
        }
        return pixels;
    }

    // Where a colour is on the screen: the box around its pixels.
    std::optional<Box> find(const guchar rgb[3]) {
        XSync(m_x, False);
        std::optional<GdkRectangle> box = test_support::colour_box(m_display, {rgb[0], rgb[1], rgb[2]});
        if (!box) return std::nullopt;
        return Box{box->x, box->y, box->width, box->height};
    }

    std::optional<Box> wait_for(const guchar rgb[3], int min_width) {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms)) {
            std::optional<Box> box = find(rgb);
            if (box && box->width >= min_width) return box;
        }
        return std::nullopt;
    }

    // The rooms the page was told, one after the other.
    json next_room() { return result("room-" + std::to_string(++m_rooms)); }

    // Waits until the page has come to lie under the title bar; the next room is the one told after that.
    void wait_until_under_titlebar() {
        int settled = 0;
        for (int n = 1; n <= 4 && settled == 0; ++n)
            if (result("room-" + std::to_string(n))["overlay"] == "overlay") settled = n;
        ASSERT_NE(settled, 0) << "the page never came to lie under the title bar";
        m_rooms = settled;
    }

    // Full screen, asked at `asked` without a window manager to grant it: the page hears of it at once, and
    // the entry that never came is undone after the check's time.
    void expect_full_screen_announced_and_undone(std::chrono::steady_clock::time_point asked) {
        json full = next_room();
        ASSERT_TRUE(full.is_object()) << "the page heard nothing of full screen\n" << log();
        EXPECT_NE(full["overlay"], "overlay") << full;
        json back = next_room();
        EXPECT_EQ(back["overlay"], "overlay") << back;
        EXPECT_GE(std::chrono::steady_clock::now() - asked, 3s) << "undone before the check's time";
        EXPECT_NE(log().find("titlebar: Full\n"), std::string::npos) << log();
    }

    bool zoom_file_holds(const std::string& level) {
        fs::path file = m_home.path() / ".local/share/app.murmurly.mac/zoom";
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
            if (test_support::read_file(file) == level) return true;
        return false;
    }

    void press(int x, int y, unsigned button, bool down) {
        XTestFakeMotionEvent(m_x, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(m_x, button, down ? True : False, CurrentTime);
        XSync(m_x, False);
    }

    void key(KeySym modifier, KeySym key) {
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, modifier), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), False, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, modifier), False, CurrentTime);
        XSync(m_x, False);
    }

    // Presses the left button at a point and lets it go.
    void click(int x, int y) {
        press(x, y, 1, true);
        press(x, y, 1, false);
    }

    // Whether the page (posting under `tag`) came to lie under the title bar with its zones sent; the first
    // room it hears of may be the ordinary title bar's, before its marker arrives. A room that has not come
    // within the page's wait ends the look: the page tells its rooms in turn, so a later one would only take
    // as long again.
    bool overlay_settled(const std::string& tag) {
        for (int n = 1; n <= 4; ++n) {
            const json room = result(tag + "room-" + std::to_string(n));
            if (room.is_null()) return false;
            if (room["overlay"] == "overlay") return true;
        }
        return false;
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::MessengerBackend m_backend;
    std::atomic<bool> m_go{false};
    std::optional<test_support::Program> m_program;
    GdkDisplay* m_display = nullptr;
    Display* m_x = nullptr;
    ::Window m_window = 0;
    int m_rooms = 0;
};

TEST_F(TitlebarE2E, PageUnderTheTitleBarDragsByItsZonesAndKeepsItsClicks) {
    start();
    // The first room the page hears of may be the ordinary title bar's zeros, before its marker arrives.
    json room = next_room();
    if (room["overlay"].is_null()) room = next_room();
    ASSERT_EQ(room["overlay"], "overlay") << room;
    // The controls stand centred on the page's row of 40 px.
    EXPECT_EQ(room["cy"], 40) << room;
    EXPECT_GT(room["w"].get<double>(), 16 + 3 * 8) << room;
    EXPECT_GT(room["h"].get<double>(), 40 + 8) << room;
    std::optional<Box> before = main_window();
    ASSERT_TRUE(before);
    std::optional<Box> bar = wait_for(bar_rgb, 200);
    ASSERT_TRUE(bar) << "the page's bar is not on the screen";
    // The window's own controls are styled in GTK 3's own terms: the theme reader has nothing to refuse.
    EXPECT_EQ(output().find("Theme parsing error"), std::string::npos) << output();
    GdkPixbuf* overlay_shot = shot("titlebar-overlay.png");
    if (overlay_shot != nullptr) g_object_unref(overlay_shot);

    // A left press on the bar drags the window along with the pointer.
    int grab_x = bar->x + 150, grab_y = bar->y + 26;
    press(grab_x, grab_y, 1, true);
    const int dx = 120, dy = 80;
    std::optional<Box> moved;
    int jitter = 0;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms)) {
        // A motion each round: the drag follows motions that come after it has taken the pointer.
        XTestFakeMotionEvent(m_x, -1, grab_x + dx + (jitter ^= 1), grab_y + dy, CurrentTime);
        XSync(m_x, False);
        moved = main_window();
        if (moved && std::abs(moved->x - (before->x + dx)) <= 2 && std::abs(moved->y - (before->y + dy)) <= 2) break;
    }
    XTestFakeMotionEvent(m_x, -1, grab_x + dx, grab_y + dy, CurrentTime);
    press(grab_x + dx, grab_y + dy, 1, false);
    ASSERT_TRUE(moved);
    EXPECT_NEAR(moved->x, before->x + dx, 2) << "the window did not follow the drag";
    EXPECT_NEAR(moved->y, before->y + dy, 2);

    // A Control press and a right press on the bar are the page's; so is a click on its own button.
    std::optional<Box> bar_now = wait_for(bar_rgb, 200);
    ASSERT_TRUE(bar_now);
    EXPECT_NEAR(bar_now->x, bar->x + dx, 2);
    XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_Control_L), True, CurrentTime);
    press(bar_now->x + 150, bar_now->y + 26, 1, true);
    press(bar_now->x + 150, bar_now->y + 26, 1, false);
    XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_Control_L), False, CurrentTime);
    press(bar_now->x + 150, bar_now->y + 26, 3, true);
    press(bar_now->x + 150, bar_now->y + 26, 3, false);
    std::optional<Box> button = wait_for(button_rgb, 30);
    ASSERT_TRUE(button);
    press(button->cx(), button->cy(), 1, true);
    press(button->cx(), button->cy(), 1, false);
    json presses = result("button-click");
    EXPECT_EQ(presses, json({"bar:0", "bar:2", "button:0"})) << "the drag's press reached the page, or a click did not";

    // The zoom moves the controls with the row: at 1.5 the room is told in the page's own pixels.
    XSetInputFocus(m_x, m_window, RevertToParent, CurrentTime);
    XSync(m_x, False);
    for (const char* level : {"1.15", "1.25", "1.5"}) {
        key(XK_Control_L, XK_equal);
        ASSERT_TRUE(zoom_file_holds(level)) << output();
    }
    // Each step tells the page a new room; the last is the one of 1.5.
    json last = next_room();
    for (int more = 0; more < 4 && std::abs(last["w"].get<double>() - room["w"].get<double>() / 1.5) > 0.011; ++more)
        last = next_room();
    EXPECT_EQ(last["overlay"], "overlay");
    EXPECT_EQ(last["cy"], 40) << last;
    EXPECT_NEAR(last["w"].get<double>(), room["w"].get<double>() / 1.5, 0.011) << last;
    EXPECT_NEAR(last["h"].get<double>() - 40, (room["h"].get<double>() - 40) / 1.5, 0.011) << last;
    GdkPixbuf* zoom_shot = shot("titlebar-overlay-zoom-1.5.png");
    if (zoom_shot != nullptr) g_object_unref(zoom_shot);

    // A page that is not the own one gets the ordinary title bar back: its header takes room from the page.
    m_go = true;
    json away = result("away");
    test_support::eventually([&] {
        away = m_backend.wait_for_result("away", 0ms).value_or(away);
        return away["inner"].get<double>() < last["inner"].get<double>();
    });
    EXPECT_TRUE(away["overlay"].is_null()) << away;
    EXPECT_LT(away["inner"].get<double>(), last["inner"].get<double>()) << away << last;
    // Shown once the other page has painted over the bar.
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         find(bar_rgb) && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(100ms);
    GdkPixbuf* plain_shot = shot("titlebar-plain.png");
    if (plain_shot != nullptr) g_object_unref(plain_shot);
    std::string lines = log();
    size_t overlay_at = lines.find("titlebar: Overlay");
    EXPECT_NE(overlay_at, std::string::npos) << lines;
    EXPECT_NE(lines.find("titlebar: Plain", overlay_at), std::string::npos) << lines;
}

// The View menu's full screen (F11) is announced before the desktop is asked: the page under the title bar
// hears of full screen at once. Without a window manager nobody grants it, and 3 s later the announced entry
// is undone: the page lies under the title bar again.
TEST_F(TitlebarE2E, FullScreenAskedFromTheMenuIsAnnouncedAndUndoneWhenNeverGranted) {
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_under_titlebar());
    ASSERT_TRUE(main_window());
    XSetInputFocus(m_x, m_window, RevertToParent, CurrentTime);
    auto asked = std::chrono::steady_clock::now();
    XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_F11), True, CurrentTime);
    XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_F11), False, CurrentTime);
    XSync(m_x, False);
    expect_full_screen_announced_and_undone(asked);
}

// A page's own full screen (asked from a click, as the engine wants) is announced as the menu's is: the engine
// asks before it takes the window, and the page under the title bar hears of full screen at once. Without a
// window manager the window never becomes full screen, so what the page heard came first; 3 s later the
// entry that never came is undone.
TEST_F(TitlebarE2E, FullScreenAskedByThePageIsAnnouncedBeforeTheWindowIsFullScreen) {
    m_backend.set_main_page(full_screen_page());
    start();
    ASSERT_NO_FATAL_FAILURE(wait_until_under_titlebar());
    std::optional<Box> button = wait_for(full_rgb, 100);
    ASSERT_TRUE(button);
    auto asked = std::chrono::steady_clock::now();
    click(button->cx(), button->cy());
    expect_full_screen_announced_and_undone(asked);
}
}  // namespace

// The stacking order of the root's children, lowest first.
std::vector<::Window> stacking(Display* x) {
    ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::vector<::Window> order;
    if (XQueryTree(x, root, &root, &parent, &children, &count)) order.assign(children, children + count);
    if (children) XFree(children);
    return order;
}

// A double click on a dragging zone does what the desktop's setting says (here "lower", which needs no
// window manager), and neither press reaches the page; a click on the page's own button is the page's, and one
// on the window's own close control closes the window.
TEST_F(TitlebarE2E, DoubleClickOnAZoneFollowsTheDesktopSettingAndTheControlsWork) {
    m_home.write(".config/gtk-3.0/settings.ini", "[Settings]\ngtk-titlebar-double-click=lower\n");
    start();
    json room = next_room();
    if (room["overlay"].is_null()) room = next_room();
    ASSERT_EQ(room["overlay"], "overlay") << room;
    std::optional<Box> bar = wait_for(bar_rgb, 200);
    ASSERT_TRUE(bar);
    ASSERT_TRUE(main_window());

    // Something else on the screen for the window to go below.
    XSetWindowAttributes plain{};
    plain.override_redirect = True;
    ::Window other = XCreateWindow(m_x, DefaultRootWindow(m_x), 0, 0, 20, 20, 0, CopyFromParent, InputOutput,
                                   CopyFromParent, CWOverrideRedirect, &plain);
    XMapRaised(m_x, other);
    XRaiseWindow(m_x, m_window);
    XSync(m_x, False);
    auto below = [this, other] {
        std::vector<::Window> order = stacking(m_x);
        auto main_at = std::find(order.begin(), order.end(), m_window);
        auto other_at = std::find(order.begin(), order.end(), other);
        return main_at != order.end() && other_at != order.end() && main_at < other_at;
    };
    ASSERT_FALSE(below());

    for (int round = 0; round < 2; ++round) {
        press(bar->x + 150, bar->y + 26, 1, true);
        press(bar->x + 150, bar->y + 26, 1, false);
    }
    bool lowered = false;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !lowered && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
        lowered = below();
    EXPECT_TRUE(lowered) << "the double click did not lower the window";
    XDestroyWindow(m_x, other);
    XSync(m_x, False);

    std::optional<Box> button = wait_for(button_rgb, 30);
    ASSERT_TRUE(button);
    press(button->cx(), button->cy(), 1, true);
    press(button->cx(), button->cy(), 1, false);
    EXPECT_EQ(result("button-click"), json({"button:0"}));

    // The window's own close control stands on the row (16 px in, centred 40 px down) and closes the
    // window as the title bar's close button does: the main window hides.
    press(bar->x + 16 + 4, bar->y + 40, 1, true);
    press(bar->x + 16 + 4, bar->y + 40, 1, false);
    bool hidden = false;
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         !hidden && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(50ms))
        hidden = !main_window();
    EXPECT_TRUE(hidden) << "the close control did not close the window";
}

// At a zoom step that can put an edge exactly halfway between two pixels, the window drags exactly where
// the page draws the zone: the engine snaps such an edge to the pixel after it, so the zone's and the
// control's first and last columns and rows (as read off the screen) are theirs, and the ones just outside
// belong to what lies around them. One start for each step, each a test of its own: a start on a busy
// machine takes a minute, and four in a row outlast the time a test is given.
class ZoomedTitlebarE2E : public TitlebarE2E, public ::testing::WithParamInterface<const char*> {};

TEST_P(ZoomedTitlebarE2E, AZoomedZoneDragsExactlyWhereThePageDrawsIt) {
    const std::string level = GetParam();
    const std::string tag = level + ":";
    m_backend.set_main_page(edges_page());
    m_backend.route("GET", "/tag", [tag](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", tag, {}};
    });
    m_home.write(".local/share/app.murmurly.mac/zoom", level);
    start();
    ASSERT_TRUE(overlay_settled(tag)) << output();
    // Each edge where the engine laid it: halfway between two pixels, or the test tests nothing.
    json placed = result(tag + "placed");
    ASSERT_TRUE(placed.is_object()) << output();
    for (const char* box : {"edge", "control"})
        for (const json& edge : placed[box]) {
            double value = edge.get<double>();
            ASSERT_NEAR(value - std::floor(value), 0.5, 0.001) << box << " " << placed;
        }
    std::optional<Box> edge = wait_for(edge_rgb, 80);
    std::optional<Box> control = wait_for(control_rgb, 20);
    std::optional<Box> target = wait_for(target_rgb, 80);
    ASSERT_TRUE(edge && control && target) << "the page is not on the screen";
    GdkPixbuf* zoom_shot = shot("titlebar-edges-" + level + ".png");
    if (zoom_shot != nullptr) g_object_unref(zoom_shot);

    // Each probe, then a press on the target that reports what the page got so far.
    const int right = edge->x + edge->width - 1, bottom = edge->y + edge->height - 1;
    const int control_right = control->x + control->width - 1, control_bottom = control->y + control->height - 1;
    const struct {
        const char* where;
        int x, y;
        bool drags;
    } probes[] = {
        {"first column", edge->x, edge->cy(), true},
        {"column before", edge->x - 1, edge->cy(), false},
        {"last column", right, edge->cy(), true},
        {"column after", right + 1, edge->cy(), false},
        {"first row", edge->x + 4, edge->y, true},
        {"row above", edge->x + 4, edge->y - 1, false},
        {"last row", edge->x + 4, bottom, true},
        {"row below", edge->x + 4, bottom + 1, false},
        {"row above the control", control->cx(), control->y - 1, true},
        {"the control's first row", control->cx(), control->y, false},
        {"the control's last row", control->cx(), control_bottom, false},
        {"row below the control", control->cx(), control_bottom + 1, true},
        {"column before the control", control->x - 1, control->cy(), true},
        {"the control's first column", control->x, control->cy(), false},
        {"the control's last column", control_right, control->cy(), false},
        {"column after the control", control_right + 1, control->cy(), true},
    };
    std::string expected;
    int targets = 0;
    for (const auto& probe : probes) {
        click(probe.x, probe.y);
        click(target->cx(), target->cy());
        expected += probe.drags ? "s" : "ps";
        json record = result(tag + "record-" + std::to_string(++targets));
        EXPECT_EQ(record, expected) << probe.where << " at " << probe.x << "," << probe.y << " of the zone drawn at "
                                    << edge->x << "," << edge->y << " " << edge->width << "x" << edge->height
                                    << " and the control at " << control->x << "," << control->y << " "
                                    << control->width << "x" << control->height;
        if (record.is_string()) expected = record.get<std::string>();
    }
}

// The zoom steps that put some edge of the page halfway between two pixels.
INSTANTIATE_TEST_SUITE_P(Steps, ZoomedTitlebarE2E, ::testing::Values("0.85", "1.15", "1.25", "1.5"),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             std::string name = std::string("zoom_") + info.param;
                             std::replace(name.begin(), name.end(), '.', '_');
                             return name;
                         });

// The band takes a press on a dragging zone for any click count but a double click's second: a triple
// click gives the page none of its presses.
TEST_F(TitlebarE2E, ATripleClickOnAZoneGivesThePageNoPress) {
    m_home.write(".config/gtk-3.0/settings.ini", "[Settings]\ngtk-titlebar-double-click=none\n");
    m_backend.set_main_page(edges_page());
    m_backend.route("GET", "/tag", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", "", {}};
    });
    start();
    ASSERT_TRUE(overlay_settled("")) << output();
    std::optional<Box> edge = wait_for(edge_rgb, 80);
    std::optional<Box> target = wait_for(target_rgb, 80);
    ASSERT_TRUE(edge && target);
    // Left of the page's control inside the zone.
    for (int round = 0; round < 3; ++round) click(edge->x + 10, edge->cy());
    click(target->cx(), target->cy());
    EXPECT_EQ(result("record-1"), "s") << "a press of the triple click reached the page";
}
