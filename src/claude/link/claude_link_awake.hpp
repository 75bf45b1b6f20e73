#pragma once
// The machine kept awake for sessions' turns: one entry per session whose CLI runs, with the child that
// holds the machine awake while that CLI lives. Any thread; the lock is taken briefly.

#include "platform/keep_awake.hpp"
#include "base/locked.hpp"

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <string>

namespace claude_link_awake {

struct AwakeEntry {
    uint32_t pid = 0;
    std::unique_ptr<platform::keep_awake::Inhibitor> caffeinate;
};
struct KeepAwake {
    std::map<std::string, AwakeEntry> sessions;
};
locked::Locked<KeepAwake> lock_awake();

// The system's layer: a systemd-inhibit child holding an idle and sleep lock for as long as the watched
// process lives, started like every other child of the program, so that the program's end ends it too.
std::shared_ptr<platform::keep_awake::KeepAwake> system_keep_awake();

// The layer that holds the machine awake, handed in by the agent plugin at setup (tests hand in a double).
void setup(std::shared_ptr<platform::keep_awake::KeepAwake> layer);
// Holds the machine awake while the process `pid` lives, through that layer; logs either way.
std::expected<std::unique_ptr<platform::keep_awake::Inhibitor>, std::string> start_caffeinate(uint32_t pid);

}  // namespace claude_link_awake
