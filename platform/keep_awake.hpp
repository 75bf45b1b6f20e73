#pragma once
// Keeping the machine from idling and sleeping while a process lives (what caffeinate -i -w does). The
// system's layer starts systemd-inhibit, a child process of the program's (claude_link_awake). Any thread.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

namespace platform::keep_awake {

// A running inhibitor; it ends by itself when the watched process ends.
class Inhibitor {
public:
    virtual ~Inhibitor() = default;
    // Ends it at once and reaps it.
    virtual void kill_and_wait() = 0;
};

class KeepAwake {
public:
    virtual ~KeepAwake() = default;
    // Starts an inhibitor that holds while process `pid` lives; standard streams go nowhere.
    virtual std::expected<std::unique_ptr<Inhibitor>, std::string> start(uint32_t pid) = 0;
};

}  // namespace platform::keep_awake
