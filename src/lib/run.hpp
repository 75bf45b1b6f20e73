#pragma once
// The application's run: everything the program does after the update-probe check. Main thread.

#include "lib/config.hpp"
#include "platform/shell_fwd.hpp"

#include <functional>

namespace lib {

// Fills the hooks and page script of one of the application's plugins, given its name; the program
// composes the plugins' owners here. A plugin left as it is does nothing.
using PluginFiller = std::function<void(shell::Plugin& plugin)>;

// Moves the previous identifier's data, builds the configuration, composes and runs the application.
// Returns the process's exit status once the event loop has ended.
int run(const PluginFiller& fill);

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_app_context_on_thread();

// The body of that thread.
AppContext context_thread_body();

// Registers on the builder, in this order: the menu-event handler, the shell's dialog and updater
// facilities, and the nine application plugins, each filled by `fill`.
void register_plugins(shell::Builder& builder, const AppContext& context, const PluginFiller& fill = {});

}  // namespace lib
