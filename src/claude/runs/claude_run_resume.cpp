/*
 * Runs one resume request as a turn of a session's CLI. The request is checked first (home folder,
 * session folder, prompt, CLI), then held while another CLI still writes the session, then its
 * settings are settled. After that the list of run hosts, read under its lock, decides whether a
 * host already there takes the turn or a new CLI is spawned with a host of its own. Up to that
 * handover this task books events on its own TurnSeq; afterwards the copy inside the HostTurn
 * carries the numbering and the task waits for the turn's promise. The turn is removed last,
 * however the run ended.
 */
#include "claude/runs/claude_run_resume.hpp"

#include "base/clocks.hpp"
#include "claude/cli/claude_apps.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_run_end.hpp"
#include "claude/runs/claude_run_end_report.hpp"
#include "claude/runs/claude_run_host_task.hpp"
#include "claude/runs/claude_run_wait.hpp"
#include "claude/sessions/claude_leveldb.hpp"
#include "claude/sessions/claude_sessions_events_text.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "claude/sessions/claude_sessions_list_resolve.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/state/claude_run_host.hpp"
#include "claude/state/claude_settings.hpp"
#include "base/utf8.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>

namespace fs = std::filesystem;

namespace claude_run_resume {
namespace {

using Clock = std::chrono::steady_clock;

// Limits for a resume that brings no policy, or one without a usable value: 30 minutes for the
// whole turn, 5 minutes for idling.
constexpr uint32_t default_deadline_s = 1800;
constexpr uint32_t default_idle_s = 300;

// The value is read as a signed number, so zero and everything from 2147483648 up give the
// fallback. With a fallback of 1800, 90 stays 90, while 0 and 4294967295 (read as -1) both become
// 1800.
uint32_t policy_seconds(uint32_t value, uint32_t fallback) {
    return static_cast<int32_t>(value) > 0 ? value : fallback;
}

// Gives HOME only when it is an absolute path in valid UTF-8; unset, empty or relative values give
// nothing.
std::optional<std::string> home_folder() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::nullopt;
    std::string text = home;
    if (text.empty() || !utf8::is_valid(text) || text.front() != '/') return std::nullopt;
    return text;
}

// Books the turn's failure on the sequence it is given. Before the handover that is the task's own
// seq, afterwards it has to be turn->seq, since the numbering has moved there.
void fail(claude_link_book::TurnSeq& seq, int32_t code, std::string_view message) {
    claude_run::book_turn_failure(seq, {claude_sessions_events_text::one_line_text(message), 0, code});
}

// An empty name counts as known, so a caller that needs a real model has to test for empty as
// well.
bool known_model(std::string_view model) {
    return model.empty() || model == "opus" || model == "sonnet" || model == "haiku" || model == "fable";
}

// Neither an empty effort nor "ultracode" is in this list; settle_run_settings relies on that to
// fall through to the next source for both.
bool known_effort(std::string_view effort) {
    return effort == "low" || effort == "medium" || effort == "high" || effort == "xhigh" || effort == "max";
}

// Ends a turn as stopped instead of failed, for a stop that arrives before a host holds the turn.
void book_stopped_end(claude_link_book::TurnSeq& seq, const std::string& session_id) {
    claude_proto::AgentTurnEvent event;
    event.mutable_end()->set_session_id(session_id);
    event.mutable_end()->set_stopped(true);
    claude_link_book::book_next(seq, std::move(event));
}

enum class Waited { Still, Stopped, TimedOut };

// Holds the turn back while another CLI is still writing the session.
Waited wait_till_still(const std::string& session_id, kick::Kick& stop, Clock::time_point deadline,
                       claude_link_book::TurnSeq& seq, const ResumeRunner& runner) {
    // Keeps the wait entry to one "running" however often the loop goes round, and tells whether a
    // "done" is owed.
    bool booked = false;
    while (true) {
        std::optional<int64_t> age = transcript_age_ms(session_id);
        // No age means that no dated transcript was found; that counts as still, so such a session
        // is not held back.
        if (!age || *age > still_after_ms) {
            if (booked) claude_link_book::book_next(seq, claude_run_wait::wait_entry(claude_run_wait::done));
            return Waited::Still;
        }
        if (!booked) {
            lib::log_line(
                fmt::format("claude: session {} written by another claude now: waiting till it is still", session_id));
            claude_link_book::book_next(seq, claude_run_wait::wait_entry(claude_run_wait::running));
            booked = true;
        }
        auto now = Clock::now();
        if (now >= deadline) return Waited::TimedOut;
        // The step is cut to the time left: with a step of 1 s and 300 ms to go, it waits 300 ms.
        // Rounding up keeps a rest below one millisecond from becoming a wait of zero, which would
        // make the loop spin.
        auto step = std::min<Clock::duration>(runner.wait_step, deadline - now);
        if (stop.wait_for(std::chrono::ceil<std::chrono::milliseconds>(step))) return Waited::Stopped;
        // The wait can run up to the deadline or, rounded up, just past it. Without this check the
        // next pass could still report Still and start a turn whose time is over.
        if (Clock::now() >= deadline) return Waited::TimedOut;
    }
}

// A runner's own locate_cli replaces the lookup entirely: when it finds nothing, the installed CLI
// is not tried.
std::optional<std::string> locate(const ResumeRunner& runner) {
    if (runner.locate_cli) return runner.locate_cli();
    if (auto located = claude_install_proc::locate_claude_cli(false); located.cli) return located.cli->path;
    return std::nullopt;
}

// Starts a CLI host for the turn; false when the CLI did not start (the turn's failure is booked).
bool start_new_host(const claude_run::ClaudeCommandArgs& args, const std::string& host_key,
                    std::shared_ptr<claude_run_host_task::HostTurn> turn, const ResumeRunner& runner) {
    // The spawn comes before the host's entry is made, so a CLI that did not start leaves no entry
    // behind.
    auto spawned = claude_shell::spawn(claude_run::claude_command(args));
    if (!spawned) {
        // The spawn error is plain text, so the kind of failure is told by comparing words: a
        // program not found and one that may not be executed both count as missing.
        bool missing = spawned.error().ends_with(" not found") || spawned.error() == std::strerror(ENOENT) ||
                       spawned.error() == std::strerror(EACCES);
        // No CLI ran, so the end is reported from a fresh stream state with no output in it.
        claude_stream::StreamState none(args.home, true);
        claude_run_end_report::report_end(none, "", claude_run_end::RunHow::not_started(spawned.error(), missing),
                                          turn->session_id, turn->seq);
        // No host will ever hold this turn, so its promise is settled here.
        turn->fire_done();
        return false;
    }
    auto inbox = std::make_shared<claude_run_host_task::Inbox>();
    uint64_t host_id = claude_run_host::next_host_id();
    {
        auto hosts = claude_run_host::lock_hosts();
        // The entry carries the turn's id from the start, so from here on another resume with this
        // key finds the host busy. It must be in the list before start_host is called. The closure
        // shares ownership of the inbox, so the entry can be called even after the host thread let
        // go of its own pointer.
        hosts->hosts.push_back(
            {host_key, turn->seq.turn_id,
             [inbox](claude_run_host::HostInput&& message) { return inbox->push(std::move(message)); }, host_id});
    }
    (void)inbox->push(std::shared_ptr<claude_run_host::TurnHandOver>(std::move(turn)));
    // The turn already waits in the inbox, so the host thread can find it as soon as it runs.
    claude_run_host_task::start_host(std::move(*spawned), std::move(inbox), host_key, host_id, args,
                                     runner.host_timing);
    return true;
}

// Returns early with a booked end as long as something is missing; once a host has the turn, it
// blocks until that turn is done. The caller removes the turn afterwards.
void run_resume(const claude_proto::AgentResume& resume, bool new_session, const claude_run::StopNotifier& stop,
                claude_link_book::TurnSeq& seq, const ResumeRunner& runner) {
    // A new session has nothing to branch from, so new_session outranks the fork flag.
    const bool forking = resume.fork() && !new_session;
    const std::string& session_id = resume.session_id();
    // A fork's host is keyed by its turn: turn 42 gives "fork-42". It therefore never matches the
    // host that serves the session it branches from.
    std::string host_key = forking ? fmt::format("fork-{}", resume.turn_id()) : session_id;

    std::optional<std::string> home = home_folder();
    if (!home) return fail(seq, claude_run_end::code_cannot_serve, "no home folder");
    // A hosted session's CLI already runs in its folder, so the folder lookup is skipped and
    // args.cwd stays empty. The handover below uses that emptiness to notice that the lookup is
    // still owed.
    bool hosted = !forking && claude_run_host::is_hosted(session_id);
    std::expected<SessionFolder, std::string> folder;
    try {
        folder = session_folder_job(resume.cwd(), session_id, hosted, new_session);
    } catch (...) {
        return fail(seq, claude_run_end::code_other, "the session's folder not read");
    }
    if (!folder) return fail(seq, claude_run_end::code_cannot_serve, folder.error());
    // Trimming serves the test alone; the prompt itself is passed on as it came.
    if (utf8::trim(resume.prompt()).empty())
        return fail(seq, claude_run_end::code_cannot_serve, "the resume has no prompt");
    // Looked up even for a hosted session, because its host may be gone by the handover and a new
    // CLI is needed then.
    std::optional<std::string> cli = locate(runner);
    if (!cli) return fail(seq, claude_run_end::code_not_started, "no claude on this Mac");

    const auto& policy = resume.policy();
    // The deadline is fixed before the wait for a still session, so waiting uses up the turn's
    // time: with 1800 s, a wait of 100 s leaves 1700 s for the answer.
    auto deadline = Clock::now() + std::chrono::seconds(policy_seconds(resume.has_policy() ? policy.deadline_s() : 0,
                                                                       default_deadline_s));
    std::chrono::seconds idle(policy_seconds(resume.has_policy() ? policy.idle_s() : 0, default_idle_s));

    if (folder->live && !forking) {
        switch (wait_till_still(session_id, *stop, deadline, seq, runner)) {
            case Waited::Still: break;
            case Waited::Stopped: return book_stopped_end(seq, session_id);
            case Waited::TimedOut:
                return fail(seq, claude_run_end::code_limit_stop, "the session's other claude never went still");
        }
    }

    Settled settled = settle_run_settings(resume, session_id);
    // A fork carries the id of the session it branches from, so remembering its settings would
    // overwrite those of that session.
    if (!forking && !new_session) remember_run_settings(session_id, settled.model, settled.effort, settled.ultracode);

    claude_run::ClaudeCommandArgs args;
    args.deadline = deadline;
    args.idle = idle;
    args.kind = claude_run::ClaudeRunKind::Host;
    args.fork = forking;
    args.new_session = new_session;
    if (!resume.at_message().empty()) args.resume_at = resume.at_message();
    args.program = *cli;
    args.cwd = folder->folder;
    // Borrowed: folder owns the opened folder, so it has to outlive the spawn that uses args.
    if (folder->opened) args.cwd_folder = folder->opened.get();
    args.home = *home;
    args.session_id = session_id;
    args.permission_mode = settled.cli_mode;
    args.model = settled.model;
    args.effort = settled.effort;
    args.local_tools = claude_host_state::local_tools_allowed();
    args.ultracode = settled.ultracode;
    args.details = true;

    // Shared, so that a turn refused by a departing host is still at hand for a new one.
    auto turn = std::make_shared<claude_run_host_task::HostTurn>();
    turn->prompt = resume.prompt();
    turn->attachments.assign(resume.attachments().begin(), resume.attachments().end());
    turn->session_id = session_id;
    turn->deadline = deadline;
    turn->idle = idle;
    turn->stop = stop;
    turn->seq = seq;
    turn->fork = forking;
    turn->new_session = new_session;
    // Taken before the handover, because from then on the host thread may settle the promise at
    // any moment.
    std::future<void> done = turn->done.get_future();
    // From here the turn's numbering belongs to the host; what this task books no more.
    seq.ended = true;

    enum class HandOver { Busy, Given, StartNew };
    HandOver outcome = HandOver::StartNew;
    {
        // Finding the host, claiming it and pushing the turn happen under one lock; otherwise two
        // resumes could both see the same idle host and both give it a turn.
        auto hosts = claude_run_host::lock_hosts();
        auto& list = hosts->hosts;
        auto found = std::find_if(list.begin(), list.end(),
                                  [&](const claude_run_host::RunHost& host) { return host.session_id == host_key; });
        if (found != list.end()) {
            // No turn id and a turn id of 0 both mean that the host is idle.
            if (found->turn_id && *found->turn_id != 0) {
                outcome = HandOver::Busy;
            } else {
                found->turn_id = resume.turn_id();
                // The message holds a copy of the shared pointer, so a refused push loses nothing.
                claude_run_host::HostInput message = std::shared_ptr<claude_run_host::TurnHandOver>(turn);
                if (found->input && found->input(std::move(message))) {
                    outcome = HandOver::Given;
                } else {
                    // The host is on its way out: its entry goes, and a new host takes the turn.
                    (void)claude_run_host::remove_host_at(*hosts, static_cast<size_t>(found - list.begin()));
                }
            }
        }
    }
    // The turn never reached a host, so its failure is booked here and there is nothing to wait
    // for.
    if (outcome == HandOver::Busy) {
        fail(turn->seq, claude_run_end::code_busy, "this session answers already: send it as more of that turn");
        return;
    }
    if (outcome == HandOver::StartNew) {
        if (args.cwd.empty()) {
            // The session counted as hosted, but its host ended since: its folder is looked up after all.
            try {
                // Passing false for hosted forces the real lookup, whatever was found at the
                // start.
                folder = session_folder_job(resume.cwd(), session_id, false, new_session);
            } catch (...) {
                return fail(turn->seq, claude_run_end::code_other, "the session's folder not read");
            }
            if (!folder) return fail(turn->seq, claude_run_end::code_cannot_serve, folder.error());
            args.cwd = folder->folder;
            args.cwd_folder = folder->opened.get();
        }
        // On false the failure is booked and the promise settled already.
        if (!start_new_host(args, host_key, turn, runner)) return;
    }
    // This task's reference has to go before the wait. If the host drops the turn without firing
    // its promise, the last reference destroys the promise and that ends the wait; a reference
    // kept here would make it last forever.
    turn.reset();
    // wait() returns for a broken promise too, where get() would throw.
    done.wait();
}

}  // namespace

