// The remote-control consent of the real program answers Allow only for an act that input aimed elsewhere
// cannot make, with real X input (XTest): keys a person types into a page (paging with the arrows, filling a
// form, Tab and Space) never grant, Alt and Allow's first letter after a quiet second does; a click counts only
// after the person's own motion brought the pointer onto Allow where the dialog shows it and the pointer rested
// there, never a click where the pointer rested as the dialog came or moved, nor a hand that passes over Allow
// at a steady pace; and a refused click changes the dialog at once (it says why). Each row runs with the
// consent asked from a call window that stays, and from the main window (whose page opens a call window that
// asks), on a bare X server and under openbox.
#include "e2e/e2e_paths.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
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

namespace fs = std::filesystem;

enum class Desktop { bare, openbox, xwayland };
enum class From { call_window, main_window };

struct Where {
    const char* name;
    Desktop desktop;
    From from;
};

void PrintTo(const Where& where, std::ostream* out) { *out << where.name; }

// A Wayland compositor with no screen (weston's headless back end) whose X server (XWayland) the program's
// windows go to, as they do on a Wayland desktop. Stopped with the object.
class Weston {
public:
    explicit Weston(const fs::path& home) {
        const fs::path runtime = home / "runtime";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        // XWayland's socket goes where every X server's does; the folder is missing on a machine that never
        // had one there.
        ::mkdir("/tmp/.X11-unix", 01777);
        const fs::path log = home / "weston.txt";
        m_pid = test_support::spawn_process(
            {"/usr/bin/weston", "--backend=headless-backend.so", "--xwayland", "--idle-time=0", "--width=1400",
             "--height=900", "--socket=murmurly-" + std::to_string(::getpid()) + "-" + home.filename().string()},
            {"XDG_RUNTIME_DIR=" + runtime.string(), "HOME=" + home.string(), "PATH=/usr/bin:/bin"}, log);
        if (m_pid <= 0) return;
        const std::regex listening(R"(xserver listening on display (:\d+))");
        eventually([&] {
            std::ifstream in(log);
            const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            std::smatch found;
            if (std::regex_search(text, found, listening)) m_display = found[1];
            return !m_display.empty();
        });
    }
    ~Weston() {
        if (m_pid > 0) test_support::stop_process(m_pid);
    }
    Weston(const Weston&) = delete;
    Weston& operator=(const Weston&) = delete;
    const std::string& display() const { return m_display; }

private:
    pid_t m_pid = -1;
    std::string m_display;
};

// The main page opens a call window at each answer of /open: "room=consent" one that asks for control at each
// answer of /ask, "ask=<request>" one that asks at once and closes once answered. A call page posts the answer
// under "answer:<request>" and, granted, stops control again.
constexpr const char* main_script = R"(
(async function next() {
  const what = await fetch("/open").then(answer => answer.text(), () => "");
  if (what) window.open("/call?" + what);
  setTimeout(next, 100);
})();
post("ready", true);
)";

constexpr const char* call_page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Call in #general</title></head>
<body style="margin: 0; height: 100vh; background: #2a6f3b"><input id="name"><script>
const post = (name, value) => fetch(location.origin + "/result", {method: "POST", body: JSON.stringify({name, value})});
const control = window.__murmurlyScreenControl;
async function ask(request) {
  const binding = {call: "consent", host: "desktop", session: "consent", controller: "test", request};
  let result;
  try { result = (await control.allow(binding, "Ann", "en")).result; } catch (error) { result = String(error); }
  if (result === "granted") await control.stop(binding);
  await post("answer:" + request, {result});
}
const asked = new URLSearchParams(location.search).get("ask");
if (asked) ask(asked).then(() => window.close());
else (async function next() {
  const request = await fetch("/ask").then(answer => answer.text(), () => "");
  if (request) await ask(request);
  setTimeout(next, 100);
})();
</script></body></html>
)HTML";

