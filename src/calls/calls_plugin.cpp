#include "calls/calls_plugin.hpp"

#include "calls/call_notice.hpp"
#include "calls/call_sound.hpp"
#include "calls/notify.hpp"
#include "calls/notify_center.hpp"
#include "calls/push.hpp"
#include "lib/navigation.hpp"
#include "lib/page_scripts.hpp"
#include "lib/texts.hpp"
#include "platform/shell.hpp"
#include "platform/wake.hpp"

namespace calls_plugin {
namespace {

// On the main thread: the page is told that a clicked push waits for it.
void nudge_page() {
    shell::App* app = notify::app();
    if (app == nullptr) return;
    lib::show_main_window(*app);
    if (shell::Window* main = app->window("main"))
        main->evaluate_script("window.__murmurlyPush && window.__murmurlyPush.nudge()");
}

}  // namespace

std::map<std::string, std::vector<platform::notifications::NotificationAction>> categories() {
    auto text = [](std::string_view key) { return std::string(lib::tr(key)); };
    return {{"download", {{"reveal", text("download.reveal")}}},
            {"incoming-call", {{"call-accept", text("call.accept")}, {"call-decline", text("call.decline")}}}};
}

std::expected<void, std::string> setup_plugin(shell::App& app) {
    notify::set_app(&app);
    notify_center::set_delegate(
        {.click =
             [](const std::string& identifier) {
                 (void)shell::run_on_main([identifier] { notify::clicked(identifier); });
             },
         .action =
             [](const std::string& identifier, const std::string& action) {
                 return call_notice::card_answer(identifier, action, [] {
                     if (shell::App* app = notify::app()) lib::show_main_window(*app);
                 });
             },
         .push_click = [](const std::string& identifier) { return push::clicked(identifier, nudge_page); }});
    notify::register_page_commands();
    push::register_page_commands();
    // The uptime clock stands still during sleep: a page that pinged before it is not live after it.
    platform::wake::observe([] { push::set_live(false, std::chrono::steady_clock::now()); });
    call_notice::register_page_commands();
    call_sound::register_page_commands();
    return {};
}

void connect_service(const std::string& bus_address) {
    notify_center::connect(categories(), bus_address);
    // Call cards of an earlier notice are not this one's.
    notify_center::sweep_call_cards(call_notice::live_call_id());
}

void on_run_event(shell::App&, shell::RunEvent& event) {
    // Once the log is open, so that a missing session bus is written down.
    if (event.kind == shell::RunEvent::Kind::Ready) connect_service();
    if (event.kind != shell::RunEvent::Kind::Exit) return;
    call_notice::stop(std::nullopt, std::nullopt);
    call_notice::shut_down();
    notify::set_app(nullptr);
    notify::stop_attention_timer();
    notify_center::install(nullptr);
}

shell::Plugin notify_plugin() {
    shell::Plugin plugin;
    plugin.name = "murmurly-notify";
    plugin.init_script = std::string(lib::page_script("notify"));
    plugin.setup = [](shell::App& app) { return setup_plugin(app); };
    plugin.run_event = [](shell::App& app, shell::RunEvent& event) { on_run_event(app, event); };
    return plugin;
}

shell::Plugin push_plugin() {
    shell::Plugin plugin;
    plugin.name = "murmurly-push";
    plugin.init_script = std::string(lib::page_script("push"));
    return plugin;
}

}  // namespace calls_plugin
