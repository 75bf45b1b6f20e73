#include "update/updates_plugin.hpp"

#include "lib/app_look.hpp"
#include "lib/menu_commands.hpp"
#include "lib/run.hpp"
#include "net/http.hpp"
#include "platform/idle.hpp"
#include "platform/shell.hpp"
#include "platform/update_panel.hpp"
#include "update/titlebar_update.hpp"
#include "update/updates_ask.hpp"
#include "update/updates_offer.hpp"
#include "update/updates_flow.hpp"
#include "update/updates_release_view.hpp"
#include "update/updates_swap.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>

namespace updates_plugin {
namespace {

std::atomic<shell::App*> g_app{nullptr};

platform::update_panel::Content panel_content(const updates_flow::PanelContent& content) {
    platform::update_panel::Content panel;
    panel.window_title = updates_flow::tr_page_language("updates.title");
    panel.title = content.title;
    panel.text = content.text;
    panel.buttons = content.buttons;
    panel.notes = content.notes;
    panel.notes_heading = updates_flow::tr_page_language("updates.whatsNew");
    return panel;
}

platform::update_panel::Colours accent_colours(bool dark) {
    auto accent = app_look::accent() == app_look::Accent::sky ? updates_release_view::Accent::sky
                                                              : updates_release_view::Accent::fog;
    auto colours = updates_release_view::button_colours(accent, dark);
    return {colours.normal, colours.hover, colours.title};
}

// Shows the modal panel on the main thread and waits for its answer.
updates_flow::PanelAnswer present(const updates_flow::PanelContent& content) {
    if (shell::is_main_thread()) return {};
    auto answer = std::make_shared<std::promise<updates_flow::PanelAnswer>>();
    auto future = answer->get_future();
    auto queued = shell::run_on_main([content, answer] {
        if (g_app.load() == nullptr) {
            answer->set_value({});
            return;
        }
        platform::update_panel::show(panel_content(content), accent_colours, false,
                                     [answer](bool answered, size_t index) {
                                         answer->set_value({answered, index});
                                     });
    });
    if (!queued) return {};
    try {
        return future.get();
    } catch (const std::future_error&) {
        return {};  // the loop ended before the panel was answered
    }
}

std::mutex g_probe_mutex;
std::function<size_t()> g_turns_probe;

platform::update_panel::WindowState main_window_state() {
    platform::update_panel::WindowState state;
    if (shell::is_main_thread()) return state;
    shell::run_and_wait([&state] {
        shell::App* app = g_app.load();
        shell::Window* main = app != nullptr ? app->window("main") : nullptr;
        if (main == nullptr) return;
        main->with_web_view([&state](void* view) { state = platform::update_panel::window_state(view); });
    });
    return state;
}

// The quiet panel open now, on the main thread only.
void* g_quiet_panel = nullptr;

// The update thread's sleeps end at once, and so does a download it runs (the exit aborts every request);
// what is left of its check gets this long to end.
constexpr std::chrono::seconds update_thread_exit_limit{5};

class ProgramHost final : public updates_offer::Host {
public:
    bool main_window_shown() override {
        auto state = main_window_state();
        return state.visible && !state.minimized;
    }
    bool main_window_full_screen() override { return main_window_state().full_screen; }
    std::optional<std::chrono::milliseconds> idle() override { return platform::idle::idle_time(); }
    size_t running_turns() override {
        std::function<size_t()> probe;
        {
            std::lock_guard lock(g_probe_mutex);
            probe = g_turns_probe;
        }
        return probe ? probe() : 0;
    }
    bool call_in_progress() override { return updates_ask::call_in_progress(); }
    updates_flow::PanelAnswer show_modal(const updates_flow::PanelContent& content) override {
        return present(content);
    }
    bool show_quiet(const updates_flow::PanelContent& content, std::function<void(bool, size_t)> answer) override {
        bool shown = false;
        if (shell::is_main_thread()) return false;
        shell::run_and_wait([&] {
            if (g_app.load() == nullptr || g_quiet_panel != nullptr) return;
            auto state = main_window_state_here();
            if (!state.active) return;  // only while the person works in the application
            g_quiet_panel = platform::update_panel::show(panel_content(content), accent_colours, true,
                                                         [answer](bool answered, size_t index) {
                                                             g_quiet_panel = nullptr;
                                                             answer(answered, index);
                                                         });
            shown = true;
        });
        return shown;
    }
    void raise_quiet() override {
        (void)shell::run_on_main([] {
            if (g_quiet_panel != nullptr) platform::update_panel::raise(g_quiet_panel);
        });
    }
    void terminate_soon() override {
        // Ending from now on, though the exit itself waits its turn on the main loop.
        lib::note_end_begun();
        (void)shell::run_on_main([] {
            if (shell::App* app = g_app.load()) app->exit(0);
        });
    }

private:
    static platform::update_panel::WindowState main_window_state_here() {
        platform::update_panel::WindowState state;
        shell::App* app = g_app.load();
        shell::Window* main = app != nullptr ? app->window("main") : nullptr;
        if (main != nullptr)
            main->with_web_view([&state](void* view) { state = platform::update_panel::window_state(view); });
        return state;
    }
};

}  // namespace

UpdatesEnv program_env(std::function<size_t()> turns_probe) {
    return {std::move(turns_probe), updates_flow::program_check_env, std::string(updates_offer::system_admin_runner),
            clocks::real()};
}

shell::Plugin plugin(UpdatesEnv env) {
    shell::Plugin plugin;
    plugin.name = "murmurly-updates";
    plugin.setup = [env = std::move(env)](shell::App& app) -> std::expected<void, std::string> {
        g_app = &app;
        {
            std::lock_guard lock(g_probe_mutex);
            g_turns_probe = env.turns_probe;
        }
        updates_flow::set_clock(env.clock);
        updates_flow::set_check_env(env.check_env);
        updates_offer::set_admin_runner(env.admin_runner);
        updates_flow::set_panel_presenter(present);
        updates_offer::set_host(std::make_shared<ProgramHost>());
        // A call is in progress while any window's page captures the microphone or the camera.
        updates_ask::set_call_probe([] {
            bool in_call = false;
            if (shell::is_main_thread()) return false;
            shell::run_and_wait([&in_call] {
                shell::App* app = g_app.load();
                if (app == nullptr) return;
                for (shell::Window* window : app->windows())
                    window->with_web_view(
                        [&in_call](void* view) { in_call = in_call || platform::update_panel::capturing(view); });
            });
            return in_call;
        });
        updates_flow::set_offer([](bool asked) { updates_offer::offer(asked); });
        updates_flow::set_menu_sink([&app](const updates_flow::MenuItemView& view) {
            lib::set_menu_item_text(app, "check_updates", view.text);
            lib::set_menu_item_enabled(app, "check_updates", view.enabled);
        });
        lib::set_menu_handler("check_updates", [](shell::App&) { updates_ask::check_now(); });
        // The title bar's Update button: the same check as the menu item's.
        titlebar_update::connect(app);
        // The menu bar is built after the plugins are set up; its item takes the state once the loop runs.
        (void)shell::run_on_main([] { updates_flow::refresh_update_ui(); });
        updates_flow::set_close_quiet_panel([] {
            (void)shell::run_on_main([] {
                if (g_quiet_panel != nullptr) platform::update_panel::close(g_quiet_panel);
            });
        });
        updates_flow::start_update_thread();
        return {};
    };
    plugin.run_event = [](shell::App&, shell::RunEvent& event) {
        if (event.kind != shell::RunEvent::Kind::Exit) return;
        // The program's exit waits for no exchange over the network: a download in flight ends now, and with
        // it the update thread's check.
        net::abort_requests();
        g_app = nullptr;
        titlebar_update::disconnect();
        updates_swap::swap_at_exit();
        (void)updates_flow::stop_update_thread(update_thread_exit_limit);
    };
    return plugin;
}

}  // namespace updates_plugin
