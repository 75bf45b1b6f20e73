#pragma once
// A fresh turn end to end: the CLI located, the thread's folders prepared, one CLI child run (retried
// once for a session the CLI does not know), its lines booked upward, the session record kept, and
// exactly one terminal entry. Each turn runs on a thread of its own: the child waits block.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "claude/link/claude_link_book.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/runs/claude_run_child.hpp"

namespace claude_run_turn {

// What a turn uses of the machine; tests replace the locator and shorten the graces.
struct TurnRunner {
    std::function<std::optional<std::string>()> locate_cli;  // the CLI's path; default: the process's locator
    claude_run_child::Timing timing{};
};

// The turn's body: locates the CLI, runs the turn, and removes the turn from RunningTurns last.
void turn_task(claude_proto::AgentTurnStart turn, claude_link_book::TurnSeq seq, claude_run::StopNotifier stop,
               const TurnRunner& runner = {});

// Makes the dispatcher start admitted turns on threads of their own running turn_task.
void install_turn_runner(TurnRunner runner = {});

// The turn after the CLI was found; every outcome is booked.
void run_turn(const claude_proto::AgentTurnStart& turn, claude_link_book::TurnSeq& seq, kick::Kick& stop,
              const std::string& cli, const TurnRunner& runner);

}  // namespace claude_run_turn
