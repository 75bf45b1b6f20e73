/*
 * Builds the CLI's command line and environment for a run, keeps the list of running turns, and
 * reports usage limits to the service. A start frame is handed to the runner set beforehand
 * through set_turn_task or set_resume_task; without one the turn is taken off the list and booked
 * as failed. Stopping a turn only notifies it, and its entry goes when remove_turn is called,
 * which also wakes the exit waiting in stop_all_turns_and_wait. Apart from turns, probe_usage asks
 * the CLI for its usage text, reads the windows from it and publishes them, and the state record
 * draws on those known windows. The turn list, the runners and the exit's wait each have their own
 * lock.
 */
#include "claude/runs/claude_run.hpp"

#include "base/clocks.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/state/claude_settings.hpp"
#include "lib/log.hpp"
#include "base/allocator.hpp"
#include "base/thread_group.hpp"
#include "base/utf8.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/runs/claude_run_end.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/workspace/claude_git_env.hpp"
#include "platform/paths.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace claude_run {
namespace {

// Leaves the turn's own variables to the CLI only when we set them; CLAUDE_CONFIG_DIR says where the
// person keeps the CLI's files and must reach it.
bool removed_from_child(std::string_view name) {
    if (!utf8::is_valid(name)) return false;
    if (name == "MURMURLY_MCP_TOKEN") return true;
    // The prefix is tested without an underscore, so CLAUDECODE goes as well as the CLAUDE_ names.
    return name.starts_with("CLAUDE") && name != "CLAUDE_CONFIG_DIR";
}

}  // namespace

// An unknown word falls to "default", so a misspelt one never turns the permission checks off.
std::string cli_permission_mode(std::string_view host_word) {
    if (host_word == "accept_edits") return "acceptEdits";
    if (host_word == "plan") return "plan";
    if (host_word == "auto") return "auto";
    if (host_word == "bypass") return "bypassPermissions";
    return "default";
}

// Compares with the CLI's word, so `permission_mode` must already have passed through
// cli_permission_mode; the host's "bypass" would not count as full.
bool is_full(const ClaudeCommandArgs& args) { return args.local_tools || args.permission_mode == "bypassPermissions"; }

// The two kinds differ in how they name the session, in how tools are granted and in where the MCP
// configuration comes from; the permission mode, denied tools, model and effort at the end are
// common to both.
std::vector<std::string> claude_arguments(const ClaudeCommandArgs& args) {
    const bool full = is_full(args);
    std::vector<std::string> argv = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
    std::string allowed;
    if (args.kind == ClaudeRunKind::Host) {
        argv.insert(argv.end(), {"--input-format", "stream-json"});
        argv.insert(argv.end(), {args.new_session ? "--session-id" : "--resume", args.session_id});
        // A fork needs a session to branch from, so it is ignored for a new one, and `resume_at`
        // counts only together with a fork.
        if (!args.new_session && args.fork) {
            argv.emplace_back("--fork-session");
            std::string_view at = args.resume_at ? std::string_view(*args.resume_at) : std::string_view();
            // Only the part before "#" goes to the CLI: "abc#2" resumes at "abc", while "#2"
            // leaves nothing and adds no flag.
            at = at.substr(0, at.find('#'));
            if (!at.empty()) argv.insert(argv.end(), {"--resume-session-at", std::string(at)});
        }
        std::string tools(read_tools);
        // Appended with nothing between, so the suffix has to bring its own separator.
        if (full) tools += local_tools_suffix;
        argv.insert(argv.end(), {"--strict-mcp-config", "--tools", tools, "--permission-prompt-tool", "stdio"});
        // A full host gets Bash, Edit and Write through --tools and the permission prompt, never pre-allowed.
        allowed = read_tools;
    } else {
        argv.insert(argv.end(), {args.resume ? "--resume" : "--session-id", args.session_id});
        // The one descriptor passed to the CLI is its third after the standard streams.
        if (args.mcp_config_file) argv.insert(argv.end(), {"--mcp-config", "/dev/fd/3"});
        else if (args.mcp_config) argv.insert(argv.end(), {"--mcp-config", args.mcp_config->string()});
        // Given even without a configuration of ours, so the CLI takes no MCP servers from the
        // person's own settings.
        argv.emplace_back("--strict-mcp-config");
        if (!args.system_prompt.empty()) argv.insert(argv.end(), {"--append-system-prompt", args.system_prompt});
        argv.insert(argv.end(), {"--setting-sources", "project,local"});
        allowed = std::string(mcp_tool_prefix) + std::string(read_tools);
        // Unlike a host, a fresh run has the local tools allowed beforehand, for it gets no
        // permission prompt tool.
        if (full) allowed += local_tools_suffix;
    }
    argv.insert(argv.end(), {"--permission-mode", args.permission_mode, "--allowedTools", allowed});
    // A full run must not get this list, since the CLI's denials win over what it allows.
    if (!full) argv.insert(argv.end(), {"--disallowedTools", std::string(denied_tools)});
    // "ultracode" is a word of ours and no model or effort of the CLI, so it is never passed as
    // either; as an effort it selects the settings below instead.
    if (!args.model.empty() && args.model != "ultracode") argv.insert(argv.end(), {"--model", args.model});
    if (!args.effort.empty() && args.effort != "ultracode") argv.insert(argv.end(), {"--effort", args.effort});
    if (args.ultracode || args.effort == "ultracode")
        argv.insert(argv.end(), {"--settings", std::string(ultracode_settings)});
    return argv;
}

