// The real program under an Xvfb of its own with a window manager (openbox) on it, where windows are
// active or not as on a desktop: the first click into the inactive main window, a document window or a view
// only activates it and leaves the page's click count as it was, a call window's page hears that click at
// once, a drag zone of the page under the title bar drags the inactive window at once, and Hide Others and
// Show All minimize and bring back the other applications' windows. Then what must hold alike with openbox and
// on a bare X server (as under tools/run): each window or dialog that opens for the person takes the keyboard
// and gives it back as it goes, keys typed and clicks made as the remote-control consent comes up grant
// nothing while declining it never waits, and Hide hides every window of the program until a way back shows
// them all again.
#include "e2e/e2e_paths.hpp"
#include "e2e/titlebar_page.hpp"
#include "support/messenger_backend.hpp"
#include "support/notification_daemon.hpp"
#include "support/program_env.hpp"
#include "support/screen_shot.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <sys/wait.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/window_manager.hpp"
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test_support::eventually;

using test_support::long_property;

struct Placed {
    ::Window id = 0;
    int x = 0, y = 0, width = 0, height = 0;
};

// Plays the person's hands and eyes on a display with a window manager: the windows it manages, which one is
// active, and clicks and keys as the mouse and keyboard send them.
class Desk {
public:
    explicit Desk(const std::string& display) : m_x(XOpenDisplay(display.c_str())) {}
    ~Desk() {
        if (m_other != 0) XDestroyWindow(m_x, m_other);
        if (m_x != nullptr) XCloseDisplay(m_x);
    }
    Display* x() const { return m_x; }

    bool managed() {
        return eventually([&] { return !long_property(m_x, root(), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); });
    }

    // The managed window titled so, where it stands on the screen.
    std::optional<Placed> client(const std::string& title) {
        std::optional<Placed> found;
        XSync(m_x, False);
        for (unsigned long id : long_property(m_x, root(), "_NET_CLIENT_LIST", XA_WINDOW)) {
            if (test_support::window_title(m_x, id) != title) continue;
            XWindowAttributes attributes{};
            ::Window child = 0;
            Placed placed{id};
            if (!XGetWindowAttributes(m_x, id, &attributes) ||
                !XTranslateCoordinates(m_x, id, root(), 0, 0, &placed.x, &placed.y, &child))
                continue;
            placed.width = attributes.width;
            placed.height = attributes.height;
            found = placed;
        }
        return found;
    }
    std::optional<Placed> wait_for_client(const std::string& title) {
        std::optional<Placed> found;
        eventually([&] { return (found = client(title)).has_value(); });
        return found;
    }

    ::Window active() {
        auto values = long_property(m_x, root(), "_NET_ACTIVE_WINDOW", XA_WINDOW);
        return values.empty() ? 0 : values[0];
    }

    // Asks the window manager to make the window the active one, as a pager does.
    bool activate(::Window window) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = window;
        event.xclient.message_type = XInternAtom(m_x, "_NET_ACTIVE_WINDOW", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 2;
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(m_x, root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(m_x);
        return eventually([&] { return active() == window; });
    }

    // ICCCM's WM_STATE: 1 normal, 3 iconic.
    unsigned long state(::Window window) {
        auto values = long_property(m_x, window, "WM_STATE", XInternAtom(m_x, "WM_STATE", False));
        return values.empty() ? 0 : values[0];
    }

    // A window of another application, in the screen's lower right corner.
    ::Window open_other() {
        m_other = XCreateSimpleWindow(m_x, root(), 1100, 650, 260, 200, 0, 0, 0x808080);
        XSizeHints hints{};
        hints.flags = USPosition | USSize;
        hints.x = 1100;
        hints.y = 650;
        hints.width = 260;
        hints.height = 200;
        XSetWMNormalHints(m_x, m_other, &hints);
        XChangeProperty(m_x, m_other, XInternAtom(m_x, "_NET_WM_NAME", False), XInternAtom(m_x, "UTF8_STRING", False),
                        8, PropModeReplace, reinterpret_cast<const unsigned char*>("Other"), 5);
        XMapWindow(m_x, m_other);
        XFlush(m_x);
        return m_other;
    }

    // Clicks the left button `times` times in a row at the point: the server stamps them all at once, as
    // one double (or triple) click however busy the machine is.
    void click_at(int x, int y, int times = 1) {
        XTestFakeMotionEvent(m_x, -1, x, y, CurrentTime);
        for (int click = 0; click < times; ++click) {
            XTestFakeButtonEvent(m_x, 1, True, CurrentTime);
            XTestFakeButtonEvent(m_x, 1, False, CurrentTime);
        }
        XSync(m_x, False);
    }

    // Presses the left button at the point and drags by (dx, dy), a motion each round (the drag follows the
    // motions that come after it took the pointer), until `moved` says it went there; then lets go, and waits
    // until the window manager has let go of the pointer too: a click before that would be its own.
    bool drag(int x, int y, int dx, int dy, const std::function<bool()>& moved) {
        XTestFakeMotionEvent(m_x, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(m_x, 1, True, CurrentTime);
        XSync(m_x, False);
        int jitter = 0;
        bool there = eventually([&] {
            XTestFakeMotionEvent(m_x, -1, x + dx + (jitter ^= 1), y + dy, CurrentTime);
            XSync(m_x, False);
            return moved();
        });
        XTestFakeMotionEvent(m_x, -1, x + dx, y + dy, CurrentTime);
        XTestFakeButtonEvent(m_x, 1, False, CurrentTime);
        XSync(m_x, False);
        bool let_go = eventually([&] {
            if (XGrabPointer(m_x, root(), False, 0, GrabModeAsync, GrabModeAsync, 0, 0, CurrentTime) != GrabSuccess)
                return false;
            XUngrabPointer(m_x, CurrentTime);
            XSync(m_x, False);
            return true;
        });
        return there && let_go;
    }

    void press(KeySym key) {
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), False, CurrentTime);
        XSync(m_x, False);
    }

    // The key with a modifier held, as a person's fingers press it.
    void press_with(KeySym modifier, KeySym key) {
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, modifier), True, CurrentTime);
        press(key);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, modifier), False, CurrentTime);
        XSync(m_x, False);
    }
    void press_with_control(KeySym key) { press_with(XK_Control_L, key); }

    bool has_keys(::Window window) { return test_support::has_keyboard_focus(m_x, window); }

    // Opens the menu bar's first menu from the keyboard (F10) and waits until it shows, so that the keys
    // after it go to the menu; then moves up `ups` items from its first and activates that one (none: the
    // first itself). Answers what went wrong, or nothing.
    std::string choose_from_first_menu(int ups) {
        press(XK_F10);
        if (!eventually([&] { return popup_shown(); })) return "the menu did not open";
        // The menu opens with no item chosen: Down chooses its first, Up its last.
        if (ups == 0) press(XK_Down);
        for (int up = 0; up < ups; ++up) press(XK_Up);
        press(XK_Return);
        if (!eventually([&] { return !popup_shown(); })) return "the menu did not close";
        return "";
    }