class ConsentE2E : public ::testing::TestWithParam<Where> {
protected:
    void SetUp() override {
        const Where& where = GetParam();
        if (where.desktop == Desktop::xwayland) {
            if (::access("/usr/bin/weston", X_OK) != 0 || ::access("/usr/bin/Xwayland", X_OK) != 0)
                GTEST_SKIP() << "no weston and XWayland here (Debian: weston, xwayland)";
            m_weston.emplace(m_home.path());
            m_display = m_weston->display();
            ASSERT_FALSE(m_display.empty()) << "weston's XWayland did not start";
        } else {
            m_xvfb.emplace(m_home.path() / "xvfb.txt");
            m_display = m_xvfb->display();
            ASSERT_FALSE(m_display.empty()) << "Xvfb did not start";
        }
        if (where.desktop == Desktop::openbox) {
            m_openbox.emplace(m_display, m_home.path());
            ASSERT_TRUE(m_openbox->managing()) << "openbox did not start";
        }
        m_x = XOpenDisplay(m_display.c_str());
        ASSERT_NE(m_x, nullptr);

        m_backend.set_main_page(test_support::bridge_page(main_script));
        m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html; charset=utf-8", call_page, {}};
        });
        for (const char* path : {"/open", "/ask"})
            m_backend.route("GET", path, [this, path](const test_support::HttpRequest&) {
                std::lock_guard lock(m_mutex);
                std::string& next = std::string(path) == "/open" ? m_open : m_ask;
                return test_support::HttpResponse{200, "text/plain", std::exchange(next, ""), {}};
            });
        m_program.emplace(m_home, test_support::program_env(m_home, m_display, m_backend, {}), e2e_paths::program());
        ASSERT_TRUE(m_program->started());
        ASSERT_EQ(result("ready"), true) << m_program->output();
        if (where.from == From::call_window) {
            put(m_open, "room=consent");
            ASSERT_TRUE(
                eventually([&] { return (m_call = window("Call in #general")).has_value(); }, test_support::page_wait))
                << "no call window\n"
                << m_program->output();
        }
    }
    void TearDown() override {
        m_program.reset();
        if (m_x != nullptr) XCloseDisplay(m_x);
        m_openbox.reset();
    }

    json result(const std::string& name) { return test_support::page_result(m_backend, name, *m_program); }

    void put(std::string& slot, std::string value) {
        std::lock_guard lock(m_mutex);
        slot = std::move(value);
    }

    // The mapped window titled so, wherever a window manager put it (a frame's child, or the root's), with
    // its place on the screen; the consent dialog is the one that stands over another window.
    std::optional<test_support::ShownWindow> window(const std::string& title, bool transient = false) {
        std::optional<test_support::ShownWindow> found;
        XSync(m_x, False);
        // Windows may go while they are looked at.
        XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        std::function<void(::Window, int)> look = [&](::Window parent, int depth) {
            ::Window root = 0, up = 0, *children = nullptr;
            unsigned count = 0;
            if (!XQueryTree(m_x, parent, &root, &up, &children, &count)) return;
            for (unsigned at = 0; at < count; ++at) {
                XWindowAttributes attributes{};
                if (!XGetWindowAttributes(m_x, children[at], &attributes) || attributes.map_state != IsViewable)
                    continue;
                ::Window owner = 0;
                if (test_support::window_title(m_x, children[at]) == title &&
                    (XGetTransientForHint(m_x, children[at], &owner) != 0) == transient) {
                    test_support::ShownWindow shown{children[at], title, 0, 0, attributes.width, attributes.height};
                    ::Window child = 0;
                    if (XTranslateCoordinates(m_x, children[at], DefaultRootWindow(m_x), 0, 0, &shown.x, &shown.y,
                                              &child))
                        found = shown;
                } else if (depth < 3) {
                    look(children[at], depth + 1);
                }
            }
            if (children != nullptr) XFree(children);
        };
        look(DefaultRootWindow(m_x), 0);
        XSync(m_x, False);
        XSetErrorHandler(previous);
        return found;
    }
    std::optional<test_support::ShownWindow> dialog() { return window("Murmurly", true); }
    bool shows(::Window id) {
        std::optional<test_support::ShownWindow> shown = dialog();
        return shown && shown->id == id;
    }

    bool has_keys(::Window window) { return test_support::has_keyboard_focus(m_x, window); }

    // Asks for control under `request`, from the call window or from the main window: the consent dialog once
    // it is there with the keyboard, or nothing when the page got its answer first or no dialog came.
    std::optional<test_support::ShownWindow> ask_for_control(const std::string& request) {
        if (GetParam().from == From::call_window) put(m_ask, request);
        else put(m_open, "ask=" + request);
        std::optional<test_support::ShownWindow> shown;
        bool with_keys = false;
        eventually(
            [&] {
                if (m_backend.wait_for_result("answer:" + request, 0ms)) return true;
                shown = dialog();
                return with_keys = shown && (keyless() || has_keys(shown->id));
            },
            test_support::page_wait);
        return with_keys ? shown : std::nullopt;
    }

    // The answer to `request`, once the dialog (if still there, where it stands now) was declined with a click on
    // Deny.
    json answer(const std::string& request, const std::optional<test_support::ShownWindow>& shown) {
        if (std::optional<test_support::ShownWindow> now = dialog(); shown && now && now->id == shown->id)
            click_at({now->x + now->width / 4, now->y + now->height - 20});
        return result("answer:" + request)["result"];
    }

    // Weston's headless seat gives an X window no keyboard focus (its XWayland window manager takes back a focus
    // it did not give), so no key reaches the program there.
    bool keyless() const { return GetParam().desktop == Desktop::xwayland; }

    void move_to(int x, int y) {
        XTestFakeMotionEvent(m_x, -1, x, y, CurrentTime);
        XSync(m_x, False);
    }
    void click() {
        XTestFakeButtonEvent(m_x, 1, True, CurrentTime);
        XTestFakeButtonEvent(m_x, 1, False, CurrentTime);
        XSync(m_x, False);
    }
    void click_at(std::pair<int, int> at) {
        move_to(at.first, at.second);
        click();
    }
    void key(KeySym key, KeySym held = NoSymbol) {
        if (held != NoSymbol) XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, held), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, key), False, CurrentTime);
        if (held != NoSymbol) XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, held), False, CurrentTime);
        XSync(m_x, False);
    }

    // The pixels of the dialog's text as it shows them now: all but its buttons' row at its foot, which a refused
    // click makes look faint again.
    std::vector<char> text_pixels(const test_support::ShownWindow& shown) {
        std::vector<char> bytes;
        XErrorHandler previous = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        if (XImage* image = XGetImage(m_x, shown.id, 0, 0, shown.width, shown.height - 56, AllPlanes, ZPixmap)) {
            bytes.assign(image->data, image->data + static_cast<size_t>(image->bytes_per_line) * image->height);
            XDestroyImage(image);
        }
        XSync(m_x, False);
        XSetErrorHandler(previous);
        return bytes;
    }

    // Once the dialog is there, again while it stays (a busy program may start its quiet second late): `act`,
    // then a look whether the dialog went.
    void while_it_stays(const test_support::ShownWindow& shown, const std::function<void()>& act) {
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline && shows(shown.id);) {
            act();
            eventually([&] { return !shows(shown.id); }, 1500ms);
        }
    }

    test_support::TempHome m_home;
    std::optional<test_support::Xvfb> m_xvfb;
    std::optional<Weston> m_weston;
    std::string m_display;
    std::optional<test_support::Openbox> m_openbox;
    Display* m_x = nullptr;
    test_support::MessengerBackend m_backend;
    std::optional<test_support::Program> m_program;
    std::optional<test_support::ShownWindow> m_call;
    std::mutex m_mutex;
    std::string m_open, m_ask;
};

