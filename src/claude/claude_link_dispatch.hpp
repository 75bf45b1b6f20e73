#pragma once
// The frame dispatcher of the agent link: what each frame from the service does on this machine, the
// admission of turns and the ask counter. The dispatcher runs on the connection's strand, one frame at a
// time; the ask jobs run on the blocking pool, and so do the changes of kept state (a session's meta, the
// permission mode, the model), one after another.

#include "claude/link/claude_link_conn.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/runs/claude_run.hpp"

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace claude_link_dispatch {

inline constexpr unsigned max_asks_at_once = 4;
inline constexpr unsigned max_file_asks_waiting = 32;
inline constexpr size_t max_running_turns = 3;
inline constexpr std::string_view refused_turn_text = "this Mac runs this session already, or as many runs as it will";
// A turn that comes once the program's exit has stopped the others.
inline constexpr std::string_view quitting_turn_text = "this Mac is quitting";

// A blocking job that answers one of the service's asks: it gets the frame, a sender and the connection's
// frame limit, and puts exactly one answer on the sender. A job that throws is answered with the ask's
// refusal.
using AskJob = std::function<void(const claude_proto::AgentDown&, claude_link_conn::Sender, uint64_t max_frame_bytes)>;

// What a session's metadata answer needs of the transcripts: whether the session has a readable
// transcript, and its row after a change (or the row builder's error text).
struct SessionRows {
    std::function<bool(const std::string& session_id)> known;
    std::function<std::expected<claude_proto::SessionRow, std::string>(const std::string& session_id)> row;
};

// What the dispatcher hands work to; the agent plugin fills it. An ask kind without a job, and a file ask
// its workers do not take, is logged and refused "unreadable"; session watches without a watch are logged and
// dropped. The assistant's asks go to their own transport.
struct DispatchEnv {
    std::map<claude_proto::AgentDown::FrameCase, AskJob> asks;
    SessionRows rows;
    // Offers a file ask to its workers without waiting; false when they take no more (then the
    // dispatcher refuses the ask).
    std::function<bool(claude_proto::AgentFileAsk, claude_link_conn::Sender)> file_asks;
};

// Handles one frame from the service completely; for AgentBye the connection's end, else nothing.
std::optional<claude_link_conn::End> dispatch_frame(const DispatchEnv& env, claude_proto::AgentDown frame,
                                                    claude_link_conn::SteadyTime& last_heard,
                                                    claude_link_conn::LinkContext& link,
                                                    claude_link_conn::WatchContext& watch);

// Admits a turn: none for a turn id that runs already (ignored) and for a refusal (booked with code 7).
std::optional<claude_run::StopNotifier> admit_run(uint64_t turn_id, const std::string& session_id,
                                                  claude_run::FailureTarget target);

// Ask jobs now running (0 to 4).
std::atomic<unsigned>& ask_counter();

// A fresh session id: version-4 form, 8-4-4-4-12 lower-case hex digits.
std::string new_session_id();

}  // namespace claude_link_dispatch
