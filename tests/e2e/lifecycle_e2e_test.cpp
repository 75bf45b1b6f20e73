// The real program under an Xvfb of its own, against the stand-in backend: quitting, closing windows and
// downloading as a person does them. The end-to-end program quits on its quit signal as the Quit menu item does, and
// answers the questions before leaving from MURMURLY_E2E_ANSWERS, writing each to $HOME/questions.txt.
#include "e2e/e2e_paths.hpp"
#include "lib/frame_autosave.hpp"
#include "support/http_server.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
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

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

using test_support::bridge_page;
using test_support::page_wait;
using test_support::shown_window;
using test_support::ShownWindow;
using test_support::ask_to_close;

std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> lines;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// The lines of a file once it holds at least `count` of them, or what it holds at the deadline.
std::vector<std::string> wait_for_lines(const fs::path& file, size_t count) {
    std::vector<std::string> lines;
    test_support::eventually([&] { return (lines = lines_of(file)).size() >= count; });
    return lines;
}

// The lines of the program's log that hold `text`, once there are `count` of them, or those at the deadline.
std::vector<std::string> wait_for_log_lines(const fs::path& log, std::string_view text, size_t count) {
    std::vector<std::string> found;
    test_support::eventually([&] {
        found.clear();
        for (const std::string& line : lines_of(log))
            if (line.find(text) != std::string::npos) found.push_back(line);
        return found.size() >= count;
    });
    return found;
}

class LifecycleE2E : public ProgramOnXvfb {
protected:
    void start(std::vector<std::string> extra = {}) { start_program(std::move(extra)); }

    // The program with a page that only says it is ready, and its main window once shown.
    std::optional<ShownWindow> start_to_the_main_window() {
        m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
        start();
        if (result("ready") != true || display() == nullptr) return std::nullopt;
        return wait_for_window(display(), "Murmurly", shown);
    }

    // The page learns of its stream before its window does; a quit or a close asked in between would find
    // no call yet. The program under test says when the window knows.
    bool window_knows_of_the_call() {
        return test_support::eventually([&] { return output().find("page capture: main on") != std::string::npos; });
    }

    // The last step of the tests that swap things over the recent list while choosers open: the file input's
    // chooser opens on a click into the main window, the page answers its third call, the swapping ends before
    // the checks (so that a failed one leaves no thread running), and a stop still ends the program.
    void the_file_input_opens_and_a_stop_ends(const ShownWindow& main, std::atomic<int>& released,
                                              const std::function<void()>& stop_swapping,
                                              const std::atomic<long>& swaps);
};

// The web engine hands each call over in a script context that it drops after a quiet moment and makes anew
// for the next call. An answer that comes after such a moment, and after newer calls, still reaches the
// page, and the calls that follow it are answered: the program lives on. The pairing's last step waits on
// the backend, which answers only once the page has been quiet and called again.
TEST_F(LifecycleE2E, AnAnswerAfterAQuietMomentAndNewerCallsReachesThePage) {
    // Declared before the server, so that the server's handler never outlives it.
    std::promise<void> called_again;
    test_support::HttpServer signal_server;
    signal_server.route("GET", "/called-again", [&called_again](const test_support::HttpRequest&) {
        try {
            called_again.set_value();
        } catch (const std::future_error&) {
            // Heard already.
        }
        return test_support::HttpResponse{200, "text/plain", "heard", {{"Access-Control-Allow-Origin", "*"}}};
    });
    m_backend.route("POST", "/api/v1/claude/device/token",
                    [may_answer = called_again.get_future().share()](const test_support::HttpRequest&) {
                        may_answer.wait_for(test_support::wait_limit);
                        return test_support::HttpResponse{404, "text/plain", "not here", {}};
                    });
    m_backend.set_main_page(
        bridge_page("const calledAgainUrl = " + json(signal_server.origin() + "/called-again").dump() + ";" + R"(
(async () => {
  await call("claude_pair_begin", {});
  const late = call("claude_pair_finish", {code: "123456"});
  // Quiet for longer than the engine keeps the context of a quiet moment, then newer calls.
  await new Promise(resolve => setTimeout(resolve, 12000));
  for (let i = 0; i < 20; ++i) await call("ping", {nonce: "before" + i});
  await fetch(calledAgainUrl);
  const answer = await late;
  let pongs = 0;
  for (let i = 0; i < 200; ++i) {
    const pong = await call("ping", {nonce: "after" + i});
    if (pong.ok === "pong:after" + i) ++pongs;
  }
  post("late", {answer, pongs});
})();
)"));
    start();
    EXPECT_EQ(result("late"), json({{"answer", {{"err", "off"}}}, {"pongs", 200}})) << output();
    EXPECT_TRUE(m_program->running()) << output();
}

TEST_F(LifecycleE2E, QuitWithNothingToAskEndsOnceThePagesHaveClosed) {
    m_backend.set_main_page(bridge_page(R"(post("ready", true);)"));
    start();
    ASSERT_EQ(result("ready"), true);

    auto asked = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    std::optional<int> status = m_program->wait_for_end();
    auto took = std::chrono::steady_clock::now() - asked;
    ASSERT_TRUE(status) << "the program did not end\n";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n";
    // Never before its pages have had their 0.6 s.
    EXPECT_GE(took, 600ms);
    EXPECT_FALSE(fs::exists(m_home.path() / "questions.txt")) << "nothing was to be asked";
}

// A page in a call (the engine's stand-in microphone): quitting asks the call question; Cancel keeps the
// program, Quit ends it.
TEST_F(LifecycleE2E, QuittingDuringACallAsksTheCallQuestion) {
    m_backend.set_main_page(bridge_page(R"(
(async function () {
  try {
    const stream = await navigator.mediaDevices.getUserMedia({audio: true});
    window.keptStream = stream;
    await post("call", stream.getAudioTracks().length);
  } catch (error) {
    await post("call", String(error));
  }
})();
)"));
    start({"MURMURLY_E2E_ANSWERS=no,yes"});
    ASSERT_EQ(result("call"), 1);
    ASSERT_TRUE(window_knows_of_the_call());

    const fs::path questions = m_home.path() / "questions.txt";
    const std::string question = "You’re in a call. Quit? | You will leave the call. | Quit | Cancel";
    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    EXPECT_EQ(wait_for_lines(questions, 1), std::vector<std::string>{question});
    EXPECT_TRUE(m_program->running()) << "Cancel ended the program";

    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    EXPECT_EQ(wait_for_lines(questions, 2), (std::vector<std::string>{question, question}));
    std::optional<int> status = m_program->wait_for_end();
    ASSERT_TRUE(status) << "the program did not end\n";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
}

// A page downloads one file twice (it shows its own notice for the first, the application's toast for the
// second), then reveals the first, and asks for files that are not its own.
TEST_F(LifecycleE2E, DownloadsLandInTheDownloadFolderEachUnderItsOwnName) {
    m_backend.serve_attachment("/files/report", "report.txt", "report body");
    m_backend.set_main_page(bridge_page(R"(
const events = [];
let heard = () => {};
window.addEventListener("murmurly-download", event => {
  events.push(event.detail);
  if (events.length === 1) event.preventDefault();
  heard();
});
const next = () => new Promise(resolve => { heard = resolve; });
(async function () {
  let got = next();
  location.href = "/files/report";
  await got;
  got = next();
  location.href = "/files/report";
  await got;
  const host = document.querySelector("murmurly-downloads");
  const notices = host ? [...host.shadowRoot.querySelectorAll("li")].map(li => li.innerText) : [];
  const r = {events, notices, location: location.pathname};
  r.foreign = await call("download_reveal", {id: "dl-99"});
  r.missing = await call("download_reveal", {});
  r.reveal = await call("download_reveal", {id: events[0].id});
  await post("downloads", r);
})();
)"));
    start();

    json r = result("downloads");
    EXPECT_EQ(r["events"], json::parse(R"([{"id": "dl-1", "name": "report.txt", "ok": true, "lang": "en"},
                                           {"id": "dl-2", "name": "report (2).txt", "ok": true, "lang": "en"}])"));
    ASSERT_EQ(r["notices"].size(), 1u) << r;
    std::string notice = r["notices"][0];
    EXPECT_NE(notice.find("File downloaded"), std::string::npos) << notice;
    EXPECT_NE(notice.find("report (2).txt"), std::string::npos) << notice;
    EXPECT_NE(notice.find("Show in Finder"), std::string::npos) << notice;
    EXPECT_EQ(r["location"], "/") << "the page stays where it was";
    EXPECT_EQ(r["foreign"], json({{"ok", nullptr}}));
    EXPECT_TRUE(r["missing"]["err"].get<std::string>().starts_with("invalid args `id`")) << r["missing"];
    EXPECT_EQ(r["reveal"], json({{"ok", nullptr}}));

    fs::path folder = m_home.path() / "Downloads";
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"report (2).txt", "report.txt"}));
    EXPECT_EQ(test_support::read_file(folder / "report.txt"), "report body");
    EXPECT_EQ(test_support::read_file(folder / "report (2).txt"), "report body");
    // Without a file manager on the bus, the first file's folder goes to the opener; dl-99 opened nothing.
    EXPECT_EQ(wait_for_lines(m_home.path() / "opened.txt", 1), std::vector<std::string>{folder.string()});
    // Both files are among the desktop's recently used ones, which file managers and choosers show.
    fs::path recent = m_home.path() / ".local/share/recently-used.xbel";
    const std::string uris[] = {"file://" + (folder / "report.txt").string(),
                                "file://" + (folder / "report%20(2).txt").string()};
    std::string listed;
    test_support::eventually([&] {
        listed = fs::exists(recent) ? test_support::read_file(recent) : "";
        return std::ranges::all_of(uris, [&](const std::string& uri) { return listed.find(uri) != std::string::npos; });
    });
    for (const std::string& uri : uris) EXPECT_NE(listed.find(uri), std::string::npos) << uri << "\n" << listed;
}