private:
    ::Window root() const { return DefaultRootWindow(m_x); }
    bool popup_shown() {
        for (const test_support::ShownWindow& popup : test_support::shown_windows(m_x, true))
            if (popup.width > 20 && popup.height > 20) return true;
        return false;
    }
    Display* m_x = nullptr;
    ::Window m_other = 0;
};

// Each press of a page's mouse, in the page's own coordinates, under "<prefix>down-<n>".
std::string pressing_script(const std::string& prefix) {
    return R"(
let presses = 0;
document.addEventListener("mousedown", event => fetch(location.origin + "/result", {method: "POST",
  body: JSON.stringify({name: ")" +
           prefix + R"(down-" + (++presses), value: {x: event.clientX, y: event.clientY}})}));
)";
}

class WindowManagerE2E : public ::testing::Test {
protected:
    WindowManagerE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        std::vector<std::string> env = {"DISPLAY=" + m_xvfb.display(), "HOME=" + m_home.path().string(),
                                        "PATH=/usr/bin:/bin"};
        m_window_manager = test_support::spawn_process({"/usr/bin/openbox"}, env, m_home.path() / "openbox.txt");
        ASSERT_GT(m_window_manager, 0);
        m_desk.emplace(m_xvfb.display());
        ASSERT_NE(m_desk->x(), nullptr);
        ASSERT_TRUE(m_desk->managed()) << "openbox did not start";
    }
    void TearDown() override {
        m_program.reset();
        if (m_screen != nullptr) gdk_display_close(m_screen);
        m_desk.reset();
        if (m_window_manager > 0) test_support::stop_process(m_window_manager);
    }

    // Where the colour is on the screen once at least `min_width` pixels wide: a page paints some time after
    // it has loaded.
    std::optional<GdkRectangle> wait_for_colour(const std::array<guchar, 3>& rgb, int min_width) {
        if (m_screen == nullptr) {
            gdk_set_allowed_backends("x11");
            m_screen = gdk_display_open(m_xvfb.display().c_str());
            if (m_screen == nullptr) return std::nullopt;
        }
        std::optional<GdkRectangle> box;
        eventually([&] {
            XSync(m_desk->x(), False);
            box = test_support::colour_box(m_screen, rgb);
            return box && box->width >= min_width;
        });
        return box && box->width >= min_width ? box : std::nullopt;
    }

    void start() {
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), m_backend, {}),
                          e2e_paths::program());
        ASSERT_TRUE(m_program->started());
    }

    // Starts the program; once its page is ready and its main window managed, opens another application's
    // window beside it.
    void start_beside_another() {
        start();
        ASSERT_EQ(result("ready"), true);
        m_main = m_desk->wait_for_client("Murmurly");
        ASSERT_TRUE(m_main) << "no main window";
        m_other = m_desk->open_other();
        ASSERT_TRUE(m_desk->wait_for_client("Other"));
    }

    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::MessengerBackend m_backend;
    pid_t m_window_manager = -1;
    std::optional<Desk> m_desk;
    std::optional<test_support::Program> m_program;
    std::optional<Placed> m_main;
    ::Window m_other = 0;
    GdkDisplay* m_screen = nullptr;  // the display as GDK reads its pixels
};

// The text as a script's string literal, which cannot end the script it stands in.
std::string script_text(const std::string& text) {
    std::string literal = json(text).dump();
    for (size_t at = literal.find("</"); at != std::string::npos; at = literal.find("</", at + 3))
        literal.replace(at, 2, "<\\/");
    return literal;
}

// A page that opens the window that GET /go names ("call", "document" or "view") each time it names one.
std::string opening_page(const std::string& view_page) {
    return pressing_script("main-") + R"(
post("ready", true);
const view = )" + script_text(view_page) +
           R"(;
(async function wait() {
  for (;;) {
    const next = await (await fetch("/go")).text();
    if (next === "call") window.open("/call", "_blank", "width=500,height=400");
    else if (next === "document") window.open("/window?sheet=42", "_blank");
    else if (next === "view") window.open(URL.createObjectURL(new Blob([view], {type: "text/html"})), "_blank",
                                          "width=500,height=400");
    else await new Promise(done => setTimeout(done, 100));
  }
})();
)";
}

// A page of a window of its own, titled so, whose presses post under "<prefix>down-<n>".
std::string pressing_page(const std::string& title, const std::string& prefix) {
    return R"(<!doctype html><html><head><meta charset="utf-8"><title>)" + title +
           R"(</title></head><body style="margin: 0; height: 100vh"><script>)" + pressing_script(prefix) +
           "</script></body></html>";
}

// While another application's window is active, the first click into the main window, a document window or a
// view only activates it: no page handler hears it, the next click reaches the page. A call window's page hears
// the first click.
TEST_F(WindowManagerE2E, OnlyACallWindowsPageHearsTheClickThatActivatesIt) {
    // The window the page is to open next, once.
    struct Next {
        std::mutex lock;
        std::string kind;
    };
    auto next = std::make_shared<Next>();
    m_backend.route("GET", "/go", [next](const test_support::HttpRequest&) {
        std::scoped_lock hold(next->lock);
        return test_support::HttpResponse{200, "text/plain", std::exchange(next->kind, ""), {}};
    });
    const struct {
        const char* kind;  // what the main page opens; empty: the main window itself
        const char* path;  // where the window's page comes from, when it is the backend's
        const char* title;
        const char* prefix;
        bool hears_first;
    } windows[] = {
        {"", "", "Murmurly", "main-", false},
        {"call", "/call", "Call", "call-", true},
        {"document", "/window", "Document", "document-", false},
        {"view", "", "View", "view-", false},
    };
    for (const auto& window : windows) {
        if (*window.path == '\0') continue;
        std::string page = pressing_page(window.title, window.prefix);
        m_backend.route("GET", window.path, [page](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html; charset=utf-8", page, {}};
        });
    }
    m_backend.set_main_page(test_support::bridge_page(opening_page(pressing_page("View", "view-"))));
    ASSERT_NO_FATAL_FAILURE(start_beside_another());
    ::Window other = m_other;

    for (const auto& window : windows) {
        SCOPED_TRACE(window.title);
        if (*window.kind != '\0') {
            std::scoped_lock hold(next->lock);
            next->kind = window.kind;
        }
        std::optional<Placed> placed = m_desk->wait_for_client(window.title);
        ASSERT_TRUE(placed) << "no window";
        ASSERT_TRUE(m_desk->activate(other));
        placed = m_desk->client(window.title);
        ASSERT_TRUE(placed);
        // Both clicks are in the page's area, apart across it; the page lies a window border to the right.
        const int first_x = 120, second_x = 320, y = placed->height / 2;
        m_desk->click_at(placed->x + first_x, placed->y + y);
        ASSERT_TRUE(eventually([&] { return m_desk->active() == placed->id; })) << "the click did not activate it";
        m_desk->click_at(placed->x + second_x, placed->y + y);
        json pressed = result(std::string(window.prefix) + "down-1");
        ASSERT_TRUE(pressed.is_object()) << pressed;
        EXPECT_NEAR(pressed["x"].get<double>(), window.hears_first ? first_x : second_x, 20.0)
            << (window.hears_first ? "the page did not hear the click that activated the window"
                                   : "the page heard the click that activated the window");
    }
}

