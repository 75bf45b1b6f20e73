// The real program's windows as a person meets them from outside, with real X input: without a window
// manager (windows are the root window's children) and with openbox. A second close of a window whose page
// asks before leaving, the main window's maximized state across runs, the main window on a smaller screen,
// and the questions' texts in their dialogs.
#include "e2e/e2e_paths.hpp"
#include "lib/frame_autosave.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtk/gtk.h>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/window_manager.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using platform::window_frame::Placement;
using test_support::ShownWindow;

const std::string call_title = "Звонок — Murmurly";

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Polls `probe` until `wanted` holds for its answer or the wait ends; the last answer either way.
template <typename T>
T poll(const std::function<T()>& probe, const std::function<bool(const T&)>& wanted,
       std::chrono::milliseconds limit = test_support::page_wait) {
    T found = probe();
    for (auto deadline = std::chrono::steady_clock::now() + limit;
         !wanted(found) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(50ms);
        found = probe();
    }
    return found;
}

// A window the test names may have gone by the time the server reads the request (the fault under test may
// be that it went): such errors are the test's to notice, never the end of the test process.
int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

class WindowE2E : public ::testing::Test {
protected:
    ~WindowE2E() override { close_display(); }

    // An X server of `screen` (WxHxD), and openbox on it when `managed`; the program's and the test's
    // display from then on.
    void screen(const std::string& screen, bool managed) {
        close_display();
        m_openbox.reset();
        m_xvfb.reset();
        m_xvfb.emplace(m_home.path() / ("xvfb-" + screen + ".txt"), screen);
        ASSERT_FALSE(m_xvfb->display().empty()) << "Xvfb did not start";
        m_x = XOpenDisplay(m_xvfb->display().c_str());
        ASSERT_NE(m_x, nullptr);
        XSetErrorHandler(ignore_x_errors);
        if (!managed) return;
        fs::create_directories(m_home.path() / "wm");
        m_openbox.emplace(m_xvfb->display(), m_home.path() / "wm");
        ASSERT_TRUE(m_openbox->managing()) << "openbox did not start";
    }

    void start(std::vector<std::string> extra = {}) {
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb->display(), m_backend, std::move(extra)),
                          e2e_paths::program());
        ASSERT_TRUE(m_program->started());
    }

    // Ends the program the way the menu's Quit does, and waits for its end.
    void quit() {
        ASSERT_TRUE(m_program->signal(test_support::quit_signal));
        std::optional<int> status = m_program->wait_for_end();
        ASSERT_TRUE(status) << "the program did not end";
        m_program.reset();
    }

    std::string output() const { return m_program ? m_program->output() : ""; }
    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    // A top-level window by title: the manager's window when openbox runs, else the root window's child.
    std::optional<ShownWindow> window(const std::string& title) {
        return m_openbox ? test_support::managed_window(m_x, title) : test_support::shown_window(m_x, title);
    }
    std::optional<ShownWindow> wait_shown(const std::string& title) {
        return poll<std::optional<ShownWindow>>([&] { return window(title); },
                                                [](const auto& w) { return w.has_value(); });
    }
    bool wait_gone(const std::string& title) {
        return !poll<std::optional<ShownWindow>>([&] { return window(title); },
                                                 [](const auto& w) { return !w.has_value(); })
                    .has_value();
    }

    // The one shown window that is none of `known`, once there is one: a dialog the program put up.
    std::optional<ShownWindow> wait_new_window(const std::set<::Window>& known) {
        return poll<std::optional<ShownWindow>>(
            [&]() -> std::optional<ShownWindow> {
                for (ShownWindow& shown : test_support::shown_windows(m_x))
                    if (!known.contains(shown.id)) return shown;
                return std::nullopt;
            },
            [](const auto& w) { return w.has_value(); });
    }

    void key(::Window focus, std::initializer_list<KeySym> keys) {
        XSetInputFocus(m_x, focus, RevertToParent, CurrentTime);
        XSync(m_x, False);
        for (KeySym each : keys) XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, each), True, CurrentTime);
        for (auto each = std::rbegin(keys); each != std::rend(keys); ++each)
            XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, *each), False, CurrentTime);
        XSync(m_x, False);
    }

    void click(int x, int y, int count = 1) {
        XTestFakeMotionEvent(m_x, -1, x, y, CurrentTime);
        for (int i = 0; i < count; ++i) {
            XTestFakeButtonEvent(m_x, 1, True, CurrentTime);
            XTestFakeButtonEvent(m_x, 1, False, CurrentTime);
        }
        XSync(m_x, False);
    }

    // The kept frame once `wanted` holds for it, or what the file says at the deadline.
    std::optional<Placement> kept_frame(const std::function<bool(const Placement&)>& wanted) {
        return poll<std::optional<Placement>>([&] { return lib::parse_frame(test_support::read_file(frame_file())); },
                                              [&](const auto& p) { return p && wanted(*p); }, test_support::wait_limit);
    }
    fs::path frame_file() const { return m_home.path() / ".local/share/app.murmurly.mac/window-frame"; }

    void close_display() {
        if (m_x != nullptr) XCloseDisplay(m_x);
        m_x = nullptr;
    }

    test_support::TempHome m_home;
    std::optional<test_support::Xvfb> m_xvfb;
    std::optional<test_support::Openbox> m_openbox;
    test_support::MessengerBackend m_backend;
    std::optional<test_support::Program> m_program;
    Display* m_x = nullptr;
};