// Allows 1 to 64 ASCII letters, digits and hyphens. With no slash or dot an id cannot name another
// path, and without a leading hyphen it cannot look like a command-line option.
bool valid_session_id(std::string_view id) {
    if (id.empty() || id.size() > 64 || id.front() == '-') return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    });
}

// Gives the folder a CLI is to start in, both as a path and as an opened folder. A new session
// takes it from cwd; an existing one ignores cwd and takes it from the session's own record. For a
// hosted session the result is empty. Errors are short code words, not sentences.
std::expected<SessionFolder, std::string> session_folder_job(const std::string& cwd, const std::string& session_id,
                                                             bool hosted, bool new_session) {
    if (hosted) return SessionFolder{};
    fs::path folder;
    bool live = false;
    if (new_session) {
        auto named = claude_sessions_list_resolve::resolve_session_folder(cwd);
        if (!named) return std::unexpected(named.error());
        folder = std::move(*named);
    } else {
        if (!valid_session_id(session_id)) return std::unexpected(std::string("unknown_session"));
        auto resolved = claude_sessions_list_resolve::resolve_cli_session(session_id);
        if (!resolved) return std::unexpected(resolved.error());
        folder = std::move(resolved->folder);
        live = resolved->live;
    }
    // The check gave the folder's real path, which holds no link: opened from the root down without following
    // one, it is that folder, and a name on the way that became a link since is refused as leading outside.
    auto root = files::open_folder("/");
    if (!root) return std::unexpected(std::string("outside_home"));
    // The path is made relative because the walk starts at the opened root: "/Users/x/work" is
    // opened as "Users/x/work".
    auto opened = files::open_folders_at(root->get(), folder.relative_path(), std::nullopt);
    if (!opened) {
        // The exact reason goes to the log alone; the caller gets the same word as for a folder
        // outside home.
        lib::log_line(fmt::format("claude: a resumed session's folder not opened as checked: {}", opened.error()));
        return std::unexpected(std::string("outside_home"));
    }
    return SessionFolder{std::move(folder), std::move(*opened), live};
}

