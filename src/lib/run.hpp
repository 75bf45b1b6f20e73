#pragma once
// The application's run: everything the program does after the update-probe check. Main thread.

#include "lib/config.hpp"
#include "platform/shell_fwd.hpp"

#include <vector>

namespace lib {

// Blocks SIGTERM, SIGINT and SIGHUP in the calling thread, and so in every thread it starts from now on: the first
// line of main, before any thread exists. The run takes them from its start on, on a thread of its own, and
// they stay blocked in every other thread (a signal held meanwhile ends the program through its exit as soon
// as the application is made).
void hold_stop_signals();

// The program's end has begun without a stop signal (the person confirmed Quit, or the application asked its
// own exit): a launch from now on waits for this program's end instead of being handed to it, and a SIGINT or
// SIGTERM hurries that end as a second one does, since the person already waits for it. Any thread.
void note_end_begun();

// Moves the previous identifier's data, builds the configuration, composes and runs the application with
// `plugins`, each as its owner made it, in their order. Returns the process's exit status once the event
// loop has ended.
int run(std::vector<shell::Plugin> plugins);

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_app_context_on_thread();

// The body of that thread.
AppContext context_thread_body();

// Registers on the builder, in this order: the menu-event handler, the shell's dialog and updater
// facilities, and `plugins` in theirs (setup hooks run in it).
void register_plugins(shell::Builder& builder, const AppContext& context, std::vector<shell::Plugin> plugins);

}  // namespace lib
