// The real program under an Xvfb of its own, against the stand-in backend: the windows that pages open (their
// titles, their places, their own close), the windows that go away with the application and come back with
// it, the start that a relaunch asks for (behind the person's windows, or hidden), and what foreign pages may
// ask of the main window (to take its page away, to close it). No window manager runs:
// the test reads the windows off the X server, and takes a window manager's part where one would act.
#include "e2e/e2e_paths.hpp"
#include "lib/launch.hpp"
#include "support/http_server.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/stall.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include "e2e/program_on_xvfb.hpp"
#include "support/x_windows.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

using test_support::bridge_page;
using test_support::page_wait;
using test_support::shown_window;
using test_support::ShownWindow;

const std::string call_title = "Звонок — Murmurly";

// A call page that says when it is up, and the room it is in.
test_support::HttpResponse room_page(const std::string& script = {}) {
    return {200,
            "text/html; charset=utf-8",
            bridge_page(R"(
const room = new URLSearchParams(location.search).get("room");
document.body.style.cssText = "margin: 0; height: 100vh; background: #2a6f3b";
)" + script + R"(
post("call:ready" + room, true);
)"),
            {}};
}

class PageWindowsE2E : public ProgramOnXvfb {
protected:
    void start(const std::vector<std::string>& arguments = {}) { start_program({}, arguments); }
};

// A call window starts with the call's own title and then follows its page's document title, as it is.
TEST_F(PageWindowsE2E, ACallWindowTakesItsPagesTitle) {
    auto rename = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/rename", [rename](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *rename ? "yes" : "no", {}};
    });
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return room_page(R"(
(async function next() {
  if ((await (await fetch("/rename")).text()) !== "yes") return setTimeout(next, 100);
  document.title = "Call <b>with</b> Ann \u202e";
  post("call:renamed", document.title);
})();
)");
    });
    m_backend.set_main_page(bridge_page(R"(window.open("/call?room=1");)"));
    start();
    ASSERT_EQ(result("call:ready1"), true);
    Display* x = display();
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(wait_for_window(x, call_title, shown)) << "the call window did not start with its own title";

    *rename = true;
    const std::string renamed = "Call <b>with</b> Ann \u202e";
    ASSERT_EQ(result("call:renamed"), renamed);
    EXPECT_TRUE(wait_for_window(x, renamed, shown)) << "the window did not take its page's title";
    EXPECT_FALSE(shown_window(x, call_title));
}

// A page's window.open with a place puts the window there; a place off the screen is moved onto it, as little
// as it takes (the screen is 1400 x 900, all of it work area without a window manager).
TEST_F(PageWindowsE2E, AWindowOpensWhereItsPageAsks) {
    struct Case {
        const char* name;
        std::string features;
        std::tuple<int, int, int, int> place;  // x, y, width and height
    };
    const Case cases[] = {
        {"on the screen", "left=200,top=150,width=500,height=520", {200, 150, 500, 520}},
        {"off the screen", "left=5000,top=3000,width=500,height=520", {900, 380, 500, 520}},
    };
    // One program opens every case's window; each window's page names it after its room.
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return room_page(R"(document.title = "Room " + room;)");
    });
    std::string opens;
    for (size_t room = 0; room < std::size(cases); ++room)
        opens += "window.open(\"/call?room=" + std::to_string(room) + "\", \"_blank\", \"" + cases[room].features +
                 "\");\n";
    m_backend.set_main_page(bridge_page(opens));
    start();
    Display* x = display();
    ASSERT_NE(x, nullptr);
    for (size_t room = 0; room < std::size(cases); ++room) {
        SCOPED_TRACE(cases[room].name);
        ASSERT_EQ(result("call:ready" + std::to_string(room)), true);
        std::optional<ShownWindow> call = wait_for_window(x, "Room " + std::to_string(room), shown);
        ASSERT_TRUE(call);
        EXPECT_EQ(std::make_tuple(call->x, call->y, call->width, call->height), cases[room].place);
    }
}

// A page opened without an opener closes its own window with window.close(); the main window stays.
TEST_F(PageWindowsE2E, AWindowOpenedWithoutAnOpenerClosesItself) {
    auto close = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/close", [close](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *close ? "yes" : "no", {}};
    });
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return room_page(R"(
(async function next() {
  if ((await (await fetch("/close")).text()) !== "yes") return setTimeout(next, 100);
  post("call:opener", window.opener === null ? "none" : "some").then(() => window.close());
})();
)");
    });
    m_backend.set_main_page(bridge_page(R"(
post("main:opened", window.open("/call?room=3", "_blank", "noopener") === null ? "nothing" : "a window");
)"));
    start();
    ASSERT_EQ(result("main:opened"), "nothing");
    ASSERT_EQ(result("call:ready3"), true);
    Display* x = display();
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(wait_for_window(x, call_title, shown));

    *close = true;
    ASSERT_EQ(result("call:opener"), "none");
    EXPECT_FALSE(wait_for_window(x, call_title, gone)) << "the page without an opener did not close its window";
    EXPECT_TRUE(shown_window(x, "Murmurly")) << "the main window went too";
    EXPECT_TRUE(m_program->running());
}