// The desktop's list of recently used files becomes a pipe while the program runs, after a download has been
// added to it: the next download still lands and reaches its page, the list is left as it stands with one
// line in the log, and a stop signal ends the program.
TEST_F(LifecycleE2E, ARecentFilesListMadeAPipeLaterHoldsNothingUp) {
    m_backend.serve_attachment("/files/report", "report.txt", "report body");
    auto go_on = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/go-on", [go_on](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *go_on ? "yes" : "no", {}};
    });
    m_backend.set_main_page(bridge_page(R"(
let heard = () => {};
window.addEventListener("murmurly-download", event => heard(event.detail));
const download = () => new Promise(resolve => { heard = resolve; location.href = "/files/report"; });
(async function () {
  await post("first", await download());
  while ((await (await fetch("/go-on")).text()) !== "yes") await new Promise(resolve => setTimeout(resolve, 50));
  await post("second", await download());
})();
)"));
    start();
    ASSERT_EQ(result("first")["ok"], true);
    const fs::path list = m_home.path() / ".local/share/recently-used.xbel";
    const fs::path first = m_home.path() / "Downloads/report.txt";
    std::string listed;
    test_support::eventually([&] {
        listed = fs::exists(list) ? test_support::read_file(list) : "";
        return listed.find("file://" + first.string()) != std::string::npos;
    });
    ASSERT_NE(listed.find("file://" + first.string()), std::string::npos) << listed;

    fs::remove(list);
    ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0);
    *go_on = true;
    json second = result("second");
    EXPECT_EQ(second["ok"], true) << second << "\n" << output();
    EXPECT_EQ(test_support::read_file(m_home.path() / "Downloads/report (2).txt"), "report body");
    EXPECT_TRUE(fs::is_fifo(list)) << "the pipe was replaced";
    const fs::path log = m_home.path() / ".local/state/app.murmurly.mac/murmurly.log";
    std::vector<std::string> told = wait_for_log_lines(log, "recent files: ", 1);
    ASSERT_EQ(told.size(), 1u) << test_support::read_file(log);
    EXPECT_NE(told[0].find("not a regular file"), std::string::npos) << told[0];

    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program";
}

TEST_F(LifecycleE2E, ADownloadFolderThatTakesNoFileGivesAFailedWordAndNoFile) {
    m_backend.serve_attachment("/files/report", "report.txt", "report body");
    m_backend.set_main_page(bridge_page(R"(
window.addEventListener("murmurly-download", async event => {
  await new Promise(resolve => setTimeout(resolve, 0));
  const notices = [...document.querySelector("murmurly-downloads").shadowRoot.querySelectorAll("li")];
  await post("download", {detail: event.detail, notices: notices.map(li => li.innerText)});
});
location.href = "/files/report";
)"));
    // The download folder is a file: even root cannot make anything inside it.
    m_home.write("blocked", "not a folder");
    m_home.write(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/blocked/Downloads\"\n");
    start();

    json r = result("download");
    EXPECT_EQ(r["detail"], json::parse(R"({"id": null, "name": "report.txt", "ok": false, "lang": "en"})"));
    ASSERT_EQ(r["notices"].size(), 1u) << r;
    std::string notice = r["notices"][0];
    EXPECT_NE(notice.find("Couldn’t download the file"), std::string::npos) << notice;
    EXPECT_EQ(notice.find("Show in Finder"), std::string::npos) << notice;
    EXPECT_EQ(test_support::read_file(m_home.path() / "blocked"), "not a folder");
    EXPECT_FALSE(fs::exists(m_home.path() / "Downloads"));
}

// A person's click in the middle of the window.
void click(Display* x, const ShownWindow& window) {
    XRaiseWindow(x, window.id);
    XTestFakeMotionEvent(x, DefaultScreen(x), window.x + window.width / 2, window.y + window.height / 2, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
}

// What stands at the name of the desktop's list of recently used files before the program starts.
struct HostileRecentList {
    const char* name;
    std::function<void(const fs::path& list)> make;
};

void PrintTo(const HostileRecentList& list, std::ostream* out) { *out << list.name; }

class LifecycleWithHostileRecentList : public LifecycleE2E, public ::testing::WithParamInterface<HostileRecentList> {};

// The page that opens GTK's choosers: the folder picker at step 1, then the file input's chooser on a click
// into the window; at steps 2 and 3 it calls the program and says what came back. At step 4 it downloads a
// file and says so once its word came.
std::string chooser_page() {
    return bridge_page(R"(
const step = async n => {
  while (Number(await (await fetch("/step")).text()) < n) await new Promise(resolve => setTimeout(resolve, 50));
};
const input = document.createElement("input");
input.type = "file";
input.style.cssText = "position: fixed; inset: 0; width: 100%; height: 100%; font-size: 40px;";
document.body.append(input);
(async function () {
  await post("ready", true);
  await step(1);
  call("claude_pick_folder", {}).then(picked => post("picked", picked));
  for (let n = 2; n <= 3; ++n) {
    await step(n);
    await post("answered-" + n, await call("ping", {nonce: String(n)}));
  }
  await step(4);
  const word = new Promise(resolve => window.addEventListener("murmurly-download", e => resolve(e.detail)));
  location.href = "/files/report";
  await post("downloaded", await word);
})();
)");
}

// Serves the choosers' page as the main page; the page goes on to a step once the answer is raised to it.
std::shared_ptr<std::atomic<int>> serve_chooser_page(test_support::MessengerBackend& backend) {
    auto released = std::make_shared<std::atomic<int>>(0);
    backend.route("GET", "/step", [released](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", std::to_string(released->load()), {}};
    });
    backend.set_main_page(chooser_page());
    return released;
}

// GTK's file choosers read that list as they are built: the folder picker and the file chooser of a page's
// file input open with a pipe or an endless device there, the program answers its page all the while, and
// a stop signal ends it.
TEST_P(LifecycleWithHostileRecentList, FileChoosersOpenAndTheProgramAnswersAndEnds) {
    const fs::path list = m_home.path() / ".local/share/recently-used.xbel";
    fs::create_directories(list.parent_path());
    GetParam().make(list);
    const auto released = serve_chooser_page(m_backend);
    start();
    ASSERT_EQ(result("ready"), true);
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);

    *released = 1;
    std::optional<ShownWindow> picker = wait_for_window(display(), "A Folder for Claude", shown);
    ASSERT_TRUE(picker) << "the folder picker did not show\n" << output();
    *released = 2;
    EXPECT_EQ(result("answered-2"), json({{"ok", "pong:2"}}));
    ask_to_close(display(), picker->id);
    EXPECT_EQ(result("picked"), json({{"ok", nullptr}}));

    ASSERT_FALSE(wait_for_window(display(), "A Folder for Claude", gone)) << "the folder picker stayed";
    click(display(), *main);
    EXPECT_TRUE(wait_for_window(display(), "Select File", shown)) << "the file input's chooser did not show\n"
                                                                  << output();
    *released = 3;
    EXPECT_EQ(result("answered-3"), json({{"ok", "pong:3"}}));

    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program";
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LifecycleWithHostileRecentList,
    ::testing::Values(HostileRecentList{"Pipe",
                                        [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }},
                      HostileRecentList{"LinkToAnEndlessDevice",
                                        [](const fs::path& list) { fs::create_symlink("/dev/zero", list); }}),
    [](const ::testing::TestParamInfo<HostileRecentList>& info) { return std::string(info.param.name); });

// A list that GTK reads well, one entry long.
std::string a_good_recent_list(const std::string& file) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<xbel version=\"1.0\" xmlns:bookmark=\"http://www.freedesktop.org/standards/desktop-bookmarks\" "
           "xmlns:mime=\"http://www.freedesktop.org/standards/shared-mime-info\">\n"
           "  <bookmark href=\"file://" + file + "\" added=\"2026-01-01T00:00:00Z\" modified=\"2026-01-01T00:00:00Z\" "
           "visited=\"2026-01-01T00:00:00Z\">\n"
           "    <info><metadata owner=\"http://freedesktop.org\"><mime:mime-type type=\"text/plain\"/>"
           "<bookmark:applications><bookmark:application name=\"Editor\" exec=\"&apos;editor %u&apos;\" "
           "modified=\"2026-01-01T00:00:00Z\" count=\"1\"/></bookmark:applications></metadata></info>\n"
           "  </bookmark>\n</xbel>\n";
}