// The page's bar under the title bar drags the window, and its words can be picked; a square of its own
// colour marks the page's top left corner on the screen.
constexpr std::array<guchar, 3> bar_rgb = {0x0c, 0x22, 0x38};
constexpr std::array<guchar, 3> corner_rgb = {0x64, 0x28, 0x8c};

std::string dragging_page() {
    return e2e::titlebar_page_start(R"(
#bar { position: fixed; left: 0; top: 0; width: 100%; height: 52px; background: #0c2238; }
)") +
           R"(<div id="bar" data-window-drag></div><script>
const shell = window.__murmurlyShell;
async function post(name, value) {
  await fetch("/result", {method: "POST", body: JSON.stringify({name, value})});
}
)" + pressing_script("main-") +
           R"(
// The zones go out in the frame after the page comes to lie under the title bar; a call made after that is
// answered after them.
window.addEventListener("murmurly-titlebar", () => {
  if (document.documentElement.getAttribute("data-mac-titlebar") !== "overlay") return;
  requestAnimationFrame(() => requestAnimationFrame(() =>
    shell.invoke("ping", {nonce: "zones"}).then(() => post("zones", true))));
});
</script></body></html>)";
}

// A press and drag on a drag zone of the inactive main window moves the window at once, and the page hears
// nothing of that press.
TEST_F(WindowManagerE2E, ADragZoneOfTheInactiveMainWindowDragsItAtOnce) {
    m_backend.set_main_page(dragging_page());
    start();
    ASSERT_EQ(result("zones"), true);
    std::optional<Placed> before = m_desk->wait_for_client("Murmurly");
    ASSERT_TRUE(before) << "no main window";
    m_other = m_desk->open_other();
    ASSERT_TRUE(m_desk->wait_for_client("Other"));
    ASSERT_TRUE(m_desk->activate(m_other));
    before = m_desk->client("Murmurly");
    ASSERT_TRUE(before);
    std::optional<GdkRectangle> bar = wait_for_colour(bar_rgb, 600);
    ASSERT_TRUE(bar) << "the page's bar is not on the screen";

    // Up and left, clear of the other window's edges, which the window manager makes the window stick to.
    const int dx = -40, dy = -30;
    std::optional<Placed> after;
    bool moved = m_desk->drag(bar->x + 150, bar->y + 26, dx, dy, [&] {
        after = m_desk->client("Murmurly");
        return after && std::abs(after->x - (before->x + dx)) <= 2 && std::abs(after->y - (before->y + dy)) <= 2;
    });
    ASSERT_TRUE(after);
    EXPECT_TRUE(moved) << "the window did not follow the drag, or the window manager kept the pointer: from "
                       << before->x << "," << before->y << " to " << after->x << "," << after->y;
    EXPECT_EQ(m_desk->active(), before->id) << "the press did not activate the window";

    // The press that dragged was not the page's: the first press the page hears is the next one.
    const int page_x = 300, page_y = 200;
    m_desk->click_at(bar->x + dx + page_x, bar->y + dy + page_y);
    json pressed = result("main-down-1");
    ASSERT_TRUE(pressed.is_object()) << pressed;
    EXPECT_NEAR(pressed["x"].get<double>(), page_x, 2.0) << pressed;
    EXPECT_NEAR(pressed["y"].get<double>(), page_y, 2.0) << pressed;
}

// A paragraph whose second word the test picks; each release posts the detail of the press before it and the
// selection, under "up-<n>".
std::string words_page() {
    return test_support::bridge_page(R"(
document.body.style.margin = "0";
document.body.insertAdjacentHTML("beforeend", `
<div style="position: fixed; left: 0; top: 0; width: 30px; height: 30px; background: #64288c"></div>
<p id="words" style="position: fixed; left: 40px; top: 200px; margin: 0; font: 32px sans-serif"></p>`);
document.getElementById("words").textContent = "alpha beta gamma. delta epsilon zeta.";
let detail = 0, ups = 0;
document.addEventListener("mousedown", event => { detail = event.detail; });
document.addEventListener("mouseup", () => post("up-" + (++ups), {detail, selection: String(getSelection())}));
const word = document.createRange();
word.setStart(document.getElementById("words").firstChild, 6);
word.setEnd(document.getElementById("words").firstChild, 10);
const box = word.getBoundingClientRect();
post("word", {text: word.toString(), x: box.left + box.width / 2, y: box.top + box.height / 2});
)");
}

// However often a double click wakes the inactive main window, the click that only activates it leaves the
// page's click count as it was: the page hears that double click's second press as a first one, and a double
// click on a word in the active window after them selects the word.
TEST_F(WindowManagerE2E, TheClickThatOnlyActivatesLeavesNoCountBehind) {
    m_backend.set_main_page(words_page());
    start();
    json word = result("word");
    ASSERT_EQ(word["text"], "beta") << word;
    ASSERT_TRUE(m_desk->wait_for_client("Murmurly")) << "no main window";
    m_other = m_desk->open_other();
    ASSERT_TRUE(m_desk->wait_for_client("Other"));
    std::optional<GdkRectangle> corner = wait_for_colour(corner_rgb, 30);
    ASSERT_TRUE(corner) << "the page is not on the screen";
    const int word_x = corner->x + static_cast<int>(word["x"].get<double>());
    const int word_y = corner->y + static_cast<int>(word["y"].get<double>());

    // Each double click a little further along the word: clicks at one spot in quick succession would be one
    // multiple click, whatever happened between them.
    int ups = 0, along = -18;
    for (int round = 1; round <= 3; ++round, along += 12) {
        SCOPED_TRACE("double click " + std::to_string(round) + " into the inactive window");
        ASSERT_TRUE(m_desk->activate(m_other));
        m_desk->click_at(word_x + along, word_y, 2);
        EXPECT_EQ(result("up-" + std::to_string(++ups)), json({{"detail", 1}, {"selection", ""}}));
    }
    m_desk->click_at(word_x + along, word_y, 2);
    EXPECT_EQ(result("up-" + std::to_string(++ups)), json({{"detail", 1}, {"selection", ""}}));
    EXPECT_EQ(result("up-" + std::to_string(++ups)), json({{"detail", 2}, {"selection", "beta"}}))
        << "a double click on the word in the active window";
}

