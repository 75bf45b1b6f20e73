#pragma once
// The bodies of the two ask jobs of the agent service about this machine's sessions: the sessions list
// (rows, paging, search, known folders, the desktop application's scheduled tasks) and one session's page
// of events. Each queues exactly one answer, cut to the connection's frame size. Run on a blocking
// worker; any thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/proto/claude_proto.hpp"

namespace claude_sessions_list_answers {

// Puts one frame on the link's outgoing queue; false when the link no longer takes frames.
using AnswerSender = std::function<bool(claude_proto::AgentUp)>;

inline constexpr uint64_t envelope_bytes = 16;
inline constexpr int32_t page_events_max = 50;
inline constexpr uint64_t tool_run_look_back = 100;
inline constexpr int32_t list_rows_default = 50;
inline constexpr int32_t list_rows_max = 100;
inline constexpr uint64_t task_file_max_bytes = 65'536;

void answer_session_page(const claude_proto::AgentSessionAsk& ask, uint64_t max_frame_bytes, const AnswerSender& send);
void answer_sessions_list(const claude_proto::AgentSessionsAsk& ask, uint64_t max_frame_bytes,
                          const AnswerSender& send);

// The search words of a query: split at Unicode white space, each lower-cased (full Unicode mapping).
std::vector<std::string> search_words(std::string_view query);

// The desktop application's scheduled tasks below its sessions folder, first of each id only.
std::vector<claude_proto::AgentScheduledTask> scheduled_tasks(const std::string& home);

// Name and description from a task file's front matter.
struct FrontMatter {
    std::string name;
    std::string description;
};
FrontMatter front_matter(std::string_view text);

// Whether the CLI has a transcript file of this session id.
bool has_transcript(const std::string& session_id);

// The session's row as the sessions list shows it, read afresh; the error is "unknown_session" or
// "unreadable".
std::expected<claude_proto::SessionRow, std::string> session_row(const std::string& session_id);

}  // namespace claude_sessions_list_answers
