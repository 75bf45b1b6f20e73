// The terminal entry of a run; kept apart from the pure readers of claude_run_end.cpp because it books
// and reads the stream parser's state.
#include "claude/runs/claude_run_end_report.hpp"

#include "base/clocks.hpp"
#include "base/runtime.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"

#include <fmt/format.h>

namespace claude_run_end_report {
namespace {

// A null usage leaves the field unset, which a protobuf reader can tell from a usage of zeros.
void book_end(claude_link_book::TurnSeq& seq, std::string session_id, std::string result, bool stopped,
              const claude_proto::AgentRunUsage* usage) {
    claude_proto::AgentTurnEvent event;
    auto* end = event.mutable_end();
    end->set_session_id(std::move(session_id));
    end->set_result(std::move(result));
    end->set_stopped(stopped);
    if (usage != nullptr) *end->mutable_usage() = *usage;
    claude_link_book::book_next(seq, std::move(event));
}

}  // namespace

void set_sign_in_state(int32_t state) {
    bool changed = false;
    // The old value is compared and replaced in the same callback, and the outcome is carried out
    // so that the notification follows after change_kept has returned.
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        changed = kept.sign_in != state;
        kept.sign_in = state;
    });
    if (!changed) return;
    // The flag is stored before the kick, so whoever the kick wakes finds it set.
    claude_link::cli_status_changed().store(true);
    claude_link_state::state_kick().notify();
}

// Each path books one entry and returns. Time-outs, failed starts and cancels are decided by
// `how`; only an ended run is judged by its result.
void report_end(const claude_stream::StreamState& stream, const std::string& stderr_text,
                const claude_run_end::RunHow& how, const std::string& session_id, claude_link_book::TurnSeq& seq) {
    switch (how.kind) {
        case claude_run_end::RunHow::Kind::TimedOut:
            claude_run::book_turn_failure(seq, {fmt::format("claude stopped: past the turn's {} time", how.word), 0,
                                                claude_run_end::code_limit_stop});
            return;
        case claude_run_end::RunHow::Kind::NotStarted:
            if (how.missing) {
                // The CLI moved or went: look for it again, without holding up the turn's end.
                runtime::post_blocking(
                    [] { (void)claude_install_proc::note_located_cli(claude_install_proc::locate_claude_cli(true)); });
            }
            claude_run::book_turn_failure(
                seq, {claude_sessions_events_text::one_line_text(fmt::format("claude did not start: {}", how.error)), 0,
                      how.missing ? claude_run_end::code_not_started : claude_run_end::code_other});
            return;
        case claude_run_end::RunHow::Kind::Cancelled: {
            // The id in the result comes first, then the one the stream learned, then the
            // caller's, because a run may have gone on under a session id the caller did not know
            // yet.
            std::string id = session_id;
            if (stream.result && !stream.result->session_id.empty()) id = stream.result->session_id;
            else if (!stream.session_id.empty()) id = stream.session_id;
            // A cancelled run is booked as a stopped end, not a failure, and keeps the text and
            // usage of a result that still arrived.
            if (stream.result) book_end(seq, id, stream.result->result, true, &stream.result->usage);
            else book_end(seq, id, "", true, nullptr);
            return;
        }
        case claude_run_end::RunHow::Kind::Ended: break;
    }
    // A good result outweighs the exit status, which is not looked at here. It also shows that the
    // CLI is signed in.
    if (stream.result && !stream.result->is_error) {
        set_sign_in_state(1);
        book_end(seq, stream.result->session_id, stream.result->result, stream.result->stopped, &stream.result->usage);
        return;
    }
    // Reached with an error result or with none; has_value tells the two apart, so the missing
    // result is mentioned only when there was none.
    claude_run_end::FailureOutcome failure =
        claude_run_end::ended_failure(stream.error_text, stream.result.has_value(), how.exit_code, stderr_text,
                                      stream.rejected_until, static_cast<int64_t>(clocks::now_ms()));
    // Meeting a usage limit takes an account, so it counts as signed in. The remaining codes say
    // nothing about the sign-in and leave the kept state alone.
    if (failure.code == claude_run_end::code_usage_limit) set_sign_in_state(1);
    if (failure.code == claude_run_end::code_signed_out) set_sign_in_state(2);
    claude_run::book_turn_failure(
        seq, {claude_sessions_events_text::one_line_text(failure.message), failure.resets_at, failure.code});
}

}  // namespace claude_run_end_report
