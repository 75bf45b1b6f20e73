// The update's main road with the real program under an Xvfb of its own: an installed copy in a temporary
// folder finds version 2.0.0 on the stand-in backend, downloads and verifies it, relaunches by itself, is
// swapped as it ends, and the new copy starts from the same folder.
#include "e2e/e2e_paths.hpp"
#include "e2e/stop_again.hpp"
#include "support/messenger_backend.hpp"
#include "support/program_env.hpp"
#include "support/release_server.hpp"
#include "support/stall.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"
#include "support/xvfb.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdk.h>
#include <gtest/gtest.h>

// After the test framework: Xlib's macros would rename its names.
#include "support/x_windows.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Long enough for two starts of WebKit, a download and a probe start on a loaded machine: the whole road of
// one test, every wait of it together, so that a test that waits in vain fails (and stops its program, a
// minute at most) within CTest's limit of 300 s instead of being cut off there.
constexpr auto road_deadline = 200s;

// An install folder as `cmake --install` lays it out; the program is the end-to-end variant, its debug
// sections left out to keep the archive small.
void lay_bundle(const fs::path& bundle, const std::string& version) {
    fs::create_directories(bundle / "bin");
    fs::create_directories(bundle / "share/murmurly");
    std::string strip = "objcopy --strip-debug '" + e2e_paths::program() + "' '" +
                        (bundle / "bin/murmurly").string() + "'";
    ASSERT_EQ(std::system(strip.c_str()), 0);
    std::ofstream(bundle / "share/murmurly/bundle") << "bundle\n";
    std::ofstream(bundle / "share/murmurly/version") << version;
}

// The processes whose executable is `program`.
std::set<pid_t> running(const fs::path& program) {
    std::set<pid_t> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc", error)) {
        std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code link_error;
        if (fs::read_symlink(entry.path() / "exe", link_error) == program) found.insert(std::stoi(name));
    }
    return found;
}

// The end of a test's road: its waits share it.
class Road {
public:
    explicit Road(std::chrono::steady_clock::duration span = road_deadline)
        : m_end(std::chrono::steady_clock::now() + span) {}
    // Whether `done` comes true before the road's end.
    bool eventually(const std::function<bool()>& done) const {
        while (!done()) {
            if (std::chrono::steady_clock::now() > m_end) return false;
            std::this_thread::sleep_for(100ms);
        }
        return true;
    }

private:
    std::chrono::steady_clock::time_point m_end;
};

// The top-level windows of the display named `name`.
bool window_named(const std::string& display, const std::string& name) {
    std::string command = "DISPLAY=" + display + " xwininfo -root -tree 2>/dev/null";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return false;
    std::string text;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    ::pclose(pipe);
    return text.find("\"" + name + "\"") != std::string::npos;
}

// Whether the top-level window titled `title` on the display named `display` holds the keyboard's focus.
bool holds_the_keyboard(const std::string& display, const std::string& title) {
    std::unique_ptr<Display, int (*)(Display*)> x(XOpenDisplay(display.c_str()), XCloseDisplay);
    if (!x) return false;
    std::optional<test_support::ShownWindow> window = test_support::shown_window(x.get(), title);
    ::Window focus = 0;
    int revert = 0;
    XGetInputFocus(x.get(), &focus, &revert);
    return window && focus == window->id;
}

// An installed copy 1.0.46 in a home of its own, with its own Xvfb, the stand-in backend and a release server
// that answers the copy's update checks.
struct InstalledCopy {
    InstalledCopy() { lay_bundle(bundle, "1.0.46"); }

