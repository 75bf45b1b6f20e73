// A page load in the main window's view against one in a bare WebKitGTK view: the time from the start of the
// navigation to the load event, as the page's own navigation timing tells it (with two marks on the way: the
// response's end and the parsed document), and from the load asked to the engine's load-finished. Both views load the
// same page from a loopback server, by turns. The main window's view is the program's own: the shell with every
// plugin's page script and the main window's, every command answered at once. Runs on an Xvfb of its own.
//
//     page_load_bench [loads] [stages] [without...]
//
// `without` names what the main window's view leaves out, to see what each costs: a plugin's script
// ("murmurly-notify") or one of the window's own scripts ("main_window"). `stages` marks the page's time as each
// page script starts, when the page scripts are done and when the DOMContentLoaded handlers begin and end (both
// views get the small first and last scripts that mark), and prints each mark's median and mean from the
// response's end: the timer counts whole milliseconds, so only the means over many loads tell a part of one.

#include "lib/config.hpp"
#include "lib/page_scripts.hpp"
#include "lib/run.hpp"
#include "lib/setup.hpp"
#include "platform/shell.hpp"
#include "support/http_server.hpp"
#include "support/page_plugins.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A small page of the kind the messenger shows: a head with a title bar marker, a style sheet, a list and a
// script of its own.
std::string bench_page() {
    std::string page = R"HTML(<!doctype html>
<html lang="en" data-accent="sky"><head><meta charset="utf-8"><title>Inbox</title>
<meta name="murmurly-titlebar" content="1">
<style>
body { margin: 0; font: 14px/1.4 sans-serif; }
header { height: 48px; display: flex; align-items: center; gap: 8px; padding: 0 80px; background: #eef; }
li { padding: 6px 12px; border-bottom: 1px solid #ddd; }
</style></head>
<body><header data-window-drag="true"><button>New</button><input placeholder="Search"></header><ul>
)HTML";
    for (int at = 0; at < 60; ++at)
        page += "<li><b>Person " + std::to_string(at) + "</b> a message of the inbox, number " + std::to_string(at) +
                "</li>\n";
    page +=
        "</ul><script>document.title = \"Inbox (\" + document.querySelectorAll(\"li\").length + \")\";</script>"
        "</body></html>\n";
    return page;
}

// From the navigation's start, in the page's own timing: the response's end, the document parsed, the load event,
// then the stages' marks in the order they were made, as name and time.
constexpr const char* timing_script =
    "(() => { const t = performance.getEntriesByType('navigation')[0];"
    " return [t.responseEnd, t.domInteractive, t.loadEventStart].concat(window.__benchStages || []); })()";
constexpr int marks = 3;

// The stages' first script runs before every page script of the application and the last after them; the
// DOMContentLoaded handlers that each adds run first and last.
std::string mark(const std::string& name) {
    return "window.__benchStages.push(\"" + name + "\", performance.now());\n";
}
const std::string first_stage_script = "window.__benchStages = [];\n" + mark("first page script") +
                                       "document.addEventListener(\"DOMContentLoaded\", () => {" +
                                       mark("DOMContentLoaded handlers begin") + "});\n";
const std::string last_stage_script = mark("page scripts done") +
                                      "document.addEventListener(\"DOMContentLoaded\", () => {" +
                                      mark("DOMContentLoaded handlers end") + "});\n";

struct Figures {
    std::vector<double> in_page[marks];  // ms from the navigation's start
    std::vector<double> native;          // ms, load asked to load finished
    // ms from the response's end, by mark, in the order the marks first came
    std::map<std::string, std::vector<double>> stages;
    std::vector<std::string> stage_order;
};

struct View {
    const char* name;
    std::string url;
    WebKitWebView* view = nullptr;
    Figures figures;
};

struct Run {
    int warm = 3;
    int loads = 40;
    View views[2] = {{"main window (every page script)"}, {"bare WebKitGTK view"}};
    int done = 0;  // loads finished, both views together
    int turn = 0;  // the view that loads now
    Clock::time_point asked;
    shell::App* app = nullptr;
};

void next_load(Run& run) {
    if (run.done == 2 * (run.warm + run.loads)) {
        run.app->exit(0);
        return;
    }
    run.turn = run.done % 2;
    run.asked = Clock::now();
    webkit_web_view_load_uri(run.views[run.turn].view, run.views[run.turn].url.c_str());
}

double number_at(JSCValue* list, unsigned at) {
    JSCValue* one = jsc_value_object_get_property_at_index(list, at);
    double number = jsc_value_to_double(one);
    g_object_unref(one);
    return number;
}

void read_figures(JSCValue* list, Figures& figures) {
    for (int at = 0; at < marks; ++at) figures.in_page[at].push_back(number_at(list, at));
    JSCValue* length = jsc_value_object_get_property(list, "length");
    unsigned count = static_cast<unsigned>(jsc_value_to_int32(length));
    g_object_unref(length);
    if (count <= marks) return;
    const double response_end = figures.in_page[0].back();
    auto add = [&figures](const std::string& name, double value) {
        auto [place, added] = figures.stages.try_emplace(name);
        if (added) figures.stage_order.push_back(name);
        place->second.push_back(value);
    };
    // A mark made more than once in a load (a script run twice) keeps its first.
    std::set<std::string> seen;
    for (unsigned at = marks; at + 1 < count; at += 2) {
        JSCValue* name_value = jsc_value_object_get_property_at_index(list, at);
        char* text = jsc_value_to_string(name_value);
        std::string name = text != nullptr ? text : "";
        g_free(text);
        g_object_unref(name_value);
        if (seen.insert(name).second) add(name, number_at(list, at + 1) - response_end);
    }
    add("document parsed", figures.in_page[1].back() - response_end);
    add("load event", figures.in_page[2].back() - response_end);
}

void on_timing(GObject* source, GAsyncResult* result, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
    View& view = run.views[run.turn];
    if (value != nullptr) {
        if (run.done / 2 >= run.warm) read_figures(value, view.figures);
        g_object_unref(value);
    } else {
        std::fprintf(stderr, "the timing was not read: %s\n", error != nullptr ? error->message : "?");
        g_clear_error(&error);
    }
    ++run.done;
    next_load(run);
}

void on_load_changed(WebKitWebView* web_view, WebKitLoadEvent event, gpointer data) {
    auto& run = *static_cast<Run*>(data);
    View& view = run.views[run.turn];
    const char* uri = webkit_web_view_get_uri(web_view);
    if (event != WEBKIT_LOAD_FINISHED || web_view != view.view || uri == nullptr || uri != view.url) return;
    if (run.done / 2 >= run.warm)
        view.figures.native.push_back(std::chrono::duration<double, std::milli>(Clock::now() - run.asked).count());
    webkit_web_view_evaluate_javascript(web_view, timing_script, -1, nullptr, nullptr, nullptr, &on_timing, &run);
}

std::string summary(std::vector<double> values) {
    if (values.empty()) return "none";
    std::sort(values.begin(), values.end());
    size_t half = values.size() / 2;
    double median = values.size() % 2 ? values[half] : (values[half - 1] + values[half]) / 2;
    char text[96];
    std::snprintf(text, sizeof text, "%6.1f ms (%.1f-%.1f)", median, values.front(), values.back());
    return text;
}

// A stage's mean besides its median: the marks count whole milliseconds.
void print_stages(const Figures& figures, size_t loads) {
    if (figures.stage_order.empty()) return;
    std::printf("  from the response's end (median, range; mean; loads that made the mark), by mean\n");
    std::vector<std::pair<double, std::string>> rows;
    for (const std::string& name : figures.stage_order) {
        const std::vector<double>& values = figures.stages.at(name);
        double sum = 0;
        for (double value : values) sum += value;
        rows.emplace_back(sum / values.size(), name);
    }
    std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [mean, name] : rows) {
        const std::vector<double>& values = figures.stages.at(name);
        std::printf("    %-32s %s; %5.2f ms; %zu of %zu\n", name.c_str(), summary(values).c_str(), mean, values.size(),
                    loads);
    }
}

}  // namespace

