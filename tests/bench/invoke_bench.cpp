// Large and hostile invokes against the main loop: for each kind of message a page sends, how long the
// answer takes and the longest time the main loop went without running while it was on its way. Runs the
// shell on an Xvfb of its own.

#include "platform/shell.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Each case: what the page sends, made in the page before the clock starts.
constexpr const char* bench_page = R"JS(<!doctype html><script>
const shell = window.__murmurlyShell;
function crafted(argsText) {
  return new Promise(resolve => {
    document.addEventListener("murmurly-shell-answer", function heard(event) {
      if (!event.detail.startsWith("9999\n")) return;
      document.removeEventListener("murmurly-shell-answer", heard);
      resolve();
    });
    const text = "9999\njson\n" + JSON.stringify({cmd: "mark", headers: {}}) + "\n" + argsText;
    document.dispatchEvent(new CustomEvent("murmurly-shell-invoke", {detail: text, cancelable: true}));
  });
}
const cases = [
  ["16 MiB of text (the largest the shell takes)", () => ({text: "x".repeat(16 * 1024 * 1024)})],
  ["4 MiB as an array of bytes", () => Array.from({length: 4 * 1024 * 1024}, (_, i) => i & 0xff)],
  ["64 MiB of text (refused unread)", () => ({text: "x".repeat(64 * 1024 * 1024)})],
  ["a million levels of arrays (refused while read)", () => "[".repeat(1000000) + "]".repeat(1000000)],
];
window.addEventListener("load", async () => {
  for (const [name, make] of cases) {
    const args = make();
    await shell.invoke("start", {name});
    if (typeof args === "string") await crafted(args);
    else await shell.invoke("mark", args).catch(() => {});
    await shell.invoke("stop", {});
  }
  await shell.invoke("done", {});
});
</script>)JS";

// Shared by the invoke handler and the timer callback with no lock, so both have to run on the
// main loop's thread.
struct Watch {
    Clock::time_point last = Clock::now();
    Clock::duration longest{};
    Clock::time_point started;
    // Kept from "start" because the page sends "stop" with no arguments, and the result line needs
    // the case's name.
    std::string name;
};

}  // namespace

int main() {
    namespace fs = std::filesystem;
    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt");
    // The display has to be in place before the builder makes the shell and its window.
    if (!test_support::use_as_desktop(xvfb)) return 1;
    test_support::HttpServer server;
    server.route("GET", "/", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", bench_page, {}};
    });

    Watch watch;
    // The handler is registered before the app exists, so it captures this pointer by reference;
    // it must be set before "done" arrives, which dereferences it.
    shell::App* running = nullptr;
    shell::Builder builder;
    // The page awaits each answer before its next invoke, so one Watch serves the cases in turn:
    // "start" resets it, "mark" carries the measured payload, "stop" prints.
    builder.invoke_handler([&](shell::Invoke invoke) {
        if (invoke.command == "start") {
            watch.name = invoke.text("name").value_or("?");
            watch.longest = {};
            // Moving the last tick up to now keeps time from before the case, such as the page
            // building its arguments, out of the first gap.
            watch.last = watch.started = Clock::now();
        } else if (invoke.command == "stop") {
            auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
            // The answer time runs from the handling of "start" to the handling of "stop", so it
            // also holds the small trips of those two messages around "mark".
            std::printf("%-50s answered in %8.1f ms, main loop stalled at most %7.1f ms\n", watch.name.c_str(),
                        ms(Clock::now() - watch.started), ms(watch.longest));
        } else if (invoke.command == "done") {
            running->exit(0);
        } else if (invoke.command != "mark") {
            // "mark" passes this test and falls through to the plain answer below, its arguments
            // unread here; an unknown command is left unresolved.
            return false;
        }
        invoke.responder.resolve(nullptr);
        return true;
    });
    builder.setup([&](shell::App& app) -> std::expected<void, std::string> {
        shell::WindowSpec spec;
        spec.label = "main";
        spec.title = "bench";
        spec.url = server.origin() + "/";
        auto made = app.create_window(spec);
        if (!made) return std::unexpected(made.error());
        return {};
    });
    auto app = builder.build({"app.murmurly.bench", "Bench", "1"});
    if (!app) {
        std::fprintf(stderr, "%s\n", app.error().c_str());
        return 1;
    }
    running = app->get();
    // Ticks every millisecond; the longest gap between two ticks is the longest stall of the loop.
    g_timeout_add(
        1,
        +[](gpointer data) -> gboolean {
            auto* seen = static_cast<Watch*>(data);
            Clock::time_point now = Clock::now();
            // With ticks at 10, 11 and 45 ms the gaps are 1 and 34, so 34 ms is kept. An idle loop
            // still shows about 1 ms, the timer's own interval.
            if (now - seen->last > seen->longest) seen->longest = now - seen->last;
            seen->last = now;
            // Any stall after the first tick would go unseen if the timer were removed here.
            return G_SOURCE_CONTINUE;
        },
        &watch);
    return (*app)->run();
}
