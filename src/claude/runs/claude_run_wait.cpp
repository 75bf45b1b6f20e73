/*
 * Builds a tool entry whose id, name and description are fixed, so that two entries differ only in
 * status.
 */
#include "claude/runs/claude_run_wait.hpp"

namespace claude_run_wait {

claude_proto::AgentTurnEvent wait_entry(int32_t status) {
    claude_proto::AgentTurnEvent event;
    auto* tool = event.mutable_tool();
    tool->set_id("murmurly-wait");
    tool->set_name("murmurly_wait");
    tool->set_status(status);
    tool->set_description("Claude Desktop");
    return event;
}

}  // namespace claude_run_wait