int main(int argc, char** argv) {
    Run run;
    std::set<std::string> without;
    bool stages = false;
    for (int at = 1; at < argc; ++at) {
        if (at == 1 && std::atoi(argv[at]) > 0) run.loads = std::atoi(argv[at]);
        else if (std::string(argv[at]) == "stages") stages = true;
        else without.insert(argv[at]);
    }

    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    if (!test_support::use_as_desktop(xvfb)) return 1;
    // A server for each view: the test server answers one connection at a time, and a view's network process
    // may hold a connection open that it has not sent on yet, which would keep the other view's request waiting
    // until the engine gives that connection up, a minute later. Rarely a view does it to itself: one load
    // then shows a minute.
    test_support::HttpServer servers[2];
    const std::string page = bench_page();
    for (int at = 0; at < 2; ++at) {
        servers[at].route("GET", "/", [&page](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html; charset=utf-8", page, {{"Cache-Control", "no-store"}}};
        });
        run.views[at].url = servers[at].origin() + "/";
    }

    lib::AppContext context = lib::build_app_context();
    shell::Builder builder;
    if (stages) {
        shell::Plugin first;
        first.name = "bench-stages";
        first.init_script = first_stage_script;
        builder.plugin(std::move(first));
    }
    std::vector<shell::Plugin> plugins = test_support::page_plugins();
    for (shell::Plugin& plugin : plugins) {
        if (without.contains(plugin.name)) plugin.init_script.clear();
        if (stages && !plugin.init_script.empty()) plugin.init_script = mark(plugin.name) + plugin.init_script;
    }
    lib::register_plugins(builder, context, std::move(plugins));
    builder.invoke_handler([](shell::Invoke invoke) {
        invoke.responder.resolve(nullptr);
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        lib::WindowConfig config;
        config.label = "main";
        config.title = "bench";
        config.width = 1000;
        config.height = 700;
        config.visible = true;
        shell::WindowSpec spec = lib::main_window_spec(config);
        std::erase_if(spec.init_scripts, [&](const std::string& script) {
            for (const char* name : {"entity_windows", "main_window"})
                if (without.contains(name) && script == lib::page_script(name)) return true;
            return false;
        });
        if (stages) {
            for (std::string& script : spec.init_scripts)
                for (const char* name : {"entity_windows", "main_window"})
                    if (script == lib::page_script(name)) script = mark(name) + script;
            spec.init_scripts.push_back(last_stage_script);
        }
        auto made = app.create_window(std::move(spec));
        if (!made) return std::unexpected(made.error());
        (*made)->with_web_view([&run](void* view) { run.views[0].view = static_cast<WebKitWebView*>(view); });

        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_default_size(GTK_WINDOW(window), config.width, config.height);
        if (stages) {
            WebKitUserContentManager* marks_only = webkit_user_content_manager_new();
            const std::string both = first_stage_script + last_stage_script;
            WebKitUserScript* script =
                webkit_user_script_new(both.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
            webkit_user_content_manager_add_script(marks_only, script);
            webkit_user_script_unref(script);
            run.views[1].view =
                WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", marks_only, nullptr));
            g_object_unref(marks_only);
        } else {
            run.views[1].view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        }
        gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(run.views[1].view));
        gtk_widget_show_all(window);
        for (View& view : run.views) g_signal_connect(view.view, "load-changed", G_CALLBACK(on_load_changed), &run);
        return {};
    });
    auto app = builder.build({context.identifier, "Bench", "1"});
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    run.app = app->get();
    shell::run_on_main([&run] { next_load(run); });
    int status = (*app)->run();

    std::printf("page load, %d loads a view after %d to warm up (median, range)\n", run.loads, run.warm);
    for (const View& view : run.views) {
        std::printf("%s\n  navigation start -> load event   %s\n", view.name, summary(view.figures.in_page[2]).c_str());
        std::printf("    -> response end                %s\n", summary(view.figures.in_page[0]).c_str());
        std::printf("    -> document parsed             %s\n", summary(view.figures.in_page[1]).c_str());
        std::printf("  load asked -> load finished      %s\n", summary(view.figures.native).c_str());
        print_stages(view.figures, view.figures.in_page[0].size());
    }
    return status;
}
