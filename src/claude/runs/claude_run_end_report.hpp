#pragma once
// The one terminal entry of a CLI run, booked from the stream parser's state. Any thread; books through
// the turn book and may change the kept sign-in state.

#include <cstdint>
#include <string>

#include "claude/link/claude_link_book.hpp"
#include "claude/runs/claude_run_end.hpp"
#include "claude/runs/claude_stream.hpp"

namespace claude_run_end_report {

// Books exactly one `end` or `failure` for a run that is over.
void report_end(const claude_stream::StreamState& stream, const std::string& stderr_text,
                const claude_run_end::RunHow& how, const std::string& session_id, claude_link_book::TurnSeq& seq);

// Keeps the CLI's sign-in state (1 signed in, 2 signed out); a change makes the link send a fresh status.
void set_sign_in_state(int32_t state);

}  // namespace claude_run_end_report