// Hide Others minimizes the other applications' windows through the window manager, and Show All brings
// back those it minimized; the program's own window stays as it was.
TEST_F(WindowManagerE2E, HideOthersAndShowAllActOnTheOtherApplicationsWindows) {
    m_backend.set_main_page(test_support::bridge_page(R"(post("ready", true);)"));
    ASSERT_NO_FATAL_FAILURE(start_beside_another());
    std::optional<Placed> main = m_main;
    ::Window other = m_other;
    ASSERT_TRUE(eventually([&] { return m_desk->state(other) == NormalState; }));
    // The window manager may focus a new window once it has mapped it: after that, the main window.
    ASSERT_TRUE(m_desk->activate(other));
    ASSERT_TRUE(m_desk->activate(main->id));

    // The application menu from the keyboard; from its first item, up past Quit and Show All.
    ASSERT_EQ(m_desk->choose_from_first_menu(3), "");
    EXPECT_TRUE(eventually([&] { return m_desk->state(other) == IconicState; })) << "Hide Others hid nothing";
    EXPECT_EQ(m_desk->state(main->id), static_cast<unsigned long>(NormalState));

    ASSERT_TRUE(m_desk->activate(main->id));
    ASSERT_EQ(m_desk->choose_from_first_menu(2), "");
    EXPECT_TRUE(eventually([&] { return m_desk->state(other) == NormalState; })) << "Show All showed nothing";
    EXPECT_EQ(m_desk->state(main->id), static_cast<unsigned long>(NormalState));
}

// A second launch brings the main window to the person as a launcher's click does, wherever the window was: on
// the workspace in view, above the other windows and active, from a launcher (which hands the launch its
// start-up id with the click's time) as from a terminal (none). Then the program that was asked quits from its
// menu, and a launch right after that is not handed to the program that ends: it shows its own window.
struct Away {
    const char* name;
    bool on_another_workspace;  // else under another application's window, on the same workspace
    bool from_a_launcher;
};

void PrintTo(const Away& row, std::ostream* out) { *out << row.name; }

class WindowManagerE2EReopen : public WindowManagerE2E, public ::testing::WithParamInterface<Away> {
protected:
    ::Window root() const { return DefaultRootWindow(m_desk->x()); }

    unsigned long desktop_of(::Window window) {
        auto values = long_property(m_desk->x(), window, "_NET_WM_DESKTOP", XA_CARDINAL);
        return values.empty() ? ~0ul : values[0];
    }
    unsigned long current_desktop() {
        auto values = long_property(m_desk->x(), root(), "_NET_CURRENT_DESKTOP", XA_CARDINAL);
        return values.empty() ? ~0ul : values[0];
    }
    // Whether `window` stands above every other window the manager lists.
    bool on_top(::Window window) {
        auto stacking = long_property(m_desk->x(), root(), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
        return !stacking.empty() && stacking.back() == window;
    }

    // Shows the workspace `desktop`, as a pager does.
    bool show_desktop(unsigned long desktop) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root();
        event.xclient.message_type = XInternAtom(m_desk->x(), "_NET_CURRENT_DESKTOP", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(desktop);
        XSendEvent(m_desk->x(), root(), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(m_desk->x());
        return eventually([&] { return current_desktop() == desktop; });
    }

    // The X server's time now, as a launcher stamps a click: a change of a property of the test's own window
    // comes back stamped with it.
    unsigned long server_time() {
        Display* x = m_desk->x();
        ::Window stamp = XCreateSimpleWindow(x, root(), 0, 0, 1, 1, 0, 0, 0);
        XSelectInput(x, stamp, PropertyChangeMask);
        const Atom name = XInternAtom(x, "MURMURLY_TEST_STAMP", False);
        XChangeProperty(x, stamp, name, XA_STRING, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(""), 0);
        XEvent event{};
        XWindowEvent(x, stamp, PropertyChangeMask, &event);
        XDestroyWindow(x, stamp);
        XFlush(x);
        return event.xproperty.time;
    }
};

TEST_P(WindowManagerE2EReopen, ASecondLaunchBringsTheMainWindowToThePerson) {
    if (std::getenv("MURMURLY_E2E_BUS") == nullptr) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    const Away& row = GetParam();
    m_backend.set_main_page(test_support::bridge_page(R"(post("ready", true);)"));
    const std::vector<std::string> env =
        test_support::program_env(m_home, m_xvfb.display(), m_backend, {test_support::session_bus(true)});
    m_program.emplace(m_home, env, e2e_paths::program());
    ASSERT_TRUE(m_program->started());
    ASSERT_EQ(result("ready"), true);
    std::optional<Placed> main = m_desk->wait_for_client("Murmurly");
    ASSERT_TRUE(main) << "no main window";
    ASSERT_TRUE(eventually([&] { return m_desk->state(main->id) == NormalState; }));

    const ::Window other = m_desk->open_other();
    ASSERT_TRUE(m_desk->wait_for_client("Other"));
    ASSERT_TRUE(m_desk->activate(other));
    if (row.on_another_workspace) {
        ASSERT_TRUE(show_desktop(current_desktop() + 1)) << "openbox has no second workspace";
        ASSERT_NE(desktop_of(main->id), current_desktop());
    } else {
        ASSERT_TRUE(eventually([&] { return on_top(other); })) << "the other window did not come above";
    }

    std::vector<std::string> launch_env = env;
    if (row.from_a_launcher)
        launch_env.push_back("DESKTOP_STARTUP_ID=launcher-" + std::to_string(::getpid()) + "_TIME" +
                             std::to_string(server_time()));
    std::optional<int> second =
        test_support::run_to_end({e2e_paths::program()}, launch_env, m_home.path() / "second-output.txt");
    ASSERT_TRUE(second) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == 0) << *second;
    EXPECT_TRUE(eventually([&] { return m_desk->active() == main->id; }))
        << "the main window did not become the active one; active: " << m_desk->active();
    EXPECT_EQ(desktop_of(main->id), current_desktop()) << "the main window is not on the workspace in view";
    EXPECT_TRUE(on_top(main->id)) << "the main window is not above the others";
    EXPECT_EQ(m_desk->state(main->id), static_cast<unsigned long>(NormalState));
    EXPECT_TRUE(m_program->running());
    if (::testing::Test::HasFailure()) return;

    // The menu's Quit, then a launch at once: it waits for the end and shows a window of its own.
    ASSERT_EQ(m_desk->choose_from_first_menu(1), "");
    test_support::Program third(m_home, env, e2e_paths::program());
    ASSERT_TRUE(third.started());
    EXPECT_TRUE(m_program->wait_for_end()) << "the menu's Quit did not end the program";
    EXPECT_TRUE(third.running()) << "the launch after the Quit ended without a window";
    EXPECT_TRUE(m_desk->wait_for_client("Murmurly")) << "the launch after the Quit showed no window";
}

const Away away[] = {
    {"OnAnotherWorkspaceFromALauncher", true, true},
    {"UnderAnotherWindowFromALauncher", false, true},
    {"UnderAnotherWindowFromATerminal", false, false},
};
INSTANTIATE_TEST_SUITE_P(Away, WindowManagerE2EReopen, ::testing::ValuesIn(away),
                         [](const ::testing::TestParamInfo<Away>& info) { return std::string(info.param.name); });

// ---- with and without a window manager ----

std::string form_call_page();

// The program on a bare X server, where no one but the program gives a window the focus (as under
// tools/run), or under openbox. Its page opens what the test names at /open, once each: a call window, a
// document window, the sign-in window, a call window that asks for screen control (and so the consent
// dialog), a notification.
class OnEitherDesktopE2E : public ::testing::TestWithParam<bool> {
protected:
    OnEitherDesktopE2E() : m_xvfb(m_home.path() / "xvfb.txt"), m_bus(m_home.path() / "bus.txt") {}

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        ASSERT_FALSE(m_bus.address().empty()) << "no session bus";
        if (GetParam()) {
            m_openbox.emplace(m_xvfb.display(), m_home.path());
            ASSERT_TRUE(m_openbox->managing()) << "openbox did not start";
        }
        m_desk.emplace(m_xvfb.display());
        ASSERT_NE(m_desk->x(), nullptr);
        m_backend.route("GET", "/open", [this](const test_support::HttpRequest&) {
            std::lock_guard lock(m_mutex);
            return test_support::HttpResponse{200, "text/plain", std::exchange(m_open, ""), {}};
        });
        m_backend.set_main_page(test_support::bridge_page(R"(
const open = {
  call: () => window.open("/call?room=keys"),
  document: () => window.open("/window?sheet=1"),
  "sign-in": () => { location.href = "/api/v1/sso/init?next=%2F"; },
  consent: () => window.open("/call?room=control&control=ask"),
  notification: async () => {
    if ((await Notification.requestPermission()) === "granted") new Notification("Ann", {body: "hi there"});
  },
};
(async function next() {
  const what = await fetch("/open").then(answer => answer.text(), () => "");
  if (open[what]) open[what]();
  setTimeout(next, 100);
})();
document.addEventListener("keydown", event => post("main-key:" + event.key, true));
post("ready", true);
)"));
    }