// Milliseconds since the session's transcript was last written, or nothing when there is no
// transcript or its time is 0. A time ahead of the clock counts as written just now: with now at
// 1000 and the file at 1500, the age is 0, not -500.
std::optional<int64_t> transcript_age_ms(const std::string& session_id) {
    auto roots = claude_sessions_list::cli_projects_dir();
    if (!roots) return std::nullopt;
    auto file = claude_sessions_list::find_transcript(roots->roots, session_id);
    if (!file || file->mtime_ms == 0) return std::nullopt;
    int64_t now = static_cast<int64_t>(clocks::now_ms());
    return std::max<int64_t>(0, now - static_cast<int64_t>(file->mtime_ms));
}

void remember_run_settings(const std::string& session_id, const std::string& model, const std::string& effort,
                           bool ultracode) {
    {
        auto state = claude_host_state::host_state_lock();
        const auto& ultra = state->kept.ultra_runs;
        bool member = std::find(ultra.begin(), ultra.end(), session_id) != ultra.end();
        // Skips the change when there is nothing to store: no model, no effort, and the session's
        // ultracode mark already as wanted.
        if (model.empty() && effort.empty() && member == ultracode) return;
    }
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        claude_host_state::set_ultra_run(kept, session_id, ultracode);
        // An empty pair is not written, so a resume that only flips ultracode leaves the
        // remembered model and effort alone.
        if (!model.empty() || !effort.empty()) claude_host_state::set_run_settings(kept, session_id, {model, effort});
    });
}

