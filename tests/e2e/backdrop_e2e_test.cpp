// The real program under an Xvfb of its own, against the stand-in backend: a page window takes its page's
// background colour, so that what the page leaves unpainted shows that colour and not the web view's white.
#include "e2e/e2e_paths.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/release_server.hpp"
#include "support/screen_shot.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test_support::page_wait;

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The largest shown top-level window: the main window is the largest of the application's windows.
std::optional<Area> main_window_area(GdkDisplay* display) {
    // Windows come and go meanwhile: an error about one that went is no failure.
    gdk_x11_display_error_trap_push(display);
    std::optional<Area> found;
    for (const test_support::ShownWindow& window : test_support::shown_windows(gdk_x11_display_get_xdisplay(display)))
        if (!found || window.width * window.height > found->width * found->height)
            found = Area{window.x, window.y, window.width, window.height};
    gdk_x11_display_error_trap_pop_ignored(display);
    return found;
}

// A dark page: its root transparent and its body (18, 18, 20). Once the program has measured it (the
// measurement reads the root's computed style), it stops painting a background at all, so the window
// shows whatever lies under the page.
constexpr const char* dark_page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Murmurly</title>
<style>html { background: transparent; } body { margin: 0; height: 100vh; background: rgb(18, 18, 20); }</style>
<script>
const computed = window.getComputedStyle;
let measured = false;
window.getComputedStyle = function (element, ...rest) {
  if (element === document.documentElement && !measured) {
    measured = true;
    setTimeout(() => {
      document.body.style.background = "transparent";
      requestAnimationFrame(() => requestAnimationFrame(() =>
        fetch("/result", {method: "POST", body: JSON.stringify({name: "cleared", value: true})})));
    }, 0);
  }
  return computed.call(window, element, ...rest);
};
</script></head><body></body></html>)";

// A dark page drawn under the title bar (its marker and a row of 40): it reports each room it is told, and
// where its web view stands on the screen through a marker block at its top-left corner.
constexpr guchar corner_rgb[3] = {0x30, 0xd0, 0x60};
constexpr const char* dark_overlay_page = R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Murmurly</title>
<meta name="murmurly-titlebar" content="3" data-row="40">
<style>html { background: transparent; } body { margin: 0; height: 100vh; background: rgb(18, 18, 20); }
#corner { position: fixed; left: 0; top: 0; width: 12px; height: 12px; background: #30d060; }</style>
</head><body><div id="corner"></div><script>
let rooms = 0;
window.addEventListener("murmurly-titlebar", () => {
  const root = document.documentElement, style = root.style;
  const room = {w: parseFloat(style.getPropertyValue("--mac-lights-w")),
                h: parseFloat(style.getPropertyValue("--mac-lights-h")),
                cy: parseFloat(style.getPropertyValue("--mac-lights-cy")),
                overlay: root.getAttribute("data-mac-titlebar"), inner: innerHeight};
  const n = ++rooms;
  requestAnimationFrame(() => requestAnimationFrame(() =>
    fetch("/result", {method: "POST", body: JSON.stringify({name: "room-" + n, value: room})})));
});
// Leaves for a page that is not the application's own when the test says so.
(async function away() {
  const answer = await fetch("/go");
  if ((await answer.text()) === "yes") location.href = "/api/v1/away";
  else setTimeout(away, 100);
})();
</script></body></html>)";
constexpr const char* away_page = R"(<!doctype html><html><head><meta charset="utf-8"></head>
<body style="margin: 0; background: #f0f0f0"><script>
window.addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch("/result", {method: "POST", body: JSON.stringify({name: "away", value: true})}))));
</script></body></html>)";

class BackdropE2E : public ::testing::Test {
protected:
    BackdropE2E() : m_xvfb(m_home.path() / "xvfb.txt") {}

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        gdk_set_allowed_backends("x11");
        m_display = gdk_display_open(m_xvfb.display().c_str());
        ASSERT_NE(m_display, nullptr);
    }
    void TearDown() override {
        m_program.reset();
        if (m_display) gdk_display_close(m_display);
    }

    void start(std::vector<std::string> env = {}, const std::string& program = e2e_paths::program()) {
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), m_backend, std::move(env)),
                          program);
        ASSERT_TRUE(m_program->started());
    }

    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    std::optional<Area> main_area() {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
            if (auto area = main_window_area(m_display); area && area->width >= 640) return area;
        return std::nullopt;
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::MessengerBackend m_backend;
    GdkDisplay* m_display = nullptr;
    std::optional<test_support::Program> m_program;
};