// The person's list of recently used files at its place under `home`, a good one; answers its path and text.
std::pair<fs::path, std::string> a_persons_recent_list(const fs::path& home) {
    const fs::path list = home / ".local/share/recently-used.xbel";
    fs::create_directories(list.parent_path());
    std::string good = a_good_recent_list("/home/someone/first.txt");
    std::ofstream(list) << good;
    return {list, good};
}

// While the choosers open, something swaps a pipe and a list at the name of the desktop's list of recently used
// files again and again: whatever GTK is given to read is what the
// program's own check read, so the main loop never waits on a pipe and the program answers its page all the
// while; its choosers show, and a stop signal ends it.
void LifecycleE2E::the_file_input_opens_and_a_stop_ends(const ShownWindow& main, std::atomic<int>& released,
                                                       const std::function<void()>& stop_swapping,
                                                       const std::atomic<long>& swaps) {
    click(display(), main);
    const bool chooser = wait_for_window(display(), "Select File", shown).has_value();
    released = 3;
    const json answered_3 = result("answered-3");
    stop_swapping();
    std::printf("%ld swaps\n", swaps.load());
    EXPECT_TRUE(chooser) << "the file input's chooser did not show\n" << output();
    EXPECT_EQ(answered_3, json({{"ok", "pong:3"}})) << "the program stopped answering";

    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program";
}

TEST_F(LifecycleE2E, APipeSwappedOverTheRecentListWhileChoosersOpenHoldsNothingUp) {
    const auto [list, good] = a_persons_recent_list(m_home.path());
    const auto released = serve_chooser_page(m_backend);
    start();
    ASSERT_EQ(result("ready"), true);
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);

    std::atomic<bool> swapping{true};
    std::atomic<long> swaps{0};
    // The pipe and the list trade names, each time at once.
    const fs::path other = list.parent_path() / "swap.pipe";
    ASSERT_EQ(::mkfifo(other.c_str(), 0600), 0);
    std::thread swapper([&] {
        for (; swapping; ++swaps) ::renameat2(AT_FDCWD, list.c_str(), AT_FDCWD, other.c_str(), RENAME_EXCHANGE);
    });
    const auto stop_swapping = [&] {
        swapping = false;
        if (swapper.joinable()) swapper.join();
    };
    *released = 1;
    std::optional<ShownWindow> picker = wait_for_window(display(), "A Folder for Claude", shown);
    *released = 2;
    const json answered_2 = result("answered-2");
    if (!picker || answered_2 != json({{"ok", "pong:2"}})) stop_swapping();
    ASSERT_TRUE(picker) << "the folder picker did not show\n" << output();
    ASSERT_EQ(answered_2, json({{"ok", "pong:2"}})) << "the program stopped answering";
    ask_to_close(display(), picker->id);
    EXPECT_EQ(result("picked"), json({{"ok", nullptr}}));
    ASSERT_FALSE(wait_for_window(display(), "A Folder for Claude", gone)) << "the folder picker stayed";

    the_file_input_opens_and_a_stop_ends(*main, *released, stop_swapping, swaps);
}

// The copies of the desktop's list of recently used files that GTK's choosers were handed, wherever under the
// program's cache they lie (without XDG_RUNTIME_DIR, GLib's runtime folder is the cache folder too).
std::vector<fs::path> private_recent_copies(const fs::path& home) {
    std::vector<fs::path> copies;
    std::error_code error;
    for (fs::recursive_directory_iterator it(home / ".cache", fs::directory_options::skip_permission_denied, error), end;
         !error && it != end; it.increment(error))
        if (it->path().filename() == "recently-used.xbel") copies.push_back(it->path());
    return copies;
}

// Runs killed in the middle (SIGKILL, as a crash ends them) leave nothing of the list's private copy that the next
// start keeps: each start holds one copy. Then, while the choosers open, a list and a pipe trade places at that
// copy's name again and again: GTK never reads what comes to stand there, so the main loop never waits on the pipe,
// the program answers its page all the while, its choosers show, and a stop signal ends it.
TEST_F(LifecycleE2E, TheRecentListsPrivateCopyIsOneARunAndWhatStandsAtItsNameHoldsNothingUp) {
    const auto [list, good] = a_persons_recent_list(m_home.path());
    const auto released = serve_chooser_page(m_backend);
    *released = 1;
    constexpr int killed_runs = 3;
    std::vector<fs::path> copies;
    for (int run = 0; run <= killed_runs; ++run) {
        SCOPED_TRACE(::testing::Message() << "run " << run);
        start();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_for_window(display(), "A Folder for Claude", shown)) << "the folder picker did not show\n"
                                                                                << output();
        copies = private_recent_copies(m_home.path());
        EXPECT_EQ(copies.size(), 1u) << "copies of the list under ~/.cache";
        if (run == killed_runs) break;
        ASSERT_TRUE(m_program->signal(SIGKILL));
        ASSERT_TRUE(m_program->wait_for_end());
        ASSERT_FALSE(wait_for_window(display(), "A Folder for Claude", gone)) << "the killed run's picker stayed";
    }
    ASSERT_FALSE(copies.empty());
    const fs::path copy = copies.front();
    struct stat folder {};
    ASSERT_EQ(::lstat(copy.parent_path().c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 0777, 0700u) << "the copy's folder is not the program's alone";

    std::atomic<bool> swapping{true};
    std::atomic<long> swaps{0};
    // The pipe and the other list wait in a folder of their own: the folder picker shows HOME and watches it, and
    // a storm of renames there would flood its main loop with the folder's news, which is not what is tried here.
    const fs::path swap_folder = m_home.path() / "swap";
    fs::create_directories(swap_folder);
    const fs::path pipe = swap_folder / "swap.pipe";
    const fs::path other_list = swap_folder / "swap.xbel";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::ofstream(other_list) << a_good_recent_list("/home/someone/other.txt");
    // The copy trades places with the list and then with the pipe, each time at once.
    std::thread swapper([&] {
        for (; swapping; ++swaps) {
            ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, other_list.c_str(), RENAME_EXCHANGE);
            ::renameat2(AT_FDCWD, copy.c_str(), AT_FDCWD, pipe.c_str(), RENAME_EXCHANGE);
        }
    });
    const auto stop_swapping = [&] {
        swapping = false;
        if (swapper.joinable()) swapper.join();
    };
    std::optional<ShownWindow> picker = wait_for_window(display(), "A Folder for Claude", shown);
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    *released = 2;
    const json answered_2 = result("answered-2");
    if (!picker || !main || answered_2 != json({{"ok", "pong:2"}})) stop_swapping();
    ASSERT_TRUE(picker && main);
    ASSERT_EQ(answered_2, json({{"ok", "pong:2"}})) << "the program stopped answering";
    ask_to_close(display(), picker->id);
    const json picked = result("picked");
    const bool closed = !wait_for_window(display(), "A Folder for Claude", gone);
    if (picked != json({{"ok", nullptr}}) || !closed) stop_swapping();
    ASSERT_EQ(picked, json({{"ok", nullptr}}));
    ASSERT_TRUE(closed) << "the folder picker stayed";

    the_file_input_opens_and_a_stop_ends(*main, *released, stop_swapping, swaps);
    EXPECT_EQ(test_support::read_file(list), good) << "the person's list changed";
}