// A call window that its opener closes leaves nothing of itself behind: every widget it was made with, its web
// view's inner ones too, is freed once it has gone.
TEST_F(PageWindowsE2E, ACallWindowClosedByItsOpenerIsFreedWhole) {
    auto close = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/close", [close](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *close ? "yes" : "no", {}};
    });
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) { return room_page(); });
    m_backend.set_main_page(bridge_page(R"(
const room = window.open("/call?room=5");
(async function next() {
  if ((await (await fetch("/close")).text()) !== "yes") return setTimeout(next, 100);
  room.close();
  post("main:closed", room.closed);
})();
)"));
    start();
    ASSERT_EQ(result("call:ready5"), true);
    Display* x = display();
    ASSERT_NE(x, nullptr);
    ASSERT_TRUE(wait_for_window(x, call_title, shown));

    *close = true;
    ASSERT_EQ(result("main:closed"), true);
    EXPECT_FALSE(wait_for_window(x, call_title, gone)) << "the call window stayed";
    EXPECT_TRUE(test_support::eventually(
        [&] { return output().find("window call-1: every widget freed") != std::string::npos; }))
        << "some of the call window's widgets stayed after it closed:\n"
        << output();
    EXPECT_TRUE(m_program->running());
}

// Closing the main window in full screen puts the whole application away, the call window with it; launching
// the program again brings both back. The test takes the window manager's part in putting the main window in
// full screen.
TEST_F(PageWindowsE2E, SecondLaunchShowsEveryWindowHiddenWithTheApplication) {
    if (!on_a_session_bus()) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) { return room_page(); });
    m_backend.set_main_page(bridge_page(R"(window.open("/call?room=4"); post("main:ready", true);)"));
    start();
    ASSERT_EQ(result("main:ready"), true);
    ASSERT_EQ(result("call:ready4"), true);
    Display* x = display();
    ASSERT_NE(x, nullptr);
    std::optional<ShownWindow> main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main);
    ASSERT_TRUE(wait_for_window(x, call_title, shown));

    Atom state = XInternAtom(x, "_NET_WM_STATE", False), full = XInternAtom(x, "_NET_WM_STATE_FULLSCREEN", False);
    XChangeProperty(x, main->id, state, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&full), 1);
    XSync(x, False);
    test_support::ask_to_close(x, main->id);
    EXPECT_FALSE(wait_for_window(x, "Murmurly", gone)) << "the main window stayed";
    EXPECT_FALSE(wait_for_window(x, call_title, gone)) << "the call window stayed";

    std::optional<int> second = launch_again();
    ASSERT_TRUE(second) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == 0) << *second;
    EXPECT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the main window did not come back\n" << output();
    EXPECT_TRUE(wait_for_window(x, call_title, shown)) << "the call window did not come back\n" << output();
    EXPECT_TRUE(m_program->running());
}

// A relaunch that asks for a hidden start: the page loads, no window shows; a second launch shows it.
TEST_F(PageWindowsE2E, SecondLaunchShowsTheMainWindowOfAHiddenStart) {
    if (!on_a_session_bus()) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    start({std::string(lib::hidden_flag)});
    ASSERT_EQ(result("ready"), true);
    Display* x = display();
    ASSERT_NE(x, nullptr);
    // The page is up: a window that was to show would have shown before its page loaded.
    EXPECT_FALSE(shown_window(x, "Murmurly")) << "the hidden start showed its window";

    std::optional<int> second = launch_again();
    ASSERT_TRUE(second) << "the second launch did not end";
    EXPECT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the main window did not come\n" << output();
}

