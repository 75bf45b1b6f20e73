#pragma once
// The web engine's helper processes that this process started, as the system lists them. Private to the
// GTK shell, which waits for them at its end. Any thread; each call asks the system afresh.

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace shell::engine_processes {

struct Running {
    // The processes of the pages (web content, and the sandbox that holds one): they end with their views.
    int pages = 0;
    // The engine's other helpers (its network process): they end with the web context.
    int others = 0;
    // The processor time that all of them have taken so far, in milliseconds: a process that still works
    // at its end takes more, a hung or stopped one none.
    unsigned long long work_ms = 0;
    // Whether one of them waits on the disk right now (it writes what the pages stored, say).
    bool on_disk = false;
    std::vector<pid_t> ids;
};

// Those of this process's children that run on: ended ones waiting to be reaped are not counted.
Running running();

// How long an end waits on the engine's processes. A process that still has work takes a share of a core
// even on a busy machine, or waits on the disk; one that hangs or was stopped takes nothing, and one that only
// wakes for its timers (a page's process that outlives its view on a busy machine takes a few milliseconds a
// second) next to nothing: the wait gives up on them once they all did no more than that for `idle`. One that
// works on and never ends (a page's endless script) holds the wait at most `whole`.
struct Limits {
    std::chrono::steady_clock::duration idle;
    std::chrono::steady_clock::duration whole;
};

// Calls `turn` (one turn of the caller's loop, which must come back within a few tens of milliseconds) until
// `ended` holds for the running processes, they did no work for the idle limit, or the whole limit passed
// since `began`.
void wait_for(const std::function<bool(const Running&)>& ended, std::chrono::steady_clock::time_point began,
              const Limits& limits, const std::function<void()>& turn);

// Kills those still running: an end that the person hurried leaves none of them behind.
void end_all();

}  // namespace shell::engine_processes
