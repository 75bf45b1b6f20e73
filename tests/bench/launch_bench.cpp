// The program's launch against a bare WebKitGTK window's: the time from starting the process to its page's load
// event, as the loopback server that serves the page hears it (the page posts at its load event), by turns. Twice:
// each launch in a fresh HOME (the engine's and GStreamer's caches built anew, as at a first start), then each in
// one HOME made ready by a first launch. The program is the end-to-end build of it, whose frontend is the
// server's address; the bare window is this benchmark again (`--bare URL`): a GTK window holding one web view.
// Runs on an Xvfb of its own.
//
//     launch_bench [launches]        (5 of each kind in each HOME unless told)

#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A small page of the kind the messenger shows, which tells the server its load event.
std::string bench_page() {
    std::string page = R"HTML(<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Inbox</title>
<style>
body { margin: 0; font: 14px/1.4 sans-serif; }
header { height: 48px; display: flex; align-items: center; gap: 8px; padding: 0 80px; background: #eef; }
li { padding: 6px 12px; border-bottom: 1px solid #ddd; }
</style></head>
<body><header><button>New</button><input placeholder="Search"></header><ul>
)HTML";
    for (int at = 0; at < 60; ++at)
        page += "<li><b>Person " + std::to_string(at) + "</b> a message of the inbox, number " + std::to_string(at) +
                "</li>\n";
    page +=
        "</ul><script>addEventListener(\"load\", () => fetch(\"/loaded\", {method: \"POST\", body: \"\"}));</script>"
        "</body></html>\n";
    return page;
}

int bare_window(const char* url) {
    gtk_init(nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1200, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), url);
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}

enum class Kind { program, bare };

// One launch: from the process's start to its page's load event; nothing when the page did not load in a minute.
std::optional<double> launch(Kind kind, const std::string& display, const test_support::TempHome& home) {
    test_support::MessengerBackend server;
    server.set_main_page(bench_page());
    auto loaded = std::make_shared<std::promise<Clock::time_point>>();
    auto heard = loaded->get_future();
    auto once = std::make_shared<std::once_flag>();
    server.route("POST", "/loaded", [loaded, once](const test_support::HttpRequest&) {
        Clock::time_point now = Clock::now();
        std::call_once(*once, [&] { loaded->set_value(now); });
        return test_support::HttpResponse{204, "text/plain", "", {}};
    });
    std::vector<std::string> env = test_support::program_env(home, display, server);
    std::vector<std::string> argv;
    if (kind == Kind::program) argv = {MURMURLY_BENCH_PROGRAM};
    else argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--bare", server.origin() + "/"};
    Clock::time_point start = Clock::now();
    pid_t pid = test_support::spawn_process(argv, env, home.path() / "output.txt");
    std::optional<double> took;
    if (pid > 0 && heard.wait_until(start + 60s) == std::future_status::ready)
        took = std::chrono::duration<double, std::milli>(heard.get() - start).count();
    test_support::stop_process(pid);
    if (!took) std::fprintf(stderr, "launch_bench: no load event; it said:\n%s\n",
                            test_support::read_file(home.path() / "output.txt").c_str());
    return took;
}

struct Figures {
    std::vector<double> program, bare;
};

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void print(const char* title, const Figures& figures) {
    std::printf("%s\n", title);
    for (auto [name, values] : {std::pair{"program", &figures.program}, std::pair{"bare view", &figures.bare}}) {
        if (values->empty()) {
            std::printf("  %-10s no load event\n", name);
            continue;
        }
        auto [low, high] = std::minmax_element(values->begin(), values->end());
        std::printf("  %-10s median %7.1f ms  (%.1f to %.1f, %zu launches)\n", name, median(*values), *low, *high,
                    values->size());
    }
    if (!figures.program.empty() && !figures.bare.empty())
        std::printf("  program / bare view: %.2fx\n", median(figures.program) / median(figures.bare));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--bare") return bare_window(argv[2]);
    int launches = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    test_support::TempHome bench_home;
    test_support::Xvfb xvfb(bench_home.path() / "xvfb.txt");
    if (xvfb.display().empty()) {
        std::fprintf(stderr, "launch_bench: Xvfb did not start\n");
        return 1;
    }

    // By turns, so that the machine's changing load falls on both alike.
    Figures fresh;
    for (int at = 0; at < launches; ++at)
        for (Kind kind : {Kind::program, Kind::bare}) {
            test_support::TempHome home;
            if (auto took = launch(kind, xvfb.display(), home))
                (kind == Kind::program ? fresh.program : fresh.bare).push_back(*took);
        }
    print("launch to load event, each in a fresh HOME:", fresh);

    Figures ready;
    test_support::TempHome program_home, bare_home;
    // The first launch in each makes the caches; it is not counted.
    launch(Kind::program, xvfb.display(), program_home);
    launch(Kind::bare, xvfb.display(), bare_home);
    for (int at = 0; at < launches; ++at)
        for (Kind kind : {Kind::program, Kind::bare})
            if (auto took = launch(kind, xvfb.display(), kind == Kind::program ? program_home : bare_home))
                (kind == Kind::program ? ready.program : ready.bare).push_back(*took);
    print("launch to load event, in a ready HOME:", ready);
    return 0;
}
