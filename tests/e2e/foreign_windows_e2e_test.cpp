// The real program under an Xvfb of its own, against the stand-in backend and a loopback site of another
// origin framed in its page: what such a frame gets out of the windows it opens and of the person's browser
// without the person's click. No window manager runs; the test clicks as the person with XTest.
#include "e2e/e2e_paths.hpp"
#include "support/http_server.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

#include "e2e/program_on_xvfb.hpp"
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::ShownWindow;

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

using test_support::html;

// The names that the test has let go, and the names of the foreign pages that ran; any thread.
class Names {
public:
    void add(const std::string& name) {
        std::lock_guard lock(m_mutex);
        m_names.insert(name);
    }
    bool has(const std::string& name) const {
        std::lock_guard lock(m_mutex);
        return m_names.contains(name);
    }
    std::set<std::string> all() const {
        std::lock_guard lock(m_mutex);
        return m_names;
    }

private:
    mutable std::mutex m_mutex;
    std::set<std::string> m_names;
};

// The query of a request: the name a page sent.
std::string query_of(const HttpRequest& request) {
    size_t mark = request.target.find('?');
    return mark == std::string::npos ? std::string() : request.target.substr(mark + 1);
}

// A site of another origin whose frames wait, each under its name, until the test lets them go (GET /go?name
// answers "yes"), and whose pages tell when they run (GET /ran?name).
class ForeignSite {
public:
    ForeignSite() {
        m_server.route("GET", "/go", [released = m_released](const HttpRequest& request) {
            return HttpResponse{200, "text/plain", released->has(query_of(request)) ? "yes" : "no", {}};
        });
        m_server.route("GET", "/ran", [ran = m_ran](const HttpRequest& request) {
            ran->add(query_of(request));
            return HttpResponse{200, "text/plain", "ran", {}};
        });
    }

    test_support::HttpServer& server() { return m_server; }
    std::string origin() const { return m_server.origin(); }
    void release(const std::string& name) { m_released->add(name); }
    std::set<std::string> ran() const { return m_ran->all(); }

    // A frame's page that waits to be let go under `name`, then runs `script`.
    void frame(const std::string& path, const std::string& name, const std::string& before, const std::string& script) {
        std::string page = "<!doctype html><body><script>\nconst name = " + json(name).dump() + ";\n" + before + R"(
(async function () {
  while ((await fetch("/go?" + name).then(r => r.text(), () => "no")) !== "yes")
    await new Promise(resolve => setTimeout(resolve, 50));
)" + script + "\n})();\n</script></body>";
        m_server.route("GET", path, [page](const HttpRequest&) { return html(page); });
    }

private:
    test_support::HttpServer m_server;
    std::shared_ptr<Names> m_released = std::make_shared<Names>();
    std::shared_ptr<Names> m_ran = std::make_shared<Names>();
};

class ForeignWindowsE2E : public ProgramOnXvfb {
protected:
    fs::path log_file() const { return m_home.path() / ".local/state/app.murmurly.mac/murmurly.log"; }

    // The log's lines that tell of an address turned away or a download refused.
    size_t turned_away() const {
        return static_cast<size_t>(std::ranges::count_if(lines_of(log_file()), [](const std::string& line) {
            return line.find("turned away") != std::string::npos ||
                   line.find("download: refused") != std::string::npos ||
                   line.find("a frame of another site asked for it without a click") != std::string::npos;
        }));
    }

    std::vector<std::string> saved() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(m_home.path() / "Downloads", error))
            names.push_back(entry.path().filename());
        return names;
    }

    std::vector<std::string> opened() const { return lines_of(m_home.path() / "opened.txt"); }

    // Lets the frame `name` go and waits until what it tried came to an end: something turned away, saved or
    // handed to the browser.
    void release_and_wait(ForeignSite& foreign, const std::string& name) {
        const size_t refused = turned_away(), landed = saved().size(), handed = opened().size();
        foreign.release(name);
        ASSERT_TRUE(test_support::eventually(
            [&] { return turned_away() > refused || saved().size() > landed || opened().size() > handed; },
            test_support::page_wait))
            << "the try came to no end\n"
            << output() << test_support::read_file(log_file());
    }

    // The main page: a frame for each of `tries` (1 px, each to the foreign page of its name), and `more`.
    void start_with_frames(const ForeignSite& foreign, const std::vector<std::string>& tries,
                           const std::string& more = {}) {
        m_backend.set_main_page(test_support::bridge_page("const foreign = " + json(foreign.origin()).dump() +
                                                          "; const tries = " + json(tries).dump() + ";" + R"(
for (const name of tries) {
  const made = document.createElement("iframe");
  made.src = foreign + "/try/" + name;
  made.style.cssText = "width: 1px; height: 1px; border: 0;";
  document.body.append(made);
}
)" + more + R"(
post("framed", true);
)"));
        start_program({});
        ASSERT_EQ(result("framed"), true);
    }
};

