#pragma once
// The plugin "murmurly-updates": its setup starts the update thread and shows the subsystem's panels
// through the shell's dialogs. The menu item "check_updates" reaches `updates_ask::check_now`; its text
// and enabled state come from `updates_flow::set_menu_sink`.

#include "platform/shell_fwd.hpp"

#include <cstddef>
#include <functional>

namespace updates_plugin {

void fill_plugin(shell::Plugin& plugin);

// How many agent turns run now; a quiet offer waits while any does.
void set_turns_probe(std::function<size_t()> probe);

}  // namespace updates_plugin