    // The release server offers 2.0.0 as `archive`, signed with the comment `signed_as`.
    void offer(const std::string& archive, const std::string& signed_as) {
        release.publish("2.0.0", archive, release.sign(archive, signed_as));
    }
    // The release server offers an install folder 2.0.0 of the same program.
    void offer_same_program(const std::string& signed_as) {
        lay_bundle(home.path() / "release/murmurly-2.0.0", "2.0.0");
        offer(test_support::tar_gz_of(home.path() / "release"), signed_as);
    }
    // The release server holds the archive's answer until the stall lets go (at the latest as this ends).
    void stall_download() {
        release.on_archive([stall = stall] { stall->hold(); });
    }
    // The program's environment for an update: its key, and the first look a second after the start.
    std::vector<std::string> env(std::vector<std::string> extra = {}) const {
        extra.push_back("MURMURLY_E2E_UPDATER_PUBKEY=" + release.pubkey());
        extra.push_back("MURMURLY_E2E_UPDATE_DELAY_S=1");
        return test_support::program_env(home, xvfb.display(), backend, std::move(extra));
    }
    fs::path program() const { return bundle / "bin/murmurly"; }
    fs::path log() const { return home.path() / ".local/state/app.murmurly.mac/murmurly.log"; }

    test_support::TempHome home;
    test_support::Xvfb xvfb{home.path() / "xvfb.txt"};
    std::shared_ptr<test_support::Stall> stall = std::make_shared<test_support::Stall>();
    test_support::MessengerBackend backend;
    test_support::ReleaseServer release{&backend.server()};
    // Lets a held download go before the release server stops.
    test_support::Stall::Guard let_go{stall};
    fs::path bundle = home.path() / "opt/Murmurly";
};

TEST(UpdateE2E, AnInstalledCopyFetchesVerifiesSwapsAndStartsTheNewVersion) {
    Road road;
    InstalledCopy copy;
    ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
    const test_support::TempHome& home = copy.home;
    const fs::path& bundle = copy.bundle;
    copy.offer_same_program("murmurly 2.0.0 linux-x86_64");
    // Once the archive is taken, the server has nothing newer: the new copy finds itself up to date.
    copy.release.on_archive([&release = copy.release] {
        release.set_manifest(R"({"version":"1.0.46","platforms":{}})");
    });

    fs::path program = copy.program();
    pid_t first = test_support::spawn_process({program.string()}, copy.env({"MURMURLY_UPDATE_YES=1"}),
                                              home.path() / "program-output.txt");
    ASSERT_GT(first, 0);
    fs::path log = copy.log();
    auto log_has = [&](const std::string& text) {
        return test_support::read_file(log).find(text) != std::string::npos;
    };

    bool installed = road.eventually([&] { return log_has("update 2.0.0 installed as the app ended"); });
    std::string written = test_support::read_file(log);
    EXPECT_TRUE(installed) << written << test_support::read_file(home.path() / "program-output.txt");
    EXPECT_TRUE(log_has("update 1.0.46 → 2.0.0 verified: swapped in as the app ends")) << written;
    EXPECT_TRUE(log_has("update relaunch by itself (waited 0 min)")) << written;
    EXPECT_TRUE(log_has("update relaunch asked")) << written;
    test_support::stop_process(first);  // reaps the first copy, which ended by itself
    EXPECT_EQ(test_support::sanitizer_report(test_support::read_file(home.path() / "program-output.txt")), "");

    EXPECT_EQ(test_support::read_file(bundle / "share/murmurly/version"), "2.0.0");
    EXPECT_EQ(test_support::read_file(home.path() / ("opt/.Murmurly.old-" + std::to_string(first)) /
                                      "share/murmurly/version"),
              "1.0.46");
    EXPECT_FALSE(fs::exists(home.path() / ("opt/.Murmurly.update-" + std::to_string(first))));

    // The new copy starts from the same folder: its own start line follows the swap's.
    std::set<pid_t> copies;
    bool restarted = road.eventually([&] {
        copies = running(program);
        std::string text = test_support::read_file(log);
        size_t swapped = text.find("update 2.0.0 installed as the app ended");
        return !copies.empty() && swapped != std::string::npos &&
               text.find(" start Murmurly", swapped) != std::string::npos;
    });
    EXPECT_TRUE(restarted) << test_support::read_file(log);
    EXPECT_EQ(copies.count(first), 0u);
    for (pid_t copy : copies) {
        ::kill(copy, SIGTERM);
        bool gone = Road(test_support::wait_limit).eventually([&] { return running(program).count(copy) == 0; });
        if (!gone) ::kill(copy, SIGKILL);
    }
}

