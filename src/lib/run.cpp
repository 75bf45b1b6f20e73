#include "lib/run.hpp"

#include "base/runtime.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/menu_commands.hpp"
#include "lib/moved.hpp"
#include "lib/own_commands.hpp"
#include "lib/setup.hpp"
#include "lib/texts.hpp"
#include "platform/instance.hpp"
#include "platform/shell.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <condition_variable>
#include <cstdlib>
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

// SIGTERM and SIGINT end the program as closing its window does: through the exit path, where every
// plugin sees Exit and the agent stops its turns' CLIs. They are blocked from the first line of main on,
// so none ends the process outright while the run is being made (the agent's setup may already run turns
// then); the handler only writes a byte, and a thread of its own turns that into the exit as soon as the
// application exists. A second signal while the exit runs ends the program at once.
struct StopSignals {
    std::mutex mutex;
    std::condition_variable changed;
    shell::App* app = nullptr;  // cleared before the application is taken apart
    bool over = false;          // the application is being taken apart, or was never made
    int pipe[2] = {-1, -1};
    // Turns a signal into the exit; joined once the application is taken apart.
    std::thread thread;
};

// Never a signal's number: the byte that tells the signals' thread the program ends.
constexpr char signals_end = 0;

StopSignals& stop_signals() {
    static auto* instance = new StopSignals;  // the handler may run until the process ends
    return *instance;
}

sigset_t stop_signal_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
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
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
}

void unblock_stop_signals() {
    sigset_t set = stop_signal_set();
    ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Handles the stop signals from now on: the thread that turns one into the exit, then the handler, then
// this thread takes them again (one that came while they were held is handled now). Threads started while
// they were held keep them blocked, so they reach this thread, the main one; the children of every thread
// start with none blocked (process::spawn clears the mask).
void take_stop_signals() {
    StopSignals& signals = stop_signals();
    if (signals.pipe[0] >= 0) return;
    if (::pipe2(signals.pipe, O_CLOEXEC) != 0) {
        unblock_stop_signals();  // no way to take them: they keep their default action
        return;
    }
    try {
        // Started with the signals still blocked: the handler never runs on it.
        signals.thread = std::thread([&signals] {
            ::pthread_setname_np(::pthread_self(), "stop-signals");
            char byte = 0;
            ssize_t count;
            do {
                count = ::read(signals.pipe[0], &byte, 1);
            } while (count < 0 && errno == EINTR);
            if (count != 1 || byte == signals_end) return;
            set_stop_handler(SIG_DFL);
            std::unique_lock lock(signals.mutex);
            // A signal that came while the application was being made ends it once it is there.
            signals.changed.wait(lock, [&signals] { return signals.app != nullptr || signals.over; });
            if (signals.app != nullptr) signals.app->exit(0);
            // The application is already being taken apart, or never came: the signal's own action, sent to
            // the process (this thread keeps it blocked).
            else ::kill(::getpid(), byte);
        });
    } catch (const std::system_error&) {
        unblock_stop_signals();  // no thread: the signals keep their default action
        return;
    }
    set_stop_handler(on_stop_signal);
    unblock_stop_signals();
}

void end_on_stop_signals(shell::App& app) {
    StopSignals& signals = stop_signals();
    {
        std::lock_guard lock(signals.mutex);
        signals.app = &app;
    }
    signals.changed.notify_all();
}

void forget_app_on_stop_signals() {
    StopSignals& signals = stop_signals();
    {
        std::lock_guard lock(signals.mutex);
        signals.app = nullptr;
        signals.over = true;
        set_stop_handler(SIG_DFL);
    }
    signals.changed.notify_all();
    if (!signals.thread.joinable()) return;
    // A thread that has already taken a signal has ended, or ends now; the byte then stays unread.
    (void)!::write(signals.pipe[1], &signals_end, 1);
    signals.thread.join();
}

}  // namespace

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
    // A second launch shows the running program's main window again and ends, touching nothing.
    static shell::App* running = nullptr;
    auto claim = platform::instance::claim(std::string(bundle_identifier), [] {
        if (running == nullptr) return;
        shell::RunEvent reopen;
        reopen.kind = shell::RunEvent::Kind::Reopen;
        running->dispatch_run_event(reopen);
    });
    if (claim == platform::instance::Claim::handed_over) {
        forget_app_on_stop_signals();
        return 0;
    }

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
    running = app->get();
    int status = (*app)->run();
    running = nullptr;
    forget_app_on_stop_signals();
    runtime::shut_down();
    return status;
}

}  // namespace lib