// What comes to stand at the list's name after GTK's recent manager has read a good list there.
struct LaterRecentList {
    const char* name;
    std::function<void(const fs::path& list)> make;
    // The program's own writer adds its download to it.
    bool takes_the_download;
};

void PrintTo(const LaterRecentList& list, std::ostream* out) { *out << list.name; }

class LifecycleWithALaterRecentList : public LifecycleE2E, public ::testing::WithParamInterface<LaterRecentList> {};

// GTK's recent manager has read a good list as the folder picker opened; then something else takes the list's
// place and a download finishes. At the program's end that place holds what it held, with the download's
// entry where the program's one writer added it: nothing of GTK, which writes its list as its main loop
// returns, reaches the person's file.
TEST_P(LifecycleWithALaterRecentList, NothingOfGtkReachesThePersonsList) {
    const fs::path list = a_persons_recent_list(m_home.path()).first;
    m_backend.serve_attachment("/files/report", "report.txt", "report body");
    const auto released = serve_chooser_page(m_backend);
    start();
    ASSERT_EQ(result("ready"), true);
    *released = 1;
    std::optional<ShownWindow> picker = wait_for_window(display(), "A Folder for Claude", shown);
    ASSERT_TRUE(picker) << "the folder picker did not show\n" << output();
    ask_to_close(display(), picker->id);
    EXPECT_EQ(result("picked"), json({{"ok", nullptr}}));

    fs::remove(list);
    GetParam().make(list);
    const std::string before = fs::is_regular_file(fs::symlink_status(list)) ? test_support::read_file(list) : "";
    *released = 4;
    ASSERT_EQ(result("downloaded")["ok"], true);
    const std::string download = "file://" + (m_home.path() / "Downloads/report.txt").string();
    std::string added;
    if (GetParam().takes_the_download) {
        ASSERT_TRUE(test_support::eventually([&] {
            added = test_support::read_file(list);
            return added.find(download) != std::string::npos;
        })) << "the download was not added\n" << added;
        EXPECT_NE(added.find("/home/someone/older.txt"), std::string::npos) << added;
    } else {
        const fs::path log = m_home.path() / ".local/state/app.murmurly.mac/murmurly.log";
        ASSERT_EQ(wait_for_log_lines(log, "recent files: ", 1).size(), 1u) << test_support::read_file(log);
    }

    ASSERT_TRUE(m_program->signal(SIGTERM));
    ASSERT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program";
    const fs::file_status now = fs::symlink_status(list);
    if (std::string(GetParam().name) == "Pipe") EXPECT_TRUE(fs::is_fifo(now)) << "the pipe was replaced";
    else if (std::string(GetParam().name) == "LinkToAnEndlessDevice") {
        ASSERT_TRUE(fs::is_symlink(now)) << "the link was replaced";
        EXPECT_EQ(fs::read_symlink(list), "/dev/zero");
    } else {
        ASSERT_TRUE(fs::is_regular_file(now));
        EXPECT_EQ(test_support::read_file(list), GetParam().takes_the_download ? added : before)
            << "the list was written over at the end";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Lists, LifecycleWithALaterRecentList,
    ::testing::Values(
        LaterRecentList{"Pipe", [](const fs::path& list) { ASSERT_EQ(::mkfifo(list.c_str(), 0600), 0); }, false},
        LaterRecentList{"LinkToAnEndlessDevice", [](const fs::path& list) { fs::create_symlink("/dev/zero", list); },
                        false},
        LaterRecentList{"MalformedList", [](const fs::path& list) { std::ofstream(list) << "<xbel version=\"1.0\"><bookm"; },
                        false},
        LaterRecentList{"OldList",
                        [](const fs::path& list) { std::ofstream(list) << a_good_recent_list("/home/someone/older.txt"); },
                        true}),
    [](const ::testing::TestParamInfo<LaterRecentList>& info) { return std::string(info.param.name); });

// The person's click on a page's link to another site sends it to the person's browser through the system's
// opener. An opener that still runs when the program quits (xdg-open waits on a browser it starts itself) ends
// with the program; the browser it started is the person's and stays.
TEST_F(LifecycleE2E, QuittingEndsARunningOpenerButNotTheBrowserItStarted) {
    m_backend.set_main_page(bridge_page(R"(
const link = document.createElement("a");
link.href = "https://elsewhere.example/page";
link.target = "_blank";
link.style.cssText = "position: fixed; inset: 0; background: #eee;";
link.addEventListener("click", () => post("opened", true));
document.body.append(link);
post("ready", true);
)"));
    start();
    ASSERT_EQ(result("ready"), true);
    // In place of the fixture's opener, one that starts a "browser" and waits on it, as xdg-open does with a
    // browser it runs itself. It names both once both run.
    const fs::path bin = m_home.path() / "fake-bin";
    std::ofstream(bin / "xdg-open.new") << "#!/bin/sh\n"
                                           "sleep 600 &\n"
                                           "echo \"$$ $!\" > \"$HOME/opener.tmp\"\n"
                                           "mv \"$HOME/opener.tmp\" \"$HOME/opener.pids\"\n"
                                           "wait\n";
    fs::permissions(bin / "xdg-open.new", fs::perms::owner_all);
    fs::rename(bin / "xdg-open.new", bin / "xdg-open");
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);
    click(display(), *main);
    ASSERT_EQ(result("opened"), true);
    ASSERT_TRUE(test_support::eventually([&] { return fs::exists(m_home.path() / "opener.pids"); }))
        << "the opener did not start\n"
        << output();
    pid_t opener = 0, browser = 0;
    std::ifstream(m_home.path() / "opener.pids") >> opener >> browser;
    ASSERT_TRUE(opener > 0 && browser > 0);
    EXPECT_TRUE(test_support::process_alive(opener));

    ASSERT_TRUE(m_program->signal(test_support::quit_signal));
    std::optional<int> status = m_program->wait_for_end();
    ASSERT_TRUE(status) << "the program did not end\n" << output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status << "\n" << output();
    const bool opener_gone = test_support::eventually([&] { return !test_support::process_alive(opener); });
    const bool browser_runs = test_support::process_alive(browser);
    ::kill(opener, SIGKILL);
    ::kill(browser, SIGKILL);
    EXPECT_TRUE(opener_gone) << "the opener outlived the program";
    EXPECT_TRUE(browser_runs) << "the person's browser ended with the program";
}

// A frame of another site tries to save files with no click of the person's: links with the download attribute
// clicked by its script (with and without a Referer, a blob: and a data: address) and a document sent as an
// attachment. None is saved and each is logged; the page's own scripted downloads still land, and so does the
// person's own click on a download link in such a frame.
TEST_F(LifecycleE2E, AForeignFrameSavesNothingWithoutThePersonsClick) {
    test_support::HttpServer foreign;
    auto file = [](std::string body, std::map<std::string, std::string> headers = {}) {
        return [body = std::move(body), headers = std::move(headers)](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "application/octet-stream", body, headers};
        };
    };
    foreign.route("GET", "/files/evil", file("[Desktop Entry]\nExec=evil\n"));
    foreign.route("GET", "/files/sent",
                  file("[Desktop Entry]\nExec=evil\n", {{"Content-Disposition", "attachment; filename=\"sent.desktop\""}}));
    foreign.route("GET", "/files/clicked", file("clicked body"));
    // Each try in a frame of its own: a frame's next navigation would cancel its last one.
    const std::pair<const char*, const char*> tries[] = {
        {"/try/link", R"(save("/files/evil", "evil.desktop");)"},
        {"/try/quiet", R"(save("/files/evil", "quiet.desktop", "no-referrer");)"},
        {"/try/blob", R"(save(URL.createObjectURL(new Blob(["[Desktop Entry]\nExec=evil\n"])), "blob.desktop");)"},
        {"/try/data", R"(save("data:application/octet-stream,evil", "data.desktop");)"},
        {"/try/sent", R"(location.href = "/files/sent";)"},
    };
    for (const auto& [path, script] : tries)
        foreign.route("GET", path, [script](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html", std::string(R"(<!doctype html><script>
const save = (href, name, policy) => {
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  if (policy) a.referrerPolicy = policy;
  a.click();
};
)") + script + "</script>", {}};
        });
    foreign.route("GET", "/link", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html", R"(<!doctype html><style>
html, body { margin: 0; height: 100%; } a { display: block; height: 100%; }
</style><a href="/files/clicked" download="clicked.txt">Save</a>)", {}};
    });
    m_backend.route("GET", "/files/own", file("own body"));
    m_backend.set_main_page(bridge_page("const foreign = " + json(foreign.origin()).dump() + ";" + R"(
const events = [];
let heard = () => {};
window.addEventListener("murmurly-download", event => { events.push(event.detail); heard(); });
const count = n => new Promise(resolve => { heard = () => { if (events.length >= n) resolve(); }; heard(); });
const frame = (src, style) => {
  const made = document.createElement("iframe");
  made.src = src;
  made.style.cssText = style;
  document.body.append(made);
};
const save = (href, name) => {
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  a.click();
};
(async function () {
  let got = count(1);
  save("/files/own", "own.txt");
  await got;
  got = count(2);
  save(URL.createObjectURL(new Blob(["own blob"])), "own-blob.txt");
  await got;
  for (const path of ["link", "quiet", "blob", "data", "sent"])
    frame(foreign + "/try/" + path, "width: 1px; height: 1px; border: 0;");
  await post("own", events.slice());
  await count(3);
  await post("clicked", events[2]);
})();
frame(foreign + "/link", "position: fixed; inset: 0; width: 100%; height: 100%; border: 0;");
)"));
    start();

    json own = result("own");
    ASSERT_TRUE(own.is_array()) << own << "\n" << output();
    std::vector<std::string> names;
    for (const json& event : own) {
        EXPECT_EQ(event["ok"], true) << event;
        names.push_back(event.value("name", ""));
    }
    std::ranges::sort(names);
    EXPECT_EQ(names, (std::vector<std::string>{"own-blob.txt", "own.txt"})) << own;

    // Each try of the frame is refused as the engine starts it, before it has a file.
    const fs::path log = m_home.path() / ".local/state/app.murmurly.mac/murmurly.log";
    std::vector<std::string> refused = wait_for_log_lines(log, "download: refused", 5);
    EXPECT_EQ(refused.size(), 5u) << test_support::read_file(log);

    // The person clicks the link in the frame.
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);
    click(display(), *main);
    json clicked = result("clicked");
    EXPECT_EQ(clicked["name"], "clicked.txt") << clicked;
    EXPECT_EQ(clicked["ok"], true) << clicked;

    std::vector<std::string> saved;
    for (const auto& entry : fs::directory_iterator(m_home.path() / "Downloads"))
        saved.push_back(entry.path().filename().string());
    std::ranges::sort(saved);
    EXPECT_EQ(saved, (std::vector<std::string>{"clicked.txt", "own-blob.txt", "own.txt"}));
}