// The order matters: inherited variables are removed first and ours set afterwards. The other way
// round, the token set at the end would be removed again.
claude_shell::Environment claude_environment(const ClaudeCommandArgs& args, claude_shell::Environment inherited,
                                             std::string_view child_path) {
    std::erase_if(inherited, [](const auto& variable) { return removed_from_child(variable.first); });
    // The turn works in its session folder: the agent's git finds that folder's repository, not one that
    // this process was started in.
    claude_git_env::drop_repository_variables(inherited);
    claude_shell::set_variable(inherited, "PATH", child_path);
    claude_shell::set_variable(inherited, "HOME", args.home);
    // The turn's mcp.json names this variable instead of holding the token.
    if (args.kind == ClaudeRunKind::Fresh && args.mcp_config)
        claude_shell::set_variable(inherited, "MURMURLY_MCP_TOKEN", args.mcp_token);
    return inherited;
}

claude_shell::Command claude_command(const ClaudeCommandArgs& args) {
    claude_shell::Command command;
    command.program = args.program;
    command.cwd = args.cwd;
    command.cwd_folder = args.cwd_folder;
    // The arguments call this descriptor /dev/fd/3, which holds only while it is the sole one
    // passed.
    if (args.mcp_config_file) command.passed = {*args.mcp_config_file};
    command.args = claude_arguments(args);
    command.environment =
        claude_environment(args, claude_shell::persons_environment(), claude_shell::cached_child_path());
    command.stdin_stream = claude_shell::Stream::Pipe;
    command.stdout_stream = claude_shell::Stream::Pipe;
    command.stderr_stream = claude_shell::Stream::Pipe;
    command.new_group = true;
    command.kill_on_drop = true;
    return command;
}

