// What a newcomer meets in the real program: the stand-in backend's page, whose buttons open every kind of
// window the program has, and a frontend that cannot be reached, which the log names.
#include "e2e/e2e_paths.hpp"
#include "support/messenger_backend.hpp"
#include "support/notification_daemon.hpp"
#include "support/program_env.hpp"
#include "support/screen_shot.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::press_key;
using test_support::shown_window;
using test_support::ShownWindow;

// Waits up to the page wait for `found` to give a value.
template <typename T>
std::optional<T> wait_for(const std::function<std::optional<T>()>& found) {
    for (auto deadline = std::chrono::steady_clock::now() + test_support::page_wait;
         std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
        if (std::optional<T> value = found()) return value;
    return std::nullopt;
}

// The window titled so on the display. Windows come and go while they are looked at: the errors of asking
// about one that has just gone are expected, not fatal.
std::optional<ShownWindow> window_titled(GdkDisplay* display, const std::string& title) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    gdk_x11_display_error_trap_push(display);
    std::optional<ShownWindow> found = shown_window(x, title);
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
}

std::optional<ShownWindow> wait_for_window(GdkDisplay* display, const std::string& title) {
    return wait_for<ShownWindow>([&] { return window_titled(display, title); });
}

bool wait_until_gone(GdkDisplay* display, const std::string& title) {
    return wait_for<bool>([&]() -> std::optional<bool> {
               if (window_titled(display, title)) return std::nullopt;
               return true;
           })
        .has_value();
}

// Keeps a shot of a window for people to look at: once more than `enough` of its pixels are of its page's
// colour `rgb` (half of it unless told), or at once when it shows no page.
void keep_shot(GdkDisplay* display, const ShownWindow& window, const std::string& file,
               std::optional<std::array<guchar, 3>> rgb = std::nullopt, std::optional<size_t> enough = std::nullopt) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    XRaiseWindow(x, window.id);
    XSync(x, False);
    const fs::path path = e2e_paths::shots() / file;
    if (rgb) {
        const size_t wanted = enough.value_or(size_t(window.width) * size_t(window.height) / 2);
        std::optional<size_t> covered = test_support::shot_until_covered(
            display, {window.x, window.y, window.width, window.height}, *rgb, wanted, path);
        ASSERT_TRUE(covered) << file << ": no shot of the screen";
        EXPECT_GT(*covered, wanted) << file << ": the window does not show its page";
        return;
    }
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, window.x, window.y, window.width, window.height);
    ASSERT_NE(shot, nullptr) << file << ": no shot of the screen";
    fs::create_directories(path.parent_path());
    gdk_pixbuf_save(shot, path.c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
}