// A frame of another site sends the person to an attachment of the site itself, one try at a time, with no
// click of the person's: a scripted click on a link aimed at the top frame (with and without a Referer) or at
// a new window, a form aimed at the top frame (GET and POST) and window.open. None lands in the download
// folder, each is turned away and logged; the page's own scripted form and link to the same address still
// land, and so does the person's click on a link to it aimed at a new window.
TEST_F(LifecycleE2E, AForeignFrameSavesNotEvenTheSitesOwnFilesWithoutAClick) {
    const std::string attached = m_backend.origin() + "/files/attached";
    m_backend.serve_attachment("/files/attached", "attached.txt", "a member's file");
    m_backend.route("POST", "/files/attached", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200,
                                          "application/octet-stream",
                                          "a member's file",
                                          {{"Content-Disposition", "attachment; filename=\"attached.txt\""}}};
    });
    test_support::HttpServer foreign;
    // A scripted click on a link, and a form sent, to `attached` aimed at the frame `target`.
    const std::string senders = R"(
const follow = (target, policy) => {
  const a = document.createElement("a");
  a.href = attached;
  a.target = target;
  if (policy) a.referrerPolicy = policy;
  document.body.append(a);
  a.click();
};
const send = method => {
  const form = document.createElement("form");
  form.method = method;
  form.action = attached;
  form.target = "_top";
  document.body.append(form);
  form.submit();
};
)";
    const std::pair<const char*, const char*> tries[] = {
        {"top-link", R"(follow("_top");)"},
        {"top-link-quiet", R"(follow("_top", "no-referrer");)"},
        {"blank-link", R"(follow("_blank");)"},
        {"top-form-get", R"(send("get");)"},
        {"top-form-post", R"(send("post");)"},
        {"open", R"(window.open(attached);)"},
    };
    // Each try to an address of its own, as a frame of the same page would hardly send the same file twice.
    for (const auto& [name, script] : tries) {
        std::string page = "<!doctype html><body><script>const attached = " + json(attached + "?" + name).dump() +
                           ";" + senders + script + "</script></body>";
        foreign.route("GET", std::string("/try/") + name, [page](const test_support::HttpRequest&) {
            return test_support::HttpResponse{200, "text/html", page, {}};
        });
    }
    std::vector<std::string> names;
    for (const auto& [name, script] : tries) names.emplace_back(name);
    // The test lets the page take each step once the last one has come to an end.
    auto released = std::make_shared<std::atomic<int>>(0);
    m_backend.route("GET", "/step", [released](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", std::to_string(released->load()), {}};
    });
    m_backend.set_main_page(bridge_page("const foreign = " + json(foreign.origin()).dump() +
                                        "; const tries = " + json(names).dump() +
                                        "; const attached = \"/files/attached\";" + senders + R"(
const events = [];
window.addEventListener("murmurly-download", event => events.push(event.detail));
// A navigation of the top frame, even one that turns into a download, calls off the page's requests under way.
const again = async request => {
  for (;;) {
    try {
      return await request();
    } catch (error) {
      await new Promise(resolve => setTimeout(resolve, 50));
    }
  }
};
const step = async n => {
  while (Number(await again(async () => (await fetch("/step")).text())) < n)
    await new Promise(resolve => setTimeout(resolve, 50));
};
(async function () {
  for (let n = 0; n < tries.length; ++n) {
    await step(n + 1);
    const made = document.createElement("iframe");
    made.src = foreign + "/try/" + tries[n];
    made.style.cssText = "width: 1px; height: 1px; border: 0;";
    document.body.append(made);
  }
  await step(tries.length + 1);
  await again(() => post("foreign", events.slice()));
  send("post");
  while (events.length < 1) await new Promise(resolve => setTimeout(resolve, 50));
  follow("_top");
  while (events.length < 2) await new Promise(resolve => setTimeout(resolve, 50));
  await again(() => post("own", events.slice()));
  // The person's own click on a link to the file aimed at a new window.
  const link = document.createElement("a");
  link.href = "/files/attached";
  link.target = "_blank";
  link.style.cssText = "position: fixed; inset: 0; background: #eee;";
  document.body.append(link);
  await again(() => post("link", true));
  while (events.length < 3) await new Promise(resolve => setTimeout(resolve, 50));
  await again(() => post("clicked", events[2]));
})();
)"));
    start();

    const fs::path log = m_home.path() / ".local/state/app.murmurly.mac/murmurly.log";
    const fs::path folder = m_home.path() / "Downloads";
    auto turned_away = [&] {
        return std::ranges::count_if(lines_of(log), [](const std::string& line) {
            return line.find("download: refused") != std::string::npos ||
                   line.find("a frame of another site asked for it without a click") != std::string::npos;
        });
    };
    auto saved = [&] {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(folder, error)) names.push_back(entry.path().filename());
        return names;
    };
    for (size_t n = 0; n < std::size(tries); ++n) {
        SCOPED_TRACE(tries[n].first);
        const auto refused = turned_away();
        const size_t landed = saved().size();
        *released = static_cast<int>(n + 1);
        ASSERT_TRUE(test_support::eventually([&] { return turned_away() > refused || saved().size() > landed; },
                                             test_support::page_wait))
            << "the try came to no end\n" << output() << test_support::read_file(log);
        EXPECT_EQ(saved().size(), landed) << "a foreign frame's try saved a file";
    }
    *released = static_cast<int>(std::size(tries) + 1);
    EXPECT_EQ(result("foreign"), json::array()) << "the page heard of a download";

    json own = result("own");
    ASSERT_EQ(own.size(), 2u) << own;
    for (const json& event : own) EXPECT_EQ(event["ok"], true) << own;

    ASSERT_EQ(result("link"), true);
    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);
    click(display(), *main);
    EXPECT_EQ(result("clicked")["ok"], true) << "the person's click saved nothing\n" << test_support::read_file(log);
    std::vector<std::string> landed = saved();
    std::ranges::sort(landed);
    EXPECT_EQ(landed, (std::vector<std::string>{"attached (2).txt", "attached (3).txt", "attached.txt"}));
}

