#pragma once
// Branching a CLI session at one of its messages: a new transcript beside the old one holding its lines up
// to and including that message, under a new session id. The old transcript is only read. Blocking: run on
// a blocking worker; any thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "claude/proto/claude_proto.hpp"

namespace claude_sessions_fork {

inline constexpr size_t buffer_bytes = 262'144;
// A line longer than this is passed through in pieces, never held whole, and never matched.
inline constexpr uint64_t line_max_bytes = 0x2000000;

// Copies `old_path` into the new file `new_path` (created, never replaced, mode 0600) up to and including
// the line whose own "uuid" is `message_id`, with every "sessionId" of `old_id` rewritten to `new_id`. The
// error is "unknown_message", "unreadable" or "unwritable"; on any error the new file is removed.
std::expected<void, std::string> copy_to_message(const std::filesystem::path& old_path,
                                                 const std::filesystem::path& new_path, std::string_view old_id,
                                                 std::string_view new_id, std::string_view message_id);

// The fork ask's answer, with the new session's row or an error word.
claude_proto::AgentSessionForkAnswer fork_session(const claude_proto::AgentSessionFork& ask);

}  // namespace claude_sessions_fork