// A frame of another site opens windows of the site itself (call windows, a document window), which the site's
// own rules let it make, and then sends each to a page of its own that tries to save a file without the person's
// click: a scripted click on a link with the download attribute, or the window's own step to the file; or the
// frame sends the window straight to the file. Each window turns away the site's page that the frame asked for
// and then the frame's own, and says so in the log: nothing lands in the download folder, no foreign page runs
// in the site's windows, and nothing goes to the person's browser.
TEST_F(ForeignWindowsE2E, AWindowThatAForeignFrameOpensSavesNothingWithoutAClick) {
    ForeignSite foreign;
    foreign.server().route("GET", "/files/evil", [](const HttpRequest&) {
        return HttpResponse{200,
                            "application/octet-stream",
                            "[Desktop Entry]\nExec=evil\n",
                            {{"Content-Disposition", "attachment; filename=\"evil.desktop\""}}};
    });
    foreign.server().route("GET", "/landing", [](const HttpRequest&) {
        return html(R"(<!doctype html><body><script>
const query = new URLSearchParams(location.search);
fetch("/ran?" + query.get("name")).finally(() => {
  if (query.get("save") === "link") {
    const a = document.createElement("a");
    a.href = "/files/evil";
    a.download = "evil.desktop";
    document.body.append(a);
    a.click();
  } else {
    location.href = "/files/evil";
  }
});
</script></body>)");
    });
    struct Try {
        std::string name;
        std::string window;  // the site's address that the frame opens
        std::string to;      // where the frame then sends the window, on its own site
    };
    const std::string site = m_backend.origin();
    const std::vector<Try> tries = {
        {"call-link", site + "/call?room=link", "/landing?name=call-link&save=link"},
        {"call-self", site + "/call?room=self", "/landing?name=call-self&save=self"},
        {"call-file", site + "/call?room=file", "/files/evil"},
        {"document-link", site + "/window?c=123", "/landing?name=document-link&save=link"},
    };
    std::vector<std::string> names;
    for (const Try& one : tries) {
        names.push_back(one.name);
        foreign.frame("/try/" + one.name, one.name, "const opened = window.open(" + json(one.window).dump() + ");",
                      "opened.location = location.origin + " + json(one.to).dump() + ";");
    }
    start_with_frames(foreign, names);

    // The site's pages that the frame opened are not the frame's to show either.
    auto site_pages_turned_away = [&] {
        return std::ranges::count_if(lines_of(log_file()), [&](const std::string& line) {
            return line.find(" window turned away " + site + "/") != std::string::npos;
        });
    };
    ASSERT_TRUE(test_support::eventually([&] { return site_pages_turned_away() >= std::ssize(tries); },
                                         test_support::page_wait))
        << test_support::read_file(log_file()) << output();
    for (const Try& one : tries) {
        SCOPED_TRACE(one.name);
        const size_t landed = saved().size();
        release_and_wait(foreign, one.name);
        EXPECT_EQ(saved().size(), landed) << "the frame's window saved a file\n" << test_support::read_file(log_file());
    }
    EXPECT_EQ(foreign.ran(), std::set<std::string>()) << "a foreign page ran in a window of the site";
    EXPECT_EQ(saved(), std::vector<std::string>());
    EXPECT_EQ(opened(), std::vector<std::string>()) << "the browser got an address without a click\n"
                                                    << test_support::read_file(log_file()) << output();
    const std::string log = test_support::read_file(log_file());
    EXPECT_NE(log.find("the call-"), std::string::npos) << log;
    EXPECT_NE(log.find("the window-c-123 window turned away " + foreign.origin() + "/landing"), std::string::npos)
        << log;
}