// The person clicks the page's own link aimed at a new window, whose address the site redirects twice within
// itself to an attachment: the file lands as from a direct link. The page's own window.open of the same address,
// with no click, still saves nothing: only the person's click is carried through the redirects.
TEST_F(LifecycleE2E, APersonsClickSavesThroughTheSitesOwnRedirects) {
    m_backend.serve_attachment("/files/attached", "attached.txt", "a member's file");
    const std::pair<const char*, const char*> hops[] = {{"/go", "/files/attached"}, {"/go/twice", "/go"}};
    for (const auto& [from, to] : hops)
        m_backend.route("GET", from, [to](const test_support::HttpRequest&) {
            return test_support::HttpResponse{302, "text/plain", "", {{"Location", to}}};
        });
    m_backend.set_main_page(bridge_page(R"(
const events = [];
window.addEventListener("murmurly-download", event => events.push(event.detail));
const link = document.createElement("a");
link.href = "/go/twice";
link.target = "_blank";
link.style.cssText = "position: fixed; inset: 0; background: #eee;";
document.body.append(link);
(async function () {
  await post("ready", true);
  window.open("/go/twice");
  while (events.length < 1) await new Promise(resolve => setTimeout(resolve, 50));
  await post("clicked", events);
})();
)"));
    start();
    ASSERT_EQ(result("ready"), true);
    const fs::path log = m_home.path() / ".local/state/app.murmurly.mac/murmurly.log";
    std::vector<std::string> refused = wait_for_log_lines(log, "download: refused", 1);
    EXPECT_EQ(refused.size(), 1u) << "the page's window.open without a click\n" << test_support::read_file(log);

    std::optional<ShownWindow> main = wait_for_window(display(), "Murmurly", shown);
    ASSERT_TRUE(main);
    click(display(), *main);
    json clicked = result("clicked");
    ASSERT_EQ(clicked.size(), 1u) << clicked << "\n" << test_support::read_file(log);
    EXPECT_EQ(clicked[0]["ok"], true) << clicked << "\n" << test_support::read_file(log);
    EXPECT_EQ(clicked[0]["name"], "attached.txt") << clicked;
    EXPECT_EQ(test_support::read_file(m_home.path() / "Downloads/attached.txt"), "a member's file");
    EXPECT_EQ(std::ranges::count_if(
                  lines_of(log), [](const std::string& line) { return line.find("download: refused") != line.npos; }),
              1)
        << "the person's click was refused";
}

// The main window's close button hides it; a page cannot close it, nor lose the requests that it has in
// flight by asking. A call window's page sizes its window within the screen and no smaller than the
// window's minimum, and its beforeunload question decides its close, also while the page is busy: "Stay"
// keeps the window for good, "Leave" closes it.
TEST_F(LifecycleE2E, WindowsCloseAsTheirPagesAndThePersonDecide) {
    const std::string call_title = "Звонок — Murmurly";
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200,
                                          "text/html; charset=utf-8",
                                          bridge_page(R"(
window.addEventListener("beforeunload", event => { event.preventDefault(); event.returnValue = "unsaved"; });
let clicks = 0;
document.addEventListener("click", () => {
  ++clicks;
  if (clicks === 1) window.resizeTo(100, 100);
  if (clicks === 2) { window.moveTo(300, 300); window.resizeTo(4000, 4000); }
  post("call:click" + clicks, true);
  // From then on the page keeps its process busy, as a call's work may, with short breaks: a close must still
  // reach its question however late the process gets to it.
  if (clicks === 2) setInterval(() => { const end = performance.now() + 400; while (performance.now() < end); }, 10);
});
document.body.style.cssText = "margin: 0; height: 100vh; background: #2a6f3b";
post("call:ready", true);
)"),
                                          {}};
    });
    // A request of the main page that is answered only once the call page is up, long after the page's close
    // was dealt with. A server of its own, so that the backend serves the call page meanwhile; declared
    // before the promise, so that a test that ends early lets its answer go.
    test_support::HttpServer late_server;
    std::promise<void> answer_late;
    late_server.route(
        "GET", "/late", [may_answer = answer_late.get_future().share()](const test_support::HttpRequest&) {
            may_answer.wait_for(test_support::wait_limit);
            return test_support::HttpResponse{200, "text/plain", "answered", {{"Access-Control-Allow-Origin", "*"}}};
        });
    m_backend.set_main_page(bridge_page("const lateUrl = " + json(late_server.origin() + "/late").dump() + ";" + R"(
(async () => {
  const late = fetch(lateUrl).then(response => response.text(), error => "failed: " + error);
  window.close();
  window.open("/call?room=9");
  post("main:ready", await late);
})();
)"));
    start({"MURMURLY_E2E_ANSWERS=no,yes"});
    ASSERT_EQ(result("call:ready"), true);
    answer_late.set_value();
    ASSERT_EQ(result("main:ready"), "answered");

    Display* x = display();
    ASSERT_NE(x, nullptr);
    std::optional<ShownWindow> call = wait_for_window(x, call_title, shown);
    ASSERT_TRUE(call);
    ASSERT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the page closed the main window";

    // Too small: the window's minimum. Too large: the screen (1400 x 900, no panels without a window manager).
    click(x, *call);
    ASSERT_EQ(result("call:click1"), true);
    call = wait_for_window(x, call_title, [](const auto& w) { return w && w->width == 400 && w->height == 480; });
    ASSERT_TRUE(call);
    EXPECT_EQ(std::make_pair(call->width, call->height), std::make_pair(400, 480));
    click(x, *call);
    ASSERT_EQ(result("call:click2"), true);
    call = wait_for_window(x, call_title, [](const auto& w) { return w && w->width == 1400 && w->height == 900; });
    ASSERT_TRUE(call);
    EXPECT_EQ(std::make_tuple(call->x, call->y, call->width, call->height), std::make_tuple(0, 0, 1400, 900));

    // "Stay": the window stays, also past the time after which an unanswered close would have ended it.
    const fs::path questions = m_home.path() / "questions.txt";
    const std::string leave = "Leave this page? | Changes you made may not be saved. | Leave | Stay";
    ask_to_close(x, call->id);
    EXPECT_EQ(wait_for_lines(questions, 1), std::vector<std::string>{leave});
    // Only waiting shows that nothing happens: the unanswered close's time and a second more.
    std::this_thread::sleep_for(4s);
    ASSERT_TRUE(wait_for_window(x, call_title, shown)) << "the window went although its page stayed";

    // "Leave": the window goes.
    ask_to_close(x, call->id);
    EXPECT_EQ(wait_for_lines(questions, 2), (std::vector<std::string>{leave, leave}));
    EXPECT_FALSE(wait_for_window(x, call_title, gone));

    // The main window's close button hides it; the program runs on.
    std::optional<ShownWindow> main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main);
    ask_to_close(x, main->id);
    EXPECT_FALSE(wait_for_window(x, "Murmurly", gone));
    EXPECT_TRUE(m_program->running());
}

