#pragma once
// The entry that shows the person a resumed turn waiting for another writer of its session (typically the
// desktop agent application). Any thread; pure.

#include "claude/proto/claude_proto.hpp"

#include <cstdint>

namespace claude_run_wait {

inline constexpr int32_t running = 1;
inline constexpr int32_t done = 2;

// A tool step "murmurly-wait" named "murmurly_wait", described "Claude Desktop", with the status.
claude_proto::AgentTurnEvent wait_entry(int32_t status);

}  // namespace claude_run_wait