namespace {

// The runners, empty until they are set, and the lock under which they are replaced and copied.
struct Tasks {
    std::mutex mutex;
    TurnTask turn;
    ResumeTask resume;
    std::function<claude_proto::AgentState()> state_record;
};

Tasks& tasks() {
    static Tasks* instance = new Tasks;  // read by the link's strand until the process ends
    return *instance;
}

// One usage window as AgentState carries it: -1 and 0 when unknown, 0 and 0 once its reset has passed.
// A window whose reset has passed has started over; one without a reset time keeps its percent.
std::pair<int32_t, uint64_t> window(int32_t pct, int64_t resets_ms, uint64_t now) {
    // A reset at this very moment counts as passed: 40 percent with a reset at 1000 becomes 0 and
    // 0 once now is 1000. With a reset of 0 the 40 percent stays.
    if (resets_ms > 0 && static_cast<uint64_t>(resets_ms) <= now) return {0, 0};
    return {pct, resets_ms > 0 ? static_cast<uint64_t>(resets_ms) : 0};
}

// The known windows as the service is told them.
claude_stream::RateLimits current_windows(uint64_t now) {
    claude_stream::RateLimits limits;
    {
        // The inner block lets go of the known limits as soon as they are copied.
        auto known = claude_stream::known_limits();
        limits = known->limits;
    }
    auto [session_pct, session_resets] = window(limits.five_hour_percent, limits.five_hour_resets_ms, now);
    auto [week_pct, week_resets] = window(limits.seven_day_percent, limits.seven_day_resets_ms, now);
    return {session_pct, static_cast<int64_t>(session_resets), week_pct, static_cast<int64_t>(week_resets)};
}

// Puts the state together afresh at each call, from the current settings and the windows as they
// stand now.
claude_proto::AgentState kept_state_record() {
    claude_settings::Settings settings = claude_settings::run_settings();
    uint64_t now = clocks::now_ms();
    claude_proto::AgentState record;
    claude_stream::RateLimits windows = current_windows(now);
    int32_t session_pct = windows.five_hour_percent, week_pct = windows.seven_day_percent;
    // current_windows gives no negative reset time, so the casts keep the value; a percent may
    // still be -1 for unknown.
    uint64_t session_resets = static_cast<uint64_t>(windows.five_hour_resets_ms),
             week_resets = static_cast<uint64_t>(windows.seven_day_resets_ms);
    record.set_session_pct(session_pct);
    record.set_session_resets_ms(session_resets);
    record.set_week_pct(week_pct);
    record.set_week_resets_ms(week_resets);
    record.set_mode(settings.mode);
    record.set_model(settings.model);
    // A model that is not in the table is shown by its id.
    std::string name = settings.model;
    for (const auto& row : claude_settings::model_table)
        if (row.id == settings.model) name = std::string(row.label);
    record.set_model_name(name);
    bool ultra = settings.ultracode.value_or(false);
    // With ultracode on, the effort field stays unset and the flag below speaks for it.
    if (!ultra) record.set_effort(settings.effort);
    for (const auto& row : claude_settings::model_table) {
        auto* choice = record.add_models();
        choice->set_key(std::string(row.id));
        choice->set_name(std::string(row.label));
    }
    for (auto effort : claude_settings::effort_table) record.add_efforts(std::string(effort));
    record.set_ultracode(ultra);
    return record;
}

}  // namespace

// The list stays locked as long as the returned object lives. The mutex is not recursive, so a
// holder must not call running_turn_ids, remove_turn or stop_turn, which lock it again.
locked::Locked<RunningTurns> lock_turns() {
    static auto* mutex = new std::mutex;  // never destroyed: turn threads remove themselves until the process ends
    static auto* turns = new RunningTurns;
    return locked::Locked<RunningTurns>(*mutex, *turns);
}

// Notifies the turn and returns without waiting; the entry stays listed until remove_turn. An id
// that is not listed, such as that of a turn already over, is ignored without a log line. The
// reason is only logged here and does not reach the turn.
void stop_turn(uint64_t turn_id, claude_link_state::TurnStop reason) {
    {
        auto turns = lock_turns();
        auto found = std::find_if(turns->turns.begin(), turns->turns.end(),
                                  [&](const RunningTurn& turn) { return turn.turn_id == turn_id; });
        if (found == turns->turns.end()) return;
        found->stop->notify();
    }
    // The log waits on the disk; every turn's admission and end wait on this lock.
    lib::log_line(fmt::format("claude turn {} stopped: {}", turn_id, static_cast<uint32_t>(reason)));
}

// Entries stay in the list; each turn leaves it through remove_turn.
void stop_all_turns() {
    auto turns = lock_turns();
    for (auto& turn : turns->turns) turn.stop->notify();
}

namespace {

// Wakes the program's exit while it waits for the turns to end.
struct TurnsLeft {
    // Guards no data of its own: the condition is the turn list, which has another lock. It only
    // orders the wake against the wait.
    std::mutex mutex;
    std::condition_variable changed;
};

TurnsLeft& turns_left() {
    static auto* instance = new TurnsLeft;  // turn threads notify until the process ends
    return *instance;
}

}  // namespace