// A click of the real pointer at a point of the screen.
void click(Display* x, int at_x, int at_y) {
    XTestFakeMotionEvent(x, -1, at_x, at_y, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
}

// Whether the window has the keyboard's focus within the page wait.
bool takes_the_keys(Display* x, ::Window window) {
    return wait_for<bool>([&]() -> std::optional<bool> {
               ::Window focus = 0;
               int revert = 0;
               XGetInputFocus(x, &focus, &revert);
               if (focus == window) return true;
               return std::nullopt;
           })
        .has_value();
}

// The stand-in page as the program shows it, with a few lines of the test's own: once loaded it posts where
// its buttons are ("layout"), each button that a click reached ("pressed:<id>"), and each thing it says to
// the person ("said:<text>").
std::string watched_standin_page() {
    std::string page = test_support::standin_main_page();
    page.replace(page.rfind("</body>"), 7, R"(<script>
function tell(name, value) { return fetch("/result", {method: "POST", body: JSON.stringify({name, value})}); }
addEventListener("load", () => {
  const buttons = {};
  for (const button of document.querySelectorAll("button")) {
    const box = button.getBoundingClientRect();
    buttons[button.id] = [box.left + box.width / 2, box.top + box.height / 2];
    button.addEventListener("click", () => tell("pressed:" + button.id, true));
  }
  tell("layout", {width: innerWidth, height: innerHeight, buttons});
});
if (said.textContent) tell("said:" + said.textContent, true);
new MutationObserver(() => tell("said:" + said.textContent, true))
    .observe(said, {childList: true, characterData: true, subtree: true});
</script></body>)");
    return page;
}

class StandinE2E : public ::testing::Test {
protected:
    StandinE2E() : m_xvfb(m_home.path() / "xvfb.txt"), m_bus(m_home.path() / "bus.txt") {}
    ~StandinE2E() override {
        if (m_display != nullptr) gdk_display_close(m_display);
    }

    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    // Starts the program on the watched stand-in page with the test's session bus, `extra` and the fake
    // opener in its environment; once the page has told its layout, opens the test's own connection to the
    // display (m_display).
    void start_standin(const std::vector<std::string>& extra = {}) {
        m_backend.set_main_page(watched_standin_page());
        std::vector<std::string> env{"DBUS_SESSION_BUS_ADDRESS=" + m_bus.address()};
        env.insert(env.end(), extra.begin(), extra.end());
        env.push_back(test_support::fake_opener(m_home));
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), m_backend, std::move(env)),
                          e2e_paths::program());
        ASSERT_TRUE(m_program->started());
        m_layout = result("layout");
        ASSERT_TRUE(m_layout.is_object()) << m_layout;
        gdk_set_allowed_backends("x11");
        m_display = gdk_display_open(m_xvfb.display().c_str());
        ASSERT_NE(m_display, nullptr);
    }

    // Clicks the page's `button` with the real pointer, as laid out in `layout` in the `main` window.
    void press(Display* x, const ShownWindow& main, const json& layout, const std::string& button) {
        SCOPED_TRACE(button);
        ASSERT_TRUE(layout["buttons"].contains(button)) << layout;
        // The page fills the window's width within its frame, at the bottom of the window.
        const int page_width = layout["width"].get<int>(), page_height = layout["height"].get<int>();
        const int frame = (main.width - page_width) / 2;
        const json at = layout["buttons"][button];
        const int at_x = main.x + frame + static_cast<int>(at[0].get<double>());
        const int at_y = main.y + main.height - frame - page_height + static_cast<int>(at[1].get<double>());
        // The program's other windows come up when their pages are ready, which on a busy machine can be
        // while the main one is being raised: the click goes once the main window is the one at the point.
        ASSERT_TRUE(wait_for<bool>([&]() -> std::optional<bool> {
            XRaiseWindow(x, main.id);
            XSync(x, False);
            if (test_support::window_at(x, at_x, at_y) == main.id) return true;
            return std::nullopt;
        })) << "another window stays over the main one at the button";
        click(x, at_x, at_y);
        EXPECT_EQ(result("pressed:" + button), true) << "the click did not reach the button";
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::PrivateBus m_bus;
    test_support::MessengerBackend m_backend;
    std::optional<test_support::Program> m_program;
    json m_layout;
    GdkDisplay* m_display = nullptr;
};