// Picks each setting on its own. Model, effort and ultracode come from the request, then this
// machine's settings, then what is known of the session. The mode goes differently: the session's
// own mode comes before this machine's.
Settled settle_run_settings(const claude_proto::AgentResume& resume, const std::string& session_id) {
    std::string fallback_model;
    std::string fallback_effort;
    bool fallback_ultra = false;
    std::optional<std::string> fallback_mode;
    std::optional<claude_leveldb::DesktopSessionFacts> facts;
    if (auto home = home_folder()) {
        auto rows = claude_leveldb::desktop_session_rows(claude_apps::desktop_sessions_folder(*home));
        if (auto found = rows.find(session_id); found != rows.end()) facts = found->second;
    }
    // The fallbacks come from one source as a set and are not mixed: a desktop row with just a
    // model leaves the fallback effort empty, even if an effort was remembered for the session.
    if (facts && (!facts->model.empty() || !facts->effort.empty() || facts->ultracode)) {
        fallback_model = facts->model;
        fallback_effort = facts->effort;
        fallback_ultra = facts->ultracode;
    } else {
        claude_host_state::SessionRunSettings kept = claude_host_state::session_run_settings(session_id);
        fallback_model = kept.model;
        fallback_effort = kept.effort;
        fallback_ultra = kept.ultra;
    }
    // The mode is taken from a desktop row even when the row's other settings were empty and the
    // remembered ones are used.
    if (facts) fallback_mode = facts->permission_mode;

    claude_settings::Settings host = claude_settings::run_settings();
    std::string mode;
    if (claude_settings::is_link_mode(resume.mode())) mode = resume.mode();
    else if (fallback_mode && claude_settings::is_link_mode(*fallback_mode)) mode = *fallback_mode;
    else mode = host.mode;
    // Working without asking needs the person's own yes on this machine.
    if (mode == "bypass" && host.mode != "bypass") mode = host.mode;

    Settled settled;
    settled.cli_mode = claude_run::cli_permission_mode(mode);
    // A model name that is not known is passed over silently, and the next source decides.
    if (!resume.model().empty() && known_model(resume.model())) settled.model = resume.model();
    else if (!host.model.empty()) settled.model = host.model;
    else settled.model = fallback_model;
    if (known_effort(resume.effort())) settled.effort = resume.effort();
    else if (!host.effort.empty()) settled.effort = host.effort;
    else settled.effort = fallback_effort;
    // "ultracode" sent as an effort switches the flag on, even against an explicit false in the
    // request, while the effort itself comes from the next source. The machine's setting is
    // optional: a false set there still beats a true from the session.
    if (resume.effort() == "ultracode") settled.ultracode = true;
    else if (resume.has_ultracode()) settled.ultracode = resume.ultracode();
    else if (host.ultracode) settled.ultracode = *host.ultracode;
    else settled.ultracode = fallback_ultra;
    return settled;
}