// How the person's launch names the program: by its whole path, or as "./murmurly" from inside the install
// folder's bin/, a folder that the swap moves aside while the launch waits.
enum class Named { whole_path, from_inside };

// A person's launch that came while the update was swapped in (after the exit looked for other copies, before
// the bundle was moved aside) started the previous build: once the ending program has gone, nothing runs from
// the moved-aside folder, and the one program that runs is the new build, with its window shown. The new
// bundle's probe start waits until the test has launched the previous build from the bundle's place.
void race_the_swap(Named named) {
    if (std::getenv("MURMURLY_E2E_BUS") == nullptr) GTEST_SKIP() << "needs a private session bus (dbus-run-session)";
    Road road;
    InstalledCopy copy;
    ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
    const test_support::TempHome& home = copy.home;
    const fs::path& bundle = copy.bundle;
    // The new bundle: its one executable a script that holds the probe until the test lets it go, and else
    // starts the real program, which lies beside it.
    const fs::path fresh = home.path() / "release/murmurly-2.0.0";
    lay_bundle(fresh, "2.0.0");
    fs::create_directories(fresh / "libexec");
    fs::rename(fresh / "bin/murmurly", fresh / "libexec/murmurly");
    std::ofstream(fresh / "bin/murmurly") << R"(#!/bin/sh
if [ -n "$MURMURLY_UPDATE_PROBE" ]; then
  : > "$HOME/probing"
  cat "$HOME/probe-go" > /dev/null
  exit 0
fi
exec "${0%/bin/*}/libexec/murmurly" "$@"
)";
    fs::permissions(fresh / "bin/murmurly", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    ASSERT_EQ(::mkfifo((home.path() / "probe-go").c_str(), 0600), 0);
    copy.offer(test_support::tar_gz_of(home.path() / "release"), "murmurly 2.0.0");
    copy.release.on_archive([&release = copy.release] {
        release.set_manifest(R"({"version":"1.0.46","platforms":{}})");
    });
    const std::vector<std::string> env = copy.env({"MURMURLY_UPDATE_YES=1", test_support::session_bus(true)});

    const fs::path program = copy.program();
    const pid_t first = test_support::spawn_process({program.string()}, env, home.path() / "program-output.txt");
    ASSERT_GT(first, 0);
    ASSERT_TRUE(road.eventually([&] { return fs::exists(home.path() / "probing"); }))
        << test_support::read_file(copy.log());
    const std::vector<std::string> launch =
        named == Named::whole_path
            ? std::vector<std::string>{program.string()}
            : std::vector<std::string>{"/bin/sh", "-c", "cd \"$1\" && exec ./murmurly", "sh", (bundle / "bin").string()};
    const pid_t raced = test_support::spawn_process(launch, env, home.path() / "raced-output.txt");
    ASSERT_GT(raced, 0);
    // Started from the bundle's place while the previous build still stood there.
    ASSERT_TRUE(road.eventually([&] { return running(program).count(raced) == 1; }));
    // The probe lets go once the pipe it reads closes. Until it opens the pipe, an open for writing would
    // wait without a bound; one that does not wait fails until then.
    int go = -1;
    ASSERT_TRUE(road.eventually([&] {
        go = ::open((home.path() / "probe-go").c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        return go >= 0;
    })) << "the probe never read its pipe\n" << test_support::read_file(copy.log());
    ::close(go);

    const fs::path moved_aside = home.path() / ("opt/.Murmurly.old-" + std::to_string(first)) / "bin/murmurly";
    const fs::path new_build = bundle / "libexec/murmurly";
    bool first_reaped = false;
    bool settled = road.eventually([&] {
        // Reaped once it ended: the relaunch waits until its number is gone.
        if (!first_reaped && ::waitpid(first, nullptr, WNOHANG) == first) first_reaped = true;
        return running(program).empty() && running(moved_aside).empty() && running(new_build).size() == 1 &&
               window_named(copy.xvfb.display(), "Murmurly");
    });
    EXPECT_TRUE(settled) << "from the moved-aside folder: " << running(moved_aside).size()
                         << ", the new build: " << running(new_build).size() << "\n"
                         << test_support::read_file(copy.log());
    EXPECT_EQ(test_support::read_file(bundle / "share/murmurly/version"), "2.0.0");
    if (!first_reaped) test_support::stop_process(first);
    test_support::stop_process(raced);
    for (pid_t left : test_support::processes_of_home(home)) ::kill(left, SIGTERM);
    (void)test_support::processes_of_home_gone_within(home);
}

TEST(UpdateE2E, ALaunchThatRacedTheSwapEndsAsTheNewBuild) { race_the_swap(Named::whole_path); }

TEST(UpdateE2E, ALaunchThatRacedTheSwapFromInsideTheFolderEndsAsTheNewBuild) { race_the_swap(Named::from_inside); }

// A launch under valgrind runs valgrind's tool as the process's executable: the program that runs is still the
// one the launch named, and it stays under valgrind past the data folders' lock, where a replaced program would
// be started instead.
TEST(UpdateE2E, ALaunchUnderValgrindStaysUnderIt) {
#if defined(MURMURLY_SANITIZED)
    GTEST_SKIP() << "valgrind cannot run a program built with AddressSanitizer";
#endif
    const test_support::TempHome home;
    const test_support::Xvfb xvfb{home.path() / "xvfb.txt"};
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    const test_support::MessengerBackend backend;
    const fs::path program = e2e_paths::program();
    const fs::path output = home.path() / "program-output.txt";
    // The tests' processes start by path: valgrind's is looked up as a shell would.
    fs::path valgrind;
    std::stringstream folders(std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin");
    for (std::string folder; valgrind.empty() && std::getline(folders, folder, ':');)
        if (::access((fs::path(folder) / "valgrind").c_str(), X_OK) == 0) valgrind = fs::path(folder) / "valgrind";
    ASSERT_FALSE(valgrind.empty()) << "valgrind is not installed (.ci/packages lists it)";
    const pid_t launched = test_support::spawn_process({valgrind.string(), "-q", "--tool=none", program.string()},
                                                       test_support::program_env(home, xvfb.display(), backend),
                                                       output);
    ASSERT_GT(launched, 0);
    const fs::path log = home.path() / ".local/state/app.murmurly.mac/murmurly.log";
    // The log opens once the lock is taken, and so after the look at the program file.
    // valgrind translates every instruction it runs: a start takes many times its usual time.
    const bool started = Road().eventually([&] {
        return test_support::read_file(log).find(" start Murmurly") != std::string::npos;
    });
    std::error_code error;
    const fs::path runs = fs::read_symlink(fs::path("/proc") / std::to_string(launched) / "exe", error);
    test_support::stop_process(launched);
    ASSERT_TRUE(started) << test_support::read_file(output);
    EXPECT_NE(runs.filename(), program.filename()) << "valgrind's process became " << runs << "\n"
                                                   << test_support::read_file(log);
    EXPECT_NE(runs.string().find("valgrind"), std::string::npos) << runs;
}

// An installed copy whose release server offers 2.0.0 but holds its archive's answer.
struct StalledDownload : InstalledCopy {
    StalledDownload() {
        stall_download();
        offer("not an archive", "murmurly 2.0.0");
    }
};

}  // namespace

// Without the relaunch by itself the verified release is offered in the update panel; ending the program
// swaps it in, and nothing starts again.
TEST(UpdateE2E, AVerifiedReleaseIsOfferedInThePanelAndSwappedInAtTheEnd) {
    Road road;
    InstalledCopy copy;
    const test_support::Xvfb& xvfb = copy.xvfb;
    ASSERT_FALSE(xvfb.display().empty()) << "Xvfb did not start";
    const fs::path& bundle = copy.bundle;
    copy.offer_same_program("murmurly 2.0.0");
    // A quiet offer shows only while the person works in the application: its window holds the keyboard, as it
    // does long before the first check of an ordinary start. Here the check comes a second after the start,
    // when the window may not hold the keyboard yet (an offer then rightly shows nothing, and comes again only
    // ten minutes later), so the release's archive is held until it does.
    copy.stall_download();
    // Stopped when the test ends, however it ends.
    test_support::Program program(copy.home, copy.env(), copy.program().string());
    ASSERT_TRUE(program.started());
    fs::path log = copy.log();
    ASSERT_TRUE(road.eventually([&] { return holds_the_keyboard(xvfb.display(), "Murmurly"); }))
        << "the main window did not get the keyboard\n"
        << test_support::read_file(log) << "\nthe program's output:\n" << program.output();
    copy.stall->release();
    ASSERT_TRUE(road.eventually([&] { return window_named(xvfb.display(), "Murmurly Updates"); }))
        << test_support::read_file(log) << "\nthe program's output:\n" << program.output();
    // What a person sees: the panel's default button in the fog accent (#44D62C). The shot is kept for people
    // to look at.
    gdk_set_allowed_backends("x11");
    GdkDisplay* display = gdk_display_open(xvfb.display().c_str());
    ASSERT_NE(display, nullptr);
    GdkWindow* root = gdk_screen_get_root_window(gdk_display_get_default_screen(display));
    GdkPixbuf* shot = nullptr;
    bool accent = road.eventually([&] {
        if (shot != nullptr) g_object_unref(shot);
        shot = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
        if (shot == nullptr) return false;
        const guchar* pixels = gdk_pixbuf_get_pixels(shot);
        int stride = gdk_pixbuf_get_rowstride(shot), channels = gdk_pixbuf_get_n_channels(shot);
        size_t green = 0;
        for (int y = 0; y < gdk_pixbuf_get_height(shot); ++y)
            for (int x = 0; x < gdk_pixbuf_get_width(shot); ++x) {
                const guchar* p = pixels + y * stride + x * channels;
                if (p[0] == 0x44 && p[1] == 0xD6 && p[2] == 0x2C) ++green;
            }
        return green > 500;
    });
    EXPECT_TRUE(accent) << "the default button shows the page's accent";
    if (shot != nullptr) {
        fs::create_directories(e2e_paths::shots());
        gdk_pixbuf_save(shot, (e2e_paths::shots() / "update-panel.png").c_str(), "png", nullptr, nullptr);
        g_object_unref(shot);
    }
    gdk_display_close(display);
    EXPECT_NE(test_support::read_file(log).find("update 1.0.46 → 2.0.0 verified: swapped in as the app ends"),
              std::string::npos);
    ASSERT_TRUE(program.signal(SIGTERM));
    ASSERT_TRUE(program.wait_for_end()) << "the program did not end";
    EXPECT_NE(test_support::read_file(log).find("update 2.0.0 installed as the app ended"), std::string::npos)
        << test_support::read_file(log);
    EXPECT_EQ(test_support::read_file(bundle / "share/murmurly/version"), "2.0.0");
    EXPECT_TRUE(running(bundle / "bin/murmurly").empty()) << "no relaunch was asked";
}

// Quitting while the download stalls (the release server holds the archive's answer): the exit does not wait
// for it, and the program ends soon.
TEST(UpdateE2E, QuittingWhileTheDownloadStallsEndsSoon) {
    Road road;
    StalledDownload copy;
    ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
    test_support::Program program(copy.home, copy.env(), copy.program().string());
    ASSERT_TRUE(program.started());
    ASSERT_TRUE(copy.stall->wait_asked(road_deadline)) << program.log();

    // The end-to-end program quits on its quit signal as the Quit menu item does; nothing runs that asks first.
    auto quit = std::chrono::steady_clock::now();
    ASSERT_TRUE(program.signal(test_support::quit_signal));
    std::optional<int> status = program.wait_for_end();
    auto took = std::chrono::steady_clock::now() - quit;
    ASSERT_TRUE(status) << "the program did not end\n" << program.log();
    std::printf("Quit while the download stalls: the program ended %.2f s later\n",
                std::chrono::duration<double>(took).count());
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
    EXPECT_EQ(program.log().find("the update thread was still checking"), std::string::npos) << program.log();
}

// Stopped at random moments of an update, many times: while it starts, while it checks, while its download
// stalls. Every run that runs its own code by then ends through its exit, and none leaves anything running.
// The count is bounded, and the moments come from a seed that the test prints.
TEST(UpdateE2E, StoppedAtRandomMomentsOfAnUpdateEveryRunEndsWithNothingLeft) {
    constexpr int runs = 6;
    StalledDownload copy;
    ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
    const test_support::TempHome& home = copy.home;
    const std::shared_ptr<test_support::Stall>& stall = copy.stall;

    const unsigned seed = std::random_device{}();
    std::printf("random stops of an update: seed %u\n", seed);
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> moment_ms(0, 6000);
    double longest_s = 0;
    for (int run = 0; run < runs; ++run) {
        const int moment = moment_ms(random);
        SCOPED_TRACE(::testing::Message() << "run " << run << ", SIGTERM at " << moment << " ms (seed " << seed << ")");
        test_support::Program program(home, copy.env(), copy.program().string());
        ASSERT_TRUE(program.started());
        std::this_thread::sleep_for(std::chrono::milliseconds(moment));
        const bool running_its_code = test_support::runs_its_own_code(program.pid());
        auto signalled = std::chrono::steady_clock::now();
        ASSERT_TRUE(program.signal(SIGTERM));
        std::optional<int> status = program.wait_for_end();
        double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
        ASSERT_TRUE(status) << "the program did not end\n" << program.log();
        longest_s = std::max(longest_s, took);
        if (running_its_code) {
            EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << *status;
        }
        const bool downloading = stall->wait_asked(std::chrono::seconds(0));
        stall->next_round();
        std::vector<std::string> left = test_support::processes_of_home_gone_within(home);
        EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
        std::printf("run %d: SIGTERM at %d ms%s, ended %.2f s later\n", run, moment,
                    downloading ? " while the download stalled" : "", took);
        if (::testing::Test::HasFailure()) break;
    }
    std::printf("random stops of an update: the longest end took %.2f s\n", longest_s);
}

namespace {

// What is left beside the install folder `bundle` of an update's staging: ".Murmurly.update-<pid>" entries.
std::vector<std::string> staging_left(const fs::path& bundle) {
    std::vector<std::string> found;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(bundle.parent_path(), error))
        if (entry.path().filename().string().starts_with("." + bundle.filename().string() + ".update-"))
            found.push_back(entry.path().filename().string());
    return found;
}

}  // namespace

