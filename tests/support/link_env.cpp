#include "support/link_env.hpp"

#include "claude/link/claude_link.hpp"
#include "claude/runs/claude_run.hpp"

namespace test_support {

claude_link_conn::ConnEnv link_conn_env(claude_link_dispatch::DispatchEnv dispatch, std::chrono::nanoseconds second) {
    claude_link_conn::ConnEnv env;
    env.timing.second = second;
    env.cli_status = [] { return claude_link::cli_status_record(false, ""); };
    env.post_status = [] {};
    env.running_turns = [] { return claude_run::running_turn_ids(); };
    env.stop_turn = &claude_run::stop_turn;
    env.agent_state = [] { return claude_run::agent_state_record(); };
    env.dispatch = [dispatch = std::move(dispatch)](
                       claude_proto::AgentDown frame, claude_link_conn::SteadyTime& last_heard,
                       claude_link_conn::LinkContext& link, claude_link_conn::WatchContext& watch) {
        return claude_link_dispatch::dispatch_frame(dispatch, std::move(frame), last_heard, link, watch);
    };
    return env;
}

}  // namespace test_support