// A relaunch in the background shows the main window and leaves the focus where the person had it; an
// ordinary start takes it.
TEST_F(PageWindowsE2E, ABackgroundStartLeavesTheFocusWhereItWas) {
    Display* x = display();
    ASSERT_NE(x, nullptr);
    for (bool background : {true, false}) {
        SCOPED_TRACE(background ? "in the background" : "an ordinary start");
        // The window the person works in, which has the focus.
        ::Window other = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 100, 100, 0, 0, 0);
        XMapWindow(x, other);
        XSync(x, False);
        XSetInputFocus(x, other, RevertToParent, CurrentTime);
        XSync(x, False);

        const std::string ready = background ? "ready:background" : "ready:ordinary";
        m_backend.set_main_page(bridge_page("post(" + json(ready).dump() + ", true);"));
        start(background ? std::vector<std::string>{std::string(lib::background_flag)} : std::vector<std::string>{});
        ASSERT_EQ(result(ready), true);
        std::optional<ShownWindow> main = wait_for_window(x, "Murmurly", shown);
        ASSERT_TRUE(main) << output();
        ::Window focused = 0;
        int revert = 0;
        XGetInputFocus(x, &focused, &revert);
        if (background) EXPECT_EQ(focused, other) << "the background start took the focus";
        else EXPECT_EQ(focused, main->id) << "the ordinary start did not take the focus";

        m_program.reset();
        XDestroyWindow(x, other);
        XSync(x, False);
        ASSERT_FALSE(wait_for_window(x, "Murmurly", gone));
    }
}

// A frame of another site in the main page sends the main page to the site's own address without a click:
// the main page stays as it was, as a browser refuses such frame-busting. The main page's own navigation
// goes as ever.
TEST_F(PageWindowsE2E, AForeignFrameCannotTakeTheMainPageAwayUnasked) {
    auto landing_asked = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/landing", [landing_asked](const test_support::HttpRequest&) {
        *landing_asked = true;
        return test_support::HttpResponse{200,
                                          "text/html; charset=utf-8",
                                          bridge_page(R"(post("landing:" + (document.referrer || "none"), true);)"),
                                          {}};
    });
    auto probe = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/probe", [probe](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *probe ? "yes" : "no", {}};
    });
    test_support::HttpServer foreign;
    const std::string landing = m_backend.origin() + "/landing";
    foreign.route("GET", "/frame", [landing](const test_support::HttpRequest&) {
        return test_support::HttpResponse{
            200, "text/html", "<!doctype html><script>top.location = " + json(landing).dump() + ";</script>", {}};
    });
    m_backend.set_main_page(bridge_page("const frameUrl = " + json(foreign.origin() + "/frame").dump() + ";" + R"(
const frame = document.createElement("iframe");
frame.src = frameUrl;
document.body.append(frame);
// The engine cancels the page's fetches in flight when the frame's navigation starts, before the program
// can refuse it: a cancelled poll polls again.
(async function next() {
  const answer = await fetch("/probe").then(r => r.text(), () => "no");
  if (answer !== "yes") return setTimeout(next, 100);
  post("main:still", location.pathname);
})();
)"));
    start();
    for (auto deadline = std::chrono::steady_clock::now() + page_wait;
         !*landing_asked && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(50ms);
    ASSERT_TRUE(*landing_asked) << "the frame did not try\n" << output();
    // Only waiting shows that the landing page does not come.
    EXPECT_FALSE(m_backend.wait_for_result("landing:" + foreign.origin() + "/", 5s)) << "the frame took the page away";
    *probe = true;
    EXPECT_EQ(result("main:still"), "/");
}

// The page's calls while a foreign frame keeps trying to take the page away (each try refused) and the page
// reloads itself, round after round: eight callers without pause, and calls that the backend answers late,
// off the main thread, often after their page is gone. Every answer the page gets is its own, whole; answers
// to a page that is gone are dropped; the program lives on and answers the last page.
TEST_F(PageWindowsE2E, CallsAreAnsweredRightWhileAForeignFrameKeepsTryingToTakeThePageAway) {
    m_backend.route("GET", "/landing", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", "<!doctype html>landed", {}};
    });
    m_backend.route("POST", "/api/v1/claude/device/token", [](const test_support::HttpRequest&) {
        static std::atomic<unsigned> calls{0};
        std::this_thread::sleep_for(std::chrono::milliseconds(37 * (calls++ % 9)));
        return test_support::HttpResponse{404, "text/plain", "not here", {}};
    });
    test_support::HttpServer foreign;
    const std::string landing = m_backend.origin() + "/landing";
    foreign.route("GET", "/frame", [landing](const test_support::HttpRequest&) {
        return test_support::HttpResponse{
            200, "text/html",
            "<!doctype html><script>setInterval(() => { top.location = " + json(landing).dump() + "; }, 20);</script>",
            {}};
    });
    m_backend.set_main_page(bridge_page("const frameUrl = " + json(foreign.origin() + "/frame").dump() + ";" + R"(
const rounds = 8;
const round = Number(sessionStorage.getItem("round") || "0");
let wrong = JSON.parse(sessionStorage.getItem("wrong") || "[]");
function note(what) {
  if (wrong.length < 5) wrong.push(what);
  sessionStorage.setItem("wrong", JSON.stringify(wrong));
}
// Nonces of many lengths, some beyond one byte a character.
const nonce = (k, i) => round + "-" + k + "-" + i + "-" + "жx🙂".repeat(i % 40);
async function caller(k, until) {
  for (let i = 0; Date.now() < until; ++i) {
    const pong = await call("ping", {nonce: nonce(k, i)});
    if (pong.ok !== "pong:" + nonce(k, i)) note(pong);
  }
}
async function late(until) {
  await call("claude_pair_begin", {});
  const answers = [];
  for (; Date.now() < until; await new Promise(resolve => setTimeout(resolve, 10)))
    answers.push(call("claude_pair_finish", {code: "123456"}).then(answer => {
      if (!("ok" in answer) && !("err" in answer)) note(answer);
    }));
  return answers;
}
if (round < rounds) {
  sessionStorage.setItem("round", String(round + 1));
  const frame = document.createElement("iframe");
  frame.src = frameUrl;
  document.body.append(frame);
  const until = Date.now() + 1500;
  late(until + 500);
  Promise.all([0, 1, 2, 3, 4, 5, 6, 7].map(k => caller(k, until))).then(() => {
    // A refused try of the frame may cancel a reload that starts beside it: the page asks again.
    frame.remove();
    location.reload();
    setInterval(() => location.reload(), 2000);
  });
} else {
  (async function report() {
    const last = await call("ping", {nonce: "last"});
    try {
      await post("calls", {rounds: round, wrong, last});
    } catch (error) {
      setTimeout(report, 100);
    }
  })();
}
)"));
    start();
    EXPECT_EQ(result("calls"), json({{"rounds", 8}, {"wrong", json::array()}, {"last", {{"ok", "pong:last"}}}}))
        << output();
    EXPECT_TRUE(m_program->running()) << output();
}

}  // namespace

