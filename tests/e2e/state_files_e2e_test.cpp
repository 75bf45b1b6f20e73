// The real program started on a HOME where someone put something else at the name of each file the program
// reads or writes (its own state files and their temporary names, its log, the desktop's folder list and its
// list of recently used files, the ringtone copy), one kind at a time: a pipe, links to /dev/zero and
// /dev/urandom, a folder, a 1 GiB sparse file, a dangling link, a link to a file outside HOME. The window
// shows, a download lands, the program's memory stays small, nothing outside HOME is written, the files it
// keeps become files of its own, and a stop signal still ends it.
#include "e2e/e2e_paths.hpp"
#include "support/hostile_files.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

// After the test framework: Xlib's macros (Bool, None, Status) would rename its names.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test_support::Hostile;

// A file of the program and the name it is written through (none for a file only read or only appended to).
struct StateFile {
    fs::path file;
    std::optional<fs::path> temporary;
};

const fs::path data = ".local/share/app.murmurly.mac";
const fs::path sounds = ".cache/app.murmurly.mac/call-sounds";

const std::vector<StateFile>& state_files() {
    static const std::vector<StateFile> list = {
        {".config/app.murmurly.mac/preferences.conf", ".config/app.murmurly.mac/preferences.conf.tmp"},
        {".config/app.murmurly.messenger/preferences.conf", std::nullopt},
        {data / ".moved-from", data / ".moved-from.tmp"},
        {".local/state/app.murmurly.mac/murmurly.log", std::nullopt},
        {data / "zoom", data / "zoom.json.tmp"},
        {data / "titlebar", data / "titlebar.tmp"},
        {data / "look", data / "look.tmp"},
        {data / "window-frame", data / "window-frame.tmp"},
        {data / "claude.json", data / "claude.json.tmp"},
        {data / "zephyn.json", data / "zephyn.json.tmp"},
        {".config/user-dirs.dirs", std::nullopt},
        {".local/share/recently-used.xbel", ".local/share/recently-used.xbel.tmp"},
        {sounds / "7.m4a", sounds / "7.part"},
    };
    return list;
}

// The page keeps a ringtone copy and downloads a file, and says what came of both.
const char* const page_script = R"(
(async function () {
  const r = {};
  r.sound = await call("call_sound_keep", new Uint8Array([1, 2, 3]), {headers: {"sound-id": "7"}});
  const downloaded = new Promise(resolve =>
      window.addEventListener("murmurly-download", event => resolve(event.detail), {once: true}));
  location.href = "/files/report";
  r.download = await downloaded;
  await post("ready", r);
})();
)";

// The program's peak resident memory in bytes (VmHWM of /proc/<pid>/status); 0 when it cannot be read.
uint64_t peak_memory(pid_t pid) {
    std::string status = test_support::read_file(fs::path("/proc") / std::to_string(pid) / "status");
    size_t at = status.find("VmHWM:");
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + 6, nullptr, 10) * 1024;
}

bool is_regular(const fs::path& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// A regular file of its own holding `text`; a file of another size is not read.
bool is_regular_holding(const fs::path& path, const std::string& text) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
           static_cast<size_t>(status.st_size) == text.size() && test_support::read_file(path) == text;
}

using test_support::eventually;

int ignore_x_errors(Display*, XErrorEvent*) { return 0; }

// The program on an Xvfb of its own against the stand-in backend, with the test's own look at the screen.
class ProgramOnScreen {
protected:
    ~ProgramOnScreen() {
        if (m_x != nullptr) XCloseDisplay(m_x);
    }

    fs::path at(const fs::path& relative) const { return m_home.path() / relative; }

    // Serves the page and the file it downloads, starts the program and waits for its window (`m_main`) and
    // the page's first word, which it returns; `shown_after` is how long the window took, in seconds.
    void start(json& ready, double& shown_after) {
        m_backend.serve_attachment("/files/report", "report.txt", "report body");
        m_backend.set_main_page(test_support::bridge_page(page_script));
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        m_x = XOpenDisplay(m_xvfb.display().c_str());
        ASSERT_NE(m_x, nullptr);
        XSetErrorHandler(ignore_x_errors);

        const auto started = std::chrono::steady_clock::now();
        m_program.emplace(m_home, test_support::program_env(m_home, m_xvfb.display(), m_backend),
                          e2e_paths::program());
        ASSERT_TRUE(m_program->started());
        ASSERT_TRUE(eventually([&] { return (m_main = test_support::shown_window(m_x, "Murmurly")).has_value(); }))
            << "no window\n"
            << m_program->output();
        shown_after = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        ready = test_support::page_result(m_backend, "ready", *m_program);
        ASSERT_TRUE(ready.is_object()) << m_program->output();
    }

