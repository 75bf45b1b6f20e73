#pragma once
// The application's run: everything the program does after the update-probe check. Main thread.

#include "lib/config.hpp"
#include "platform/shell/shell.hpp"

namespace lib {

// Moves the previous identifier's data, builds the configuration, composes and runs the application.
// Returns the process's exit status once the event loop has ended.
int run();

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_app_context_on_thread();

// The body of that thread.
AppContext context_thread_body();

// Registers on the builder, in this order: the menu-event handler, the shell's dialog and updater
// facilities, and the nine application plugins.
void register_plugins(shell::Builder& builder, const AppContext& context);

// The run's configuration, for code that the shell calls back (the command dispatcher). Set once by the
// run before the application is built; tests may set their own.
const AppContext& app_context();
void set_app_context(AppContext context);

}  // namespace lib