// What a foreign page may ask of the main window: a close, from a frame in it (with the person's click) or from
// the page of a call window through its opener. The engine's close of another origin is the engine's own,
// whatever the main page set; it must leave the main page as it was: not closed, its loads in flight landing.
class ForeignCloseE2E : public PageWindowsE2E {
protected:
    ForeignCloseE2E() {
        m_slow.route("GET", "/slow", [this](const test_support::HttpRequest&) {
            m_stall->hold();
            return test_support::HttpResponse{200, "text/plain", "slow", {}};
        });
    }

    // The main page, with `script` after a load that stays in flight until the test lets it go. It posts its
    // state once that load has ended.
    std::string main_page(const std::string& script) const {
        return bridge_page("const foreign = " + json(m_foreign.origin()).dump() +
                           ";\nconst slowUrl = " + json(m_slow.origin() + "/slow").dump() + ";" + R"(
const slow = fetch(slowUrl, {mode: "no-cors"}).then(() => "landed", error => "failed: " + error);
slow.then(landed => post("main:after", {closed: window.closed, slow: landed}));
)" + script);
    }

    // Waits until the foreign page has asked for the close, lets the slow load go, and reads the main page.
    void expect_main_page_as_it_was() {
        ASSERT_TRUE(m_stall->wait_asked(test_support::wait_limit)) << "the slow load never started\n" << output();
        for (auto deadline = std::chrono::steady_clock::now() + page_wait;
             !m_tried && std::chrono::steady_clock::now() < deadline;)
            std::this_thread::sleep_for(50ms);
        ASSERT_TRUE(m_tried) << "the foreign page never asked\n" << output();
        m_stall->release();
        EXPECT_EQ(result("main:after"), json({{"closed", false}, {"slow", "landed"}}));
        Display* x = display();
        ASSERT_NE(x, nullptr);
        EXPECT_TRUE(shown_window(x, "Murmurly")) << "the main window went";
        EXPECT_TRUE(m_program->running());
    }

    // The foreign page's own server: `/tried` says that it called close.
    void serve_foreign(const std::string& path, const std::string& script) {
        m_foreign.route("GET", "/tried", [this](const test_support::HttpRequest& request) {
            {
                std::lock_guard lock(m_mutex);
                m_tried_target = request.target;
            }
            m_tried = true;
            return test_support::HttpResponse{200, "text/plain", "", {}};
        });
        m_foreign.route("GET", path, [script](const test_support::HttpRequest&) {
            return test_support::HttpResponse{
                200,
                "text/html",
                "<!doctype html><body style=\"margin: 0\"><script>" + script + "</script></body>",
                {}};
        });
    }

