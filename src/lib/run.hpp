#pragma once
// The application's run: everything the program does after the update-probe check. Main thread.

#include "lib/config.hpp"

namespace lib {

// Moves the previous identifier's data, builds the configuration, composes and runs the application.
// Returns the process's exit status.
int run();

// Builds the configuration on a thread of its own with an 8 MiB stack and waits for it.
AppContext build_app_context_on_thread();

}  // namespace lib