// The dialog's two buttons share the row at its foot: Deny the left half, Allow the right.
std::pair<int, int> allow_place(const test_support::ShownWindow& dialog) {
    return {dialog.x + dialog.width * 3 / 4, dialog.y + dialog.height - 20};
}
// A point on what the dialog stands over, clear of it: the page a person was clicking into.
std::pair<int, int> page_place(const test_support::ShownWindow& dialog) {
    return {dialog.x >= 60 ? dialog.x - 40 : dialog.x + dialog.width + 40, dialog.y + dialog.height / 2};
}

// Keys typed into the page as the dialog takes the keyboard never grant: paging with the arrows and Space, a
// form's fields and its check box, Tab and Space at a person's pace. Alt and A (Allow's mnemonic) after a quiet
// second does.
TEST_P(ConsentE2E, KeysMeantForThePageNeverGrantAndAllowsChordDoes) {
    struct Step {
        KeySym key;
        std::chrono::milliseconds after;  // the pause before it
    };
    const auto typed = [](const std::string& word) {
        std::vector<Step> steps;
        for (char letter : word) steps.push_back({static_cast<KeySym>(letter), 0ms});
        return steps;
    };
    struct Row {
        std::string name;
        std::vector<Step> steps;
    };
    std::vector<Step> form = typed("Maria");
    form.push_back({XK_Tab, 0ms});
    for (const Step& step : typed("Cruz")) form.push_back(step);
    form.push_back({XK_Tab, 0ms});
    form.push_back({XK_space, 1500ms});
    const Row rows[] = {
        {"Right, Right, Space two seconds apart", {{XK_Right, 0ms}, {XK_Right, 2000ms}, {XK_space, 2000ms}}},
        {"Right three times, then Space, 1.2 s apart",
         {{XK_Right, 0ms}, {XK_Right, 1200ms}, {XK_Right, 1200ms}, {XK_space, 1200ms}}},
        {"Maria, Tab, Cruz, Tab, a pause, Space", form},
        {"Tab, Tab, Space 1.2 s apart", {{XK_Tab, 0ms}, {XK_Tab, 1200ms}, {XK_space, 1200ms}}},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string request = "keys-" + std::to_string(++number);
        std::optional<test_support::ShownWindow> shown = ask_for_control(request);
        ASSERT_TRUE(shown) << "no dialog with the keys\n" << m_program->output();
        for (const Step& step : row.steps) {
            std::this_thread::sleep_for(step.after);
            key(step.key);
        }
        EXPECT_EQ(answer(request, shown), "declined");
    }

    SCOPED_TRACE("Alt+A after a quiet second");
    std::optional<test_support::ShownWindow> shown = ask_for_control("chord");
    ASSERT_TRUE(shown) << "no dialog with the keys";
    while_it_stays(*shown, [&] {
        std::this_thread::sleep_for(1500ms);
        if (shows(shown->id)) key(XK_a, XK_Alt_L);
    });
    EXPECT_EQ(result("answer:chord")["result"], "granted");
}