// The outermost frame of the resume thread: no exception leaves it. The error's own text goes to
// the log, and the turn gets a general message.
void resume_task(claude_proto::AgentResume resume, bool new_session, claude_run::StopNotifier stop,
                 claude_link_book::TurnSeq seq, const ResumeRunner& runner) {
    try {
        run_resume(resume, new_session, stop, seq, runner);
    } catch (const std::exception& error) {
        lib::log_line(fmt::format("claude turn {} failed: {}", resume.turn_id(), error.what()));
        // run_resume marks seq as ended when it hands the numbering over, so an error after that
        // point books no second end from here.
        if (!seq.ended) claude_run::book_turn_failure(seq, {"the run failed", 0, 1});
    } catch (...) {
        if (!seq.ended) claude_run::book_turn_failure(seq, {"the run failed", 0, 1});
    }
    // Reached on every path, since both handlers swallow what they catch.
    claude_run::remove_turn(resume.turn_id());
}

// The runner is copied into the task and again into each thread's closure, so the reference
// resume_task gets stays valid as long as the thread runs.
void install_resume_runner(ResumeRunner runner) {
    claude_run::set_resume_task([runner](claude_proto::AgentResume frame, claude_run::StopNotifier stop,
                                         claude_run::FailureTarget target, bool new_session) {
        // Each resume needs a thread of its own because it blocks until its turn is done.
        claude_run::start_run_thread(
            "claude-resume", [runner, frame = std::move(frame), stop = std::move(stop), target, new_session]() mutable {
                resume_task(std::move(frame), new_session, std::move(stop), {target.turn_id, target.seq}, runner);
            });
    });
}

}  // namespace claude_run_resume