// Stop signals in a row while the exit swaps in a verified release whose program never ends when it is
// started to prove that it starts (the later signals come the row's gap after that start), or a Quit and then
// a stop signal: the second cuts that wait short, the test start ends with what it started, and the unpacked
// release is removed before the program ends, which it does as with one signal. The next start removes what a
// run killed in the middle of a swap left beside the install folder.
class UpdateE2EStopAgain : public ::testing::TestWithParam<e2e::StopAgain> {};

TEST_P(UpdateE2EStopAgain, DuringTheSwapOfAReleaseThatHangsLeavesNothingUnpacked) {
    Road road;
    InstalledCopy copy;
    ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
    const test_support::TempHome& home = copy.home;
    const fs::path& bundle = copy.bundle;
    // The release's program hangs, with a child of its own, when it is started as the update's test.
    fs::path hanging = home.path() / "release/murmurly-2.0.0";
    fs::create_directories(hanging / "bin");
    fs::create_directories(hanging / "share/murmurly");
    std::ofstream(hanging / "share/murmurly/bundle") << "bundle\n";
    std::ofstream(hanging / "bin/murmurly")
        << "#!/bin/sh\nif [ -n \"$MURMURLY_UPDATE_PROBE\" ]; then : > \"$HOME/probe-started\"; sleep 600; fi\n";
    fs::permissions(hanging / "bin/murmurly", fs::perms::owner_all);
    copy.offer(test_support::tar_gz_of(home.path() / "release"), "murmurly 2.0.0");

    e2e::Stopped stopped;
    {
        test_support::Program program(home, copy.env(), copy.program().string());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(road.eventually([&] {
            return program.log().find("update 1.0.46 → 2.0.0 verified: swapped in as the app ends") !=
                   std::string::npos;
        })) << program.log();
        // The later signals come while the exit waits on the release's test start.
        stopped = e2e::stop_again(program, GetParam(), [&] {
            EXPECT_TRUE(road.eventually([&] { return fs::exists(home.path() / "probe-started"); })) << program.log();
        });
        EXPECT_TRUE(e2e::ended_as_usual(stopped.status)) << program.log() << program.output();
    }
    std::printf("%s during an update's exit, counted from its test start: %s\n",
                e2e::stop_again_name({GetParam(), 0}).c_str(), stopped.what().c_str());
    std::vector<std::string> left = test_support::processes_of_home_gone_within(home);
    EXPECT_TRUE(left.empty()) << ::testing::PrintToString(left);
    EXPECT_EQ(staging_left(bundle), std::vector<std::string>{});
    EXPECT_EQ(test_support::read_file(bundle / "share/murmurly/version"), "1.0.46");

    // A run killed in the middle of a swap left its staging; the next start removes it.
    fs::path stale = bundle.parent_path() / ".Murmurly.update-99999999";
    fs::create_directories(stale / "murmurly-2.0.0/bin");
    std::ofstream(stale / "murmurly-2.0.0/bin/murmurly") << "left\n";
    copy.release.set_manifest(R"({"version":"1.0.46","platforms":{}})");
    test_support::Program again(home, copy.env(), copy.program().string());
    ASSERT_TRUE(again.started());
    EXPECT_TRUE(road.eventually([&] { return staging_left(bundle).empty(); }))
        << ::testing::PrintToString(staging_left(bundle)) << again.log();
    ASSERT_TRUE(again.signal(SIGTERM));
    EXPECT_TRUE(e2e::ended_as_usual(again.wait_for_end())) << again.log() << again.output();
}