TEST_F(BackdropE2E, APageLeftUnpaintedShowsThePagesMeasuredColour) {
    m_backend.set_main_page(dark_page);
    start();
    ASSERT_EQ(result("cleared"), true);
    std::optional<Area> area = main_area();
    ASSERT_TRUE(area.has_value());
    size_t all = size_t(area->width) * size_t(area->height);
    std::optional<size_t> covered =
        test_support::shot_until_covered(m_display, {area->x, area->y, area->width, area->height}, {18, 18, 20},
                                         all / 2, e2e_paths::shots() / "backdrop-dark.png");
    ASSERT_TRUE(covered) << "no shot of the screen";
    EXPECT_GT(*covered, all / 2) << "the unpainted page does not show (18, 18, 20)";
}

// A page that paints no background at all: it answers the measurement with no colour. It says under `name`
// that it has painted.
std::string unpainted_page(const std::string& name) {
    return R"(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Murmurly</title></head><body><p>text</p><script>
window.addEventListener("load", () => requestAnimationFrame(() => requestAnimationFrame(() =>
  fetch("/result", {method: "POST", body: JSON.stringify({name: ")" +
           name + R"(", value: true})}))));
</script></body></html>)";
}

// The window background of GTK's own theme (Adwaita), light or dark, as GTK reads it from the theme.
std::optional<std::array<guchar, 3>> theme_background(const std::string& display, bool dark) {
    // GTK's own resources, the themes among them, come with its start.
    std::string program = "e2e_tests", option = "--display=" + display;
    char* words[] = {program.data(), option.data(), nullptr};
    int count = 2;
    char** argv = words;
    if (!gtk_init_check(&count, &argv)) return std::nullopt;
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_resource(provider, dark ? "/org/gtk/libgtk/theme/Adwaita/gtk-contained-dark.css"
                                                       : "/org/gtk/libgtk/theme/Adwaita/gtk-contained.css");
    GtkStyleContext* style = gtk_style_context_new();
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(provider), GTK_STYLE_PROVIDER_PRIORITY_USER);
    GdkRGBA colour{};
    bool found = gtk_style_context_lookup_color(style, "theme_bg_color", &colour);
    g_object_unref(style);
    g_object_unref(provider);
    if (!found) return std::nullopt;
    auto part = [](double value) { return static_cast<guchar>(std::lround(value * 255)); };
    return std::array<guchar, 3>{part(colour.red), part(colour.green), part(colour.blue)};
}

// Under a page that paints no background the window's own colour shows, the theme's light or dark one, and
// not the engine's white.
TEST_F(BackdropE2E, APageThatPaintsNoBackgroundShowsTheWindowsOwnColour) {
    for (bool dark : {false, true}) {
        const std::string theme = dark ? "Adwaita:dark" : "Adwaita";
        SCOPED_TRACE(theme);
        std::optional<std::array<guchar, 3>> expected = theme_background(m_xvfb.display(), dark);
        ASSERT_TRUE(expected) << "the theme names no window colour";
        m_program.reset();
        const std::string painted = "painted-" + theme;
        m_backend.set_main_page(unpainted_page(painted));
        start({"GTK_THEME=" + theme});
        ASSERT_TRUE(m_backend.wait_for_result(painted, page_wait).has_value()) << m_program->output();
        std::optional<Area> area = main_area();
        ASSERT_TRUE(area.has_value());
        // The page's lower half: no text there, only what lies under the page.
        Area lower{area->x, area->y + area->height / 2, area->width, area->height / 2};
        size_t all = size_t(lower.width) * size_t(lower.height);
        std::optional<size_t> covered =
            test_support::shot_until_covered(m_display, {lower.x, lower.y, lower.width, lower.height}, *expected,
                                             all * 9 / 10, e2e_paths::shots() / ("unpainted-" + theme + ".png"));
        ASSERT_TRUE(covered) << "no shot of the screen";
        EXPECT_GT(*covered, all * 9 / 10) << "the page does not show the window's colour " << int((*expected)[0])
                                          << "," << int((*expected)[1]) << "," << int((*expected)[2]);
    }
}

// The pixels of an area of the screen, row by row, three bytes each.
struct Shot {
    int width = 0, height = 0;
    std::vector<guchar> rgb;
    const guchar* at(int x, int y) const { return rgb.data() + (size_t(y) * width + x) * 3; }
};

