#pragma once
// The plugin "murmurly-updates": its setup starts the update thread and shows the subsystem's panels
// through the shell's dialogs. The menu item "check_updates" reaches `updates_ask::check_now`; its text
// and enabled state come from `updates_flow::set_menu_sink`.

#include "platform/shell.hpp"

namespace updates_plugin {

void fill_plugin(shell::Plugin& plugin);

}  // namespace updates_plugin
