#include "update/updates_plugin.hpp"

#include "lib/app_look.hpp"
#include "platform/update_panel.hpp"
#include "update/updates_flow.hpp"
#include "update/updates_release_view.hpp"
#include "update/updates_swap.hpp"

#include <atomic>
#include <future>
#include <memory>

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

}  // namespace

void fill_plugin(shell::Plugin& plugin) {
    plugin.setup = [](shell::App& app) -> std::expected<void, std::string> {
        g_app = &app;
        updates_flow::set_panel_presenter(present);
        updates_flow::start_update_thread();
        return {};
    };
    plugin.run_event = [](shell::App&, shell::RunEvent& event) {
        if (event.kind != shell::RunEvent::Kind::Exit) return;
        g_app = nullptr;
        updates_swap::swap_at_exit();
    };
}

}  // namespace updates_plugin