// The main road of the stand-in page: each of its buttons, pressed with the real pointer, brings up what it
// names: a call window, a document window, a notification, an incoming call's card (whose Accept the page
// hears), a call window that asks for screen control (granted in the consent dialog; the stop panel shows and
// its button ends control), and the sign-in window (closed with Control+W as its page says, the page hears
// the sign-in was cancelled). Each window is kept as a shot.
TEST_F(StandinE2E, EachButtonOfThePageBringsUpItsWindow) {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(m_bus.address().empty()) << "no session bus";
    test_support::FakeNotificationDaemon daemon(m_bus.address());
    ASSERT_TRUE(daemon.owns_name());
    ASSERT_NO_FATAL_FAILURE(start_standin({"MURMURLY_AUDIO_SINK=fakesink sync=true", "MURMURLY_TEST_CONSENT_ANSWER=allow"}));
    const json layout = m_layout;
    GdkDisplay* display = m_display;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const std::optional<ShownWindow> main = wait_for_window(display, "Murmurly");
    ASSERT_TRUE(main) << m_program->output();

    const auto press = [&](const std::string& button) { StandinE2E::press(x, *main, layout, button); };

    // A call window, on the call page and titled by it.
    press("call");
    EXPECT_EQ(result("call:stand-in")["shell"], "object");
    std::optional<ShownWindow> call = wait_for_window(display, "Call in #general");
    ASSERT_TRUE(call) << "no call window";
    keep_shot(display, *call, "standin-call-window.png", {{0x2a, 0x6f, 0x3b}});

    // A document window, titled by its page.
    press("document");
    EXPECT_EQ(result("window:sheet=1")["shell"], "object");
    std::optional<ShownWindow> document = wait_for_window(display, "Document sheet=1");
    ASSERT_TRUE(document) << "no document window";
    keep_shot(display, *document, "standin-document-window.png", {{0xff, 0xff, 0xff}});

    // A notification, through the desktop's notification service.
    press("notification");
    EXPECT_EQ(result("said:A notification went to the desktop's notification service."), true);
    auto received = daemon.wait_for(1);
    ASSERT_EQ(received.size(), 1u) << m_program->output() << m_program->log();
    EXPECT_EQ(received[0].summary, "Murmurly stand-in");

    // An incoming call's card; its Accept reaches the page.
    press("incoming-call");
    received = daemon.wait_for(2);
    ASSERT_EQ(received.size(), 2u) << m_program->output() << m_program->log();
    EXPECT_EQ(received[1].summary, "Stand-in calls");
    ASSERT_EQ(received[1].actions.size(), 6u);
    EXPECT_EQ(received[1].actions[2], "call-accept");
    EXPECT_EQ(result("said:An incoming call rings for 30 s: answer it on its card."), true);
    daemon.invoke(received[1].number, "call-accept");
    EXPECT_EQ(result("said:The call was accepted."), true);

    // Screen control: a second call window asks, the consent dialog grants it, the stop panel names the
    // controller until its button ends control.
    press("screen-control");
    EXPECT_EQ(result("said:A call window asks for screen control."), true);
    std::optional<ShownWindow> panel = wait_for_window(display, "The stand-in is controlling this screen");
    ASSERT_TRUE(panel) << "no stop panel";
    keep_shot(display, *panel, "standin-stop-panel.png");
    // The button fills the panel's lower part, inside a 16-pixel margin.
    click(x, panel->x + panel->width / 2, panel->y + panel->height - 16 - 8);
    EXPECT_TRUE(wait_until_gone(display, "The stand-in is controlling this screen")) << "the stop panel stayed";

    // The sign-in window, on the stand-in's sign-in page; closed, the page hears the sign-in was cancelled.
    press("sign-in");
    std::optional<ShownWindow> sign_in = wait_for_window(display, "Murmurly sign-in");
    ASSERT_TRUE(sign_in) << "no sign-in window";
    ASSERT_TRUE(wait_for<bool>([&]() -> std::optional<bool> {
        for (const test_support::HttpRequest& request : m_backend.server().requests())
            if (request.target.starts_with("/api/v1/sso/app/init?")) return true;
        return std::nullopt;
    })) << "the sign-in window did not ask for its page";
    keep_shot(display, *sign_in, "standin-sign-in-window.png", {{0xf4, 0xf6, 0xfb}});
    ASSERT_TRUE(takes_the_keys(x, sign_in->id)) << "the sign-in window opened without the keyboard's focus";
    press_key(x, XK_w, true);
    EXPECT_EQ(result("said:Sign-in ended: cancelled."), true);
    EXPECT_TRUE(wait_until_gone(display, "Murmurly sign-in"));
    // The page as a person sees it, with what it said last: its six light buttons have been painted.
    keep_shot(display, *main, "standin-main-window.png", {{0xf4, 0xf6, 0xfb}}, 6 * 2000);
}

// The pixels of an area of the screen, three bytes each, row by row; empty when the screen gave none.
std::vector<guchar> screen_pixels(GdkDisplay* display, const GdkRectangle& area) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
    std::vector<guchar> rgb;
    if (shot == nullptr) return rgb;
    const guchar* pixels = gdk_pixbuf_get_pixels(shot);
    const int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
    for (int row = 0; row < area.height; ++row)
        for (int column = 0; column < area.width; ++column)
            for (int c = 0; c < 3; ++c) rgb.push_back(pixels[row * stride + column * channels + c]);
    g_object_unref(shot);
    return rgb;
}

