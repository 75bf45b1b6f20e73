#pragma once
// The program's plugins as the pages see them: each one's page script, in the program's order, with the
// hooks of the application's own three (the lifecycle, the title bar, the look) and no other owner's: their
// setups start what a page test never reaches (the update thread, the agent link, the notification service).
// Only binaries that link murmurly_plugins include it.

#include "app/program_plugins.hpp"
#include "lib/app_look.hpp"
#include "lib/lifecycle.hpp"
#include "lib/titlebar.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<shell::Plugin> page_plugins() {
    const std::vector<std::string> own = {lib::lifecycle_plugin({}).name, titlebar::plugin().name,
                                          app_look::plugin().name};
    std::vector<shell::Plugin> plugins = program_plugins::in_order({});
    for (shell::Plugin& plugin : plugins) {
        if (std::ranges::find(own, plugin.name) != own.end()) continue;
        shell::Plugin bare;
        bare.name = plugin.name;
        bare.init_script = plugin.init_script;
        plugin = std::move(bare);
    }
    return plugins;
}

}  // namespace test_support
