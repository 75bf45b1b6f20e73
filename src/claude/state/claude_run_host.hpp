#pragma once
// The running session hosts of the agent runs, one process-wide list behind its own lock. The hosts add
// and remove their entries; the link routes input and permission answers through them. Any thread.

#include "claude/proto/claude_proto.hpp"
#include "base/locked.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace claude_run_host {

// More input for the turn a host holds.
struct MoreInput {
    std::string text;
    std::vector<claude_proto::AgentAttachment> attachments;
};

// The person's answer to one of the CLI's permission asks.
struct PermissionAnswer {
    std::string id;
    std::string decision;
};

using HostInput = std::variant<MoreInput, PermissionAnswer>;

// Hands one message to the host's input channel without waiting; false when the channel is closed.
using InputSender = std::function<bool(HostInput)>;

struct RunHost {
    std::string session_id;
    std::optional<uint64_t> turn_id;  // the turn the host holds now
    InputSender input;
};

struct RunHosts {
    std::vector<RunHost> hosts;
};

// The lock over the one list, created empty on first use.
locked::Locked<RunHosts> lock_hosts();

// True when a host serves exactly this session id.
bool is_hosted(std::string_view session_id);

}  // namespace claude_run_host
