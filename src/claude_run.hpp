#pragma once
// The turns that run on this machine now (`RunningTurns`), their stop notifiers, and the seams through
// which the link starts and fails turns. Any thread; the list's lock is taken briefly.

#include "claude_proto.hpp"
#include "kick.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace claude_run {

// A one-permit notifier shared by the admission and the turn's run.
using StopNotifier = std::shared_ptr<kick::Kick>;

// Where a turn's failure is booked: its turn id and the sequence number it follows.
struct FailureTarget {
    uint64_t turn_id = 0;
    uint32_t seq = 0;
};

struct RunningTurn {
    std::string session_id;
    StopNotifier stop;
    uint64_t turn_id = 0;
};

struct RunningTurns {
    std::vector<RunningTurn> turns;
};

class RunningTurnsGuard {
public:
    RunningTurnsGuard(std::mutex& mutex, RunningTurns& turns) : m_lock(mutex), m_turns(&turns) {}
    RunningTurns* operator->() const { return m_turns; }
    RunningTurns& operator*() const { return *m_turns; }

private:
    std::unique_lock<std::mutex> m_lock;
    RunningTurns* m_turns;
};

// The lock over the one list, created empty on first use.
RunningTurnsGuard lock_turns();

// Logs "claude turn {} stopped: {}" and notifies the turn's stop; nothing when the turn does not run.
// The turn's own task removes its entry.
void stop_turn(uint64_t turn_id, uint32_t reason);

// Notifies every running turn's stop once.
void stop_all_turns();

// Removes a turn's entry; the turn's task calls it when it ends, however it ends.
void remove_turn(uint64_t turn_id);

// The turn ids in list order.
std::vector<uint64_t> running_turn_ids();

// Logs "claude turn {} failed ({}): {}" and books an AgentTurnFailure with the turn's next sequence
// number.
void book_turn_failure(FailureTarget target, int32_t code, const std::string& text);

// The tasks of admitted turns and resumed sessions, filled by the agent runs. Unset, an admitted turn is
// logged and its entry removed at once, so it blocks no later admission.
using TurnTask = std::function<void(claude_proto::AgentTurnStart, StopNotifier, FailureTarget)>;
using ResumeTask = std::function<void(claude_proto::AgentResume, StopNotifier, FailureTarget, bool new_session)>;
void set_turn_task(TurnTask task);
void set_resume_task(ResumeTask task);
void start_turn_task(claude_proto::AgentTurnStart frame, StopNotifier stop, FailureTarget target);
void start_resume_task(claude_proto::AgentResume frame, StopNotifier stop, FailureTarget target, bool new_session);

// The host-wide AgentState record, filled by the agent runs; unset, the record of the kept run
// settings alone. Never takes the LinkState lock.
void set_agent_state_record(std::function<claude_proto::AgentState()> record);
claude_proto::AgentState agent_state_record();

}  // namespace claude_run
