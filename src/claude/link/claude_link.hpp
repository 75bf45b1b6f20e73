#pragma once
// What the agent link needs before each connection attempt: whether it may connect, its URL and token,
// and the hello that describes this machine; plus the process-wide link switches. Any thread; the
// preparation blocks, so the link runs it on the blocking pool.

#include "claude/proto/claude_proto.hpp"
#include "base/kick.hpp"
#include "lib/config.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace claude_link {

// The result of one preparation.
struct LinkPrep {
    std::string origin;
    std::string url;
    std::string token;  // the bearer credential of the upgrade; never logged
    claude_proto::AgentHello hello;
};

// What the preparation reads from the running link, given by the link itself.
struct PrepSources {
    // The turns the service should still follow: the running turns and those with booked entries, in any
    // order and with repeats.
    std::function<std::vector<uint64_t>()> turn_ids;
    // The CLI status snapshot (`cli_status_record` of the located CLI); blocking.
    std::function<claude_proto::AgentCliStatus()> cli_status;
};

// Nothing when the link is unlinked or off, the configuration has no usable frontend origin, no device
// token is kept for it, or the device id is 0; nothing is logged.
std::optional<LinkPrep> prepare_connection(const lib::AppContext& context, const PrepSources& sources);

// The link URL of a backend origin: https becomes wss; http becomes ws only for "localhost",
// "127.0.0.1", "[::1]" and names under ".localhost"; the port only when not the default.
std::optional<std::string> link_url(std::string_view origin);

// Whether the device token may travel to this origin at all: the same scheme and host rule as the link.
bool may_carry_token(std::string_view origin);

// The computer's name as the service shows it: at most 80 characters without control characters,
// "Mac" when nothing is left.
std::string computer_name();
std::string computer_name_of(std::string_view raw);

// The system's label, read once per process; never empty.
std::string os_label();

// The status snapshot of a located (or absent) CLI with the kept sign-in state and the two switches.
claude_proto::AgentCliStatus cli_status_record(bool found, std::string_view version);

// The kept `off` switch and device id.
bool is_off();
uint64_t device_id();

// The unlinked flag: while set nothing is prepared. Memory only.
bool is_unlinked();
void set_unlinked(bool unlinked);

// Set when the CLI, its sign-in state or a switch changed, so the link sends a fresh status.
std::atomic<bool>& cli_status_changed();

// Wakes the link task.
kick::Kick& link_kick();

}  // namespace claude_link
