/*
 * Sets the agent up inside the app and carries its status to the page. setup_plugin loads the kept
 * state, fills the cells, then starts the background threads and, once, the link task. A status
 * change travels from post_status on a detached thread through the kept notifier to
 * notify_page_status, which reads the page's address and runs the script on the main thread but
 * builds the status on its own. Callbacks are copied out of the cells under their mutex and called
 * after it is released.
 */
#include "claude_plugin.hpp"

#include "claude.hpp"
#include "claude_install_proc.hpp"
#include "claude_link.hpp"
#include "claude_link_life.hpp"
#include "claude_link_state.hpp"
#include "claude_page.hpp"
#include "claude_pair.hpp"
#include "claude_run_turn.hpp"
#include "claude_sessions_events.hpp"
#include "claude_sessions_list_answers.hpp"
#include "claude_sessions_list_desktop.hpp"
#include "claude_settings.hpp"
#include "lib/invoke.hpp"
#include "lib/run.hpp"
#include "lib/texts.hpp"
#include "platform/paths.hpp"
#include "platform/wake.hpp"
#include "runtime.hpp"
#include "zephyn_scope.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <future>

#include <atomic>
#include <mutex>
#include <thread>

namespace claude {
namespace {

struct Cells {
    std::mutex mutex;
    std::function<void()> notifier;
    std::optional<std::string> origin;
    std::function<bool(std::function<void()>)> wake_watcher;
    std::function<void()> cli_probe;
};

std::atomic<bool> link_started{false};

Cells& cells() {
    static Cells* instance = new Cells;  // read by status threads until the process ends
    return *instance;
}

}  // namespace

void set_status_notifier(std::function<void()> notifier) {
    std::lock_guard lock(cells().mutex);
    if (!cells().notifier) cells().notifier = std::move(notifier);
}

std::function<void()> status_notifier() {
    std::lock_guard lock(cells().mutex);
    return cells().notifier;
}

void set_backend_origin_cell(std::string origin) {
    std::lock_guard lock(cells().mutex);
    // The first origin stays, even an empty one, since the test is on the optional and not on its
    // text.
    if (!cells().origin) cells().origin = std::move(origin);
}

std::optional<std::string> backend_origin_cell() {
    std::lock_guard lock(cells().mutex);
    return cells().origin;
}

void use_wake_watcher(std::function<bool(std::function<void()>)> watcher) {
    std::lock_guard lock(cells().mutex);
    cells().wake_watcher = std::move(watcher);
}

void set_cli_probe(std::function<void()> probe) {
    std::lock_guard lock(cells().mutex);
    cells().cli_probe = std::move(probe);
}

void on_wake() {
    // A kick ends the link task's wait and makes it prepare again, so an unlinked machine gets
    // none on wake.
    if (claude_link::is_unlinked()) return;
    claude_link::link_kick().notify();
}

void observe_wake() {
    std::function<bool(std::function<void()>)> watcher;
    {
        std::lock_guard lock(cells().mutex);
        watcher = cells().wake_watcher;
    }
    if (watcher) watcher(on_wake);
    else platform::wake::observe(on_wake);
}

std::string status_event_script(const std::string& status_json) {
    // The JSON goes in unquoted as a JavaScript object literal, so it must be complete: {"a":1}
    // gives { detail: {"a":1} }.
    return "window.dispatchEvent(new CustomEvent(\"murmurly-claude\", { detail: " + status_json + " }))";
}

void notify_page_status(shell::App& app) {
    auto origin = backend_origin(lib::app_context());
    if (!origin) return;
    // The menu item "claude_local_tools" waits for the shell's check items; the page is told here.
    std::optional<std::string> url;
    // The reference captures hold because this thread waits until the main thread has run the
    // lambda.
    auto read = shell::run_and_wait([&] {
        if (auto* window = app.window("main")) url = window->url();
    });
    // The status goes only to the app's own page; a failed read or a missing main window also ends
    // here.
    if (!read || !url || !lib::is_own_page(lib::app_context().frontend_url, *url)) return;
    std::string json;
    json.reserve(128);
    try {
        json = status_json(cli_status(*origin)).dump();
    } catch (...) {
        return;
    }
    std::string script = status_event_script(json);
    // This may run after the function has returned, so it holds its own copy of the script and
    // looks the window up again.
    shell::run_on_main([&app, script] {
        if (auto* window = app.window("main")) window->evaluate_script(script);
    });
}

void ask_bypass_permissions(shell::App& app, std::function<void(bool)> answer) {
    auto chosen = std::make_shared<std::promise<bool>>();
    auto shown = shell::run_on_main([&app, chosen] {
        app.confirm_dialog(app.window("main"), std::string(lib::tr("claude.bypass.title")),
                           std::string(lib::tr("claude.bypass.text")),
                           [chosen](bool yes) { chosen->set_value(yes); }, std::string(lib::tr("claude.tools.yes")),
                           std::string(lib::tr("claude.tools.no")));
    });
    // A dialog that could not be queued counts as no, since nobody would fulfil the promise.
    // Otherwise this blocks until the person chooses, so it must not run on the main thread.
    bool yes = shown ? chosen->get_future().get() : false;
    answer(yes);
}

std::expected<void, std::string> setup_plugin(shell::App& app) {
    auto home = platform::paths::home_folder();
    std::optional<std::filesystem::path> data_folder;
    if (!home.empty()) data_folder = platform::paths::app_data_folder(home, std::string(lib::bundle_identifier));
    zephyn_scope::load_state(data_folder);
    load_host_state(data_folder);
    // Transcript events name MCP servers and message recipients as the desktop application shows them.
    claude_sessions_events::set_desktop_name_lookup(
        static_cast<claude_sessions_events::DesktopNameLookup>(&claude_sessions_list::desktop_meta_lookup));

    if (auto origin = backend_origin(lib::app_context())) set_backend_origin_cell(*origin);
    claude_sessions_list::register_session_asks();
    set_app(&app);
    set_status_notifier([&app] { notify_page_status(app); });
    set_bypass_question([&app](std::function<void(bool)> answer) {
        // The question blocks, hence a thread of its own; an exception leaving a thread would end
        // the process, hence the catch.
        std::thread([&app, answer = std::move(answer)] {
            try {
                ask_bypass_permissions(app, answer);
            } catch (...) {
            }
        }).detach();
    });

    std::function<void()> probe;
    {
        std::lock_guard lock(cells().mutex);
        probe = cells().cli_probe;
    }
    std::thread([probe] {
        try {
            if (probe) probe();
        } catch (...) {
        }
    }).detach();

    // exchange returns the old value, so only the first setup in the process gets past this.
    if (!link_started.exchange(true)) {
        claude_run::install_turn_runner();
        (void)shell::run_on_main([] { observe_wake(); });
        auto strand = boost::asio::make_strand(runtime::io());
        boost::asio::co_spawn(strand, claude_link_conn::run_link(lib::app_context()), boost::asio::detached);
    }
    std::thread([] { claude_link::usage_watchdog(); }).detach();
    return {};
}

}  // namespace claude

namespace claude_install_proc {

void post_status() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    try {
        std::thread([] {
            // Posts made before this point share the one run. The flag is cleared before the
            // notifier runs, so that a change posted during the status read starts another run and
            // is not lost.
            pending.store(false);
            try {
                if (auto notifier = claude::status_notifier()) notifier();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        // No thread came up; left set, the flag would swallow later posts.
        pending.store(false);
    }
}

}  // namespace claude_install_proc