    void TearDown() override {
        m_program.reset();
        m_desk.reset();
        m_openbox.reset();
    }

    bool managed() const { return GetParam(); }

    void start() {
        m_env = test_support::program_env(m_home, m_xvfb.display(), m_backend,
                                          {"DBUS_SESSION_BUS_ADDRESS=" + m_bus.address()});
        m_program.emplace(m_home, m_env, e2e_paths::program());
        ASSERT_TRUE(m_program->started());
        ASSERT_EQ(result("ready"), true);
    }

    void open(const std::string& what) {
        std::lock_guard lock(m_mutex);
        m_open = what;
    }

    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    // Starts the program and opens a call window from its page; both are on the screen when it returns.
    void start_with_a_call(std::optional<test_support::ShownWindow>& main,
                           std::optional<test_support::ShownWindow>& call) {
        ASSERT_NO_FATAL_FAILURE(start());
        main = wait_to_see("Murmurly");
        ASSERT_TRUE(main) << m_program->output();
        open("call");
        call = wait_to_see("Call in #general");
        ASSERT_TRUE(call) << m_program->output();
    }

    // Starts the program and opens from its page a call window with a form (form_call_page), whose page asks
    // for control of the screen under each request of `ask_for_control`.
    void start_with_a_form_call(std::optional<test_support::ShownWindow>& main,
                                std::optional<test_support::ShownWindow>& call) {
        m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html; charset=utf-8", form_call_page(), {}};
        });
        m_backend.route("GET", "/ask", [this](const test_support::HttpRequest&) {
            std::lock_guard lock(m_mutex);
            return test_support::HttpResponse{200, "text/plain", std::exchange(m_ask, ""), {}};
        });
        start_with_a_call(main, call);
    }

    // The call page asks for control under `request` at its next look.
    void ask(const std::string& request) {
        std::lock_guard lock(m_mutex);
        m_ask = request;
    }
    // The call page asks for control under `request`: the consent dialog (a window titled like the main
    // window `main`) once it is there with the keys, or nothing when the page got its answer first or nothing
    // came.
    std::optional<test_support::ShownWindow> ask_for_control(const std::string& request, ::Window main) {
        ask(request);
        std::optional<test_support::ShownWindow> shown;
        bool with_keys = false;
        test_support::eventually([&] {
            if (m_backend.wait_for_result("answer:" + request, 0ms)) return true;
            shown = seen("Murmurly", main);
            return with_keys = shown && m_desk->has_keys(shown->id);
        });
        return with_keys ? shown : std::nullopt;
    }

    // Keys typed until the main window's page hears them (it posts each one), or the wait's end: whether it
    // heard them.
    bool main_page_hears(KeySym key, const std::string& name) {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline;) {
            m_desk->press(key);
            if (m_backend.wait_for_result("main-key:" + name, 500ms)) return true;
        }
        return false;
    }

    // The windows a person sees: the ones the window manager shows, or on a bare server the mapped ones.
    std::vector<test_support::ShownWindow> seen(Display* x) {
        return managed() ? test_support::managed_windows(x) : test_support::shown_windows(x);
    }
    std::vector<test_support::ShownWindow> seen() { return seen(m_desk->x()); }
    std::optional<test_support::ShownWindow> seen(const std::string& title, ::Window other_than = 0) {
        std::optional<test_support::ShownWindow> found;
        for (test_support::ShownWindow& window : seen())
            if (window.title == title && window.id != other_than) found = std::move(window);
        return found;
    }
    bool seen(::Window id) {
        for (const test_support::ShownWindow& window : seen())
            if (window.id == id) return true;
        return false;
    }
    // Waits as long as a page of the program may take to bring it up.
    std::optional<test_support::ShownWindow> wait_to_see(const std::string& title, ::Window other_than = 0) {
        std::optional<test_support::ShownWindow> found;
        test_support::eventually([&] { return (found = seen(title, other_than)).has_value(); },
                                 test_support::page_wait);
        return found;
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::PrivateBus m_bus;
    test_support::MessengerBackend m_backend;
    std::optional<test_support::Openbox> m_openbox;
    std::optional<Desk> m_desk;
    std::vector<std::string> m_env;
    std::optional<test_support::Program> m_program;
    std::mutex m_mutex;
    std::string m_open;
    std::string m_ask;  // the request that a call page asks for control under next
};

INSTANTIATE_TEST_SUITE_P(, OnEitherDesktopE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? "UnderOpenbox" : "WithoutAWindowManager";
                         });

