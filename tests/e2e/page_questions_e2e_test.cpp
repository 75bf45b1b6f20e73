// A page's questions as a person meets them, on an X server without a window manager: the page's alert and
// confirm, which the program shows in dialogs of its own, and the engine's prompt, which it draws over the page.
// Each is the page's own: when the page goes, however it goes (the page reloads itself or goes elsewhere, the
// person reloads it with Ctrl+R, its web process dies), its question goes with it and nothing of it stays over
// the page that comes next.
#include "e2e/e2e_paths.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::ShownWindow;

enum class Question { alert, confirm, prompt };
enum class Going { reload, navigation, ctrl_r, crash, crash_then_ctrl_r };

struct Way {
    const char* name;
    Question question;
    Going going;
};

void PrintTo(const Way& way, std::ostream* out) { *out << way.name; }

// The page's colour, and the same under the engine's shade, which covers the page while its dialog shows.
constexpr unsigned long page_colour = 0x2a6f3b;
constexpr unsigned long shaded_colour = 0x15371d;

// The page asks once, in its first load; each load after that only says that it came. Told to, it goes
// elsewhere or reloads itself.
std::string page_script(const Way& way) {
    const char* ask = way.question == Question::alert ? R"(alert("Still here?");)"
                      : way.question == Question::confirm
                          ? R"(confirm("Still here?").then(yes => post("answer", yes));)"
                          : R"(post("answer", prompt("Still here?", "typed"));)";
    const char* go = way.going == Going::navigation ? R"(location.href = "/again";)" : "location.reload();";
    return std::string(R"(
document.body.style.cssText = "margin: 0; height: 100vh; background: #2a6f3b";
(async function () {
  const load = Number(await (await fetch("/loads", {cache: "no-store"})).text());
  if (load > 1) return post("loaded-again", true);
  await new Promise(done => requestAnimationFrame(() => setTimeout(done, 0)));
  await post("asking", true);
  )") + ask +
           R"(
  while ((await (await fetch("/go", {cache: "no-store"})).text()) !== "yes")
    await new Promise(done => setTimeout(done, 50));
  )" + go + R"(
})();
)";
}

// A window the test names may have gone by the time the server reads the request: never the end of the test.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class PageQuestionsE2E : public ::testing::TestWithParam<Way> {
protected:
    ~PageQuestionsE2E() override {
        if (m_x != nullptr) XCloseDisplay(m_x);
    }

    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        m_x = XOpenDisplay(m_xvfb.display().c_str());
        ASSERT_NE(m_x, nullptr);
        XSetErrorHandler(ignore_x_errors);
    }

    std::string output() const { return m_program ? m_program->output() : ""; }

    // The program's questions bear its name, as the main window does; they are the small ones.
    std::optional<ShownWindow> question_window() {
        for (ShownWindow& shown : test_support::shown_windows(m_x))
            if (shown.title == "Murmurly" && shown.width < 700) return shown;
        return std::nullopt;
    }

    // How many pixels of the main window are of `colour`.
    size_t pixels_of(const ShownWindow& main, unsigned long colour) {
        XImage* image = XGetImage(m_x, main.id, 0, 0, main.width, main.height, AllPlanes, ZPixmap);
        if (image == nullptr) return 0;
        size_t count = 0;
        for (int row = 0; row < image->height; ++row)
            for (int column = 0; column < image->width; ++column)
                if ((XGetPixel(image, column, row) & 0xffffff) == colour) ++count;
        XDestroyImage(image);
        return count;
    }

    // Whether the question shows: the program's dialog, or the engine's shade over most of the page.
    bool question_shows(const ShownWindow& main) {
        if (GetParam().question != Question::prompt) return question_window().has_value();
        return pixels_of(main, shaded_colour) > size_t(main.width) * main.height / 4;
    }

    // Whether the page shows clear of any question: no dialog of the program's, and most of the window the
    // page's own colour, unshaded.
    bool page_clear(const ShownWindow& main) {
        if (GetParam().question != Question::prompt) return !question_window().has_value();
        return pixels_of(main, page_colour) > size_t(main.width) * main.height / 2;
    }

    ::Window focus() {
        ::Window focused = 0;
        int revert = 0;
        XGetInputFocus(m_x, &focused, &revert);
        return focused;
    }

    // The person gives the main window the keyboard and presses Ctrl+R there. A dialog of the program's takes
    // the keyboard as it shows, but the server may show it a moment before its focus comes: the person acts
    // once it has come, as they would only act on what they see, and presses once the main window holds it.
    void ctrl_r(const ShownWindow& main) {
        if (GetParam().question != Question::prompt) {
            ASSERT_TRUE(test_support::eventually([&] {
                std::optional<ShownWindow> question = question_window();
                return question && focus() == question->id;
            })) << "the question did not take the keyboard\n"
                << output();
        }
        ASSERT_TRUE(test_support::eventually([&] {
            XSetInputFocus(m_x, main.id, RevertToParent, CurrentTime);
            XSync(m_x, False);
            return focus() == main.id;
        })) << "the main window did not take the keyboard";
        test_support::press_key(m_x, XK_r, true);
    }

    // Kills the page's web process, as a crash ends it; false when there was none.
    bool crash_the_page() {
        bool killed = false;
        for (pid_t pid : test_support::processes_of_home(m_home)) {
            const std::string command = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
            if (command.find("WebKitWebProcess") == std::string::npos) continue;
            killed = ::kill(pid, SIGKILL) == 0 || killed;
        }
        return killed;
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb{m_home.path() / "xvfb.txt", "1400x900x24"};
    test_support::MessengerBackend m_backend;
    std::optional<test_support::Program> m_program;
    Display* m_x = nullptr;
};