void remove_turn(uint64_t turn_id) {
    {
        // The list's lock is let go before the next one is taken. The waiting exit takes them in
        // the opposite order, so holding both here could deadlock.
        auto turns = lock_turns();
        std::erase_if(turns->turns, [&](const RunningTurn& turn) { return turn.turn_id == turn_id; });
    }
    // Taken after the removal so that no wake is lost: the exit holds this mutex from its look at
    // the list until it sleeps. A notice sent in between without the lock would go unheard, and
    // the exit would wait out its whole limit.
    std::lock_guard lock(turns_left().mutex);
    turns_left().changed.notify_all();
}

bool stop_all_turns_and_wait(std::chrono::nanoseconds limit) {
    // A turn the service starts while the exit waits would start a CLI that nothing stops any more: none is
    // admitted once the turns are ending, which admission reads under the same lock.
    lock_turns()->ending = true;
    // Comes after `ending` is set: a turn admitted before that is already in the list and gets its
    // stop here, and none can follow.
    stop_all_turns();
    std::unique_lock lock(turns_left().mutex);
    // True once the list is empty, at once if it already was; false if turns are still listed when
    // the limit runs out.
    return turns_left().changed.wait_for(lock, limit, [] { return running_turn_ids().empty(); });
}

namespace {

thread_group::Group& run_threads() {
    static auto* group = new thread_group::Group;  // a thread let go at the exit still asks it for more
    return *group;
}

}  // namespace

void start_run_thread(std::string name, std::function<void()> body) {
    run_threads().start(std::move(name), [body = std::move(body)] {
        body();
        // A turn, a resume or a host frees most of what it allocated as it ends (the CLI's lines, the
        // transcript's pieces, a fetched file); the allocator would keep those pages for good.
        allocator::give_back();
    });
}

bool join_run_threads(std::chrono::nanoseconds limit) { return run_threads().join_all(limit); }

// A snapshot: turns may start or end as soon as the lock is released.
std::vector<uint64_t> running_turn_ids() {
    auto turns = lock_turns();
    std::vector<uint64_t> ids;
    for (const auto& turn : turns->turns) ids.push_back(turn.turn_id);
    return ids;
}

// For callers that hold only a FailureTarget, such as start_turn_task without a runner: the
// event's number comes from next_seq. Unlike the other form it carries no reset time, and it
// notifies state_kick itself.
void book_turn_failure(FailureTarget target, int32_t code, const std::string& text) {
    lib::log_line(fmt::format("claude turn {} failed ({}): {}", target.turn_id, code, text));
    claude_proto::AgentTurnEvent event;
    event.set_turn_id(target.turn_id);
    event.set_seq(claude_link_state::next_seq(target.turn_id, target.seq));
    event.mutable_failure()->set_code(code);
    event.mutable_failure()->set_text(text);
    claude_link_book::book(std::move(event));
    claude_link_state::state_kick().notify();
}

// For a turn that has its own sequence: book_next gets that sequence along with the event, so
// neither turn id nor number is set here. The log line comes first because the message is moved
// into the event afterwards.
void book_turn_failure(claude_link_book::TurnSeq& seq, TurnFailure failure) {
    lib::log_line(fmt::format("claude turn {} failed ({}): {}", seq.turn_id, failure.code, failure.message));
    claude_proto::AgentTurnEvent event;
    auto* entry = event.mutable_failure();
    entry->set_code(failure.code);
    entry->set_text(std::move(failure.message));
    entry->set_resets_at(failure.resets_at);
    claude_link_book::book_next(seq, std::move(event));
}

void set_turn_task(TurnTask task) {
    std::lock_guard lock(tasks().mutex);
    tasks().turn = std::move(task);
}

