#pragma once
// A link connection's environment for tests and benchmarks: the real records and the real dispatcher with
// the given jobs, a CLI status of no CLI, and no page to tell. The program's own comes from the agent
// plugin, which only the GTK-linked tests reach.

#include "claude/claude_link_dispatch.hpp"
#include "claude/link/claude_link_conn.hpp"

#include <chrono>

namespace test_support {

claude_link_conn::ConnEnv link_conn_env(claude_link_dispatch::DispatchEnv dispatch = {},
                                        std::chrono::nanoseconds second = std::chrono::seconds(1));

}  // namespace test_support
