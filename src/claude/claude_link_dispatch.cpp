/*
 * Turns each frame from the service into work on this machine. dispatch_frame picks by the frame's
 * kind: it acts on the spot, admits a turn and starts its task, or posts a job that holds a copy
 * of the link's sender and answers through it later. One counter bounds the ask jobs running at
 * once, and changes of kept state queue in a single lane that keeps their order. An ask that
 * cannot be served, or whose job fails, gets a refusal built from its own frame, because the
 * service waits for an answer.
 */
#include "claude/claude_link_dispatch.hpp"

#include "base/clocks.hpp"
#include "base/runtime.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_book.hpp"
#include "claude/link/claude_link_watch.hpp"
#include "claude/runs/claude_run_end.hpp"
#include "claude/state/claude_run_host.hpp"
#include "claude/state/claude_settings.hpp"
#include "claude/zephyn/zephyn_link.hpp"
#include "lib/log.hpp"
#include "base/utf8.hpp"

#include <fmt/format.h>

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <deque>
#include <exception>
#include <map>
#include <mutex>

namespace claude_link_dispatch {
namespace {

using claude_link_conn::End;
using claude_link_conn::LinkContext;
using claude_link_conn::Sender;
using claude_link_conn::SteadyTime;
using claude_link_conn::WatchContext;

using claude_proto::AgentDown;
using claude_proto::AgentUp;

constexpr size_t max_title_chars = 200;

// The refusal of an ask: an answer of the ask's kind with its ask id and "unreadable".
std::optional<AgentUp> refusal_of(const AgentDown& frame) {
    // Each case pairs an ask with the answer of the same kind and copies the ask id over. A new
    // kind of ask needs a case here as well as in dispatch_frame; without one its failure is
    // logged but not answered.
    AgentUp up;
    const std::string error = "unreadable";
    switch (frame.frame_case()) {
        case AgentDown::kSessionsAsk:
            up.mutable_sessions_answer()->set_ask_id(frame.sessions_ask().ask_id());
            up.mutable_sessions_answer()->set_error(error);
            break;
        case AgentDown::kSessionAsk:
            up.mutable_session_answer()->set_ask_id(frame.session_ask().ask_id());
            up.mutable_session_answer()->set_error(error);
            break;
        case AgentDown::kConnectorsAsk:
            up.mutable_connectors_answer()->set_ask_id(frame.connectors_ask().ask_id());
            up.mutable_connectors_answer()->set_error(error);
            break;
        case AgentDown::kSessionFork:
            up.mutable_session_fork_answer()->set_ask_id(frame.session_fork().ask_id());
            up.mutable_session_fork_answer()->set_error(error);
            break;
        case AgentDown::kFilesAsk:
            up.mutable_files_answer()->set_ask_id(frame.files_ask().ask_id());
            up.mutable_files_answer()->set_error(error);
            break;
        case AgentDown::kDiffAsk:
            up.mutable_diff_answer()->set_ask_id(frame.diff_ask().ask_id());
            up.mutable_diff_answer()->set_error(error);
            break;
        case AgentDown::kCommandsAsk:
            up.mutable_commands_answer()->set_ask_id(frame.commands_ask().ask_id());
            up.mutable_commands_answer()->set_error(error);
            break;
        case AgentDown::kPathsAsk:
            up.mutable_paths_answer()->set_ask_id(frame.paths_ask().ask_id());
            up.mutable_paths_answer()->set_error(error);
            break;
        case AgentDown::kFileOpen:
            up.mutable_file_open_answer()->set_ask_id(frame.file_open().ask_id());
            up.mutable_file_open_answer()->set_error(error);
            break;
        case AgentDown::kArtifactsAsk:
            up.mutable_artifacts_answer()->set_ask_id(frame.artifacts_ask().ask_id());
            up.mutable_artifacts_answer()->set_error(error);
            break;
        case AgentDown::kFileAsk:
            up.mutable_file_answer()->set_ask_id(frame.file_ask().ask_id());
            up.mutable_file_answer()->set_error(error);
            break;
        default: return std::nullopt;
    }
    return up;
}

void dropped(const AgentDown& frame) {
    lib::log_line(fmt::format("claude link: a frame of kind {} dropped: nothing here answers it",
                              static_cast<int>(frame.frame_case())));
}

// Lowers the ask counter once, however the job ends.
struct AskCount {
    ~AskCount() { ask_counter().fetch_sub(1); }
};

// Runs one ask job; a job that fails still answers, with the ask's refusal.
void run_ask(const AskJob& job, const AgentDown& frame, const Sender& sender, uint64_t limit,
             std::optional<AgentUp> refusal) {
    // Gives the slot back when this function returns, thus after a refusal has been sent too.
    // hand_off_ask raised the counter before it posted the job.
    AskCount count;
    std::string reason;
    try {
        // A job that returns has put its own answer on the sender. One that throws must not have
        // answered yet, or the refusal below would be a second answer to the same ask.
        job(frame, sender, limit);
        return;
    } catch (const std::exception& error) {
        reason = error.what();
    } catch (...) {
        reason = "unknown";
    }
    lib::log_line(fmt::format("claude link: an ask of kind {} failed ({}): answered unreadable",
                              static_cast<int>(frame.frame_case()), reason));
    if (refusal) sender.send(std::move(*refusal));
}

void hand_off_ask(const DispatchEnv& env, AgentDown frame, LinkContext& link) {
    AskJob job;
    if (auto found = env.asks.find(frame.frame_case()); found != env.asks.end()) job = found->second;
    // Built while the frame is still whole: the frame is moved into the job further down, and the
    // refusal needs its ask id.
    std::optional<AgentUp> refusal = refusal_of(frame);
    Sender sender = link.sender();
    if (!job) {
        // An ask this build cannot serve is refused at once, so that the service never waits for it.
        lib::log_line(fmt::format("claude link: an ask of kind {} not served here: answered unreadable",
                                  static_cast<int>(frame.frame_case())));
        if (refusal) sender.send(std::move(*refusal));
        return;
    }
    // The counter is raised first and judged by its old value, so two callers cannot both take the
    // last slot. With a limit of 4, an old value of 3 lets this ask in as the fourth and an old
    // value of 4 turns it away.
    if (ask_counter().fetch_add(1) < max_asks_at_once) {
        uint64_t limit = link.max_frame_bytes;
        runtime::post_blocking(
            [job = std::move(job), frame = std::move(frame), sender, limit, refusal = std::move(refusal)]() mutable {
                run_ask(job, frame, sender, limit, std::move(refusal));
            });
        return;
    }
    ask_counter().fetch_sub(1);
    lib::log_line(fmt::format("claude link: an ask past {} at once: answered unreadable", max_asks_at_once));
    if (refusal) sender.send(std::move(*refusal));
}

// File asks have workers of their own with a bounded queue; they are not counted against the asks' limit.
void hand_off_file_ask(const DispatchEnv& env, const AgentDown& frame, LinkContext& link) {
    // True means the workers have taken the ask over, answer included. A missing file_asks and a
    // false result both fall through to the refusal.
    if (env.file_asks && env.file_asks(frame.file_ask(), link.sender())) return;
    lib::log_line(fmt::format("claude link: a file ask past {} waiting: answered unreadable", max_file_asks_waiting));
    if (std::optional<AgentUp> refusal = refusal_of(frame)) link.sender().send(std::move(*refusal));
}

// A change to bypass is not made here: a question is put with answer_bypass as its callback, and
// this function leaves the mode as it is. With no question handler, or for a mode that
// is_link_mode turns down, nothing is set and the state is marked changed instead.
void handle_mode(const claude_proto::AgentModeAsk& ask) {
    const std::string& mode = ask.mode();
    if (mode == "bypass" && claude_settings::run_settings().mode != "bypass") {
        if (auto question = claude_settings::bypass_question()) question(claude_settings::answer_bypass);
        else claude_link_state::mark_state_changed();
        return;
    }
    if (claude_settings::is_link_mode(mode))
        claude_settings::set_run_settings(mode, std::nullopt, std::nullopt, std::nullopt);
    else claude_link_state::mark_state_changed();
}

// A part that is absent or not accepted goes on as nullopt, so one bad value does not hold back
// the others. The effort "ultracode" is a switch: it sets ultracode to true, even over an explicit
// false in the same ask, and leaves effort at nullopt. An empty effort is passed on as an empty
// string.
void handle_model(const claude_proto::AgentModelAsk& ask) {
    std::optional<std::string> model;
    if (ask.has_model() && claude_settings::is_model_id(ask.model())) model = ask.model();
    std::optional<std::string> effort;
    std::optional<bool> ultracode;
    if (ask.has_ultracode()) ultracode = ask.ultracode();
    if (ask.has_effort()) {
        if (ask.effort() == "ultracode") ultracode = true;
        else if (ask.effort().empty() || claude_settings::is_effort(ask.effort())) effort = ask.effort();
    }
    claude_settings::set_run_settings(std::nullopt, std::move(model), std::move(effort), ultracode);
}

// The handler runs under the hosts' lock, so its host cannot leave the list meanwhile. The search
// ends at the first host with the turn's id, so the input is moved at most once. A host without a
// handler, or whose handler returns false, counts as not delivered.
void route_to_host(uint64_t turn_id, claude_run_host::HostInput input, bool log_missing) {
    bool delivered = false;
    {
        auto hosts = claude_run_host::lock_hosts();
        for (auto& host : hosts->hosts)
            if (host.turn_id == turn_id) {
                delivered = host.input && host.input(std::move(input));
                break;
            }
    }
    if (!delivered && log_missing)
        lib::log_line(fmt::format("claude: an input for turn {}: no turn of it held", turn_id));
}

// The title's words joined by single spaces, at most 200 characters.
std::string clean_title(std::string_view raw) {
    std::string joined;
    size_t at = 0;
    while (at < raw.size()) {
        utf8::Decoded decoded = utf8::decode_at(raw, at);
        if (utf8::is_white_space(decoded.code)) {
            // A space goes in only after a word, so leading white space vanishes and a run of it
            // shrinks to one: two spaces, "fix", a tab and "it" become "fix it".
            if (!joined.empty() && joined.back() != ' ') joined += ' ';
        } else {
            joined.append(raw.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    if (!joined.empty() && joined.back() == ' ') joined.pop_back();
    // Finds the byte where the 200th character ends, in steps of whole decoded characters, so that
    // the cut does not fall inside one.
    size_t end = 0;
    for (size_t chars = 0; end < joined.size() && chars < max_title_chars; ++chars)
        end += utf8::decode_at(joined, end).length;
    joined.resize(end);
    return joined;
}

// The link's changes of kept state (a session's meta, the permission mode, the model), run one after
// another in the order received, on the blocking pool: they read transcripts and save claude.json, which
// wait on the disk, and a later change must not be overtaken by an earlier one.
class StateLane {
public:
    // Queues a job and starts a drain unless one is running. The early return relies on drain
    // finding the queue empty and clearing m_running in one hold of this mutex; otherwise a job
    // could be queued with nobody left to run it.
    void post(std::function<void()> job) {
        {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
            if (m_running) return;
            m_running = true;
        }
        runtime::post_blocking([this] { drain(); });
    }

private:
    void drain() {
        for (;;) {
            std::function<void()> job;
            {
                // The lock covers the queue and not the job, so that a post from the connection's
                // strand does not wait for the disk.
                std::lock_guard lock(m_mutex);
                if (m_jobs.empty()) {
                    m_running = false;
                    return;
                }
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            // A throw that left the loop would keep m_running at true, and the lane would then
            // take jobs without running them.
            try {
                job();
            } catch (...) {
                lib::log_line("claude link: a change of the kept state not made");
            }
        }
    }

    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
    bool m_running = false;
};

StateLane& state_lane() {
    static auto* lane = new StateLane;  // never destroyed: pool threads drain it until the process ends
    return *lane;
}

// Applies the parts the ask carries and answers with the row after the change. As a job of the
// state lane it has no other session meta from the link between its read of the kept meta and its
// write. If it throws, the job in dispatch_frame answers.
void handle_session_meta(const SessionRows& rows, const claude_proto::AgentSessionMeta& meta, const Sender& sender) {
    AgentUp answer;
    auto* body = answer.mutable_session_meta_answer();
    body->set_ask_id(meta.ask_id());
    const std::string& session_id = meta.session_id();
    if (!rows.known || !rows.known(session_id)) {
        body->set_error("unknown_session");
        sender.send(std::move(answer));
        return;
    }
    claude_host_state::Meta kept = claude_host_state::session_meta(session_id).value_or(claude_host_state::Meta{});
    claude_host_state::Meta next = kept;
    if (meta.has_title()) next.title = clean_title(meta.title());
    // The time moves only with a real change of the pin: pinning a session that is pinned already
    // keeps its earlier pin_ms, and unpinning sets it to 0.
    if (meta.has_pinned() && meta.pinned() != kept.pinned) {
        next.pinned = meta.pinned();
        next.pin_ms = meta.pinned() ? static_cast<int64_t>(clocks::now_ms()) : 0;
    }
    claude_host_state::change_kept(
        [&](claude_host_state::Kept& record) { claude_host_state::set_meta(record, session_id, next); });
    if (meta.has_keep_awake()) {
        claude_host_state::change_kept([&](claude_host_state::Kept& record) {
            claude_host_state::set_awake(record, session_id, meta.keep_awake());
        });
        // Read back from the kept state rather than taken from the ask, so that the inhibitor
        // follows what was recorded.
        bool keep = claude_host_state::keeps_awake(session_id);
        std::unique_ptr<platform::keep_awake::Inhibitor> stopped;
        {
            auto awake = claude_link_awake::lock_awake();
            auto found = awake->sessions.find(session_id);
            if (found != awake->sessions.end()) {
                claude_link_awake::AwakeEntry& entry = found->second;
                if (keep && !entry.caffeinate) {
                    if (auto child = claude_link_awake::start_caffeinate(entry.pid))
                        entry.caffeinate = std::move(*child);
                } else if (!keep && entry.caffeinate) {
                    // Moved out here and stopped after the block, because kill_and_wait waits and
                    // the awake table should not stay locked that long.
                    stopped = std::move(entry.caffeinate);
                }
            }
        }
        if (stopped) stopped->kill_and_wait();
    }
    // Built last, so that the row shows the changes made above. A missing row function counts as
    // an unreadable row.
    auto row = rows.row ? rows.row(session_id) : std::unexpected(std::string("unreadable"));
    if (row) *body->mutable_row() = std::move(*row);
    else body->set_error(row.error());
    sender.send(std::move(answer));
}

}  // namespace

// Raised in hand_off_ask, then lowered there when the ask is turned away, or by AskCount once the
// job has ended.
std::atomic<unsigned>& ask_counter() {
    static std::atomic<unsigned> counter{0};
    return counter;
}

std::string new_session_id() {
    std::array<unsigned char, 16> bytes{};
    if (getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
        uint64_t now = clocks::now_ms();
        for (int half = 0; half < 2; ++half)
            for (int i = 0; i < 8; ++i) bytes[half * 8 + i] = static_cast<unsigned char>(now >> (56 - 8 * i));
    }
    // The masks stamp the version and the variant: a byte ff at index 6 becomes 4f, so the third
    // group starts with 4, and ff at index 8 becomes bf; the fourth group starts with 8, 9, a or
    // b.
    bytes[6] = (bytes[6] & 0x0F) | 0x40;
    bytes[8] = (bytes[8] & 0x3F) | 0x80;
    std::string id;
    for (size_t i = 0; i < bytes.size(); ++i) {
        // Two digits a byte, with dashes before bytes 4, 6, 8 and 10, give groups of 8, 4, 4, 4
        // and 12.
        if (i == 4 || i == 6 || i == 8 || i == 10) id += '-';
        id += fmt::format("{:02x}", bytes[i]);
    }
    return id;
}

// Checks and registers under one hold of the turns' lock, so two turns cannot both be let in for
// one session or for the last place. An admitted turn is listed before its task starts, and the
// list and the caller share one kick.
std::optional<claude_run::StopNotifier> admit_run(uint64_t turn_id, const std::string& session_id,
                                                  claude_run::FailureTarget target) {
    // Copied out of the locked block, so that the failure can be booked once the turns' lock is
    // free.
    bool ending = false;
    {
        auto turns = claude_run::lock_turns();
        auto& list = turns->turns;
        // Tested before the reasons to refuse: a repeated turn id must not book a failure, which
        // would land on the turn that is already running under that id.
        if (std::any_of(list.begin(), list.end(), [&](const auto& turn) { return turn.turn_id == turn_id; }))
            return std::nullopt;
        ending = turns->ending;
        // A turn whose end is booked is over for the service, which may send the session's next turn as soon
        // as it reads that end; its task is only letting go. The link's lock is taken inside this one, never
        // the other way round.
        auto holds = [](const claude_run::RunningTurn& turn) { return !claude_link_book::end_booked(turn.turn_id); };
        // With a limit of 3, three listed turns of which one has its end booked count as 2, so
        // another is let in.
        bool full = static_cast<size_t>(std::count_if(list.begin(), list.end(), holds)) >= max_running_turns;
        bool same = std::any_of(list.begin(), list.end(),
                                [&](const auto& turn) { return turn.session_id == session_id && holds(turn); });
        if (!ending && !full && !same) {
            auto stop = std::make_shared<kick::Kick>();
            list.push_back(claude_run::RunningTurn{session_id, stop, turn_id});
            return stop;
        }
    }
    // The service waits for an end of every turn it starts, also of one that comes while the program quits.
    if (ending)
        claude_run::book_turn_failure(target, claude_run_end::code_cannot_serve, std::string(quitting_turn_text));
    else claude_run::book_turn_failure(target, claude_run_end::code_busy, std::string(refused_turn_text));
    return std::nullopt;
}

// The frame comes by value so that its parts can be moved into jobs that outlive this call. Work
// that waits on the disk is posted to the pool, as the next frame is not handled until this
// returns.
std::optional<End> dispatch_frame(const DispatchEnv& env, AgentDown frame, SteadyTime& last_heard, LinkContext& link,
                                  WatchContext& watch) {
    switch (frame.frame_case()) {
        case AgentDown::kWelcome: return std::nullopt;
        case AgentDown::kHeartbeatAck: {
            last_heard = std::chrono::steady_clock::now();
            auto state = claude_link_state::lock_link();
            claude_link_state::prune_book(*state);
            return std::nullopt;
        }
        case AgentDown::kTurnStart: {
            uint64_t turn_id = frame.turn_start().turn_id();
            claude_run::FailureTarget target{turn_id, 0};
            if (auto stop = admit_run(turn_id, frame.turn_start().session_id(), target))
                claude_run::start_turn_task(std::move(*frame.mutable_turn_start()), *stop, target);
            return std::nullopt;
        }
        case AgentDown::kTurnCancel: {
            claude_run::stop_turn(frame.turn_cancel().turn_id(),
                                  claude_link_state::turn_stop(frame.turn_cancel().reason()));
            return std::nullopt;
        }
        case AgentDown::kRole:
            // The exchange gives the old value, so a role frame that repeats the present role
            // posts no status.
            if (claude_link_state::primary_flag().exchange(frame.role().primary()) != frame.role().primary())
                claude_install_proc::post_status();
            return std::nullopt;
        case AgentDown::kBye: return claude_link_conn::bye_end(frame.bye().reason());
        case AgentDown::kResume: {
            auto& resume = *frame.mutable_resume();
            // Noted before the id is filled in, since afterwards a new session looks like a
            // resumed one. The new id goes into the frame itself, so that the admission and the
            // task use the same one.
            bool fresh = resume.session_id().empty();
            if (fresh) resume.set_session_id(new_session_id());
            claude_run::FailureTarget target{resume.turn_id(), 0};
            if (auto stop = admit_run(resume.turn_id(), resume.session_id(), target))
                claude_run::start_resume_task(std::move(resume), *stop, target, fresh);
            return std::nullopt;
        }
        case AgentDown::kModeAsk:
            // Mode, model and session meta share one lane, so a model ask received after a mode
            // ask is applied after it.
            state_lane().post([ask = std::move(*frame.mutable_mode_ask())] { handle_mode(ask); });
            return std::nullopt;
        case AgentDown::kModelAsk:
            state_lane().post([ask = std::move(*frame.mutable_model_ask())] { handle_model(ask); });
            return std::nullopt;
        case AgentDown::kInput: {
            claude_run_host::MoreInput input;
            input.text = frame.input().text();
            input.attachments.assign(frame.input().attachments().begin(), frame.input().attachments().end());
            // An input that reaches no host is logged; the permission answer below passes false
            // and is dropped silently.
            route_to_host(frame.input().turn_id(), std::move(input), true);
            return std::nullopt;
        }
        case AgentDown::kPermissionAnswer:
            route_to_host(
                frame.permission_answer().turn_id(),
                claude_run_host::PermissionAnswer{frame.permission_answer().id(), frame.permission_answer().decision()},
                false);
            return std::nullopt;
        case AgentDown::kSessionMeta:
            state_lane().post(
                [rows = env.rows, meta = std::move(*frame.mutable_session_meta()), sender = link.sender()] {
                    // The lane would catch a throw too but only log it, so it is caught here,
                    // where the sender and the ask id are at hand.
                    try {
                        handle_session_meta(rows, meta, sender);
                    } catch (...) {
                        // The service waits for this answer as for any other.
                        lib::log_line("claude link: a session's meta not changed: answered unreadable");
                        AgentUp answer;
                        answer.mutable_session_meta_answer()->set_ask_id(meta.ask_id());
                        answer.mutable_session_meta_answer()->set_error("unreadable");
                        sender.send(std::move(answer));
                    }
                });
            return std::nullopt;
        case AgentDown::kSessionsAsk:
        case AgentDown::kSessionAsk:
        case AgentDown::kConnectorsAsk:
        case AgentDown::kSessionFork:
        case AgentDown::kFilesAsk:
        case AgentDown::kDiffAsk:
        case AgentDown::kCommandsAsk:
        case AgentDown::kPathsAsk:
        case AgentDown::kFileOpen:
        case AgentDown::kArtifactsAsk: hand_off_ask(env, std::move(frame), link); return std::nullopt;
        case AgentDown::kFileAsk: hand_off_file_ask(env, frame, link); return std::nullopt;
        case AgentDown::kSessionWatch: {
            if (!watch.watch) {
                dropped(frame);
                return std::nullopt;
            }
            const auto& ids = frame.session_watch().session_ids();
            watch.watch->replace_list(std::vector<std::string>(ids.begin(), ids.end()));
            return std::nullopt;
        }
        // The assistant's asks have their own table and limits; none of the asks' limits apply to them.
        case AgentDown::kZephyn:
            zephyn_link::handle_down(frame.zephyn(),
                                     [sender = link.sender()](AgentUp up) { return sender.send(std::move(up)); });
            return std::nullopt;
        case AgentDown::FRAME_NOT_SET: return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace claude_link_dispatch