// A call page that asks before it is left: the first close puts the question, a second close while the
// question is open waits for its answer (also past the time after which an unanswered close would end the
// window), and the window goes when the person says "Leave". A close that the page does not take up within
// that time ends its window unasked, as a page's that never answers; on a busy machine that is what a page
// whose process waits for the processor meets, so then the main page opens its call window again and the
// test closes the new one, a few times at most.
TEST_F(WindowE2E, ASecondCloseWaitsForTheOpenQuestion) {
    screen("1400x900x24", false);
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", test_support::bridge_page(R"(
window.addEventListener("beforeunload", event => { event.preventDefault(); event.returnValue = "unsaved"; });
document.body.style.cssText = "margin: 0; height: 100vh; background: #2a6f3b";
post("call:ready:" + new URLSearchParams(location.search).get("open"), true);
)"),
                                          {}};
    });
    // How many times the main page may open the call window again.
    auto reopens = std::make_shared<std::atomic<int>>(0);
    m_backend.route("GET", "/reopens", [reopens](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", std::to_string(reopens->load()), {}};
    });
    m_backend.set_main_page(test_support::bridge_page(R"(
let opened = 0;
let callWindow = window.open("/call?room=4&open=0");
(async () => {
  for (;;) {
    await new Promise(done => setTimeout(done, 200));
    if (callWindow.closed && opened < Number(await (await fetch("/reopens")).text()))
      callWindow = window.open("/call?room=4&open=" + ++opened);
  }
})();
)"));
    start();
    const fs::path questions = m_home.path() / "questions.txt";
    std::optional<ShownWindow> main, call, dialog;
    for (int opened = 0; opened < 5 && !dialog; ++opened) {
        ASSERT_EQ(result("call:ready:" + std::to_string(opened)), true);
        main = wait_shown("Murmurly");
        call = wait_shown(call_title);
        ASSERT_TRUE(main && call);
        test_support::ask_to_close(m_x, call->id);
        // The question (the program writes each one down as it puts it), or the window gone without one.
        const bool asked = poll<bool>([&] { return !lines_of(questions).empty() || !window(call_title); },
                                      [](bool settled) { return settled; }) &&
                           !lines_of(questions).empty();
        if (asked) {
            dialog = wait_new_window({main->id, call->id});
            ASSERT_TRUE(dialog) << "the question was written down but never showed";
            break;
        }
        std::printf("call window %d went before its page took up the close\n", opened);
        ++*reopens;
    }
    ASSERT_TRUE(dialog) << "no question was put";
    ASSERT_EQ(lines_of(questions).size(), 1u);
    test_support::ask_to_close(m_x, call->id);
    // Only waiting shows that nothing happens: the unanswered close's time and a second more.
    std::this_thread::sleep_for(4s);
    EXPECT_TRUE(window(call_title)) << "the window went while its question was open";
    EXPECT_TRUE(test_support::window_at(m_x, dialog->x + 1, dialog->y + 1) == dialog->id) << "the question went";

    // "Leave" is the question's default answer.
    key(dialog->id, {XK_Return});
    EXPECT_TRUE(wait_gone(call_title)) << "the window stayed after Leave";
    EXPECT_EQ(lines_of(questions).size(), 1u) << "the question was put twice";
    EXPECT_TRUE(m_program->running());
}