// Each kind of window the program opens for the person takes the keyboard as it opens, so the keys a person
// presses next are its own: Control+W (Window > Close Window) closes it, and the main window stays. The
// about panel (the application menu's first item) and the remote-control consent dialog take it too: Escape
// closes them at once (the consent's answer is then no).
TEST_P(OnEitherDesktopE2E, EachWindowThatOpensTakesTheKeys) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<test_support::ShownWindow> main = wait_to_see("Murmurly");
    ASSERT_TRUE(main) << m_program->output();
    ASSERT_TRUE(eventually([&] { return m_desk->has_keys(main->id); })) << "the main window did not take the keys";

    struct Case {
        std::string what;   // what the page opens; "about": the menu
        std::string title;  // the main window's own title: the dialog over the call window
        KeySym key;
        bool with_control;
    };
    const Case cases[] = {
        {"about", "About Murmurly", XK_Escape, false},
        {"call", "Call in #general", XK_w, true},
        {"document", "Document sheet=1", XK_w, true},
        {"consent", "Murmurly", XK_Escape, false},
        // Last: the end of a sign-in reloads the main page.
        {"sign-in", "Murmurly sign-in", XK_w, true},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        if (each.what == "about") ASSERT_EQ(m_desk->choose_from_first_menu(0), "");
        else open(each.what);
        std::optional<test_support::ShownWindow> window = wait_to_see(each.title, main->id);
        ASSERT_TRUE(window) << "it did not open\n" << m_program->output();
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(window->id); })) << "it opened without the keys";
        if (each.with_control) m_desk->press_with_control(each.key);
        else m_desk->press(each.key);
        EXPECT_TRUE(eventually([&] { return !seen(window->id); })) << "the keys did not close it";
        EXPECT_TRUE(seen(main->id)) << "the main window went";
    }
}

// Murmurly > Hide Murmurly hides every window of the program; every way back shows them all again: a second
// launch, a notification's click, and Show All in the menu of a window that opened meanwhile.
TEST_P(OnEitherDesktopE2E, HideHidesEveryWindowAndEachWayBackShowsThemAll) {
    test_support::FakeNotificationDaemon daemon(m_bus.address());
    ASSERT_TRUE(daemon.owns_name());
    std::optional<test_support::ShownWindow> main, call;
    ASSERT_NO_FATAL_FAILURE(start_with_a_call(main, call));
    const auto both_seen = [&] { return seen(main->id) && seen(call->id); };

    size_t notifications = 0;
    const std::pair<std::string, std::function<void()>> ways[] = {
        {"a second launch",
         [&] {
             std::optional<int> second =
                 test_support::run_to_end({e2e_paths::program()}, m_env, m_home.path() / "second-output.txt");
             ASSERT_TRUE(second) << "the second launch did not end";
             EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == 0) << *second;
         }},
        {"a notification's click",
         [&] {
             open("notification");
             std::vector<test_support::ReceivedNotification> received = daemon.wait_for(++notifications);
             ASSERT_EQ(received.size(), notifications) << m_program->log();
             daemon.invoke(received.back().number, "default");
         }},
        {"Show All",
         [&] {
             open("document");
             std::optional<test_support::ShownWindow> document = wait_to_see("Document sheet=1");
             ASSERT_TRUE(document) << "no document window";
             ASSERT_TRUE(eventually([&] { return m_desk->has_keys(document->id); }));
             // From the menu's first item, up past Quit to Show All.
             ASSERT_EQ(m_desk->choose_from_first_menu(2), "");
         }},
    };
    for (const auto& [way, take] : ways) {
        SCOPED_TRACE(way);
        // Hide from the menu of the window that has the keys; from its first item, up past Quit, Show All and
        // Hide Others.
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(main->id) || m_desk->has_keys(call->id); }))
            << "no window of the program has the keys";
        ASSERT_EQ(m_desk->choose_from_first_menu(4), "");
        EXPECT_TRUE(eventually([&] { return !seen(main->id) && !seen(call->id); }))
            << "Hide left the main window " << (seen(main->id) ? "shown" : "hidden") << " and the call window "
            << (seen(call->id) ? "shown" : "hidden");
        ASSERT_NO_FATAL_FAILURE(take());
        EXPECT_TRUE(eventually(both_seen)) << "it left the main window " << (seen(main->id) ? "shown" : "hidden")
                                           << " and the call window " << (seen(call->id) ? "shown" : "hidden");
    }
}

// Without a window manager nobody but the program hands the keyboard on when one of its windows goes: the
// window it came from takes it back. After Control+W closes a call, a document or the sign-in window, the
// keys typed reach the main window's page; after the consent dialog goes, the call window has them (and its
// Control+W closes it). The pointer rests where no window lies: keys left to the root window would go there,
// to nobody.
TEST_P(OnEitherDesktopE2E, TheKeysComeBackWhenAWindowCloses) {
    ASSERT_NO_FATAL_FAILURE(start());
    std::optional<test_support::ShownWindow> main = wait_to_see("Murmurly");
    ASSERT_TRUE(main) << m_program->output();
    ASSERT_TRUE(eventually([&] { return m_desk->has_keys(main->id); })) << "the main window did not take the keys";
    XTestFakeMotionEvent(m_desk->x(), -1, 1399, 899, CurrentTime);
    XSync(m_desk->x(), False);
    ASSERT_FALSE(main->x + main->width > 1399 && main->y + main->height > 899) << "the main window covers the corner";

    struct Case {
        std::string what;   // what the page opens
        std::string title;  // the main window's own title: the dialog over the call window
        KeySym letter;      // typed once it has gone
        std::string heard;  // as the page names it
    };
    const Case cases[] = {
        {"call", "Call in #general", XK_a, "a"},
        {"document", "Document sheet=1", XK_b, "b"},
        {"consent", "Murmurly", XK_c, "c"},
        // Last: the end of a sign-in reloads the main page.
        {"sign-in", "Murmurly sign-in", XK_d, "d"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        open(each.what);
        // The consent's call window bears the program's name too until its page names it.
        std::optional<test_support::ShownWindow> call =
            each.what == "consent" ? wait_to_see("Call in #general") : std::nullopt;
        std::optional<test_support::ShownWindow> window;
        eventually(
            [&] {
                for (test_support::ShownWindow& shown : seen())
                    if (shown.title == each.title && shown.id != main->id && (!call || shown.id != call->id))
                        window = shown;
                return window.has_value();
            },
            test_support::page_wait);
        ASSERT_TRUE(window) << "it did not open\n" << m_program->output();
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(window->id); })) << "it opened without the keys";
        if (call) {
            m_desk->press(XK_Escape);
            ASSERT_TRUE(eventually([&] { return !seen(window->id); })) << "Escape did not close it";
            EXPECT_TRUE(eventually([&] { return m_desk->has_keys(call->id); }))
                << "the keys did not come back to the call window";
            m_desk->press_with_control(XK_w);
            ASSERT_TRUE(eventually([&] { return !seen(call->id); })) << "Control+W did not close the call window";
        } else {
            m_desk->press_with_control(XK_w);
            ASSERT_TRUE(eventually([&] { return !seen(window->id); })) << "Control+W did not close it";
        }
        EXPECT_TRUE(main_page_hears(each.letter, each.heard)) << "the keys did not come back to the main window";
    }
}

