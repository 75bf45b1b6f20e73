#include "calls/calls_plugin.hpp"
#include "claude/claude_plugin.hpp"
#include "lib/run.hpp"
#include "screen/screen_control.hpp"
#include "sso/sso.hpp"

#include <cstdlib>

namespace {

// The program's plugins as their owners fill them; the order and the names are the run's.
void fill_plugin(shell::Plugin& plugin) {
    if (plugin.name == "murmurly-sso") sso::fill_plugin(plugin);
    if (plugin.name == "murmurly-notify")
        plugin.setup = [](shell::App& app) { return calls_plugin::setup_plugin(app); };
    if (plugin.name == "murmurly-screen-control") {
        plugin.setup = [](shell::App& app) {
            return screen_control::setup_plugin(app, platform::consent::gtk_dialogs(app));
        };
        plugin.page_load = [](shell::Window& window, const std::string&, shell::PageLoad load) {
            if (load == shell::PageLoad::Started) screen_control::on_page_load(window.label());
        };
        plugin.navigation = [](shell::Window& window, const std::string&) {
            return screen_control::on_navigation(window.label());
        };
        plugin.run_event = [](shell::App&, shell::RunEvent& event) { screen_control::on_run_event(event); };
    }
    if (plugin.name == "murmurly-claude") {
        plugin.setup = [](shell::App& app) { return claude_plugin::setup_plugin(app); };
        plugin.run_event = [](shell::App& app, shell::RunEvent& event) { claude_plugin::on_run_event(app, event); };
    }
}

}  // namespace

int main() {
    // A freshly installed update is started once only to prove that it starts: leave at once, touch nothing.
    if (std::getenv("MURMURLY_UPDATE_PROBE") != nullptr) return 0;
    return lib::run(fill_plugin);
}