// A page's question is the page's own. While the modal sign-in window is open the question's close still
// answers it, a no; a question still open when its page goes (the end of the sign-in reloads the page) is
// taken down.
TEST_F(WindowE2E, APagesQuestionAnswersItsCloseAndGoesWithItsPage) {
    screen("1400x900x24", false);
    m_backend.set_main_page(test_support::bridge_page(R"(
if (location.hash) post("reloaded", location.hash);
else {
  confirm("First?").then(yes => { post("first", yes); return confirm("Second?"); }).then(yes => post("second", yes));
  location.href = "/api/v1/sso/init?next=%2F";
}
)"));
    start();
    std::optional<ShownWindow> sign_in = wait_shown("Murmurly sign-in");
    ASSERT_TRUE(sign_in) << output();
    // The questions bear the program's name, as the main window does; they are the small ones.
    const auto question = [&]() -> std::optional<ShownWindow> {
        for (ShownWindow& shown : test_support::shown_windows(m_x))
            if (shown.title == "Murmurly" && shown.width < 700) return shown;
        return std::nullopt;
    };
    const auto wait_question = [&](::Window other_than) {
        return poll<std::optional<ShownWindow>>(question, [&](const auto& w) { return w && w->id != other_than; });
    };

    std::optional<ShownWindow> first = wait_question(0);
    ASSERT_TRUE(first) << "no question was put\n" << output();
    test_support::ask_to_close(m_x, first->id);
    EXPECT_EQ(result("first"), false);

    std::optional<ShownWindow> second = wait_question(first->id);
    ASSERT_TRUE(second) << "no second question was put";
    ASSERT_TRUE(window("Murmurly sign-in")) << "the sign-in ended early";
    test_support::ask_to_close(m_x, sign_in->id);
    EXPECT_EQ(result("reloaded"), "#sso_error=cancelled");
    EXPECT_FALSE(poll<std::optional<ShownWindow>>(question, [](const auto& w) { return !w.has_value(); }))
        << "the old page's question stayed";
}

// The pixels of a shown window's upper `share` percent (its body above the buttons), row by row; empty
// when the server gave none.
std::vector<unsigned long> window_pixels(Display* x, ::Window window, int width, int height, int share) {
    std::vector<unsigned long> pixels;
    XImage* image = XGetImage(x, window, 0, 0, width, height * share / 100, AllPlanes, ZPixmap);
    if (image == nullptr) return pixels;
    for (int row = 0; row < image->height; ++row)
        for (int column = 0; column < image->width; ++column) pixels.push_back(XGetPixel(image, column, row) & 0xffffff);
    XDestroyImage(image);
    return pixels;
}

// A question shows its headline and its text in the dialog's body, where the person reads them, and the
// dialog's title names the program. What the body shows is read off the screen: it is exactly what the
// desktop's own message dialog with that headline and that text under it shows, made here on the same
// screen by the same toolkit.
TEST_F(WindowE2E, AQuestionShowsItsTextInItsBody) {
    screen("1400x900x24", false);
    m_backend.set_main_page(test_support::in_a_call_page());
    start();
    ASSERT_EQ(result("call"), 1);
    ASSERT_TRUE(poll<bool>([&] { return output().find("page capture: main on") != std::string::npos; },
                           [](bool b) { return b; }));
    std::optional<ShownWindow> main = wait_shown("Murmurly");
    ASSERT_TRUE(main);

    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    std::optional<ShownWindow> dialog = wait_new_window({main->id});
    ASSERT_TRUE(dialog) << "no question was put";
    EXPECT_EQ(test_support::window_title(m_x, dialog->id), "Murmurly");

    // The same question as the desktop's message dialog shows it, in the top left corner, clear of the
    // program's dialog. The toolkit runs on this test's own X server, and once only in this process.
    static const bool toolkit = [this] {
        gdk_set_allowed_backends("x11");
        ::setenv("DISPLAY", m_xvfb->display().c_str(), 1);
        return gtk_init_check(nullptr, nullptr) != FALSE;
    }();
    ASSERT_TRUE(toolkit);
    GdkDisplay* display = gdk_display_open(m_xvfb->display().c_str());
    ASSERT_NE(display, nullptr);
    GtkWidget* reference = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                                  "%s", "You’re in a call. Quit?");
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(reference), "%s", "You will leave the call.");
    gtk_dialog_add_button(GTK_DIALOG(reference), "Cancel", GTK_RESPONSE_CANCEL);
    gtk_dialog_add_button(GTK_DIALOG(reference), "Quit", GTK_RESPONSE_OK);
    gtk_dialog_set_default_response(GTK_DIALOG(reference), GTK_RESPONSE_OK);
    gtk_window_set_screen(GTK_WINDOW(reference), gdk_display_get_default_screen(display));
    gtk_window_move(GTK_WINDOW(reference), 0, 0);
    gtk_widget_show(reference);
    // Drawn some frames after it maps.
    for (auto until = std::chrono::steady_clock::now() + 1s; std::chrono::steady_clock::now() < until;)
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(10ms);
    ::Window drawn = gdk_x11_window_get_xid(gtk_widget_get_window(reference));
    XWindowAttributes size{};
    XGetWindowAttributes(m_x, drawn, &size);
    EXPECT_EQ(std::make_pair(dialog->width, dialog->height), std::make_pair(size.width, size.height));
    std::vector<unsigned long> expected = window_pixels(m_x, drawn, size.width, size.height, 60);
    std::vector<unsigned long> shown = window_pixels(m_x, dialog->id, dialog->width, dialog->height, 60);
    EXPECT_FALSE(expected.empty());
    EXPECT_TRUE(shown == expected) << "the dialog's body is not the headline with its text under it";
    gtk_widget_destroy(reference);
    for (int i = 0; i < 20 && g_main_context_iteration(nullptr, FALSE); ++i) {
    }
    gdk_display_close(display);

    // Escape answers Cancel: the program runs on.
    key(dialog->id, {XK_Escape});
    EXPECT_TRUE(poll<bool>([&] { return test_support::window_at(m_x, dialog->x + 1, dialog->y + 1) != dialog->id; },
                           [](bool b) { return b; }));
    EXPECT_TRUE(m_program->running());
}