INSTANTIATE_TEST_SUITE_P(Signals, UpdateE2EStopAgain, ::testing::ValuesIn(e2e::stop_again_rows), e2e::stop_again_name);
INSTANTIATE_TEST_SUITE_P(QuitThenSignal, UpdateE2EStopAgain, ::testing::ValuesIn(e2e::quit_then_stop_rows),
                         e2e::stop_again_name);

// An archive whose signed comment names an older version is refused: the log says why, the copy keeps
// running as it is, and its end swaps nothing.
TEST(UpdateE2E, ARefusedArchiveLeavesTheInstalledCopyAsItIs) {
    Road road;
    InstalledCopy copy;
    ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
    const test_support::TempHome& home = copy.home;
    const fs::path& bundle = copy.bundle;
    copy.offer_same_program("murmurly 1.0.40");
    pid_t program = test_support::spawn_process({copy.program().string()}, copy.env({"MURMURLY_UPDATE_YES=1"}),
                                                home.path() / "out.txt");
    ASSERT_GT(program, 0);
    fs::path log = copy.log();
    std::string failed =
        "update 2.0.0 failed (Failed { version: \"2.0.0\", tries: 1 }): download: the signed comment "
        "does not name version 2.0.0";
    EXPECT_TRUE(road.eventually([&] { return test_support::read_file(log).find(failed) != std::string::npos; }))
        << test_support::read_file(log);
    EXPECT_EQ(running(bundle / "bin/murmurly").count(program), 1u) << "the copy goes on running";
    test_support::stop_process(program);
    EXPECT_EQ(test_support::sanitizer_report(test_support::read_file(home.path() / "out.txt")), "");
    std::string written = test_support::read_file(log);
    EXPECT_EQ(written.find("installed as the app ended"), std::string::npos) << written;
    EXPECT_EQ(written.find("update relaunch"), std::string::npos) << written;
    EXPECT_EQ(test_support::read_file(bundle / "share/murmurly/version"), "1.0.46");
    EXPECT_FALSE(fs::exists(home.path() / ("opt/.Murmurly.old-" + std::to_string(program))));
}