void start_turn_task(claude_proto::AgentTurnStart frame, StopNotifier stop, FailureTarget target) {
    TurnTask task;
    {
        std::lock_guard lock(tasks().mutex);
        // Copied under the lock and called outside it, so a slow runner holds up nobody and may
        // itself set another one without a deadlock.
        task = tasks().turn;
    }
    if (!task) {
        // The service waits for the turn's end: an admitted turn that cannot run ends as a failure.
        remove_turn(frame.turn_id());
        // Booked after the removal, so the turn no longer counts as running when its failure goes
        // out.
        book_turn_failure(target, unserved_turn_code, std::string(no_runner_text));
        return;
    }
    task(std::move(frame), std::move(stop), target);
}

void set_resume_task(ResumeTask task) {
    std::lock_guard lock(tasks().mutex);
    tasks().resume = std::move(task);
}

// Works as start_turn_task does, with the resume runner; `new_session` is handed through
// unchanged.
void start_resume_task(claude_proto::AgentResume frame, StopNotifier stop, FailureTarget target, bool new_session) {
    ResumeTask task;
    {
        std::lock_guard lock(tasks().mutex);
        task = tasks().resume;
    }
    if (!task) {
        // Without a session host runner the service still gets the turn's end.
        remove_turn(frame.turn_id());
        book_turn_failure(target, unserved_turn_code, std::string(no_resume_text));
        return;
    }
    task(std::move(frame), std::move(stop), target, new_session);
}

claude_proto::AgentState agent_state_record() { return kept_state_record(); }