    // Ctrl+= typed into the main window: a zoom step, which the program keeps in its data folder.
    void zoom_in() {
        XSetInputFocus(m_x, m_main->id, RevertToParent, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_Control_L), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_equal), True, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_equal), False, CurrentTime);
        XTestFakeKeyEvent(m_x, XKeysymToKeycode(m_x, XK_Control_L), False, CurrentTime);
        XSync(m_x, False);
    }

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb{m_home.path() / "xvfb.txt"};
    test_support::MessengerBackend m_backend;
    std::optional<test_support::Program> m_program;
    Display* m_x = nullptr;
    std::optional<test_support::ShownWindow> m_main;
};

class StateFilesE2E : public ::testing::TestWithParam<std::tuple<Hostile, bool>>, protected ProgramOnScreen {
protected:
    test_support::Outside m_outside;
};

TEST_P(StateFilesE2E, TheProgramRunsAndKeepsItsFilesOfItsOwn) {
    const auto [kind, at_temporary] = GetParam();
    // A folder at a file's own name is not the program's to remove, so that file is not kept unless its reader
    // refused the folder and it went aside; one at a temporary name is passed over.
    const bool folder = kind == Hostile::folder && !at_temporary;
    for (const StateFile& state : state_files()) {
        if (at_temporary && !state.temporary) continue;
        const fs::path target = at_temporary ? *state.temporary : state.file;
        m_outside.put(kind, at(target), target.filename().string());
    }
    // The temporary name of the preferences is written when the previous identifier left preferences and
    // there are none yet.
    if (at_temporary) m_home.write(".config/app.murmurly.messenger/preferences.conf", "[Preferences]\nkept=yes\n");

    // The window shows and its page runs.
    json ready;
    double shown_after = 0;
    ASSERT_NO_FATAL_FAILURE(start(ready, shown_after));
    // The ringtone's copy is kept unless a folder stands in its way; the download lands either way.
    if (folder) EXPECT_TRUE(ready["sound"].contains("err")) << ready;
    else EXPECT_EQ(ready["sound"], json({{"ok", nullptr}}));
    EXPECT_EQ(ready["download"]["ok"], true) << ready;

    // A zoom step from the keyboard.
    zoom_in();

    // The files it writes become files of its own, where no folder stands in the way.
    if (!folder) {
        EXPECT_TRUE(eventually([&] { return is_regular_holding(at(data / "zoom"), "1.15"); }))
            << "the zoom step was not kept";
        // A regular file at the mark's name is a mark, whatever it holds; anything else is replaced by one.
        if (kind == Hostile::sparse_gib) {
            EXPECT_TRUE(is_regular(at(data / ".moved-from")));
        } else {
            EXPECT_TRUE(is_regular_holding(at(data / ".moved-from"), "app.murmurly.messenger"));
        }
        EXPECT_TRUE(is_regular_holding(at(sounds / "7.m4a"), "\x01\x02\x03"));
        if (at_temporary) {
            EXPECT_TRUE(is_regular_holding(at(".config/app.murmurly.mac/preferences.conf"), "[Preferences]\nkept=yes\n"));
        }
    }
    EXPECT_TRUE(is_regular_holding(at("Downloads/report.txt"), "report body"));
    // The desktop's list of recently used files names the download where only its temporary name was taken.
    if (at_temporary && !folder) {
        const fs::path list = at(".local/share/recently-used.xbel");
        EXPECT_TRUE(eventually([&] {
            return is_regular(list) && test_support::read_file(list).find("Downloads/report.txt") != std::string::npos;
        })) << "the download is not among the recently used files";
    }

    const uint64_t peak = peak_memory(m_program->pid());
    EXPECT_LT(peak, uint64_t{600} << 20) << "the program's peak memory";

    const auto stopping = std::chrono::steady_clock::now();
    ASSERT_TRUE(m_program->signal(SIGTERM));
    std::optional<int> status = m_program->wait_for_end();
    const double stop_took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopping).count();
    EXPECT_TRUE(status) << "SIGTERM did not end the program within the wait";
    std::printf("[ figures  ] %s%s: window after %.2f s, peak memory %.0f MiB, SIGTERM ended it in %.2f s\n",
                std::string(test_support::hostile_name(kind)).c_str(), at_temporary ? " at the temporary names" : "",
                shown_after, static_cast<double>(peak) / (1 << 20), stop_took);

    if (!folder) {
        EXPECT_TRUE(is_regular_holding(at(data / "zoom"), "1.15"));
        EXPECT_TRUE(is_regular(at(data / "window-frame"))) << "the window's frame was not kept at the end";
    }
    EXPECT_EQ(m_outside.changes(), "") << "written outside HOME";
}