Shot take_shot(GdkDisplay* display, const Area& area, const std::string& kept = {}) {
    Shot shot;
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* pixbuf = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
    if (pixbuf == nullptr) return shot;
    shot.width = area.width;
    shot.height = area.height;
    const guchar* pixels = gdk_pixbuf_get_pixels(pixbuf);
    int stride = gdk_pixbuf_get_rowstride(pixbuf), channels = gdk_pixbuf_get_n_channels(pixbuf);
    for (int y = 0; y < area.height; ++y)
        for (int x = 0; x < area.width; ++x)
            for (int c = 0; c < 3; ++c) shot.rgb.push_back(pixels[y * stride + x * channels + c]);
    if (!kept.empty()) {
        fs::create_directories(e2e_paths::shots());
        gdk_pixbuf_save(pixbuf, (e2e_paths::shots() / kept).c_str(), "png", nullptr, nullptr);
    }
    g_object_unref(pixbuf);
    return shot;
}

// The top-left corner of the web view in the shot: the page's corner block stands there.
std::optional<std::pair<int, int>> page_origin(const Shot& shot) {
    std::optional<int> left, top;
    for (int y = 0; y < shot.height; ++y)
        for (int x = 0; x < shot.width; ++x) {
            const guchar* p = shot.at(x, y);
            if (p[0] != corner_rgb[0] || p[1] != corner_rgb[1] || p[2] != corner_rgb[2]) continue;
            left = left ? std::min(*left, x) : x;
            top = top ? std::min(*top, y) : y;
        }
    if (!left || !top) return std::nullopt;
    return std::make_pair(*left, *top);
}

// Of the pixels across the window's controls that are not the page's own colour, the share of light ones:
// the theme's light buttons with their dark signs are mostly light, buttons tinted dark mostly not.
double light_share_of_controls(const Shot& shot, std::pair<int, int> origin, const json& room) {
    int left = origin.first + 16, right = origin.first + static_cast<int>(room["w"].get<double>()) - 10;
    int middle = origin.second + static_cast<int>(room["cy"].get<double>());
    size_t light = 0, other = 0;
    for (int y = middle - 5; y <= middle + 5; ++y)
        for (int x = left; x < right; ++x) {
            if (x < 0 || y < 0 || x >= shot.width || y >= shot.height) continue;
            const guchar* p = shot.at(x, y);
            if (p[0] == 18 && p[1] == 18 && p[2] == 20) continue;
            if (std::min({p[0], p[1], p[2]}) > 160) ++light;
            else ++other;
        }
    return light + other == 0 ? 1.0 : double(light) / double(light + other);
}

// The window titled so, if it is shown.
std::optional<::Window> window_titled(GdkDisplay* display, const std::string& wanted) {
    // Windows come and go meanwhile: an error about one that went is no failure.
    gdk_x11_display_error_trap_push(display);
    auto found = test_support::shown_window(gdk_x11_display_get_xdisplay(display), wanted);
    gdk_x11_display_error_trap_pop_ignored(display);
    if (!found) return std::nullopt;
    return found->id;
}

using test_support::eventually;

// Focuses the window (it may have gone meanwhile) and presses the key.
void press_in(GdkDisplay* display, ::Window window, KeySym key) {
    Display* x = gdk_x11_display_get_xdisplay(display);
    gdk_x11_display_error_trap_push(display);
    XSetInputFocus(x, window, RevertToParent, CurrentTime);
    XSync(x, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
    XSync(x, False);
}

void press(Display* x, KeySym key) {
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), True, CurrentTime);
    XTestFakeKeyEvent(x, XKeysymToKeycode(x, key), False, CurrentTime);
    XSync(x, False);
}

// An install folder as `cmake --install` lays it out, of the end-to-end program without its debug sections.
void lay_bundle(const fs::path& bundle, const std::string& version, bool real_program) {
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "share/murmurly");
    if (real_program) {
        std::string strip = "objcopy --strip-debug '" + e2e_paths::program() + "' '" +
                            (bundle / "bin/murmurly").string() + "'";
        ASSERT_EQ(std::system(strip.c_str()), 0);
    } else {
        std::ofstream(bundle / "bin/murmurly") << "#!/bin/sh\nexit 0\n";
        fs::permissions(bundle / "bin/murmurly", fs::perms::owner_all);
    }
    std::ofstream(bundle / "share/murmurly/bundle") << "bundle\n";
    std::ofstream(bundle / "share/murmurly/version") << version;
}

