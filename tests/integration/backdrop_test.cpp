// A window's backdrop in a real web view: the page's colour reaches the web view and the window, a resize
// measures the page again, and a page without a background changes nothing. The display comes from
// shell_test.cpp.
#include "lib/backdrop.hpp"
#include "platform/shell.hpp"
#include "support/app_watchdog.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cmath>

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace {

using test_support::HttpRequest;
using test_support::HttpResponse;

using test_support::html;

struct Seen {
    GdkRGBA view{};
    GdkRGBA window{};
};

Seen seen_of(shell::Window& window) {
    Seen seen;
    window.with_web_view([&seen](void* view) {
        webkit_web_view_get_background_color(WEBKIT_WEB_VIEW(view), &seen.view);
        GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        GtkStyleContext* style = gtk_widget_get_style_context(top);
        GdkRGBA* colour = nullptr;
        gtk_style_context_get(style, gtk_style_context_get_state(style), "background-color", &colour, nullptr);
        if (colour != nullptr) seen.window = *colour;
        gdk_rgba_free(colour);
    });
    return seen;
}

bool is(const GdkRGBA& colour, int red, int green, int blue) {
    auto byte = [](double part) { return static_cast<int>(part * 255.0 + 0.5); };
    return byte(colour.red) == red && byte(colour.green) == green && byte(colour.blue) == blue && colour.alpha == 1.0;
}

// Runs an application whose window "main" shows the server's page with its backdrop installed; `step` is
// asked every 20 ms on the main loop until it answers true. The invoke handler, when given, gets the page's
// calls.
void run_window(const std::string& url, std::function<bool(shell::App&, shell::Window&)> step,
                std::function<bool(shell::App&, shell::Invoke)> invoked = {}) {
    shell::Builder builder;
    shell::App* running = nullptr;
    builder.invoke_handler([&](shell::Invoke invoke) { return invoked && invoked(*running, std::move(invoke)); });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.url = url;
        spec.width = 400;
        spec.height = 300;
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        backdrop::install_backdrop(app, **made);
        return {};
    });
    auto app = builder.build({"app.murmurly.test", "Test", "1"});
    ASSERT_TRUE(app.has_value()) << app.error();
    running = app->get();
    struct Poll {
        shell::App* app;
        std::function<bool(shell::App&, shell::Window&)> step;
        bool done = false;
    } poll{running, step};
    guint poller = g_timeout_add(
        20,
        +[](gpointer data) -> gboolean {
            auto* poll = static_cast<Poll*>(data);
            shell::Window* window = poll->app->window("main");
            if (!poll->done && window != nullptr && poll->step(*poll->app, *window)) {
                poll->done = true;
                poll->app->exit(0);
            }
            return G_SOURCE_CONTINUE;
        },
        &poll);
    EXPECT_EQ(test_support::run_with_watchdog(**app, "the window never showed what the test waits for"), 0);
    g_source_remove(poller);
}

TEST(Backdrop, TheWindowTakesThePagesColourAndMeasuresItAgainWhenResized) {
    test_support::TempHome home;
    test_support::HttpServer server;
    server.route("GET", "/", [](const HttpRequest&) {
        return html(R"(<!doctype html><html><head><style>
html { background: transparent; } body { margin: 0; background: rgb(18, 18, 20); }
</style></head><body></body></html>)");
    });
    int stage = 0;
    run_window(server.origin() + "/", [&](shell::App&, shell::Window& window) {
        Seen seen = seen_of(window);
        if (stage == 0 && is(seen.view, 18, 18, 20) && is(seen.window, 18, 18, 20)) {
            // The page changes its colour on its own; the next size change measures it.
            window.evaluate_script("document.body.style.background = 'rgb(200, 10, 10)'; 0", [&window](auto) {
                window.with_web_view([](void* view) {
                    GtkWindow* top = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(view)));
                    gtk_window_resize(top, 480, 360);
                });
            });
            stage = 1;
        }
        return stage == 1 && is(seen.view, 200, 10, 10) && is(seen.window, 200, 10, 10);
    });
    EXPECT_EQ(stage, 1);
}

TEST(Backdrop, APageWithoutABackgroundShowsTheWindowsColour) {
    test_support::TempHome home;
    test_support::HttpServer server;
    // The page counts the measurements (each reads the root's computed style) and reports once the one
    // after its load and the one half a second later have both run.
    server.route("GET", "/", [](const HttpRequest&) {
        return html(R"(<!doctype html><html><head><style>html, body { background: transparent; }</style>
<script>
let measured = 0;
const computed = window.getComputedStyle;
window.getComputedStyle = function (element, ...rest) {
  if (element === document.documentElement && ++measured === 2)
    setTimeout(() => window.__murmurlyShell.invoke("measured", {}), 0);
  return computed.call(window, element, ...rest);
};
</script></head><body></body></html>)");
    });
    std::optional<Seen> at_second;
    std::optional<backdrop::Rgb> kept;
    run_window(
        server.origin() + "/", [&](shell::App&, shell::Window&) { return at_second.has_value(); },
        [&](shell::App& app, shell::Invoke invoke) {
            if (invoke.command != "measured") return false;
            if (shell::Window* window = app.window("main")) {
                at_second = seen_of(*window);
                kept = backdrop::window_colour(*window);
            }
            invoke.responder.resolve(nullptr);
            return true;
        });
    ASSERT_TRUE(at_second.has_value());
    // The web view shows the window's own colour, the theme's, never the engine's white.
    auto byte = [](double part) { return static_cast<int>(std::lround(part * 255)); };
    const GdkRGBA& window = at_second->window;
    EXPECT_TRUE(is(at_second->view, byte(window.red), byte(window.green), byte(window.blue)))
        << at_second->view.red << "," << at_second->view.green << "," << at_second->view.blue;
    EXPECT_FALSE(is(at_second->view, 255, 255, 255));
    EXPECT_EQ(kept, std::nullopt);
}

}  // namespace