TEST_P(PageQuestionsE2E, AQuestionGoesWithItsPage) {
    const Way& way = GetParam();
    auto loads = std::make_shared<std::atomic<int>>(0);
    auto go = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/loads", [loads](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", std::to_string(++*loads), {}};
    });
    m_backend.route("GET", "/go", [go](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *go ? "yes" : "no", {}};
    });
    const std::string page = test_support::bridge_page(page_script(way));
    m_backend.set_main_page(page);
    m_backend.route("GET", "/again", [page](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", page, {}};
    });
    m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), m_backend), e2e_paths::program());
    ASSERT_TRUE(m_program->started());
    ASSERT_EQ(test_support::page_result(m_backend, "asking", *m_program), true);
    std::optional<ShownWindow> main;
    ASSERT_TRUE(test_support::eventually([&] {
        return (main = test_support::shown_window(m_x, "Murmurly")) && main->width >= 700;
    })) << "the main window did not show\n"
        << output();
    ASSERT_TRUE(test_support::eventually([&] { return question_shows(*main); })) << "the question did not show\n"
                                                                                 << output();

    switch (way.going) {
        case Going::reload:
        case Going::navigation: *go = true; break;
        case Going::ctrl_r: ASSERT_NO_FATAL_FAILURE(ctrl_r(*main)); break;
        case Going::crash: ASSERT_TRUE(crash_the_page()) << "no page process"; break;
        case Going::crash_then_ctrl_r:
            ASSERT_TRUE(crash_the_page()) << "no page process";
            // A reload asked before the program has heard of the crash goes to the process that is gone: the person
            // asks again until the page comes, each time waiting twice as long (within the page's wait), since a
            // reload asked again while the last one still loads (a new page process, on a busy machine) starts it
            // over. The page it started over may have counted its load already: whichever load comes, it says so.
            for (auto [deadline, wait] = std::pair{std::chrono::steady_clock::now() + 2 * test_support::page_wait,
                                                   std::chrono::milliseconds(5s)};
                 !m_backend.wait_for_result("loaded-again", 0ms) && std::chrono::steady_clock::now() < deadline;
                 wait *= 2) {
                ASSERT_NO_FATAL_FAILURE(ctrl_r(*main));
                const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now());
                (void)m_backend.wait_for_result("loaded-again", std::clamp(left, 0ms, wait));
            }
            break;
    }
    if (way.going != Going::crash) {
        ASSERT_EQ(test_support::page_result(m_backend, "loaded-again", *m_program), true) << "no new page came";
    }
    EXPECT_TRUE(test_support::eventually([&] { return page_clear(*main); }))
        << "the question of the page that went stayed\n"
        << output();
    EXPECT_TRUE(m_program->running());
}

const Way ways[] = {
    {"AnAlertWhenThePageReloads", Question::alert, Going::reload},
    {"AnAlertWhenThePageGoesElsewhere", Question::alert, Going::navigation},
    {"AnAlertOnCtrlR", Question::alert, Going::ctrl_r},
    {"AnAlertWhenThePageCrashes", Question::alert, Going::crash},
    {"AConfirmWhenThePageCrashes", Question::confirm, Going::crash},
    {"APromptOnCtrlR", Question::prompt, Going::ctrl_r},
    {"APromptWhenThePageCrashesAndIsReloaded", Question::prompt, Going::crash_then_ctrl_r},
};

INSTANTIATE_TEST_SUITE_P(Ways, PageQuestionsE2E, ::testing::ValuesIn(ways),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