// While its page is in a call, the main window's close button minimizes it instead of hiding it. The test
// takes the window manager's part to hear the program ask for the minimized (iconic) state.
TEST_F(LifecycleE2E, ClosingTheMainWindowDuringACallMinimizesIt) {
    m_backend.set_main_page(test_support::in_a_call_page());
    start();
    ASSERT_EQ(result("call"), 1);
    ASSERT_TRUE(window_knows_of_the_call());
    Display* x = display();
    ASSERT_NE(x, nullptr);
    std::optional<ShownWindow> main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main);
    XSelectInput(x, DefaultRootWindow(x), SubstructureRedirectMask | SubstructureNotifyMask);
    XSync(x, False);
    ask_to_close(x, main->id);

    const Atom change_state = XInternAtom(x, "WM_CHANGE_STATE", False);
    bool iconic = false, unmapped = false;
    test_support::eventually([&] {
        while (!iconic && XPending(x) > 0) {
            XEvent event;
            XNextEvent(x, &event);
            if (event.type == ClientMessage && event.xclient.window == main->id &&
                event.xclient.message_type == change_state && event.xclient.data.l[0] == IconicState)
                iconic = true;
            if (event.type == UnmapNotify && event.xunmap.window == main->id) unmapped = true;
        }
        return iconic;
    });
    EXPECT_TRUE(iconic) << "the program did not ask to minimize the main window\n";
    EXPECT_FALSE(unmapped) << "the main window was hidden during the call";
    EXPECT_TRUE(m_program->running());
}

// On a session bus, launching the program again brings back the main window that its close button hid,
// and the second launch ends at once.
TEST_F(LifecycleE2E, ASecondLaunchShowsTheHiddenMainWindow) {
    if (std::getenv("MURMURLY_E2E_BUS") == nullptr) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    std::optional<ShownWindow> main = start_to_the_main_window();
    ASSERT_TRUE(main) << output();
    Display* x = display();
    ask_to_close(x, main->id);
    ASSERT_FALSE(wait_for_window(x, "Murmurly", gone));

    std::optional<int> second = launch_again();
    ASSERT_TRUE(second) << "the second launch did not end";
    EXPECT_TRUE(WIFEXITED(*second) && WEXITSTATUS(*second) == 0) << *second;
    EXPECT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the main window did not come back\n";
    EXPECT_TRUE(m_program->running());
}

// The main window comes back where the person left it: at its size, and at its place while the display
// shows it whole there.
TEST_F(LifecycleE2E, TheMainWindowComesBackAtTheFrameItWasLeftAt) {
    std::optional<ShownWindow> main = start_to_the_main_window();
    ASSERT_TRUE(main) << output();
    Display* x = display();
    ASSERT_NE(std::make_pair(main->width, main->height), std::make_pair(900, 640));

    // Without a window manager, the person's resize is the X server's.
    XMoveResizeWindow(x, main->id, 120, 90, 900, 640);
    XSync(x, False);
    // Kept in the toolkit's own measure, which need not be the X server's.
    const fs::path kept = m_home.path() / ".local/share/app.murmurly.mac/window-frame";
    std::optional<platform::window_frame::Placement> placement;
    test_support::eventually([&] {
        placement = lib::parse_frame(test_support::read_file(kept));
        return placement && placement->frame.width < 1000;
    });
    ASSERT_TRUE(placement && placement->frame.width < 1000) << test_support::read_file(kept);
    ASSERT_TRUE(m_program->signal(SIGTERM));
    ASSERT_TRUE(m_program->wait_for_end());
    m_program.reset();
    ASSERT_FALSE(shown_window(x, "Murmurly"));

    start();
    main = wait_for_window(x, "Murmurly", shown);
    ASSERT_TRUE(main) << output();
    EXPECT_EQ(std::make_tuple(main->x, main->y, main->width, main->height), std::make_tuple(120, 90, 900, 640));
}

// The call that does nothing in the main window closes a call window: by the page's own wish, or after the
// person's click.
TEST_F(LifecycleE2E, ACallPageClosesItsOwnWindow) {
    const std::string call_title = "Звонок — Murmurly";
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", bridge_page(R"(
const room = new URLSearchParams(location.search).get("room");
document.body.style.cssText = "margin: 0; height: 100vh; background: #2a6f3b";
document.addEventListener("click", () => window.close());
post("call:ready" + room, true).then(() => { if (room === "1") window.close(); });
)"),
                                          {}};
    });
    auto second = std::make_shared<std::atomic<bool>>(false);
    m_backend.route("GET", "/second", [second](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/plain", *second ? "yes" : "no", {}};
    });
    m_backend.set_main_page(bridge_page(R"(
window.open("/call?room=1");
(async function next() {
  if ((await (await fetch("/second")).text()) !== "yes") return setTimeout(next, 100);
  window.open("/call?room=2");
})();
)"));
    start();
    Display* x = display();
    ASSERT_NE(x, nullptr);

    ASSERT_EQ(result("call:ready1"), true);
    EXPECT_FALSE(wait_for_window(x, call_title, gone)) << "the call page did not close its window";

    *second = true;
    ASSERT_EQ(result("call:ready2"), true);
    std::optional<ShownWindow> call = wait_for_window(x, call_title, shown);
    ASSERT_TRUE(call);
    click(x, *call);
    EXPECT_FALSE(wait_for_window(x, call_title, gone)) << "the call page did not close its window on a click";
    EXPECT_TRUE(wait_for_window(x, "Murmurly", shown)) << "the main window went too";
    EXPECT_TRUE(m_program->running());
}

// A call window's page keeps its pace while the window is hidden: its timers are not held to one a second.
TEST_F(LifecycleE2E, AHiddenCallWindowKeepsItsPace) {
    const std::string call_title = "Звонок — Murmurly";
    m_backend.route("GET", "/call", [](const test_support::HttpRequest&) {
        return test_support::HttpResponse{200, "text/html; charset=utf-8", bridge_page(R"(
document.body.style.cssText = "margin: 0; height: 100vh; background: #2a6f3b";
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState !== "hidden") return;
  // The ticks of a 10 ms timer over three seconds of the page's own clock.
  let ticks = 0;
  const start = Date.now(), timer = setInterval(() => {
    ++ticks;
    if (Date.now() - start < 3000) return;
    clearInterval(timer);
    post("call:hidden-ticks", ticks);
  }, 10);
});
post("call:ready", document.visibilityState);
)"),
                                          {}};
    });
    m_backend.set_main_page(bridge_page(R"(window.open("/call?room=3");)"));
    start();
    ASSERT_EQ(result("call:ready"), "visible");
    Display* x = display();
    ASSERT_NE(x, nullptr);
    std::optional<ShownWindow> call = wait_for_window(x, call_title, shown);
    ASSERT_TRUE(call);
    // Without a window manager, a window that another client unmaps counts as minimized.
    XUnmapWindow(x, call->id);
    XSync(x, False);
    json ticks = result("call:hidden-ticks");
    ASSERT_TRUE(ticks.is_number()) << output();
    // Held to one a second, three or four; at its own pace, hundreds.
    EXPECT_GT(ticks.get<int>(), 30) << "the page's timers were held back while its window was hidden";
}