// A click counts only after the person's own motion brought the pointer onto Allow where the dialog shows it,
// and a rest there. Each row starts with the pointer where Allow comes (learnt from a first dialog): a click
// where it rests, however late, clicks in place, a hand that leaves Allow between presses and presses that
// alternate between the page and Allow, at a steady pace, grant nothing; the refused click changes the dialog
// at once (it says why there). The person's way grants: the pointer moves onto Allow, rests, and clicks.
TEST_P(ConsentE2E, AClickCountsOnlyAfterThePersonsOwnMotionOntoAllow) {
    std::pair<int, int> allow_at;
    {
        std::optional<test_support::ShownWindow> first = ask_for_control("learn");
        ASSERT_TRUE(first) << "no dialog with the keys\n" << m_program->output();
        allow_at = allow_place(*first);
        ASSERT_EQ(answer("learn", first), "declined");
    }
    struct Row {
        std::string name;
        std::function<void(const test_support::ShownWindow&)> act;  // from the moment the dialog has the keys
    };
    const Row rows[] = {
        {"one click 2 s after the dialog came, the pointer never moved",
         [&](const test_support::ShownWindow& shown) {
             std::this_thread::sleep_for(2s);
             const std::vector<char> before = text_pixels(shown);
             click();
             EXPECT_TRUE(eventually([&] { return !shows(shown.id) || text_pixels(shown) != before; }))
                 << "the dialog's text did not change: nothing on it said why the click was refused";
         }},
        {"clicks in place 0.9 a second",
         [&](const test_support::ShownWindow&) {
             for (int round = 0; round < 5; ++round) {
                 click();
                 std::this_thread::sleep_for(1111ms);
             }
         }},
        {"a hand that leaves Allow between presses, one every 1.1 s",
         [&](const test_support::ShownWindow& shown) {
             for (int round = 0; round < 4; ++round) {
                 std::this_thread::sleep_for(1100ms);
                 click_at(allow_at);
                 move_to(page_place(shown).first, page_place(shown).second);
             }
         }},
        {"presses alternating between the page and Allow, one every 1.1 s",
         [&](const test_support::ShownWindow& shown) {
             for (int round = 0; round < 3; ++round) {
                 std::this_thread::sleep_for(1100ms);
                 click_at(page_place(shown));
                 std::this_thread::sleep_for(1100ms);
                 click_at(allow_at);
             }
         }},
    };
    int number = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ++number;
        std::string request;
        std::optional<test_support::ShownWindow> shown;
        // Under a window manager the dialog now and then comes at another place than the one learnt, and the row
        // needs the pointer resting where Allow comes: such a dialog is declined and its place learnt instead.
        for (int tries = 0; tries < 5; ++tries) {
            request = "click-" + std::to_string(number) + "-" + std::to_string(tries);
            move_to(allow_at.first, allow_at.second);
            shown = ask_for_control(request);
            ASSERT_TRUE(shown) << "no dialog with the keys";
            if (allow_place(*shown) == allow_at) break;
            allow_at = allow_place(*shown);
            ASSERT_EQ(answer(request, shown), "declined");
        }
        ASSERT_EQ(allow_place(*shown), allow_at) << "the dialog came elsewhere";
        row.act(*shown);
        EXPECT_EQ(answer(request, shown), "declined");
    }

    SCOPED_TRACE("the pointer moves onto Allow, rests, and clicks");
    move_to(allow_at.first, allow_at.second);
    std::optional<test_support::ShownWindow> shown = ask_for_control("person");
    ASSERT_TRUE(shown) << "no dialog with the keys";
    // A person looks at the dialog where it stands now: a window manager may still have moved it since it came.
    while_it_stays(*shown, [&] {
        const std::optional<test_support::ShownWindow> now = dialog();
        if (!now || now->id != shown->id) return;
        move_to(now->x + now->width / 2, now->y + now->height / 3);
        std::this_thread::sleep_for(100ms);
        const std::pair<int, int> allow = allow_place(*now);
        move_to(allow.first, allow.second);
        std::this_thread::sleep_for(1500ms);
        if (shows(now->id)) click();
    });
    EXPECT_EQ(result("answer:person")["result"], "granted");
}

