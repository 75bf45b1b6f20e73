#pragma once
// The web engine's helper processes that this process started, as the system lists them. Private to the
// GTK shell, which waits for them at its end. Any thread; each call asks the system afresh.

namespace shell::engine_processes {

struct Running {
    // The processes of the pages (web content, and the sandbox that holds one): they end with their views.
    int pages = 0;
    // The engine's other helpers (its network process): they end with the web context.
    int others = 0;
    // The processor time that all of them have taken so far, in the system's clock ticks: a process that
    // still works at its end takes more, a hung or stopped one none.
    unsigned long long work = 0;
};

// Those of this process's children that run on: ended ones waiting to be reaped are not counted.
Running running();

}  // namespace shell::engine_processes