// A call page with a form that the person fills in while the call asks for control of the screen: at each
// "/ask" answer it puts the keyboard in its first field and asks under that request, posts the answer under
// "answer:<request>" and, granted, stops control again. Tab stays among its fields.
std::string form_call_page() {
    return R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Call in #general</title></head><body>
<form id="form"><input id="name"> <input id="mail"> <input id="note"></form>
<script>
const post = (name, value) => fetch(location.origin + "/result", {method: "POST", body: JSON.stringify({name, value})});
const fields = [...document.querySelectorAll("input")];
let typed = 0;
document.addEventListener("keydown", event => {
  ++typed;
  if (event.key !== "Tab") return;
  event.preventDefault();
  fields[(fields.indexOf(document.activeElement) + 1) % fields.length].focus();
});
document.getElementById("form").addEventListener("submit", event => event.preventDefault());
const control = window.__murmurlyScreenControl;
(async function next() {
  const request = await fetch("/ask").then(answer => answer.text(), () => "");
  if (request) {
    fields[0].focus();
    typed = 0;
    const binding = {call: "keys", host: "desktop", session: "keys", controller: "test", request};
    let result;
    try { result = (await control.allow(binding, "Ann", "en")).result; } catch (error) { result = String(error); }
    if (result === "granted") await control.stop(binding);
    await post("answer:" + request, {result, typed});
  }
  setTimeout(next, 100);
})();
</script></body></html>
)HTML";
}

// Presses on an X connection of its own at its own pace, whatever the looks at the windows cost: a round
// every `period`, each round's presses at one moment of the server's, never waiting on it, until it stops.
class Pacer {
public:
    Pacer(const std::string& display, std::chrono::milliseconds period, std::function<void(Display*)> round)
        : m_x(XOpenDisplay(display.c_str())) {
        if (m_x == nullptr) return;
        m_thread = std::thread([this, period, round = std::move(round)] {
            while (m_going) {
                round(m_x);
                XFlush(m_x);
                std::this_thread::sleep_for(period);
            }
        });
    }
    ~Pacer() {
        stop();
        if (m_x != nullptr) XCloseDisplay(m_x);
    }
    Pacer(const Pacer&) = delete;
    Pacer& operator=(const Pacer&) = delete;

    bool started() const { return m_x != nullptr; }
    Display* x() const { return m_x; }

    // Every press it made has reached the server when this returns.
    void stop() {
        m_going = false;
        if (m_thread.joinable()) m_thread.join();
        if (m_x != nullptr) XSync(m_x, False);
    }

private:
    Display* m_x;
    std::atomic<bool> m_going{true};
    std::thread m_thread;
};

void tap(Display* x, KeySym key) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
}

void click(Display* x, int at_x, int at_y) {
    XTestFakeMotionEvent(x, -1, at_x, at_y, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
}

// The consent dialog's two buttons share the row at its foot: Deny the left half, Allow the right.
std::pair<int, int> deny_place(const test_support::ShownWindow& dialog) {
    return {dialog.x + dialog.width / 4, dialog.y + dialog.height - 20};
}
std::pair<int, int> allow_place(const test_support::ShownWindow& dialog) {
    return {dialog.x + dialog.width * 3 / 4, dialog.y + dialog.height - 20};
}

// Presses a person makes into the call page as the remote-control consent comes up grant nothing: the dialog
// takes the keyboard, and the pointer may stand where its Allow comes. Each row presses again and again, keys
// every 60 ms and clicks every 250 ms, from before the page asks until well after the dialog has the keyboard.
// When they stop, control was not granted: the dialog is still there, or the keys declined it (Return answers
// its default, Deny, at once), and Escape closes it. A key held down as the dialog comes, and its repeats,
// count for nothing too. Each row starts in the call window, which has the keys back as each dialog goes.
TEST_P(OnEitherDesktopE2E, PressesAsTheRemoteControlConsentComesUpGrantNothing) {
    std::optional<test_support::ShownWindow> main, call;
    ASSERT_NO_FATAL_FAILURE(start_with_a_form_call(main, call));
    std::optional<std::pair<int, int>> allow_at;  // learnt from the dialogs of the rows before

    struct Row {
        std::string name;
        std::vector<KeySym> keys;  // none: clicks where Allow comes
        bool held = false;         // the first key goes down before the page asks and up only after the dialog came
    };
    const Row rows[] = {
        {"Tab Tab Space", {XK_Tab, XK_Tab, XK_space}},
        {"Tab Return", {XK_Tab, XK_Return}},
        {"Return", {XK_Return}},
        {"Space", {XK_space}},
        {"a form's fields and its Return", {XK_a, XK_Tab, XK_b, XK_Tab, XK_c, XK_Return}},
        {"Space held down", {XK_space}, true},
        {"clicks where Allow comes", {}},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string request = "pressed-" + std::to_string(++number);
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(call->id); })) << "the call window has not the keys";
        const bool clicks = row.keys.empty();
        ASSERT_TRUE(!clicks || allow_at) << "no dialog of a row before showed where Allow comes";
        Pacer hands(m_xvfb.display(), clicks ? 250ms : 60ms, [&](Display* x) {
            if (clicks) return click(x, allow_at->first, allow_at->second);
            for (KeySym key : row.keys) {
                XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
                if (!row.held) XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
            }
        });
        ASSERT_TRUE(hands.started());
        std::this_thread::sleep_for(200ms);
        std::optional<test_support::ShownWindow> shown = ask_for_control(request, main->id);
        if (shown) {
            if (!allow_at) allow_at = allow_place(*shown);
            EXPECT_EQ(allow_place(*shown), *allow_at) << "the dialog came elsewhere";
        }
        // A second and more of pressing into the dialog.
        std::this_thread::sleep_for(1200ms);
        hands.stop();
        if (row.held) {
            std::this_thread::sleep_for(1500ms);
            XTestFakeKeyEvent(hands.x(), XKeysymToKeycode(hands.x(), row.keys.front()), False, CurrentTime);
            XSync(hands.x(), False);
        }
        if (shown && seen(shown->id)) m_desk->press(XK_Escape);
        const json answer = result("answer:" + request);
        EXPECT_EQ(answer["result"], "declined") << answer;
    }
}

