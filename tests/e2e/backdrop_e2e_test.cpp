// The real program under an Xvfb of its own, against the stand-in backend: a page window takes its page's
// background colour, so that what the page leaves unpainted shows that colour and not the web view's white.
#include "support/messenger_backend.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <gdk/gdk.h>
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Generous: the first start of WebKit's helper processes on a loaded machine takes seconds.
constexpr auto page_deadline = 90s;

class Program {
public:
    Program(const test_support::TempHome& home, const std::string& display, std::vector<std::string> extra) {
        std::vector<std::string> env;
        for (char** var = environ; *var != nullptr; ++var) {
            std::string entry(*var);
            bool dropped = false;
            for (const char* drop : {"HOME=", "DISPLAY=", "XDG_",
                                     "WAYLAND_DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "MURMURLY_", "GTK_THEME="})
                dropped = dropped || entry.starts_with(drop);
            if (!dropped) env.push_back(entry);
        }
        for (std::string var : {"HOME=" + home.path().string(), "DISPLAY=" + display, std::string("GDK_BACKEND=x11"),
                                std::string("DBUS_SESSION_BUS_ADDRESS=disabled:"), std::string("NO_AT_BRIDGE=1")})
            env.push_back(var);
        for (auto& var : extra) env.push_back(std::move(var));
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

struct Area {
    int x = 0, y = 0, width = 0, height = 0;
};

// The largest mapped top-level window: without a window manager the application's windows are the root's
// own children, and the main window is the largest of them.
std::optional<Area> main_window_area(Display* x) {
    ::Window root = DefaultRootWindow(x), parent = 0, *children = nullptr;
    unsigned count = 0;
    std::optional<Area> found;
    if (!XQueryTree(x, root, &root, &parent, &children, &count)) return found;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes attributes;
        if (!XGetWindowAttributes(x, children[i], &attributes)) continue;
        if (attributes.map_state != IsViewable || attributes.override_redirect) continue;
        if (!found || attributes.width * attributes.height > found->width * found->height)
            found = Area{attributes.x, attributes.y, attributes.width, attributes.height};
    }
    if (children) XFree(children);
    return found;
}

// A shot of the area once pixels of the colour cover more than half of it (or the wait's end); the shot
// is kept for people to look at. Answers the share of the area the colour covers.
double shot_until_covered(GdkDisplay* display, const Area& area, const std::string& file, guchar r, guchar g,
                          guchar b) {
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = nullptr;
    size_t covered = 0, all = size_t(area.width) * size_t(area.height);
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         std::chrono::steady_clock::now() < deadline;) {
        if (shot) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, area.x, area.y, area.width, area.height);
        if (shot == nullptr) return 0;
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        covered = 0;
        for (int row = 0; row < area.height; ++row)
            for (int column = 0; column < area.width; ++column) {
                const guchar* p = pixels + row * stride + column * channels;
                if (p[0] == r && p[1] == g && p[2] == b) ++covered;
            }
        if (covered > all / 2) break;
        std::this_thread::sleep_for(250ms);
    }
    fs::create_directories(MURMURLY_E2E_SHOTS);
    gdk_pixbuf_save(shot, (fs::path(MURMURLY_E2E_SHOTS) / file).c_str(), "png", nullptr, nullptr);
    g_object_unref(shot);
    return all == 0 ? 0 : double(covered) / double(all);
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

    void start(std::vector<std::string> env = {}) {
        env.push_back("MURMURLY_E2E_FRONTEND=" + m_backend.origin() + "/");
        m_program.emplace(m_home, m_xvfb.display(), std::move(env));
        ASSERT_TRUE(m_program->started());
    }

    bool wait_for(const std::string& name) {
        if (m_backend.wait_for_result(name, page_deadline)) return true;
        ADD_FAILURE() << "no result " << name << "; program said:\n" << m_program->output();
        return false;
    }

    std::optional<Area> main_area() {
        Display* x = gdk_x11_display_get_xdisplay(m_display);
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
            if (auto area = main_window_area(x); area && area->width >= 640) return area;
        return std::nullopt;
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb;
    test_support::MessengerBackend m_backend;
    GdkDisplay* m_display = nullptr;
    std::optional<Program> m_program;
};

TEST_F(BackdropE2E, APageLeftUnpaintedShowsThePagesMeasuredColour) {
    m_backend.set_main_page(dark_page);
    start();
    ASSERT_TRUE(wait_for("cleared"));
    std::optional<Area> area = main_area();
    ASSERT_TRUE(area.has_value());
    double covered = shot_until_covered(m_display, *area, "backdrop-dark.png", 18, 18, 20);
    EXPECT_GT(covered, 0.5) << "the unpainted page does not show (18, 18, 20)";
}

}  // namespace