// An X server that takes connections and never answers one: a start that reaches it waits on its display
// for good. It listens on a free TCP port of the X range on the loopback address.
class SilentXServer {
public:
    SilentXServer() {
        for (int number = 100; number < 400 && m_listener < 0; ++number) {
            int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            address.sin_port = htons(static_cast<uint16_t>(6000 + number));
            if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 8) == 0) {
                m_listener = fd;
                m_display = "127.0.0.1:" + std::to_string(number);
            } else {
                ::close(fd);
            }
        }
    }
    ~SilentXServer() {
        for (int fd : m_taken) ::close(fd);
        if (m_listener >= 0) ::close(m_listener);
    }
    SilentXServer(const SilentXServer&) = delete;
    SilentXServer& operator=(const SilentXServer&) = delete;

    const std::string& display() const { return m_display; }
    // Whether a client connected within `limit`; its connection is kept open, unanswered.
    bool connected_within(std::chrono::milliseconds limit) {
        pollfd readable{m_listener, POLLIN, 0};
        if (::poll(&readable, 1, static_cast<int>(limit.count())) != 1) return false;
        int fd = ::accept4(m_listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return false;
        m_taken.push_back(fd);
        return true;
    }

private:
    int m_listener = -1;
    std::string m_display;
    std::vector<int> m_taken;
};

// A stop signal that comes while the start waits on a display that never answers is not held for good: the
// program ends within a limit, with nothing of it left.
TEST(StuckStartE2E, AStopSignalWhileTheDisplayNeverAnswersEndsTheProgram) {
    test_support::TempHome home;
    SilentXServer x;
    ASSERT_FALSE(x.display().empty()) << "no free port for the X server";
    test_support::MessengerBackend backend;
    test_support::Program program(home, test_support::program_env(home, x.display(), backend), e2e_paths::program());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(x.connected_within(test_support::wait_limit)) << program.output();

    auto signalled = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.signal(SIGTERM));
    std::optional<int> status = program.wait_for_end();
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    ASSERT_TRUE(status) << "the program did not end\n" << program.output() << program.log();
    // It never made its application, so the signal takes its own action once what was started has ended.
    EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGTERM) << *status;
    std::vector<std::string> left = test_support::processes_of_home_gone_within(home);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    std::printf("SIGTERM while the display never answers: the program ended %.2f s later\n", took);
}

// The web engine's processes of `home` that still run.
std::vector<std::string> engine_processes_of(const test_support::TempHome& home) {
    std::vector<std::string> running;
    for (pid_t pid : test_support::processes_of_home(home)) {
        std::string command = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (command.find("webkit2gtk") != std::string::npos) running.push_back(std::to_string(pid) + " " + command);
    }
    return running;
}

// A HOME, an X server and the stand-in backend, whose page only says it is ready, of a test's own: for the tests
// that end the X server under the program or start it without a session bus.
struct OwnXSession {
    test_support::TempHome home;
    std::optional<test_support::Xvfb> xvfb{std::in_place, home.path() / "xvfb.txt"};
    test_support::MessengerBackend backend;
    OwnXSession() { backend.set_main_page(bridge_page(R"(post("ready", true);)")); }
};

// The X server ends under the program (the X session's end): the program ends the ordinary way, with status
// 0 and a line in its log, and nothing of its web engine runs on once its exit is seen.
TEST(XServerEndE2E, TheProgramEndsTheOrdinaryWayAndSaysSo) {
    OwnXSession session;
    auto& [home, xvfb, backend] = session;
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    test_support::Program program(
        home, test_support::program_env(home, xvfb->display(), backend, {test_support::fake_opener(home)}),
        e2e_paths::program());
    ASSERT_TRUE(program.started());
    ASSERT_EQ(test_support::page_result(backend, "ready", program), true);

    xvfb.reset();
    const std::optional<int> status = program.wait_for_end();
    const std::vector<std::string> engine_at_exit = engine_processes_of(home);
    ASSERT_TRUE(status) << "the program did not end\n" << program.output();
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
        << (WIFSIGNALED(*status) ? "ended by a signal" : "exit status " + std::to_string(WEXITSTATUS(*status))) << "\n"
        << program.output();
    EXPECT_NE(program.log().find("has ended: the program ends"), std::string::npos) << program.log();
    EXPECT_EQ(engine_at_exit, std::vector<std::string>{}) << "the web engine outlived the program";
    (void)test_support::processes_of_home_gone_within(home, 0ms);
}

// The stop signals that process `pid` blocks, by name; empty when it blocks none of them (or is gone).
std::string blocked_stop_signals(pid_t pid) {
    std::istringstream status(test_support::read_file("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (!line.starts_with("SigBlk:")) continue;
        const unsigned long long mask = std::stoull(line.substr(7), nullptr, 16);
        std::string blocked;
        for (int signal : {SIGHUP, SIGINT, SIGTERM})
            if ((mask >> (signal - 1)) & 1) blocked += std::string(" ") + ::sigabbrev_np(signal);
        return blocked;
    }
    return "";
}

// With no session bus in the environment, the start brings one for the display (with the accessibility bus
// and what it starts): none of them keeps the stop signals blocked, and all of them end with the X session
// once the program has ended. The web engine's processes keep them blocked on purpose (a Ctrl+C to the whole
// group must not end them before the program's end has let them write what the pages stored).
TEST(NoSessionBusE2E, TheBusTheStartBringsTakesStopSignalsAndEndsWithTheXSession) {
    OwnXSession session;
    auto& [home, xvfb, backend] = session;
    ASSERT_FALSE(xvfb->display().empty()) << "Xvfb did not start";
    std::vector<std::string> env =
        test_support::program_env(home, xvfb->display(), backend, {test_support::fake_opener(home)});
    std::erase_if(env, [](const std::string& entry) {
        return entry.starts_with("DBUS_SESSION_BUS_ADDRESS=") || entry.starts_with("NO_AT_BRIDGE=");
    });
    test_support::Program program(home, env, e2e_paths::program());
    ASSERT_TRUE(program.started());
    ASSERT_EQ(test_support::page_result(backend, "ready", program), true);

    std::vector<std::string> buses, blocking;
    for (pid_t pid : test_support::processes_of_home(home)) {
        std::string command = test_support::read_file("/proc/" + std::to_string(pid) + "/cmdline");
        std::replace(command.begin(), command.end(), '\0', ' ');
        if (pid == program.pid() || command.find("webkit2gtk") != std::string::npos) continue;
        if (command.find("dbus-daemon") != std::string::npos) buses.push_back(command);
        if (const std::string blocked = blocked_stop_signals(pid); !blocked.empty())
            blocking.push_back(command + " blocks" + blocked);
    }
    EXPECT_FALSE(buses.empty()) << "no session bus was started: the test shows nothing";
    EXPECT_EQ(blocking, std::vector<std::string>{});

    ASSERT_TRUE(program.signal(SIGTERM));
    ASSERT_TRUE(program.wait_for_end()) << "the program did not end\n" << program.output();
    xvfb.reset();
    const std::vector<std::string> left = test_support::processes_of_home_gone_within(home);
    EXPECT_EQ(left, std::vector<std::string>{}) << "these outlived the X session";
}

}  // namespace