// Signed archives that would put a device, a FIFO, a set-user-id program or a link out of the install folder
// into it: the program offers the verified release, and its end refuses the whole archive with the swap's
// failure line, leaving the installed copy as it was and nothing beside it.
TEST(UpdateE2E, AHostileArchiveIsRefusedAtTheEndAndNothingOfItStays) {
    using test_support::ArchiveEntry;
    using Kind = ArchiveEntry::Kind;
    struct Case {
        const char* what;
        std::vector<ArchiveEntry> entries;
        std::string failure;
    };
    const std::string top = "murmurly-2.0.0";
    const std::vector<ArchiveEntry> bundle_entries = {
        {top + "/", Kind::folder, "", "", 0755},
        {top + "/bin/murmurly", Kind::file, "#!/bin/sh\nexit 0\n", "", 0755},
        {top + "/share/murmurly/bundle", Kind::file, "bundle", "", 0644},
        {top + "/share/murmurly/version", Kind::file, "2.0.0", "", 0644},
    };
    const std::vector<Case> cases = {
        {"a world-writable block device, a FIFO, a set-user-id file and a link out",
         {{top + "/share/disk", Kind::block_device, "", "", 0666},
          {top + "/share/pipe", Kind::fifo, "", "", 0666},
          {top + "/lib/helper", Kind::file, "#!/bin/sh\n", "", 04755},
          {top + "/lib/up", Kind::symlink, "", "../.."}},
         "the archive's entry " + top + "/share/disk is not a file, folder or link"},
        {"a link that climbs out through an earlier link",
         {{top + "/lib/deep/top", Kind::symlink, "", "../.."}, {top + "/lib/deep/out", Kind::symlink, "", "top/.."}},
         "the archive's link " + top + "/lib/deep/out leaves the folder"},
    };
    for (const Case& each : cases) {
        SCOPED_TRACE(each.what);
        Road road;
        InstalledCopy copy;
        ASSERT_FALSE(copy.xvfb.display().empty()) << "Xvfb did not start";
        const fs::path& bundle = copy.bundle;
        std::vector<ArchiveEntry> entries = bundle_entries;
        entries.insert(entries.end(), each.entries.begin(), each.entries.end());
        copy.offer(test_support::tar_gz_entries(entries), "murmurly 2.0.0");
        test_support::Program program(copy.home, copy.env(), copy.program().string());
        ASSERT_TRUE(program.started());
        ASSERT_TRUE(road.eventually([&] {
            return program.log().find("update 1.0.46 → 2.0.0 verified: swapped in as the app ends") !=
                   std::string::npos;
        })) << program.log();
        ASSERT_TRUE(program.signal(SIGTERM));
        ASSERT_TRUE(program.wait_for_end()) << "the program did not end";
        std::string log = program.log();
        EXPECT_NE(log.find("update 2.0.0 install failed as the app ended: " + each.failure), std::string::npos)
            << log;
        EXPECT_EQ(log.find("installed as the app ended"), std::string::npos) << log;
        EXPECT_EQ(test_support::read_file(bundle / "share/murmurly/version"), "1.0.46");
        // Only the installed copy is left in its folder: no staging folder, no old copy, nothing unpacked.
        std::vector<std::string> beside;
        for (const auto& entry : fs::directory_iterator(copy.home.path() / "opt"))
            beside.push_back(entry.path().filename().string());
        EXPECT_EQ(beside, std::vector<std::string>{"Murmurly"});
        for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
            SCOPED_TRACE(entry.path().string());
            EXPECT_TRUE(entry.is_regular_file() || entry.is_directory());
            EXPECT_FALSE(entry.is_symlink());
            EXPECT_EQ(entry.symlink_status().permissions() & (fs::perms::set_uid | fs::perms::set_gid),
                      fs::perms::none);
        }
    }
}
