#pragma once
// The web engine's helper processes that this process started, as the system lists them. Private to the
// GTK shell, which waits for them at its end. Main thread.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace shell::engine_processes {

struct Running {
    // The processes of the pages (web content, and the sandbox that holds one): they end with their views.
    std::vector<pid_t> pages;
    // The engine's other helpers (its network process): they end once the web context is gone and they
    // have written what the pages stored.
    std::vector<pid_t> others;
};

// Those of this process's children that run on: ended ones waiting to be reaped are not counted.
Running running();

// Whether the engine still waits for a process that it launched to tell it its number. The engine reads that
// number from a socket of its own on the main context's loop, and aborts the whole program when the socket
// closes before the number came: a process it still launches must not be ended under it while the loop may
// turn again.
bool launching();

// Turns the main context's loop until each of `ids` has ended, `deadline` has come, or `stop` holds when the
// loop wakes (whoever makes it hold wakes the loop). Each process is watched by the loop through a
// descriptor of its own, and one timeout ends the wait: the wait takes no processor time of its own.
void wait_for(const std::vector<pid_t>& ids, std::chrono::steady_clock::time_point deadline,
              const std::function<bool()>& stop);

// Kills `ids` and waits, until `deadline` at most, until they have gone.
void end(const std::vector<pid_t>& ids, std::chrono::steady_clock::time_point deadline);

}  // namespace shell::engine_processes