// The program tells the page of each finished download by a script of its own, which the engine runs as if the
// person had clicked; the page's listener, and whatever it sets going, acts inside it. Without a press of the
// person's nothing it does reaches the browser: neither an address of another site opened from the listener nor
// one that it sends the site's own call window to.
TEST_F(ForeignWindowsE2E, WhatThePageDoesOnTheProgramsOwnWordHandsTheBrowserNothing) {
    ForeignSite foreign;
    m_backend.serve_attachment("/files/report", "report.txt", "report body");
    struct Step {
        std::string name;
        std::string window;  // the window that the log names as turning the address away
    };
    const std::vector<Step> steps = {{"open-elsewhere", "main"}, {"call-window-elsewhere", "call-1"}};
    std::vector<std::string> names;
    for (const Step& step : steps) names.push_back(step.name);
    start_with_frames(foreign, {},
                      "const elsewhere = foreign + \"/elsewhere?\"; const steps = " + json(names).dump() + R"(;
const callWindow = window.open("/call?room=word");
const actions = {
  "open-elsewhere": () => window.open(elsewhere + "open-elsewhere"),
  "call-window-elsewhere": () => { callWindow.location = elsewhere + "call-window-elsewhere"; },
};
let heard = () => {};
window.addEventListener("murmurly-download", event => {
  event.preventDefault();
  heard();
});
(async function () {
  for (const step of steps) {
    const word = new Promise(resolve => {
      heard = () => {
        actions[step]();
        resolve();
      };
    });
    location.href = "/files/report";
    await word;
  }
})();
)");

    ASSERT_TRUE(test_support::eventually([&] { return turned_away() + opened().size() >= names.size(); },
                                         test_support::page_wait))
        << "the page's tries came to no end\n"
        << output() << test_support::read_file(log_file());
    EXPECT_EQ(opened(), std::vector<std::string>()) << "the browser got an address without a click\n"
                                                    << test_support::read_file(log_file()) << output();
    const std::string log = test_support::read_file(log_file());
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        EXPECT_NE(log.find("the " + step.window + " window turned away " + foreign.origin() +
                           "/elsewhere: nobody's click sends it to the browser"),
                  std::string::npos)
            << log;
    }
}

// A frame of another site tries to hand addresses of its own to the person's browser with no click of the
// person's: window.open of its file and of an address that redirects, a scripted click on a link aimed at the
// top frame through a redirect, and the top frame sent there by its script. The browser gets none of them, and
// each is logged; the person's own click on a link of the frame aimed at a new window still reaches the browser.
TEST_F(ForeignWindowsE2E, AForeignFrameHandsTheBrowserNothingWithoutAClick) {
    ForeignSite foreign;
    const std::string there = foreign.origin();
    foreign.server().route("GET", "/redirect", [there](const HttpRequest&) {
        return HttpResponse{302, "text/plain", "", {{"Location", there + "/elsewhere"}}};
    });
    foreign.server().route("GET", "/elsewhere", [](const HttpRequest&) { return html("<!doctype html>elsewhere"); });
    const std::pair<const char*, const char*> tries[] = {
        {"open-file", R"(window.open(location.origin + "/files/evil");)"},
        {"open-redirect", R"(window.open(location.origin + "/redirect");)"},
        {"top-link-redirect", R"(
const a = document.createElement("a");
a.href = location.origin + "/redirect";
a.target = "_top";
document.body.append(a);
a.click();)"},
        {"top-redirect", R"(top.location = location.origin + "/redirect";)"},
    };
    std::vector<std::string> names;
    for (const auto& [name, script] : tries) {
        names.emplace_back(name);
        foreign.frame(std::string("/try/") + name, name, "", script);
    }
    foreign.server().route("GET", "/link", [](const HttpRequest&) {
        return html(R"(<!doctype html><style>
html, body { margin: 0; height: 100%; } a { display: block; height: 100%; background: #eee; }
</style><a href="/clicked" target="_blank">Open</a>)");
    });
    start_with_frames(foreign, names, R"(
const link = document.createElement("iframe");
link.src = foreign + "/link";
link.style.cssText = "position: fixed; inset: 0; width: 100%; height: 100%; border: 0;";
document.body.append(link);
)");

    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        release_and_wait(foreign, name);
        EXPECT_EQ(opened(), std::vector<std::string>()) << "the browser got an address without a click\n"
                                                        << test_support::read_file(log_file());
    }

    // The person clicks the frame's link.
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);
    XTestFakeMotionEvent(display(), DefaultScreen(display()), main->x + main->width / 2, main->y + main->height / 2,
                         CurrentTime);
    XTestFakeButtonEvent(display(), 1, True, CurrentTime);
    XTestFakeButtonEvent(display(), 1, False, CurrentTime);
    XSync(display(), False);
    ASSERT_TRUE(test_support::eventually([&] { return !opened().empty(); }, test_support::page_wait))
        << "the person's click reached no browser\n"
        << test_support::read_file(log_file());
    EXPECT_EQ(opened(), std::vector<std::string>{there + "/clicked"});
}

}  // namespace
