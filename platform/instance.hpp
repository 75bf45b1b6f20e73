#pragma once
// One running program per person and identifier: a later launch asks the running one to show itself again
// (the reopen a Dock icon asks for on the Mac) and ends. A launch while the running one ends starts a program
// of its own, which waits until the ending one has let go of the identifier's data folders. Main thread.

#include <functional>
#include <string>

namespace platform::instance {

enum class Claim {
    first,        // this process holds the identifier and its data folders; `on_reopen` runs on the main loop
                  // at each later launch, until let_go
    handed_over,  // another process holds it and took the reopen; this one should end
    alone,        // no session bus, or it failed: this process goes on by itself
};

// Claims `identifier` (a D-Bus well-known name) on the session bus. When another process holds it and is
// ending, the claim is tried again once that one has let go of the name, and then waits (the main thread
// blocked) until that process has ended: its lock on the data folders goes with it.
Claim claim(const std::string& identifier, std::function<void()> on_reopen);

// The program ends: the name is given up at once, a reopen that still reaches it is answered that it ends,
// and the data folders stay locked until the process is gone. Does nothing without a first claim.
void let_go();

}  // namespace platform::instance
