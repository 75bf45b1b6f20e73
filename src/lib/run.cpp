#include "lib/run.hpp"

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "lib/invoke.hpp"
#include "lib/leftovers.hpp"
#include "lib/log.hpp"
#include "lib/menu_commands.hpp"
#include "lib/moved.hpp"
#include "lib/own_commands.hpp"
#include "lib/setup.hpp"
#include "lib/texts.hpp"
#include "platform/instance.hpp"
#include "platform/session_bus.hpp"
#include "platform/shell.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <exception>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

namespace lib {
namespace {

// The configuration is large and built recursively; it gets the stack it has always had.
constexpr size_t context_stack_bytes = 8 * 1024 * 1024;

struct ContextJob {
    std::optional<AppContext> context;
    bool failed = false;
};

void* build_context_entry(void* argument) {
    auto* job = static_cast<ContextJob*>(argument);
    pthread_setname_np(pthread_self(), "build-context");
    try {
        job->context = context_thread_body();
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// SIGTERM, SIGINT and SIGHUP end the program as closing its window does: through the exit path, where every
// plugin sees Exit and the agent stops its turns' CLIs. They are blocked from the first line of main on,
// so none ends the process outright while the run is being made (the agent's setup may already run turns
// then); the handler only writes a byte, and a thread of its own turns that into the exit as soon as the
// application exists. No later signal ends the process outright either: a CLI that ignores SIGINT, or a
// half-swapped update, would outlive it. The person's repeated stop hurries the exit instead: a SIGINT or
// SIGTERM after an earlier one, or after the end has begun otherwise (a Quit), cuts short the graces
// that its waits give children to end on their own, and the children are killed at once. SIGHUP never hurries:
// it is what a terminal or a session sends as it ends, and a session's stop sends it right after its SIGTERM,
// while nobody is waiting impatiently for the end.
struct StopSignals {
    std::mutex mutex;
    shell::App* app = nullptr;  // cleared before the application is taken apart
    bool over = false;          // the application is being taken apart, or was never made
    bool end_begun = false;     // the end was asked without a stop signal: every signal hurries it
    int pipe[2] = {-1, -1};
    // Readable from the first stop signal on: a launch that waits for another program hears it there.
    int asked = -1;
    // Turns a signal into the exit; joined once the application is taken apart.
    std::thread thread;
};

// Never a signal's number: the bytes that tell the signals' thread the program ends, and that the
// application was made.
constexpr char signals_end = 0;
constexpr char app_made = 127;

// A start-up that did no work at all for this long while a stop signal waits is stuck (an X server that
// never answers its connection, a setup hook that blocks) and would hold the signal for good: the process
// then ends what it started and goes by the signal's own action. A start that is only slow (a loaded machine
// can take longer than this to make its window) works all the while, so it is waited for. The work is the
// whole process's: while the thread that makes the application waits for its turn at the processor, or on
// a server that answers slowly, the agent's link and its turns may already run on other threads.
constexpr auto held_stop_limit = std::chrono::seconds(10);
// Less processor time than this for the whole process over a whole limit counts as no work: threads blocked
// on reads take next to none (the library threads that wake now and then took close to 5 ms over a limit on
// a machine with a dozen tasks per core), while a start that works still takes tens of milliseconds a second.
constexpr auto stuck_start_work = std::chrono::milliseconds(25);

StopSignals& stop_signals() {
    static auto* instance = new StopSignals;  // the handler may run until the process ends
    return *instance;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

void on_stop_signal(int signal) {
    int saved = errno;
    char byte = static_cast<char>(signal);
    (void)!::write(stop_signals().pipe[1], &byte, 1);
    errno = saved;
}

void set_stop_handler(void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void unblock_stop_signals() {
    sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// The thread reads all the time, so a pipe that a flood of signals filled has room again in a moment.
void wake_stop_signals(char byte) {
    while (::write(stop_signals().pipe[1], &byte, 1) < 0 && (errno == EAGAIN || errno == EINTR))
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// The processor time that the process has taken so far, every thread of it; zero when it cannot be read,
// which makes every start look stuck once the limit passes.
std::chrono::nanoseconds start_work() {
    timespec now{};
    if (::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now) != 0) return {};
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The stop signal `signal` was held past the limit while the start-up never made the application: what
// it started ends, and the signal takes its own action on the process. Never returns.
[[noreturn]] void end_stuck_start(int signal) {
    log_line(fmt::format("a stop signal ({}) waited {} s on a start that did no work: the program ends", signal,
                         held_stop_limit.count()));
    process::end_all_started();
    set_stop_handler(SIG_DFL);
    // Taken by this thread before raise returns, so that nothing else of the process runs on.
    unblock_stop_signals();
    ::raise(signal);
    std::_Exit(128 + signal);
}

// The signals' thread: the first stop signal asks the exit (once the application exists); a SIGINT or SIGTERM
// after another one hurries it, and so does one after the end has begun without a signal.
void watch_stop_signals(StopSignals& signals) {
    ::pthread_setname_np(::pthread_self(), "stop-signals");
    // The handler is set: from now on the signals come to this thread, the only one that takes them.
    unblock_stop_signals();
    int first = 0;  // the first stop signal's number, 0 before it came
    bool persons_before = false;  // a SIGINT or SIGTERM came
    bool exit_asked = false;
    auto held_since = std::chrono::steady_clock::now();
    auto work_since = start_work();  // the start's work when the limit began
    for (;;) {
        int wait_ms = -1;
        if (first != 0 && !exit_asked) {
            auto left = held_stop_limit - (std::chrono::steady_clock::now() - held_since);
            wait_ms =
                static_cast<int>(std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
        }
        pollfd readable{signals.pipe[0], POLLIN, 0};
        int ready = ::poll(&readable, 1, wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return;
        if (ready == 0) {
            std::lock_guard lock(signals.mutex);
            const auto work = start_work();
            if (work - work_since >= stuck_start_work) {
                // Still working: a slow start, which gets another limit.
                held_since = std::chrono::steady_clock::now();
                work_since = work;
                continue;
            }
            // Made at the last moment: its exit takes the signal after all.
            if (signals.app == nullptr && !signals.over) end_stuck_start(first);
        }
        char byte = app_made;  // after a timeout: look at the application again
        if (ready > 0) {
            ssize_t count = ::read(signals.pipe[0], &byte, 1);
            if (count < 0 && errno == EINTR) continue;
            if (count != 1 || byte == signals_end) return;
        }
        if (byte != app_made) {
            bool begun = false;
            {
                std::lock_guard lock(signals.mutex);
                begun = signals.end_begun;
            }
            const bool again = first != 0;
            if (!again) {
                // It asks no question: from now on a launch waits for this program's end.
                platform::instance::let_go();
                const uint64_t one = 1;
                if (signals.asked >= 0) (void)!::write(signals.asked, &one, sizeof one);
                first = byte;
                held_since = std::chrono::steady_clock::now();
                work_since = start_work();
            }
            // A session's SIGTERM and SIGHUP come together, and the lower number is taken first when both wait:
            // only a SIGINT or SIGTERM after another one (or after a Quit) is the person's repeated stop.
            const bool persons = byte != SIGHUP;
            const bool again_persons = persons && persons_before;
            persons_before = persons_before || persons;
            if ((again_persons || (persons && begun)) && !process::waits_hurried()) {
                log_line(fmt::format("{} ({}): the exit hurries",
                                     again_persons ? "a second stop signal" : "a stop signal after the end began",
                                     static_cast<int>(byte)));
                process::hurry_waits();
                std::lock_guard lock(signals.mutex);
                if (signals.app != nullptr) signals.app->hurry_end();
            }
        }
        if (first == 0 || exit_asked) continue;
        std::lock_guard lock(signals.mutex);
        if (signals.app != nullptr) {
            signals.app->exit(0);
            exit_asked = true;
        } else if (signals.over) {
            exit_asked = true;  // the application is already being taken apart, or never came: it ends anyway
        }
    }
}

// Handles the stop signals from now on: the handler, then the thread that turns one into the exit and that
// alone takes them (one that came while they were held is handled now). Every other thread keeps them
// blocked, the main one too: what a thread starts inherits its mask, and the web engine's processes, which
// the main thread starts, are in the program's process group, so a signal to the whole group (Ctrl+C in a
// terminal, a terminal's hangup) would end them under the program, before its end has let them write what the
// pages stored. The program ends them. Its own children start with none blocked (process::spawn clears the
// mask) in groups of their own, and a session bus that GLib starts for the display is asked for from a thread
// that blocks none (platform::session_bus).
void take_stop_signals() {
    StopSignals& signals = stop_signals();
    if (signals.pipe[0] >= 0) return;
    signals.asked = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    // The handler never blocks: a flood of signals with nobody reading drops bytes instead.
    if (::pipe2(signals.pipe, O_CLOEXEC) != 0 || ::fcntl(signals.pipe[1], F_SETFL, O_NONBLOCK) != 0) {
        unblock_stop_signals();  // no way to take them: they keep their default action
        return;
    }
    set_stop_handler(on_stop_signal);
    try {
        signals.thread = std::thread(watch_stop_signals, std::ref(signals));
    } catch (const std::system_error&) {
        set_stop_handler(SIG_DFL);
        unblock_stop_signals();  // no thread: the signals keep their default action
    }
}

void end_on_stop_signals(shell::App& app) {
    StopSignals& signals = stop_signals();
    {
        std::lock_guard lock(signals.mutex);
        signals.app = &app;
        if (process::waits_hurried()) app.hurry_end();  // both signals came while the start held them
    }
    if (signals.thread.joinable()) wake_stop_signals(app_made);
}

// The application is being taken apart: the signals' thread ends. The handler stays: a signal from now on
// only writes its byte, since the program ends by itself.
void forget_app_on_stop_signals() {
    StopSignals& signals = stop_signals();
    {
        std::lock_guard lock(signals.mutex);
        signals.app = nullptr;
        signals.over = true;
    }
    if (!signals.thread.joinable()) return;
    wake_stop_signals(signals_end);
    signals.thread.join();
}

// The application while its loop runs, for the reopen of a later launch: main thread only.
shell::App*& running_app() {
    static shell::App* app = nullptr;
    return app;
}

void reopen_running(const std::string& startup_id) {
    if (running_app() == nullptr) return;
    shell::RunEvent reopen;
    reopen.kind = shell::RunEvent::Kind::Reopen;
    reopen.startup_id = startup_id;
    running_app()->dispatch_run_event(reopen);
}

// A launch that waits for the program that holds the data folders says so in the log, and on the terminal when
// it was started from one: nothing else of it shows until then.
void say_while_waiting(const platform::instance::Waiting& waiting) {
    using Why = platform::instance::Waiting::Why;
    std::string line;
    switch (waiting.why) {
        case Why::ending:
            line = fmt::format("another {} (process {}) is ending: this launch starts once it has ended", product_name,
                               waiting.holder);
            break;
        case Why::unreachable:
            line = fmt::format("another {} (process {}) holds the data folders and cannot be asked to show its "
                               "window (no session bus in common): this launch starts once it has ended",
                               product_name, waiting.holder);
            break;
        case Why::earlier_build:
            line = fmt::format("a {} of an earlier build holds the data folders: this launch starts once it has ended",
                               product_name);
            break;
        case Why::unanswered:
            line = fmt::format("another {} (process {}) holds the data folders and does not answer yet: this launch "
                               "asks again until it shows its window or ends",
                               product_name, waiting.holder);
            break;
    }
    // A line that the log file did not take is on standard error already.
    if (!log_line_before_open(line) && ::isatty(STDERR_FILENO)) std::fprintf(stderr, "%s\n", line.c_str());
}

// Takes the data folders' lock (see platform/instance.hpp). While it waits for another program, a stop signal
// ends this launch at once: it has started nothing. Answers the exit status when the process should end.
std::optional<int> claim_data_folders() {
    auto claim = platform::instance::claim(std::string(bundle_identifier),
                                           [](const std::string& startup_id) { reopen_running(startup_id); },
                                           say_while_waiting, stop_signals().asked);
    if (!claim) {
        const std::string line = fmt::format("{} cannot start: {}", product_name, claim.error());
        if (!log_line_before_open(line)) std::fprintf(stderr, "%s\n", line.c_str());
        return 1;
    }
    if (*claim == platform::instance::Claim::stopped) {
        log_line_before_open("a stop signal ended the launch that waited for another program");
        return 0;
    }
    if (*claim == platform::instance::Claim::handed_over) return 0;
    return std::nullopt;
}

}  // namespace

void note_end_begun() {
    // At once, not when the loop ends: a launch that the ending program took would show its window and end
    // with it.
    platform::instance::let_go();
    StopSignals& signals = stop_signals();
    std::lock_guard lock(signals.mutex);
    signals.end_begun = true;
}

AppContext build_app_context_on_thread() {
    ContextJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_stack_bytes);
    pthread_t thread;
    int started = pthread_create(&thread, &attributes, build_context_entry, &job);
    pthread_attr_destroy(&attributes);
    if (started != 0) panic("unable to create thread with 8MiB stack");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fputs("the generated context panicked during creation\n", stderr);
        std::exit(101);
    }
    return std::move(*job.context);
}

AppContext context_thread_body() { return build_app_context(); }

void register_plugins(shell::Builder& builder, const AppContext& context, std::vector<shell::Plugin> plugins) {
    builder.menu_event_handler([](shell::App& app, const std::string& id) { on_menu_event(app, id); });
    builder.dialog_facility();
    builder.updater_facility(
        {context.updater.endpoints, context.updater.pubkey, context.updater.require_signed_version});
    for (shell::Plugin& plugin : plugins) builder.plugin(std::move(plugin));
}

void hold_stop_signals() {
    sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int run(std::vector<shell::Plugin> plugins) {
    take_stop_signals();
    // Before anything asks for the session bus: one that GLib starts for the display must not inherit the
    // stop signals that the program's threads keep blocked.
    platform::session_bus::find_from_clear_mask();
    // A second launch shows the running program's main window again and ends, touching nothing.
    if (std::optional<int> status = claim_data_folders()) {
        forget_app_on_stop_signals();
        return *status;
    }

    // What a run cut off in the middle of a write left; a second launch has handed over by now and touches nothing.
    sweep_stale_temporaries_at_start();
    move_previous_data_once();
    AppContext context = build_app_context_on_thread();
    set_app_context(context);

    register_own_commands();
    shell::Builder builder;
    register_plugins(builder, context, std::move(plugins));
    builder.setup([](shell::App& app) { return setup(app); });
    builder.invoke_handler(invoke_handler);

    auto app =
        builder.build({context.identifier, context.product_name, context.version, std::string(tr("about.comments"))});
    if (!app) panic(fmt::format("error while running the Quellory desktop shell: {}", app.error()));
    end_on_stop_signals(**app);
    running_app() = app->get();
    int status = (*app)->run();
    running_app() = nullptr;
    forget_app_on_stop_signals();
    runtime::shut_down();
    // A thread past the end's limits (a job that still waits on something that never answers) is a fault to
    // be seen: the process leaves without it.
    if (runtime::let_go_at_end()) log_line("the end let go of a thread that still ran");
    // Whatever the exit's owners left running (a child past its limits, one a let-go thread still waits
    // for) ends with the program.
    process::end_all_started();
    return status;
}

}  // namespace lib