// Under openbox: the main window maximized by a double click on its title bar is kept maximized, also when
// it was closed (hidden) before the quit, and comes back maximized; un-maximized, it takes the size and
// place it had before.
TEST_F(WindowE2E, AMaximizedMainWindowComesBackMaximized) {
    screen("1400x900x24", true);
    m_backend.set_main_page(test_support::bridge_page(R"(post("ready", true);)"));
    start();
    ASSERT_EQ(result("ready"), true);
    std::optional<ShownWindow> main = wait_shown("Murmurly");
    ASSERT_TRUE(main) << output();
    std::optional<Placement> before = kept_frame([](const Placement& p) { return !p.maximized; });
    ASSERT_TRUE(before) << "no frame kept";
    const ShownWindow ordinary = *main;

    auto maximized = [&] {
        return poll<bool>([&] { return test_support::is_maximized(m_x, main->id); }, [](bool b) { return b; },
                          test_support::wait_limit);
    };
    // The title bar's middle, a few pixels down from the window's top.
    click(main->x + main->width / 2, main->y + 12, 2);
    ASSERT_TRUE(maximized()) << "the double click did not maximize the window";
    ASSERT_TRUE(kept_frame([](const Placement& p) { return p.maximized; })) << test_support::read_file(frame_file());

    // Closed (hidden), then quit.
    test_support::ask_to_close(m_x, main->id);
    ASSERT_TRUE(wait_gone("Murmurly"));
    quit();
    std::optional<Placement> kept = lib::parse_frame(test_support::read_file(frame_file()));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->maximized) << "hidden and quit: " << test_support::read_file(frame_file());

    // Back maximized; quit with Ctrl+Q.
    start();
    main = wait_shown("Murmurly");
    ASSERT_TRUE(main) << output();
    EXPECT_TRUE(maximized()) << "the window did not come back maximized";
    key(main->id, {XK_Control_L, XK_q});
    ASSERT_TRUE(m_program->wait_for_end()) << "Ctrl+Q did not quit";
    m_program.reset();
    kept = lib::parse_frame(test_support::read_file(frame_file()));
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->maximized) << "Ctrl+Q: " << test_support::read_file(frame_file());
    EXPECT_EQ(kept->frame, before->frame);

    // Back maximized once more; un-maximized, where it was before.
    start();
    main = wait_shown("Murmurly");
    ASSERT_TRUE(main) << output();
    ASSERT_TRUE(maximized()) << "the window did not come back maximized";
    click(main->x + main->width / 2, main->y + 12, 2);
    std::optional<ShownWindow> back = poll<std::optional<ShownWindow>>(
        [&] { return window("Murmurly"); },
        [&](const auto& w) { return w && !test_support::is_maximized(m_x, w->id) && w->width == ordinary.width; },
        test_support::wait_limit);
    ASSERT_TRUE(back);
    EXPECT_EQ(std::make_tuple(back->x, back->y, back->width, back->height),
              std::make_tuple(ordinary.x, ordinary.y, ordinary.width, ordinary.height));
}