// The dark page under the title bar: the controls take the dark look (the theme here is light), an update
// check asked from the menu makes the Update button stand right of them on the band, and the button asks
// for a check of its own, which offers the verified release again.
TEST_F(BackdropE2E, ADarkPageTintsTheControlsAndTheUpdateButtonStandsBesideThem) {
    test_support::ReleaseServer release(&m_backend.server());
    fs::path bundle = m_home.path() / "opt/Murmurly";
    lay_bundle(bundle, "1.0.46", true);
    lay_bundle(m_home.path() / "release/murmurly-2.0.0", "2.0.0", false);
    std::string archive = test_support::tar_gz_of(m_home.path() / "release");
    release.publish("2.0.0", archive, release.sign(archive, "murmurly 2.0.0"));
    m_backend.set_main_page(dark_overlay_page);
    // No quiet check while the test runs: the one check is the person's.
    start({"MURMURLY_E2E_UPDATER_PUBKEY=" + release.pubkey(), "MURMURLY_E2E_UPDATE_DELAY_S=3600"},
          (bundle / "bin/murmurly").string());
    Display* x = gdk_x11_display_get_xdisplay(m_display);

    int rooms = 0;
    auto next_room = [&](const std::function<bool(const json&)>& wanted) -> json {
        for (;;) {
            auto room = m_backend.wait_for_result("room-" + std::to_string(++rooms), page_wait);
            if (!room) {
                ADD_FAILURE() << "no room " << rooms << "; program said:\n" << m_program->output();
                return json();
            }
            if (wanted(*room)) return *room;
        }
    };
    json room = next_room([](const json& room) { return room["overlay"] == "overlay"; });
    ASSERT_TRUE(room.is_object());
    std::optional<Area> area = main_area();
    ASSERT_TRUE(area.has_value());

    // The controls on the dark page are dark themselves.
    std::pair<int, int> origin;
    double light = 1;
    ASSERT_TRUE(eventually([&] {
        Shot shot = take_shot(m_display, *area, "backdrop-overlay-tinted.png");
        auto found = page_origin(shot);
        if (!found) return false;
        origin = *found;
        light = light_share_of_controls(shot, origin, room);
        return light < 0.3;
    })) << "the controls keep the theme's light look: "
        << light << " of them is light; room " << room.dump() << " page at " << origin.first << "," << origin.second;

    // The person asks for a check from the application menu's second item.
    ::Window main = 0;
    ASSERT_TRUE(eventually([&] { return (main = window_titled(m_display, "Murmurly").value_or(0)) != 0; }));
    // F10 opens the first menu with nothing chosen: its second item is two steps down.
    press_in(m_display, main, XK_F10);
    press(x, XK_Down);
    press(x, XK_Down);
    press(x, XK_Return);
    // The verified release is offered; the person leaves the offer for later.
    std::optional<::Window> panel;
    ASSERT_TRUE(eventually([&] { return (panel = window_titled(m_display, "Murmurly Updates")).has_value(); }))
        << m_program->log();
    json with_button = next_room([&](const json& next) { return next["w"].get<double>() > room["w"].get<double>(); });
    ASSERT_TRUE(with_button.is_object());
    press_in(m_display, *panel, XK_Escape);
    ASSERT_TRUE(eventually([&] { return !window_titled(m_display, "Murmurly Updates"); }));

    // The button stands between the controls' old room and its new one, on the close control's line.
    int button_x = origin.first + static_cast<int>((room["w"].get<double>() + with_button["w"].get<double>() - 10) / 2);
    int button_y = origin.second + static_cast<int>(with_button["cy"].get<double>());
    take_shot(m_display, *area, "backdrop-update-button.png");
    XTestFakeMotionEvent(x, -1, area->x + button_x, area->y + button_y, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
    EXPECT_TRUE(eventually([&] { return (panel = window_titled(m_display, "Murmurly Updates")).has_value(); }))
        << "the button's click offers nothing";
    if (panel) press_in(m_display, *panel, XK_Escape);
    ASSERT_TRUE(eventually([&] { return !window_titled(m_display, "Murmurly Updates"); }));

    // Off the own page the ordinary title bar comes back, and the button moves to the header bar's end, left of
    // the window's buttons: its long title's dark letters stand where the bare header bar has none.
    auto go = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/go", [go](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *go ? "yes" : "no", {}};
    });
    m_backend.route("GET", "/api/v1/away", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", away_page, {}};
    });
    *go = true;
    ASSERT_EQ(result("away"), true);
    size_t letters = 0;
    EXPECT_TRUE(eventually([&] {
        std::optional<Area> now = main_area();
        if (!now) return false;
        Shot shot = take_shot(m_display, *now, "backdrop-update-button-plain.png");
        letters = 0;
        for (int y = 0; y < std::min(60, shot.height); ++y)
            for (int column = shot.width * 55 / 100; column < shot.width - 160; ++column) {
                const guchar* p = shot.at(column, y);
                if (std::max({p[0], p[1], p[2]}) < 100) ++letters;
            }
        return letters > 20;
    })) << "no button at the header bar's end";
}

}  // namespace