INSTANTIATE_TEST_SUITE_P(EachKind, StateFilesE2E,
                         ::testing::Combine(::testing::ValuesIn(test_support::all_hostile), ::testing::Values(false, true)),
                         [](const ::testing::TestParamInfo<std::tuple<Hostile, bool>>& info) {
                             return std::string(test_support::hostile_name(std::get<0>(info.param))) +
                                    (std::get<1>(info.param) ? "_AtTemporaryNames" : "_AtFiles");
                         });

// Kept files the start refuses (the agent's record past its cap with the pairing in it, a broken grants file, a
// zoom and a window frame that hold none, a look and a title-bar marker past their caps): each is moved aside
// under a name that says so, and after the run all are still there as they were, the zoom step kept beside them.
class RefusedFilesE2E : public ::testing::Test, protected ProgramOnScreen {};

TEST_F(RefusedFilesE2E, ARefusedFileIsKeptAsideNeverOverwritten) {
    const std::string record = R"({"device_id": 1001, "org_id": 7)" + std::string(9 << 20, ' ') + "}";
    const std::string grants = R"({"files": true, "grants": [)";
    m_home.write(data / "claude.json", record);
    m_home.write(data / "zephyn.json", grants);
    m_home.write(data / "zoom", "big");
    m_home.write(data / "window-frame", "no frame");
    const std::string look(5000, 'x'), marker(100, '1');
    m_home.write(data / "look", look);
    m_home.write(data / "titlebar", marker);

    json ready;
    double shown_after = 0;
    ASSERT_NO_FATAL_FAILURE(start(ready, shown_after));
    // The agent's record is read beside the window's start, which does not wait for it.
    EXPECT_TRUE(eventually([&] { return is_regular(at(data / "claude.json.bad")); })) << m_program->log();
    zoom_in();
    EXPECT_TRUE(eventually([&] { return is_regular_holding(at(data / "zoom"), "1.15"); }))
        << "the zoom step was not kept";
    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program within the wait";

    EXPECT_TRUE(is_regular_holding(at(data / "claude.json.bad"), record)) << "the refused record was not kept";
    EXPECT_TRUE(is_regular_holding(at(data / "zephyn.json.bad"), grants)) << "the refused grants were not kept";
    EXPECT_TRUE(is_regular_holding(at(data / "zoom.bad"), "big")) << "the refused zoom was not kept";
    EXPECT_TRUE(is_regular_holding(at(data / "window-frame.bad"), "no frame")) << "the refused frame was not kept";
    EXPECT_TRUE(is_regular_holding(at(data / "look.bad"), look)) << "the refused look was not kept";
    EXPECT_TRUE(is_regular_holding(at(data / "titlebar.bad"), marker)) << "the refused marker was not kept";
    // The look, the grants and (on its own thread) the agent's record are read before the log opens: their
    // lines still reach the log, after its start line.
    const std::string log = m_program->log();
    const size_t start_line = log.find(" start Murmurly ");
    ASSERT_NE(start_line, std::string::npos) << log;
    for (const char* told : {"look refused (larger than 4096 bytes): moved aside as look.bad",
                             "titlebar refused (larger than 64 bytes): moved aside as titlebar.bad",
                             "zephyn: zephyn.json broken (", "): moved aside as zephyn.json.bad",
                             "claude: claude.json refused (", "): moved aside as claude.json.bad"}) {
        const size_t at_line = log.find(told);
        EXPECT_NE(at_line, std::string::npos) << told << "\n" << log;
        if (at_line != std::string::npos) {
            EXPECT_GT(at_line, start_line) << told << "\n" << log;
        }
    }
    EXPECT_FALSE(is_regular_holding(at(data / "claude.json"), record));
}

// The first start on a HOME where someone put something else where the previous identifier's data or the log
// is, with a folder outside HOME that the test checks untouched.
class FirstStartE2E : public ::testing::Test, protected ProgramOnScreen {
protected:
    test_support::TempFolder m_outside{"outside"};
};

