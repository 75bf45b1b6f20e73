#pragma once
// The CLI's permission asks on a session host: forwarded to the agent service, answered with the person's
// decision or denied when they waited too long, and reported denied when their turn ends; and the end of
// a held turn, which every end goes through. On the host's own thread.

#include "claude/runs/claude_run_end.hpp"
#include "claude/runs/claude_run_host_task.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace claude_run_host_ask {

// The denial the CLI hears.
inline constexpr std::string_view denial_message = "The person did not allow it.";

// A "can_use_tool" control request, or none for any other line.
std::optional<nlohmann::json> permission_request(std::string_view line);

// Books the `ask` entry and keeps the ask, expiring `expiry` from now.
void take_ask(claude_run_host_task::HeldTurn& held, const nlohmann::json& request, std::string_view raw_line,
              std::chrono::milliseconds expiry);

// The control response line for a decision; "allow_always" and "allow" allow, anything else denies.
std::string answer_line(const claude_run_host_task::PermissionAsk& ask, std::string_view decision);

// The decision as the service hears it.
std::string booked_decision(std::string_view decision);

// The `answered` entry.
claude_proto::AgentTurnEvent answered_event(const std::string& id, const std::string& decision);

// Answers the first open ask with that id: the line to the CLI (a failed write is ignored), the entry to
// the service, and the idle limit starts again. An unknown id changes nothing.
void answer_permission(claude_run_host_task::HeldTurn& held, int stdin_fd, const std::string& id,
                       const std::string& decision);

// The earliest expiry among the open asks.
std::optional<claude_run_host_task::Clock::time_point> earliest_expiry(const claude_run_host_task::HeldTurn& held);

// Writes the whole line; false when the CLI took it not.
bool write_line(int fd, std::string_view line);

// Ends the held turn: the open asks reported denied, the session's keep-awake stopped, the one terminal
// entry booked (the turn's stop decides over `finish`), the host's entry shown idle, the turn's done fired.
void deny_pending_asks(claude_run_host_task::HeldTurn held, const std::string& stderr_text,
                       const claude_run_end::RunHow& finish, uint64_t host_id);

}  // namespace claude_run_host_ask