// Declining never waits: Escape, a click on Deny and the dialog's close, each again and again every half
// second from before the page asks, take the dialog down as soon as it is there, as a no. Taking control
// waits for a deliberate press: after Tab at any pace and a pause, Allow's chord (Alt+A) grants control; after
// a pause a click on Allow does too.
TEST_P(OnEitherDesktopE2E, DecliningTheRemoteControlConsentNeverWaitsAndAllowWaitsForAPause) {
    std::optional<test_support::ShownWindow> main, call;
    ASSERT_NO_FATAL_FAILURE(start_with_a_form_call(main, call));
    const auto dialog_on = [&](Display* x) {
        std::optional<test_support::ShownWindow> found;
        for (test_support::ShownWindow& window : seen(x))
            if (window.title == "Murmurly" && window.id != main->id) found = std::move(window);
        return found;
    };

    enum class Way { escape, deny, close };
    const std::pair<std::string, Way> declines[] = {
        {"Escape", Way::escape}, {"a click on Deny", Way::deny}, {"the dialog's close", Way::close}};
    int number = 0;
    for (const auto& [name, way] : declines) {
        SCOPED_TRACE(name);
        const std::string request = "declined-" + std::to_string(++number);
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(call->id); })) << "the call window has not the keys";
        Pacer hands(m_xvfb.display(), 500ms, [&, way](Display* x) {
            if (way == Way::escape) return tap(x, XK_Escape);
            std::optional<test_support::ShownWindow> dialog = dialog_on(x);
            if (!dialog) return;
            if (way == Way::deny) click(x, deny_place(*dialog).first, deny_place(*dialog).second);
            else test_support::ask_to_close(x, dialog->id);
        });
        ASSERT_TRUE(hands.started());
        ask(request);
        // Answered while the presses go on.
        std::optional<json> answer = m_backend.wait_for_result("answer:" + request, test_support::page_wait);
        hands.stop();
        ASSERT_TRUE(answer) << "the dialog is still there";
        EXPECT_EQ((*answer)["result"], "declined") << *answer;
        EXPECT_TRUE(eventually([&] { return !dialog_on(m_desk->x()); })) << "the dialog stayed";
    }

    const std::string grants[] = {"Tab at any pace, a pause and Alt+A", "a pause and a click on Allow"};
    for (const std::string& way : grants) {
        SCOPED_TRACE(way);
        const std::string request = "granted-" + std::to_string(++number);
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(call->id); })) << "the call window has not the keys";
        std::optional<test_support::ShownWindow> shown = ask_for_control(request, main->id);
        ASSERT_TRUE(shown) << "no dialog with the keys";
        // From nothing to Deny, Allow, Deny and Allow.
        if (way == "Tab at any pace, a pause and Alt+A")
            for (int tab = 0; tab < 4; ++tab) {
                m_desk->press(XK_Tab);
                std::this_thread::sleep_for(250ms);
            }
        // Once more while the dialog stays: a busy program may start its quiet second late.
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline && seen(shown->id);) {
            std::this_thread::sleep_for(1500ms);
            if (!seen(shown->id)) break;
            if (way == "a pause and a click on Allow") m_desk->click_at(allow_place(*shown).first, allow_place(*shown).second);
            else m_desk->press_with(XK_Alt_L, XK_a);
            eventually([&] { return !seen(shown->id); }, 1500ms);
        }
        const json answer = result("answer:" + request);
        EXPECT_EQ(answer["result"], "granted") << answer;
    }
}

}  // namespace

// Only a deliberate choice grants control. A press the dialog drops leaves nothing behind: the click where Allow
// comes gives it no focus for a later Space or Return. A click is judged by its own press, not by a key that came
// between its press and its release. Return answers Deny wherever the focus stands. Clicks in place, however
// slow, never grant: the pointer stood on Allow as the dialog came and never came onto it. Each way starts with
// the pointer where Allow comes (learnt from a first dialog, which Escape closes); a dialog that stays after it
// is closed with Escape. The last way is the person's: the pointer comes onto Allow after the dialog showed,
// rests a second, and clicks.
TEST_P(OnEitherDesktopE2E, OnlyADeliberateChoiceGrantsRemoteControl) {
    std::optional<test_support::ShownWindow> main, call;
    ASSERT_NO_FATAL_FAILURE(start_with_a_form_call(main, call));
    Display* x = m_desk->x();
    std::pair<int, int> allow_at;
    {
        std::optional<test_support::ShownWindow> first = ask_for_control("learn", main->id);
        ASSERT_TRUE(first) << "no dialog with the keys";
        allow_at = allow_place(*first);
        m_desk->press(XK_Escape);
        ASSERT_EQ(result("answer:learn")["result"], "declined");
    }
    const auto rest = [] { std::this_thread::sleep_for(1200ms); };
    const auto click_in_place = [&](int times) { m_desk->click_at(allow_at.first, allow_at.second, times); };

    struct Way {
        std::string name;
        std::function<void(const test_support::ShownWindow&)> act;  // from the moment the dialog has the keys
        std::string answer;
    };
    const Way ways[] = {
        {"a click where Allow comes, then Space a second later",
         [&](const auto&) {
             click_in_place(1);
             rest();
             m_desk->press(XK_space);
         }, "declined"},
        {"a click where Allow comes, then Return a second later",
         [&](const auto&) {
             click_in_place(1);
             rest();
             m_desk->press(XK_Return);
         }, "declined"},
        {"a press held on Allow, a key a second later, then the release",
         [&](const auto&) {
             XTestFakeButtonEvent(x, 1, True, CurrentTime);
             XSync(x, False);
             rest();
             m_desk->press(XK_a);
             XTestFakeButtonEvent(x, 1, False, CurrentTime);
             XSync(x, False);
         },
         "declined"},
        {"Tab, Tab, a pause and Return",
         [&](const auto&) {
             m_desk->press(XK_Tab);
             std::this_thread::sleep_for(250ms);
             m_desk->press(XK_Tab);
             rest();
             m_desk->press(XK_Return);
         },
         "declined"},
        {"clicks in place 0.9 a second",
         [&](const auto&) {
             for (int round = 0; round < 5; ++round) {
                 click_in_place(1);
                 std::this_thread::sleep_for(1111ms);
             }
         },
         "declined"},
        {"a double click in place every 1.5 s",
         [&](const auto&) {
             for (int round = 0; round < 4; ++round) {
                 click_in_place(2);
                 std::this_thread::sleep_for(1500ms);
             }
         },
         "declined"},
        {"the pointer comes onto Allow after the dialog showed, a pause and a click",
         [&](const test_support::ShownWindow& dialog) {
             // Once more while the dialog stays: a busy program may start its quiet second late, or see the
             // pointer first where the motion had already put it.
             for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
                  std::chrono::steady_clock::now() < deadline && seen(dialog.id);) {
                 XTestFakeMotionEvent(x, -1, dialog.x + dialog.width / 2, dialog.y + dialog.height / 3, CurrentTime);
                 XSync(x, False);
                 std::this_thread::sleep_for(100ms);
                 XTestFakeMotionEvent(x, -1, allow_at.first, allow_at.second, CurrentTime);
                 XSync(x, False);
                 std::this_thread::sleep_for(1500ms);
                 if (seen(dialog.id)) click_in_place(1);
                 eventually([&] { return !seen(dialog.id); }, 1500ms);
             }
         },
         "granted"},
    };
    int number = 0;
    for (const Way& way : ways) {
        SCOPED_TRACE(way.name);
        const std::string request = "way-" + std::to_string(++number);
        ASSERT_TRUE(eventually([&] { return m_desk->has_keys(call->id); })) << "the call window has not the keys";
        XTestFakeMotionEvent(x, -1, allow_at.first, allow_at.second, CurrentTime);
        XSync(x, False);
        std::optional<test_support::ShownWindow> shown = ask_for_control(request, main->id);
        ASSERT_TRUE(shown) << "no dialog with the keys";
        ASSERT_EQ(allow_place(*shown), allow_at) << "the dialog came elsewhere";
        way.act(*shown);
        if (way.answer == "declined" && seen(shown->id)) m_desk->press(XK_Escape);
        const json answer = result("answer:" + request);
        EXPECT_EQ(answer["result"], way.answer) << answer;
    }
}
