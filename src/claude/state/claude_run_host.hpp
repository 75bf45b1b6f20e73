#pragma once
// The running session hosts of the agent runs, one process-wide list behind its own lock. The hosts add,
// re-key and remove their entries; the resume hands them turns and the link routes input and permission
// answers through them. Any thread; the lock is taken briefly.

#include "claude/proto/claude_proto.hpp"
#include "base/locked.hpp"

#include <cstdint>
#include <functional>
#include <memory>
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

// A turn handed to an idle host; what it carries belongs to the runs that make and take it.
struct TurnHandOver {
    virtual ~TurnHandOver() = default;
};

using HostInput = std::variant<MoreInput, PermissionAnswer, std::shared_ptr<TurnHandOver>>;

// Hands one message to the host's channel without waiting. False when the host has stopped taking
// messages; the message is then left as it was, so the caller can give it elsewhere.
using InputSender = std::function<bool(HostInput&&)>;

struct RunHost {
    std::string session_id;           // the host key: a session id, or "fork-<turn id>" until the CLI names it
    std::optional<uint64_t> turn_id;  // the turn the host holds now
    InputSender input;
    uint64_t host_id = 0;  // this entry, whatever its key becomes; 0 for entries made elsewhere
};

struct RunHosts {
    std::vector<RunHost> hosts;
};

// The lock over the one list, created empty on first use.
locked::Locked<RunHosts> lock_hosts();

// True when a host serves exactly this session id.
bool is_hosted(std::string_view session_id);

// A number for a new entry, never 0 and never given twice.
uint64_t next_host_id();

// Removes the entry at the position and gives it; the caller holds the lock.
RunHost remove_host_at(RunHosts& hosts, size_t at);

// With `remove` takes the host's entry out of the list; without, clears the turn it holds, so that the
// next resume can hand it one.
void release_host(uint64_t host_id, bool remove);

// Gives the host's entry a new key.
void rename_host(uint64_t host_id, const std::string& key);

}  // namespace claude_run_host