// Every entry below `folder` with its kind and content, one line each.
std::string listing(const fs::path& folder) {
    std::vector<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        std::string line = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink()) line += " link";
        else if (entry.is_regular_file()) line += " " + test_support::read_file(entry.path());
        seen.push_back(line);
    }
    std::sort(seen.begin(), seen.end());
    std::string text;
    for (const auto& line : seen) text += line + "\n";
    return text;
}

// The previous identifier's data folder is a link to a folder outside HOME and its caches hold a link to
// another: the move takes neither, the program's files and the ringtone's copy land in folders of its own, the
// log says what was not moved, and nothing outside changes.
TEST_F(FirstStartE2E, TheMoveCopiesNoLink) {
    const fs::path outside = m_outside.path();
    fs::create_directories(outside / "data");
    fs::create_directories(outside / "sounds");
    std::ofstream(outside / "data/zoom") << "1.1";
    std::ofstream(outside / "sounds/theirs.m4a") << "theirs";
    fs::create_directories(at(".local/share"));
    fs::create_symlink(outside / "data", at(".local/share/app.murmurly.messenger"));
    m_home.write(".cache/app.murmurly.messenger/kept/plain", "plain");
    fs::create_symlink(outside / "sounds", at(".cache/app.murmurly.messenger/call-sounds"));
    const std::string outside_before = listing(outside);

    json ready;
    double shown_after = 0;
    ASSERT_NO_FATAL_FAILURE(start(ready, shown_after));
    EXPECT_EQ(ready["sound"], json({{"ok", nullptr}})) << ready;

    // A zoom step from the keyboard, kept in the data folder.
    zoom_in();
    EXPECT_TRUE(eventually([&] { return is_regular(at(data / "zoom")); })) << "the zoom step was not kept";

    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program within the wait";

    struct stat status {};
    ASSERT_EQ(::lstat(at(data).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << "the data folder is no folder of its own";
    EXPECT_TRUE(is_regular_holding(at(data / ".moved-from"), "app.murmurly.messenger"));
    EXPECT_TRUE(is_regular(at(data / "window-frame")));
    ASSERT_EQ(::lstat(at(sounds).c_str(), &status), 0);
    EXPECT_TRUE(S_ISDIR(status.st_mode)) << "the sounds folder is no folder of its own";
    EXPECT_TRUE(is_regular_holding(at(sounds / "7.m4a"), "\x01\x02\x03"));
    EXPECT_TRUE(is_regular_holding(at(".cache/app.murmurly.mac/kept/plain"), "plain"));
    EXPECT_NE(m_program->log().find("moved from app.murmurly.messenger: .cache/app.murmurly.messenger; not moved, a "
                                    "link: .local/share/app.murmurly.messenger"),
              std::string::npos)
        << m_program->log();
    EXPECT_EQ(listing(outside), outside_before) << "written outside HOME";
}

// A first start where the previous identifier's data folder is a plain file, and the log's name a second name
// of a file outside HOME while a folder stands at the previous log's name: the plain file is not taken for the
// data folder, so the program keeps its files in a folder of its own, and the log is a file of its own.
TEST_F(FirstStartE2E, APlainFileIsNoDataFolderAndALinkedLogIsNoLog) {
    const fs::path outside = m_outside.path();
    std::ofstream(outside / "notes") << "mine\n";
    m_home.write(".local/share/app.murmurly.messenger", "a plain file");
    const fs::path logs = at(".local/state/app.murmurly.mac");
    fs::create_directories(logs / "murmurly.1.log");
    fs::create_hard_link(outside / "notes", logs / "murmurly.log");
    const std::string outside_before = listing(outside);

    json ready;
    double shown_after = 0;
    ASSERT_NO_FATAL_FAILURE(start(ready, shown_after));
    zoom_in();
    EXPECT_TRUE(eventually([&] { return is_regular(at(data / "zoom")); })) << "the zoom step was not kept";
    ASSERT_TRUE(m_program->signal(SIGTERM));
    EXPECT_TRUE(m_program->wait_for_end()) << "SIGTERM did not end the program within the wait";

    EXPECT_TRUE(is_regular_holding(at(data / ".moved-from"), "app.murmurly.messenger"));
    EXPECT_EQ(fs::hard_link_count(logs / "murmurly.log"), 1u);
    EXPECT_NE(m_program->log().find("moved from app.murmurly.messenger: nothing there"), std::string::npos)
        << m_program->log();
    EXPECT_EQ(listing(outside), outside_before) << "written outside HOME";
}

}  // namespace