    std::shared_ptr<test_support::Stall> m_stall = std::make_shared<test_support::Stall>();
    test_support::HttpServer m_foreign;
    test_support::HttpServer m_slow;
    test_support::Stall::Guard m_let_go{m_stall};
    std::atomic<bool> m_tried{false};
    std::mutex m_mutex;
    std::string m_tried_target;
};

// The main page asks before it is left: the foreign close puts no question, a navigation of its own still does.
TEST_F(ForeignCloseE2E, AClickInAForeignFrameCannotCloseTheMainWindow) {
    serve_foreign("/frame", R"(
document.body.style.cssText = "margin: 0; height: 100vh; background: #6f2a3b";
document.body.onclick = () => { top.close(); fetch("/tried"); };
)");
    auto go = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/go", [go](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *go ? "yes" : "no", {}};
    });
    m_backend.route("GET", "/next", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{
            200, "text/html; charset=utf-8", bridge_page(R"(post("next:here", true);)"), {}};
    });
    m_backend.set_main_page(main_page(R"(
addEventListener("beforeunload", event => { event.preventDefault(); event.returnValue = "unsaved"; });
const frame = document.createElement("iframe");
frame.src = foreign + "/frame";
frame.style.cssText = "position: fixed; left: 0; top: 0; width: 100vw; height: 100vh; border: 0";
frame.onload = () => post("main:framed", true);
document.body.append(frame);
slow.then(async function next() {
  if ((await (await fetch("/go")).text()) !== "yes") return setTimeout(next, 100);
  location.href = "/next";
});
)"));
    start_program({"MURMURLY_E2E_ANSWERS=yes"});
    ASSERT_EQ(result("main:framed"), true);
    Display* x = display();
    ASSERT_NE(x, nullptr);
    std::optional<ShownWindow> main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main);
    // Clicked until the frame has it: the window may not take input the moment it shows.
    for (auto deadline = std::chrono::steady_clock::now() + page_wait;
         !m_tried && std::chrono::steady_clock::now() < deadline;) {
        XTestFakeMotionEvent(x, -1, main->x + main->width / 2, main->y + main->height / 2, CurrentTime);
        XTestFakeButtonEvent(x, 1, True, CurrentTime);
        XTestFakeButtonEvent(x, 1, False, CurrentTime);
        XFlush(x);
        for (int i = 0; i < 20 && !m_tried; ++i) std::this_thread::sleep_for(50ms);
    }
    expect_main_page_as_it_was();
    const std::filesystem::path questions = m_home.path() / "questions.txt";
    EXPECT_FALSE(std::filesystem::exists(questions)) << "the foreign close put the page's question";

    *go = true;
    EXPECT_EQ(result("next:here"), true);
    EXPECT_TRUE(std::filesystem::exists(questions)) << "the page's own navigation put no question";
}

// The call page sends its own window to a page of another site without a click: the window turns it away, as the
// main window would (the person's browser gets it only on the person's click), so no foreign page comes to run
// beside its opener and close it; the main page stays as it was.
TEST_F(ForeignCloseE2E, AForeignPageNeverComesIntoACallWindowToCloseItsOpener) {
    serve_foreign("/call", R"(
const opener = window.opener;
if (opener) opener.close();
fetch("/tried?opener=" + (opener ? "some" : "none"));
)");
    const std::string foreign_call = m_foreign.origin() + "/call";
    m_backend.route("GET", "/call", [foreign_call](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200,
                                          "text/html; charset=utf-8",
                                          bridge_page("post(\"call:ready\", true).then(() => { location.href = " +
                                                      json(foreign_call).dump() + "; });"),
                                          {}};
    });
    m_backend.set_main_page(main_page(R"(window.open("/call");)"));
    start();
    ASSERT_EQ(result("call:ready"), true);
    const std::filesystem::path log = m_home.path() / ".local/state/app.murmurly.mac/murmurly.log";
    ASSERT_TRUE(test_support::eventually(
        [&] { return test_support::read_file(log).find("window turned away " + foreign_call) != std::string::npos; },
        page_wait))
        << "the window did not turn the page away\n"
        << output();
    EXPECT_FALSE(std::filesystem::exists(m_home.path() / "opened.txt")) << "the browser got the page";
    ASSERT_TRUE(m_stall->wait_asked(test_support::wait_limit)) << "the slow load never started\n" << output();
    m_stall->release();
    EXPECT_EQ(result("main:after"), json({{"closed", false}, {"slow", "landed"}}));
    EXPECT_FALSE(m_tried) << "the foreign page ran in the call window";
    EXPECT_TRUE(m_program->running());
}