namespace {

// Tells run_with_deadline whether the collected output looks complete; line ends and blanks after
// the brace are ignored. It is a cheap test made on text that may still be growing, and
// usage_result does the real parsing.
bool ends_with_brace(std::string_view collected) {
    while (!collected.empty() && std::string_view(" \t\r\n").find(collected.back()) != std::string_view::npos)
        collected.remove_suffix(1);
    return collected.ends_with('}');
}

// The "result" text of the CLI's JSON answer: the first "{" that starts readable JSON decides. Only the
// first few are tried, so that output full of braces costs no more than a few reads of it.
std::optional<std::string> usage_result(std::string_view output) {
    constexpr int tries = 64;
    size_t at = 0;
    for (int tried = 0; tried < tries && (at = output.find('{', at)) != std::string_view::npos; ++tried, ++at) {
        // Parses from this brace to the end of the output, so text after the JSON makes it
        // unreadable. Without exceptions, a failure comes back as a discarded value and the search
        // moves to the next brace: in "note {x} {"result":"a"}" the second one is taken.
        nlohmann::json value = nlohmann::json::parse(utf8::trim(output.substr(at)), nullptr, false);
        if (value.is_discarded()) continue;
        if (value.is_object()) {
            auto result = value.find("result");
            if (result != value.end() && result->is_string()) return result->get<std::string>();
        }
        // Readable JSON without a "result" string ends the search; objects nested inside it are
        // not tried.
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<double> decimal(std::string_view text) {
    // from_chars would also take a minus sign, an exponent or "inf", so other characters are
    // refused first.
    if (text.empty() || text.find_first_not_of("0123456789.") != std::string_view::npos) return std::nullopt;
    double value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be used up: "1.2.3" stops after "1.2" and gives none.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

}  // namespace

// Takes the first line that begins with the label and has a readable percent; a line that fails
// either test is passed over. Only blanks may stand between label and number, so any colon has to
// be part of the label. The pair is the percent and the reset time in milliseconds, 0 when none is
// known.
std::optional<std::pair<int32_t, int64_t>> usage_window(std::string_view text, std::string_view label, int64_t now_ms) {
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = utf8::trim(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        if (!line.starts_with(label)) continue;
        std::string_view after = line.substr(label.size());
        size_t percent_sign = after.find('%');
        if (percent_sign == std::string_view::npos) continue;
        std::optional<double> value = decimal(utf8::trim(after.substr(0, percent_sign)));
        if (!value) continue;
        // Clamped before the cast, so a huge number cannot overflow it: 42.5 gives 43 and 130
        // gives 100.
        int32_t percent = static_cast<int32_t>(std::clamp(std::round(*value), 0.0, 100.0));
        int64_t resets = 0;
        if (size_t word = after.find("resets "); word != std::string_view::npos) {
            std::string_view rest = after.substr(word + 7);
            // Brings the time into the form handed to parse_reset_time: "Mar 3 at 5pm
            // (Europe/Paris)" becomes "Mar 3, 5pm".
            std::string when(utf8::trim(rest.substr(0, rest.find('('))));
            for (size_t at = 0; (at = when.find(" at ", at)) != std::string::npos;) when.replace(at, 4, ", ");
            if (auto reset = claude_run_end::parse_reset_time(when)) {
                claude_run_end::ResetAt next = claude_run_end::reset_time_ms(*reset, now_ms);
                // A time that is unreadable or not in the future leaves the reset at 0, and the
                // percent still counts.
                if (next.future) resets = next.ms;
            }
        }
        return std::pair{percent, resets};
    }
    return std::nullopt;
}

// Percent and reset of a window are replaced together; a window the text does not give keeps both
// values from `defaults`.
claude_stream::RateLimits parse_usage_windows(std::string_view text, const claude_stream::RateLimits& defaults,
                                              int64_t now_ms) {
    claude_stream::RateLimits limits = defaults;
    if (auto session = usage_window(text, session_window_label, now_ms))
        std::tie(limits.five_hour_percent, limits.five_hour_resets_ms) = *session;
    if (auto week = usage_window(text, week_window_label, now_ms))
        std::tie(limits.seven_day_percent, limits.seven_day_resets_ms) = *week;
    return limits;
}

void probe_usage() {
    // Clears the running flag on each way out, early returns included. The flag is not set here,
    // so whoever starts the probe has to set it first; left standing, it would report a probe that
    // has ended.
    struct Done {
        ~Done() { claude_link_state::probe_running().store(false, std::memory_order_release); }
    } done;
    std::optional<claude_install_proc::LocatedCli> cli =
        claude_install_proc::note_located_cli(claude_install_proc::locate_claude_cli(false));
    if (!cli) {
        lib::log_line("claude usage: no claude found");
        return;
    }
    claude_shell::Command command;
    command.program = cli->path;
    command.args = {"-p", "--output-format", "json", "--no-session-persistence", "/usage"};
    claude_shell::Environment environment = claude_shell::persons_environment();
    claude_shell::set_variable(environment, "PATH", claude_shell::cached_child_path());
    command.environment = std::move(environment);
    command.cwd = platform::paths::home_folder();
    std::optional<std::string> output =
        claude_shell::run_with_deadline(std::move(command), usage_probe_deadline, &ends_with_brace);
    std::optional<std::string> result = output ? usage_result(*output) : std::nullopt;
    if (!result) {
        lib::log_line(fmt::format("claude usage: no answer of {}", cli->path));
        return;
    }
    // Read once after the answer, so the old windows and the new reset times are judged by the
    // same moment.
    int64_t now = static_cast<int64_t>(clocks::now_ms());
    claude_stream::RateLimits current = current_windows(static_cast<uint64_t>(now));
    // Parsed over empty limits first, to learn what the answer itself says: a percent still below
    // 0 had no readable line. Over the current values, an answer without windows would look like a
    // good one.
    claude_stream::RateLimits found = parse_usage_windows(*result, claude_stream::RateLimits{}, now);
    if (found.five_hour_percent < 0 && found.seven_day_percent < 0) {
        std::string_view first = *result;
        first = first.substr(0, first.find('\n'));
        size_t cut = 0;
        // Steps by whole characters, so the log gets at most 80 of them and none cut in half.
        for (size_t chars = 0; cut < first.size() && chars < 80; ++chars) cut += utf8::decode_at(first, cut).length;
        lib::log_line(fmt::format("claude usage: no window in its words («{}»)", first.substr(0, cut)));
        return;
    }
    lib::log_line(fmt::format("claude usage: session {}%, week {}%", found.five_hour_percent, found.seven_day_percent));
    // Parsed again over the current values, so a window missing from the answer keeps what was
    // known: with 30 percent known for the session and only the week given as 12, it publishes 30
    // and 12.
    claude_stream::publish_limits(parse_usage_windows(*result, current, now));
}

}  // namespace claude_run
