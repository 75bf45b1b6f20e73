#include "calls/calls_plugin.hpp"
#include "claude/claude_plugin.hpp"
#include "claude/runs/claude_run.hpp"
#include "lib/run.hpp"
#include "screen/screen_control.hpp"
#include "sso/sso.hpp"
#include "update/updates_plugin.hpp"

#include <cstdlib>

namespace {

// The program's plugins as their owners fill them; the order and the names are the run's.
void fill_plugin(shell::Plugin& plugin) {
    if (plugin.name == "murmurly-updates") {
        updates_plugin::fill_plugin(plugin);
        updates_plugin::set_turns_probe([] { return claude_run::running_turn_ids().size(); });
    }
    if (plugin.name == "murmurly-sso") sso::fill_plugin(plugin);
    if (plugin.name == "murmurly-notify")
        plugin.setup = [](shell::App& app) { return calls_plugin::setup_plugin(app); };
    if (plugin.name == "murmurly-screen-control")
        plugin.setup = [](shell::App& app) { return screen_control::setup_plugin(app); };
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
