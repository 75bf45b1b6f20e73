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
// plugin sees Exit and the agent stops its turns' CLIs. The handler only writes a byte; a thread of its
// own turns that into the exit. A second signal while the exit runs ends the program at once.
struct StopSignals {
    std::mutex mutex;
    shell::App* app = nullptr;  // cleared before the application is taken apart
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

void end_on_stop_signals(shell::App& app) {
    StopSignals& signals = stop_signals();
    {
        std::lock_guard lock(signals.mutex);
        signals.app = &app;
    }
    if (signals.pipe[0] >= 0) return;
    if (::pipe2(signals.pipe, O_CLOEXEC) != 0) return;
    try {
        signals.thread = std::thread([&signals] {
            ::pthread_setname_np(::pthread_self(), "stop-signals");
            char byte = 0;
            ssize_t count;
            do {
                count = ::read(signals.pipe[0], &byte, 1);
            } while (count < 0 && errno == EINTR);
            if (count != 1 || byte == signals_end) return;
            set_stop_handler(SIG_DFL);
            std::lock_guard lock(signals.mutex);
            if (signals.app != nullptr) signals.app->exit(0);
            else ::raise(byte);  // the application is already being taken apart
        });
    } catch (const std::system_error&) {
        return;  // no thread: the signals keep their default action
    }
    set_stop_handler(on_stop_signal);
}

void forget_app_on_stop_signals() {
    StopSignals& signals = stop_signals();
    {
        std::lock_guard lock(signals.mutex);
        signals.app = nullptr;
        set_stop_handler(SIG_DFL);
    }
    if (!signals.thread.joinable()) return;
    // A thread that has already taken a signal has ended; the byte then stays unread.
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

int run(std::vector<shell::Plugin> plugins) {
    // A second launch shows the running program's main window again and ends, touching nothing.
    static shell::App* running = nullptr;
    auto claim = platform::instance::claim(std::string(bundle_identifier), [] {
        if (running == nullptr) return;
        shell::RunEvent reopen;
        reopen.kind = shell::RunEvent::Kind::Reopen;
        running->dispatch_run_event(reopen);
    });
    if (claim == platform::instance::Claim::handed_over) return 0;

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