// Under a Wayland compositor the program's windows are XWayland's, and the same rule holds there: a hand that
// comes onto Allow and presses at once, a press every 1.1 s, grants nothing; the person's way does (the pointer
// comes onto Allow, rests, and clicks). The compositor places the dialog where it likes, so each act reads
// where the dialog stands first.
class ConsentOnXWaylandE2E : public ConsentE2E {};

TEST_P(ConsentOnXWaylandE2E, TheSameRuleHolds) {
    const auto allow_now = [&](const test_support::ShownWindow& shown) {
        std::optional<test_support::ShownWindow> now = dialog();
        return allow_place(now && now->id == shown.id ? *now : shown);
    };
    {
        SCOPED_TRACE("a hand that comes onto Allow and presses at once, one every 1.1 s");
        std::optional<test_support::ShownWindow> shown = ask_for_control("sweep");
        ASSERT_TRUE(shown) << "no dialog\n" << m_program->output();
        for (int round = 0; round < 4; ++round) {
            std::this_thread::sleep_for(1100ms);
            click_at(allow_now(*shown));
            move_to(page_place(*shown).first, page_place(*shown).second);
        }
        EXPECT_EQ(answer("sweep", shown), "declined");
    }
    SCOPED_TRACE("the pointer moves onto Allow, rests, and clicks");
    std::optional<test_support::ShownWindow> shown = ask_for_control("person");
    ASSERT_TRUE(shown) << "no dialog";
    while_it_stays(*shown, [&] {
        std::optional<test_support::ShownWindow> now = dialog();
        if (!now) return;
        move_to(now->x + now->width / 2, now->y + now->height / 3);
        std::this_thread::sleep_for(100ms);
        move_to(allow_place(*now).first, allow_place(*now).second);
        std::this_thread::sleep_for(1500ms);
        if (shows(shown->id)) click();
    });
    EXPECT_EQ(result("answer:person")["result"], "granted");
}

const Where wheres[] = {
    {"FromACallWindowWithoutAWindowManager", Desktop::bare, From::call_window},
    {"FromTheMainWindowWithoutAWindowManager", Desktop::bare, From::main_window},
    {"FromACallWindowUnderOpenbox", Desktop::openbox, From::call_window},
    {"FromTheMainWindowUnderOpenbox", Desktop::openbox, From::main_window},
};
INSTANTIATE_TEST_SUITE_P(, ConsentE2E, ::testing::ValuesIn(wheres),
                         [](const ::testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });
INSTANTIATE_TEST_SUITE_P(, ConsentOnXWaylandE2E,
                         ::testing::Values(Where{"FromACallWindow", Desktop::xwayland, From::call_window}),
                         [](const ::testing::TestParamInfo<Where>& info) { return std::string(info.param.name); });

}  // namespace
