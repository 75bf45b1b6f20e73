#pragma once
// A link connection's environment for tests and benchmarks: the real records and the real dispatcher with
// the given jobs, a CLI status of no CLI, and no page to tell. The program's own comes from the agent
// plugin, which only the GTK-linked tests reach.

#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link_conn.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace test_support {

claude_link_conn::ConnEnv link_conn_env(claude_link_dispatch::DispatchEnv dispatch = {},
                                        std::chrono::nanoseconds second = std::chrono::seconds(1));

// Runs one link connection of the device `device_id` with the environment above to the agent service at
// `origin` and `url`, on an io_context of its own, until the connection ends. `then` runs after that end while
// the io_context still runs, for what the connection left running to finish on it.
void run_link_to_end(const std::string& origin, const std::string& url, std::uint64_t device_id,
                     const std::function<void()>& then = {});

}  // namespace test_support
