// A window's page view on the real engine: closing a window asks its page, however busy the page's process
// is, and the application's navigation and load hooks see nothing of it. The display comes from shell_test.cpp.
#include "platform/page_view.hpp"
#include "platform/shell.hpp"
#include "support/app_watchdog.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <gtk/gtk.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <gdk/gdkx.h>
#include <X11/extensions/XTest.h>

namespace {

namespace page_view = platform::page_view;

// Each close is asked while the page's process is busy with a long stretch of its own work: the engine's own
// try-close gives up on such a page before it can ask anything. The first close comes with the person's click,
// which is what lets a page put its beforeunload question at all.
constexpr const char* busy_page = R"(<!doctype html><body style="margin: 0; height: 100vh"><script>
addEventListener("beforeunload", event => { event.preventDefault(); event.returnValue = "unsaved"; });
function askToClose() {
  window.__murmurlyShell.invoke("close", {});
  const end = performance.now() + 400;
  while (performance.now() < end);
}
let clicked = false;
document.addEventListener("click", () => {
  if (!clicked) askToClose();
  clicked = true;
});
addEventListener("load", () => window.__murmurlyShell.invoke("ready", {}));
</script></body>)";

// What the application saw once the first close was asked, in order: "asked", "navigation <url>", "load <url>",
// "question", "stayed at <the page's address> shown as <the window's>", "closed".
struct Seen {
    shell::App* app = nullptr;
    std::vector<std::string> events;
    bool asked = false;  // the first close was asked
    int questions = 0;
};

// Clicks the middle of the window until its page asks to close, as it does on its first click: the window may
// not be on the screen yet when its page has loaded.
gboolean click_until_seen(gpointer data) {
    auto* seen = static_cast<Seen*>(data);
    if (seen->asked) return G_SOURCE_REMOVE;
    shell::Window* window = seen->app->window("call-1");
    if (window == nullptr) return G_SOURCE_REMOVE;
    window->with_web_view([](void* view) {
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GdkWindow* gdk = gtk_widget_get_window(top);
        if (gdk == nullptr || !gtk_widget_get_mapped(top)) return;
        // A person's click: the engine lets only real input count as the person's interaction.
        int x = 0, y = 0;
        gdk_window_get_origin(gdk, &x, &y);
        Display* display = GDK_WINDOW_XDISPLAY(gdk);
        XTestFakeMotionEvent(display, -1, x + gdk_window_get_width(gdk) / 2, y + gdk_window_get_height(gdk) / 2,
                             CurrentTime);
        XTestFakeButtonEvent(display, 1, True, CurrentTime);
        XTestFakeButtonEvent(display, 1, False, CurrentTime);
        XFlush(display);
    });
    return G_SOURCE_CONTINUE;
}

// "Stay" leaves the page where it was (its address too: the shell knows its calls by it); "Leave" closes it.
TEST(PageView, ACloseAsksABusyPageAndNoNavigationOrLoadHookSeesIt) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", busy_page, {}};
    });
    Seen seen;
    auto hooks = std::make_shared<page_view::Hooks>();
    hooks->page_closed = [&seen](shell::App& app, const std::string&) {
        seen.events.push_back("closed");
        app.exit(0);
    };
    // The first question is answered "Stay", the second "Leave".
    hooks->before_unload = [&seen](shell::App& app, const std::string& label, std::function<void(bool)> answer) {
        seen.events.push_back("question");
        bool leave = ++seen.questions > 1;
        answer(leave);
        if (leave) return;
        // The answer reaches the page on a later turn; the page tells where it is only once it has it.
        (void)shell::run_on_main([&seen, &app, label] {
            shell::Window* window = app.window(label);
            if (window == nullptr) return;
            window->evaluate_script(
                "location.href", [&seen, &app, label](std::expected<std::string, std::string> href) {
                    shell::Window* window = app.window(label);
                    if (window == nullptr) return;
                    seen.events.push_back("stayed at " + href.value_or(href.error()) + " shown as " + window->url());
                    window->evaluate_script("askToClose()");
                });
        });
    };

    shell::Builder builder;
    builder.plugin({.name = "watch",
                    .navigation =
                        [&seen](shell::Window&, const std::string& url) {
                            if (seen.asked) seen.events.push_back("navigation " + url);
                            return true;
                        },
                    .page_load =
                        [&seen](shell::Window&, const std::string& url, shell::PageLoad) {
                            if (seen.asked) seen.events.push_back("load " + url);
                        }});
    builder.invoke_handler([&seen](shell::Invoke invoke) -> bool {
        invoke.responder.resolve(nullptr);
        if (invoke.command == "ready") g_timeout_add(200, click_until_seen, &seen);
        if (invoke.command == "close") {
            seen.asked = true;
            seen.events.push_back("asked");
            if (shell::Window* window = seen.app->window("call-1")) page_view::try_close(*window);
        }
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        seen.app = &app;
        shell::WindowSpec spec;
        spec.label = "call-1";
        spec.url = server.origin() + "/";
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        page_view::attach(app, **made, hooks);
        return {};
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    EXPECT_EQ(test_support::run_with_watchdog(**app, "the window was not closed"), 0);

    EXPECT_EQ(seen.events,
              (std::vector<std::string>{"asked", "question",
                                        "stayed at \"" + server.origin() + "/\" shown as " + server.origin() + "/",
                                        "asked", "question", "closed"}));
}

}  // namespace
