#include "app/program_plugins.hpp"
#include "base/allocator.hpp"
#include "base/runtime.hpp"
#include "calls/notify_center.hpp"
#include "lib/downloads_word.hpp"
#include "lib/launch.hpp"
#include "lib/lifecycle.hpp"
#include "lib/run.hpp"
#include "platform/control_consent.hpp"
#include "platform/program_file.hpp"
#include "platform/shell.hpp"

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#ifdef MURMURLY_E2E_HOOKS
#include "lib/leaving.hpp"
#include "platform/page_view.hpp"
#include "screen/remote_control_state.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <expected>
#include <fstream>
#include <mutex>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#endif

namespace {

// Who presses the remote-control consent dialog's buttons: the person at the screen. In the end-to-end
// tests' program no person sits there, and its tests name the answer in MURMURLY_TEST_CONSENT_ANSWER
// ("allow"; any other value denies).
platform::control_consent::Presser consent_presser() {
#ifdef MURMURLY_E2E_HOOKS
    return []() -> std::optional<bool> {
        const char* answer = std::getenv("MURMURLY_TEST_CONSENT_ANSWER");
        if (answer == nullptr) return std::nullopt;
        return std::string_view(answer) == "allow";
    };
#else
    return {};
#endif
}

// What the application's lifecycle and downloads need of the owners above it.
void fill_slots() {
    lib::set_notification_clearer([] { notify_center::clear_delivered(std::nullopt); });
    downloads_word::set_poster(
        [](const platform::notifications::NotificationPost& post) { notify_center::post(post); });
}

#ifdef MURMURLY_E2E_HOOKS
// The end-to-end tests' program only: SIGUSR2 (the web engine keeps SIGUSR1 for itself; SIGHUP is a stop signal)
// asks to quit as the menu's Quit does, and the questions before leaving are answered from MURMURLY_E2E_ANSWERS
// ("yes,no,..." in turn; none left: the person's) and written down, one line each, to $HOME/questions.txt.
int quit_pipe[2] = {-1, -1};

void on_quit_signal(int) {
    int saved = errno;
    char byte = 1;
    (void)!::write(quit_pipe[1], &byte, 1);
    errno = saved;
}

void install_test_hooks() {
    // Pages capture from the engine's stand-ins: the test machine has no camera or microphone.
    platform::page_view::use_stand_in_capture_devices();
    // Each page window says when all of it has been freed.
    platform::page_view::tell_freed_windows();

    // The handler only writes a byte; a thread of its own asks the quit.
    if (::pipe2(quit_pipe, O_CLOEXEC) == 0) {
        std::thread([] {
            pthread_setname_np(pthread_self(), "e2e-quit");
            for (char byte = 0;;) {
                ssize_t count = ::read(quit_pipe[0], &byte, 1);
                if (count == 1) lib::request_quit();
                else if (count == 0 || errno != EINTR) return;
            }
            // Detached: it touches only the quit pipe, which is never closed, and the main loop's queue, which
            // outlives every thread; the process's end takes it.
        }).detach();
        struct sigaction action {};
        action.sa_handler = on_quit_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        ::sigaction(SIGUSR2, &action, nullptr);
    }

    // A page starved of the processor on a busy test machine pulses late; a test about what control does, not
    // about how it lapses, stops the lease's clock with MURMURLY_E2E_LEASE_CLOCK_STILL.
    if (std::getenv("MURMURLY_E2E_LEASE_CLOCK_STILL") != nullptr)
        remote_control_state::set_clock([] { return remote_control_state::Uptime(std::chrono::hours(1)); });

    auto answers = std::make_shared<std::vector<bool>>();
    if (const char* given = std::getenv("MURMURLY_E2E_ANSWERS")) {
        std::stringstream list(given);
        for (std::string one; std::getline(list, one, ',');) answers->push_back(one == "yes");
    }
    auto mutex = std::make_shared<std::mutex>();
    leaving::set_answerer([answers, mutex](const leaving::Question& question) -> std::optional<bool> {
        std::lock_guard lock(*mutex);
        const char* home = std::getenv("HOME");
        std::ofstream(std::string(home != nullptr ? home : ".") + "/questions.txt", std::ios::app)
            << question.title << " | " << question.text << " | " << question.yes << " | " << question.no << "\n";
        if (answers->empty()) return std::nullopt;
        bool answer = answers->front();
        answers->erase(answers->begin());
        return answer;
    });
}

// MURMURLY_E2E_HOLD_START names a FIFO: once the other plugins are set up (the agent's link runs), the start's
// main thread waits on it, taking no processor time, until the test opens it for writing and closes it; so a
// machine too busy to give that thread the processor holds a start while its other threads work.
shell::Plugin hold_start_plugin() {
    shell::Plugin plugin;
    plugin.name = "e2e-hold-start";
    plugin.setup = [](shell::App&) -> std::expected<void, std::string> {
        const char* fifo = std::getenv("MURMURLY_E2E_HOLD_START");
        if (fifo == nullptr) return {};
        // Said on standard error: the log is written only once the application's own setup has run.
        std::fputs("e2e: the start is held\n", stderr);
        int fd = -1;
        while ((fd = ::open(fifo, O_RDONLY | O_CLOEXEC)) < 0 && errno == EINTR) {
        }
        char byte = 0;
        if (fd >= 0) {
            while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
            }
            ::close(fd);
        }
        return {};
    };
    return plugin;
}
#endif

}  // namespace

int main(int argc, char** argv) {
    // What this launch was started from, before anything moves it: an update's swap may rename the folder it was
    // started in while the launch waits for the program that swaps.
    (void)platform::program_file::this_start();
    // From here on a stop signal ends the program through its exit, never outright (see lib::run).
    lib::hold_stop_signals();
    shell::prepare_process();
    // A freshly installed update is started once only to prove that it starts: leave at once, touch nothing.
    if (std::getenv("MURMURLY_UPDATE_PROBE") != nullptr) return 0;
    allocator::bound_pools();
#ifdef MURMURLY_E2E_HOOKS
    install_test_hooks();
#endif
    fill_slots();
    lib::set_launch(lib::read_launch(argc, argv));
    std::vector<shell::Plugin> plugins = program_plugins::in_order({.consent_presser = consent_presser()});
#ifdef MURMURLY_E2E_HOOKS
    plugins.push_back(hold_start_plugin());
#endif
    const int status = lib::run(std::move(plugins));
    // A thread let go at the end (a load that cannot be cut short, a blocking job past its limit) may still
    // use what the process's static teardown takes apart: the process leaves without it. The log is written
    // through line by line; the standard streams are flushed here.
    if (runtime::let_go_at_end()) {
        std::fflush(nullptr);
        std::_Exit(status);
    }
    return status;
}
