#pragma once
// One running program per person and identifier: a later launch asks the running one to show itself again
// (the reopen a Dock icon asks for on the Mac) and ends. Main thread.

#include <functional>
#include <string>

namespace platform::instance {

enum class Claim {
    first,        // this process holds the identifier; `on_reopen` runs on the main loop at each later launch
    handed_over,  // another process holds it and was asked to reopen; this one should end
    alone,        // no session bus, or it failed: this process goes on by itself
};

// Claims `identifier` (a D-Bus well-known name) on the session bus. The claim lasts as long as the process.
Claim claim(const std::string& identifier, std::function<void()> on_reopen);

}  // namespace platform::instance