// A menu of the document window, opened from the keyboard and closed again, leaves the page as it was where
// it hung: the page shows there again, not the window's plain background.
TEST_F(StandinE2E, AClosedMenuLeavesThePageShowingWhereItHung) {
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(m_bus.address().empty()) << "no session bus";
    ASSERT_NO_FATAL_FAILURE(start_standin());
    const json layout = m_layout;
    GdkDisplay* display = m_display;
    Display* x = gdk_x11_display_get_xdisplay(display);
    const std::optional<ShownWindow> main = wait_for_window(display, "Murmurly");
    ASSERT_TRUE(main) << m_program->output();

    press(x, *main, layout, "document");
    EXPECT_EQ(result("window:sheet=1")["shell"], "object");
    std::optional<ShownWindow> document = wait_for_window(display, "Document sheet=1");
    ASSERT_TRUE(document) << "no document window";
    // The document window took the keyboard's focus as it opened; in front, its white page painted.
    ASSERT_TRUE(takes_the_keys(x, document->id)) << "the document window opened without the keyboard's focus";
    XRaiseWindow(x, document->id);
    XTestFakeMotionEvent(x, -1, document->x + document->width - 10, document->y + document->height - 10, CurrentTime);
    XSync(x, False);
    const GdkRectangle whole{document->x, document->y, document->width, document->height};
    std::optional<size_t> white = test_support::shot_until_covered(display, whole, {0xff, 0xff, 0xff},
                                                                   size_t(whole.width) * size_t(whole.height) / 2,
                                                                   e2e_paths::shots() / "menu-closed-before.png");
    ASSERT_TRUE(white && *white > size_t(whole.width) * size_t(whole.height) / 2) << "the document page did not show";
    // The page as painted once it has settled: its line of text shows below the menu bar (the white page
    // comes a moment before its text on a busy machine), and two shots a moment apart are alike.
    const auto text_below_menu_bar = [&](const std::vector<guchar>& rgb) {
        bool below = false;  // past the first row that is white from end to end
        for (int row = 0; row < whole.height; ++row) {
            bool white_row = true, dark = false;
            for (int column = 0; column < whole.width; ++column) {
                const size_t at = (size_t(row) * size_t(whole.width) + size_t(column)) * 3;
                if (rgb[at] != 0xff || rgb[at + 1] != 0xff || rgb[at + 2] != 0xff) white_row = false;
                if (rgb[at] < 0x80 && rgb[at + 1] < 0x80 && rgb[at + 2] < 0x80) dark = true;
            }
            if (below && dark) return true;
            if (white_row) below = true;
        }
        return false;
    };
    std::vector<guchar> before = screen_pixels(display, whole);
    ASSERT_TRUE(wait_for<bool>([&]() -> std::optional<bool> {
        std::vector<guchar> again = screen_pixels(display, whole);
        if (again == before && text_below_menu_bar(again)) return true;
        before = std::move(again);
        return std::nullopt;
    })) << "the document page did not settle";

    // F10 opens the window's first menu; Escape closes it.
    press_key(x, XK_F10);
    std::optional<ShownWindow> menu = wait_for<ShownWindow>([&]() -> std::optional<ShownWindow> {
        for (const ShownWindow& popup : test_support::shown_windows(x, true))
            if (popup.width > 20 && popup.height > 20) return popup;
        return std::nullopt;
    });
    ASSERT_TRUE(menu) << "no menu opened";
    press_key(x, XK_Escape);
    ASSERT_TRUE(wait_for<bool>([&]() -> std::optional<bool> {
        for (const ShownWindow& popup : test_support::shown_windows(x, true))
            if (popup.width > 20 && popup.height > 20) return std::nullopt;
        return true;
    })) << "the menu stayed open";

    // Where the menu hung over the page, within the window, the page shows as before it opened.
    const int left = std::max(menu->x, whole.x), top = std::max(menu->y, whole.y);
    const int right = std::min(menu->x + menu->width, whole.x + whole.width);
    const int bottom = std::min(menu->y + menu->height, whole.y + whole.height);
    ASSERT_GT(right - left, 0);
    ASSERT_GT(bottom - top, 0);
    const auto differing = [&] {
        const std::vector<guchar> now = screen_pixels(display, whole);
        size_t count = 0;
        if (now.size() != before.size()) return size_t(whole.width) * size_t(whole.height);
        for (int row = top - whole.y; row < bottom - whole.y; ++row)
            for (int column = left - whole.x; column < right - whole.x; ++column) {
                const size_t at = (size_t(row) * size_t(whole.width) + size_t(column)) * 3;
                if (now[at] != before[at] || now[at + 1] != before[at + 1] || now[at + 2] != before[at + 2]) ++count;
            }
        return count;
    };
    size_t left_over = 0;
    const bool repainted = wait_for<bool>([&]() -> std::optional<bool> {
                               left_over = differing();
                               if (left_over == 0) return true;
                               return std::nullopt;
                           }).has_value();
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    if (GdkPixbuf* shot = gdk_pixbuf_get_from_window(root, whole.x, whole.y, whole.width, whole.height)) {
        gdk_pixbuf_save(shot, (e2e_paths::shots() / "menu-closed-after.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    EXPECT_TRUE(repainted) << left_over << " pixels where the menu hung still differ from the page";
}

// Without a notification service on the bus (as under tools/run where the desktop has none), the incoming
// call's button says plainly that the program answered "denied" and that no card shows; without a sound
// device the ring says so once in the log and nothing of the sound libraries reaches the terminal.
TEST_F(StandinE2E, WithoutANotificationServiceOrSoundDeviceTheIncomingCallSaysSo) {
    std::error_code absent;
    if (fs::exists("/proc/asound/cards", absent) || fs::exists("/dev/snd", absent))
        GTEST_SKIP() << "this machine has a sound device";
    ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
    ASSERT_FALSE(m_bus.address().empty()) << "no session bus";
    // No sound server either: the program's own sound setting is not given.
    ASSERT_NO_FATAL_FAILURE(start_standin({"PULSE_SERVER=unix:" + (m_home.path() / "no-pulse").string()}));
    const json layout = m_layout;
    GdkDisplay* display = m_display;
    const std::optional<ShownWindow> main = wait_for_window(display, "Murmurly");
    ASSERT_TRUE(main) << m_program->output();

    press(gdk_x11_display_get_xdisplay(display), *main, layout, "incoming-call");
    EXPECT_EQ(result("said:An incoming call rings for 30 s, without a card: the program answered \"denied\" for "
                     "notifications (no notification service on this session's bus), so there is no card to "
                     "answer it on."),
              true);
    const std::string said = "call: native ringtone playback failed: no sound device";
    ASSERT_TRUE(wait_for<bool>([&]() -> std::optional<bool> {
        if (m_program->log().find(said) != std::string::npos) return true;
        return std::nullopt;
    })) << m_program->log();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    ASSERT_TRUE(m_program->wait_for_end());
    const std::string log = m_program->log();
    EXPECT_EQ(log.find(said), log.rfind(said)) << log;
    const std::string output = m_program->output();
    EXPECT_EQ(output.find("ALSA lib"), std::string::npos) << output;
    EXPECT_EQ(output.find("AL lib"), std::string::npos) << output;
}

// A frontend that nothing answers: the window shows the engine's error page, and the log says which address
// could not be reached and why.
TEST(FrontendE2E, AnUnreachableFrontendIsLoggedWithItsAddressAndTheEnginesReason) {
    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    // A port that is bound and never listened on: every connection to it is refused.
    const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(taken, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&address), size), 0);
    ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&address), &size), 0);
    const std::string frontend = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/";

    test_support::MessengerBackend unused;
    test_support::Program program(
        home, test_support::program_env(home, xvfb.display(), unused, {"MURMURLY_E2E_FRONTEND=" + frontend}),
        e2e_paths::program());
    ASSERT_TRUE(program.started());
    const std::string said = "the main window could not load " + frontend + ": ";
    std::optional<std::string> line = wait_for<std::string>([&]() -> std::optional<std::string> {
        const std::string text = program.log();
        const size_t at = text.find(said);
        if (at == std::string::npos) return std::nullopt;
        return text.substr(at, text.find('\n', at) - at);
    });
    ::close(taken);
    ASSERT_TRUE(line) << "the log does not name the address: " << program.log();
    // The engine's reason follows the address.
    EXPECT_GT(line->size(), said.size()) << *line;
    std::printf("%s\n", line->c_str());
}

}  // namespace