// The main window left large on a large screen comes back whole on a smaller one where no window manager
// places it: the program's own placement counts all that it draws.
TEST_F(WindowE2E, TheWholeWindowOnASmallerScreen) {
    screen("1920x1080x24", false);
    m_backend.set_main_page(test_support::bridge_page(R"(post("ready", true);)"));
    start();
    ASSERT_EQ(result("ready"), true);
    std::optional<ShownWindow> main = wait_shown("Murmurly");
    ASSERT_TRUE(main) << output();
    // Without a window manager, the person's resize is the X server's.
    XMoveResizeWindow(m_x, main->id, 10, 10, 1880, 1040);
    XSync(m_x, False);
    ASSERT_TRUE(kept_frame([](const Placement& p) { return p.frame.width > 1800; }))
        << test_support::read_file(frame_file());
    quit();

    screen("1024x600x24", false);
    start();
    // The window is fitted once it has come up: the first shown geometry may be the one before.
    main = poll<std::optional<ShownWindow>>([&] { return window("Murmurly"); }, [](const auto& w) {
        return w && w->x >= 0 && w->y >= 0 && w->x + w->width <= 1024 && w->y + w->height <= 600;
    });
    std::optional<ShownWindow> last = window("Murmurly");
    ASSERT_TRUE(main) << "not whole on the screen: "
                      << (last ? std::to_string(last->x) + "," + std::to_string(last->y) + " " +
                                     std::to_string(last->width) + "x" + std::to_string(last->height)
                               : std::string("not shown"));
    // As large as the screen allows, as it was on the larger one.
    EXPECT_EQ(std::make_tuple(main->x, main->y, main->width, main->height), std::make_tuple(0, 0, 1024, 600));
}

}  // namespace
