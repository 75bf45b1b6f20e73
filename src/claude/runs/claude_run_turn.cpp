/*
 * Takes an admitted turn from its start frame to its terminal entry. The installed task moves the
 * frame to a thread of its own, where turn_task finds the CLI and run_turn prepares the folders,
 * builds the prompt, runs the child and books what its lines yield. One TurnSeq is shared by
 * reference from turn_task down, so the booked lines, the retry test and the failure handlers see
 * the same count and the same ended flag. Host state is locked just long enough to copy from it,
 * not while the child runs, and the session record is written back once the last attempt is over.
 */
#include "claude/runs/claude_run_turn.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "claude/runs/claude_run_end.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/runs/claude_run_end_report.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/runs/claude_workdir.hpp"
#include "claude/runs/claude_workdir_skill.hpp"
#include "lib/log.hpp"

namespace fs = std::filesystem;

namespace claude_run_turn {
namespace {

// Half an hour for the whole turn and five minutes of idle time, where the turn's policy gives no
// usable value.
constexpr uint32_t default_deadline_s = 1800;
constexpr uint32_t default_idle_s = 300;

// One flag for the whole process, shared by the turn threads, hence atomic.
std::atomic<bool>& swept() {
    static std::atomic<bool> done{false};
    return done;
}

// A policy value counts when, read as a signed 32-bit number, it is above 0.
uint32_t policy_seconds(uint32_t value, uint32_t fallback) {
    // A value past 2147483647 turns negative in the cast and takes the fallback: 4294967295 reads
    // as -1, so a deadline becomes 1800 s.
    return static_cast<int32_t>(value) > 0 ? value : fallback;
}

}  // namespace

void run_turn(const claude_proto::AgentTurnStart& turn, claude_link_book::TurnSeq& seq, kick::Kick& stop,
              const std::string& cli, const TurnRunner& runner) {
    // Books the terminal failure and nothing else; called directly only while there is no home
    // folder and so no run folder to remove.
    auto fail = [&seq](const std::string& message) {
        claude_run::book_turn_failure(
            seq, {claude_sessions_events_text::one_line_text(message), 0, claude_run_end::code_cannot_serve});
    };
    fs::path home = claude_sessions_list::home_dir();
    if (home.empty()) return fail("no home folder");
    const auto& policy = turn.policy();
    // Fixed once, before the folder and skill work, and reused by the retry: both attempts
    // together share this one time budget.
    auto deadline =
        std::chrono::steady_clock::now() +
        std::chrono::seconds(policy_seconds(turn.has_policy() ? policy.deadline_s() : 0, default_deadline_s));
    std::chrono::seconds idle(policy_seconds(turn.has_policy() ? policy.idle_s() : 0, default_idle_s));

    fs::path claude_dir = claude_workdir::claude_dir(home);
    // exchange returns the old value, so of several turns starting together exactly one sweeps; it
    // passes the ids of the running turns along.
    if (!swept().exchange(true)) claude_run_child::sweep_run_folder(claude_dir, claude_run::running_turn_ids());

    // From here on a failing step also takes the turn's run folder away.
    auto fail_cleaning = [&](const std::string& message) {
        claude_run_child::remove_run_folder(claude_dir, turn.turn_id());
        fail(message);
    };
    if (turn.session_id().empty()) return fail_cleaning("the turn names no session");
    // The lock is a temporary that ends with this statement, so the folder work below runs without
    // it.
    uint64_t org_id = claude_host_state::host_state_lock()->kept.org_id;
    if (org_id == 0) return fail_cleaning("this Mac is not paired (no organisation)");
    // The result holds an open descriptor besides the path. It must outlive the loop, because the
    // command arguments take only the raw number.
    auto thread_dir = claude_workdir::thread_dir(claude_dir, org_id, turn.root_id());
    if (!thread_dir) return fail_cleaning(thread_dir.error());
    if (turn.has_skill() && !turn.skill().url().empty()) {
        if (auto failure = claude_workdir_skill::install_skill(claude_dir, thread_dir->path,
                                                               {turn.skill().url(), turn.skill().sha256()}))
            return fail_cleaning(*failure);
    }
    // Declared outside the loop because both attempts use the same open file. The token is not
    // given to the config writer; it travels separately in the arguments.
    std::optional<claude_workdir::Opened> mcp_config;
    std::string mcp_token;
    if (turn.has_mcp() && !turn.mcp().url().empty() && !turn.mcp().token().empty()) {
        auto written = claude_workdir::write_mcp_config(claude_dir, turn.turn_id(), turn.mcp().url());
        if (!written) return fail_cleaning(written.error());
        mcp_config = std::move(*written);
        mcp_token = turn.mcp().token();
    }
    // A working copy: a session without a kept record starts from the defaults, and the copy is
    // stored again after the run.
    claude_host_state::Session record;
    {
        auto state = claude_host_state::host_state_lock();
        if (auto it = state->kept.sessions.find(turn.session_id()); it != state->kept.sessions.end())
            record = it->second;
    }
    bool resume = record.started;
    auto prompt = claude_run_child::turn_prompt(turn, static_cast<uint64_t>(record.mark_ms), record.own);
    if (!prompt) return fail_cleaning("the turn has no ask");

    bool retried = false;
    // At most two rounds: the only continue sets retried first, and the retry test refuses once it
    // is set.
    while (true) {
        claude_run::ClaudeCommandArgs args;
        {
            // Read anew for each attempt and copied out, so the lock is gone before the child
            // starts.
            auto state = claude_host_state::host_state_lock();
            const claude_host_state::Kept& kept = state->kept;
            args.permission_mode = claude_run::cli_permission_mode(kept.mode.empty() ? "default" : kept.mode);
            args.model = kept.model;
            args.effort = kept.effort;
            args.ultracode = kept.ultracode.value_or(false);
            args.local_tools = kept.local_tools;
        }
        args.kind = claude_run::ClaudeRunKind::Fresh;
        args.resume = resume;
        if (mcp_config) {
            args.mcp_config = mcp_config->path;
            args.mcp_config_file = mcp_config->fd.get();
        }
        args.mcp_token = mcp_token;
        args.system_prompt = turn.system();
        args.program = cli;
        args.cwd = thread_dir->path;
        args.cwd_folder = thread_dir->fd.get();
        args.home = home.string();
        args.session_id = turn.session_id();
        args.prompt = prompt->prompt;
        args.details = turn.dm();
        args.deadline = deadline;
        args.idle = idle;

        // A fresh stream per attempt keeps the first attempt's error text and tools out of the
        // second. The sequence number noted here shows afterwards whether the attempt booked
        // anything.
        claude_stream::StreamState stream(home.string(), turn.dm());
        uint32_t seq_at_start = seq.last_seq;
        claude_run_child::ChildRun ran = claude_run_child::run_child(
            claude_run::claude_command(args), prompt->prompt, stop, deadline, idle,
            [&](std::string_view line) {
                // One line can yield several entries; they are booked in order. The callback
                // returns true once a result line has been read.
                for (auto& entry : claude_stream::apply_stream_line(stream, line))
                    claude_link_book::book_next(seq, std::move(entry));
                return stream.result.has_value();
            },
            runner.timing);

        // The retry needs a child that ended by itself and booked nothing; otherwise entries
        // already sent upward would be followed by a second run's.
        if (ran.how.kind == claude_run_end::RunHow::Kind::Ended && seq.last_seq == seq_at_start && !retried &&
            claude_run_end::stderr_hint(ran.stderr_text, stream.error_text)) {
            // The CLI does not know the session (or holds it already): one more run the other way round,
            // with the whole context when it becomes a new session.
            retried = true;
            if (resume) prompt = claude_run_child::turn_prompt(turn, 0, {});
            resume = !resume;
            continue;
        }

        // Reached only by the last attempt; the continue above leaves the run folder in place for
        // the second one.
        claude_run_child::remove_run_folder(claude_dir, turn.turn_id());
        claude_host_state::add_own(record, turn.reply_id());
        // Without an init line the mark stays, so the next prompt is built from the same point.
        // The mark does not move back: 500 with a newest of 300 stays 500.
        if (stream.init_seen) {
            record.started = true;
            record.mark_ms = std::max<int64_t>(record.mark_ms, static_cast<int64_t>(prompt->newest_ms));
        }
        claude_host_state::change_kept(
            [&](claude_host_state::Kept& kept) { claude_host_state::put_session(kept, turn.session_id(), record); });
        // Comes after the record is stored, so a turn that follows the reported end finds the new
        // mark.
        claude_run_end_report::report_end(stream, ran.stderr_text, ran.how, turn.session_id(), seq);
        return;
    }
}

void turn_task(claude_proto::AgentTurnStart turn, claude_link_book::TurnSeq seq, claude_run::StopNotifier stop,
               const TurnRunner& runner) {
    // Both handlers fall through to the removal below, so a run that throws does not stay listed
    // as running.
    try {
        std::optional<std::string> cli;
        // A given locator replaces the default lookup entirely: when it finds nothing, the turn
        // fails without a second search.
        if (runner.locate_cli) {
            cli = runner.locate_cli();
        } else if (auto located =
                       claude_install_proc::note_located_cli(claude_install_proc::locate_claude_cli(false))) {
            cli = located->path;
        }
        if (!cli) claude_run::book_turn_failure(seq, {"no claude on this Mac", 0, claude_run_end::code_not_started});
        else run_turn(turn, seq, *stop, *cli, runner);
    } catch (const std::exception& error) {
        lib::log_line(fmt::format("claude turn {} failed: {}", turn.turn_id(), error.what()));
        // Every turn ends upward exactly once, also when its run broke off without a word.
        if (!seq.ended) claude_run::book_turn_failure(seq, {"the run failed", 0, claude_run_end::code_other});
    } catch (...) {
        if (!seq.ended) claude_run::book_turn_failure(seq, {"the run failed", 0, claude_run_end::code_other});
    }
    claude_run::remove_turn(turn.turn_id());
}

void install_turn_runner(TurnRunner runner) {
    // The runner is copied into each thread's closure, so the reference turn_task receives stays
    // valid for the whole turn. The closure is mutable so that frame and stop can be moved out.
    claude_run::set_turn_task(
        [runner](claude_proto::AgentTurnStart frame, claude_run::StopNotifier stop, claude_run::FailureTarget target) {
            claude_run::start_run_thread(
                "claude-turn", [runner, frame = std::move(frame), stop = std::move(stop), target]() mutable {
                    turn_task(std::move(frame), {target.turn_id, target.seq}, std::move(stop), runner);
                });
        });
}

}  // namespace claude_run_turn
