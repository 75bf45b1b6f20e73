/*
 * Keeps one CLI process alive on a thread of its own and lets it answer one turn after another.
 * start_host registers the inbox and starts the thread; other threads reach the host by pushing
 * messages and waking its eventfd. Host::run serves the inbox, the stop and the timers, then polls
 * the CLI's output, the wake and standard error. on_turn writes the prompt and fills m_held,
 * on_line feeds output to the held stream, and end_turn empties m_held when the last awaited
 * result is in. The loop is left through shut_down or cli_gone, and shut_down_hosts makes each
 * registered host take the first.
 */
#include "claude/runs/claude_run_host_task.hpp"

#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_attach.hpp"
#include "claude/runs/claude_run_child.hpp"
#include "claude/runs/claude_run_end_report.hpp"
#include "claude/runs/claude_run_host_ask.hpp"
#include "claude/state/claude_host_state.hpp"
#include "base/utf8.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>

namespace claude_run_host_task {
namespace {

using claude_run_end::RunHow;
using claude_run_host::HostInput;

constexpr size_t max_tasks_in_frame = 50;

// Raised before a host's thread starts, and lowered when its body ends or the start fails.
std::atomic<size_t>& host_count() {
    static std::atomic<size_t> count{0};
    return count;
}

// Every host's inbox, so that the program's exit can wake each host to shut down.
struct HostWakes {
    // Guards the list; `ending` is atomic because the hosts read it without the lock. The weak
    // pointers keep no inbox alive.
    std::mutex mutex;
    std::vector<std::weak_ptr<Inbox>> inboxes;
    std::atomic<bool> ending{false};
};

HostWakes& host_wakes() {
    static auto* instance = new HostWakes;  // a host thread let go at the exit reads it until the process ends
    return *instance;
}

// Sends the session's background tasks, oldest first, on the link.
void queue_tasks_frame(const std::string& session_id, uint64_t turn_id, const claude_stream::StreamState& stream) {
    std::vector<std::pair<Clock::time_point, claude_proto::BackgroundTask>> tasks;
    // One reading of the clock serves all snapshots, so the tasks in a frame are measured against
    // the same moment.
    Clock::time_point now = Clock::now();
    for (const auto& [key, task] : stream.tasks.task_map)
        if (task.background) tasks.emplace_back(task.started, claude_stream_tasks_task::task_snapshot(key, task, now));
    std::stable_sort(tasks.begin(), tasks.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    claude_proto::AgentUp up;
    auto* frame = up.mutable_session_tasks();
    frame->set_session_id(session_id);
    frame->set_host_mark(turn_id);
    // The cut comes after the sort: of 60 background tasks the 50 oldest are sent and the ten
    // newest left out.
    for (size_t i = 0; i < tasks.size() && i < max_tasks_in_frame; ++i)
        *frame->add_tasks() = std::move(tasks[i].second);
    claude_link_state::queue_while_online(std::move(up));
}

// The host's state; lives on the host's thread.
class Host {
public:
    Host(claude_shell::Child child, std::shared_ptr<Inbox> inbox, std::string key, uint64_t host_id,
         claude_run::ClaudeCommandArgs args, HostTiming timing)
        : m_child(std::move(child)),
          m_pid(m_child.pid()),
          m_inbox(std::move(inbox)),
          m_key(std::move(key)),
          m_host_id(host_id),
          m_args(std::move(args)),
          m_timing(timing) {}

    void run();

private:
    void on_turn(std::shared_ptr<HostTurn> turn);
    void on_more_input(claude_run_host::MoreInput input);
    void on_line(std::string_view line);
    void interrupt_turn(StopReason reason);
    void check_stop();
    void end_turn(const RunHow& finish);
    Clock::time_point timer_at() const;
    std::optional<int> exit_wait();
    void shut_down();
    void cli_gone();
    void refuse_left_turns();
    std::string take_stderr();

    claude_shell::Child m_child;
    // Initialised from m_child, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    pid_t m_pid;
    std::shared_ptr<Inbox> m_inbox;
    std::string m_key;
    uint64_t m_host_id;
    claude_run::ClaudeCommandArgs m_args;
    HostTiming m_timing;
    claude_shell::Fd m_in;
    claude_shell::Fd m_out;
    StderrPipe m_stderr;
    // The turn being answered, empty between turns. It decides which timer counts and whether a
    // line of output is used or dropped.
    std::optional<HeldTurn> m_held;
    // When an unused host shuts down; it counts only while no turn is held.
    Clock::time_point m_expires{};
    bool m_had_turn = false;
    bool m_ended = false;
};

// Ends a turn that was never held: the failure is booked first, with no reset time, and then
// whoever waits on the turn is released.
void refuse(HostTurn& turn, int32_t code, std::string message) {
    claude_run::book_turn_failure(turn.seq, {std::move(message), 0, code});
    turn.fire_done();
}

void Host::run() {
    m_in = m_child.take_stdin();
    m_out = m_child.take_stdout();
    claude_shell::Fd err = m_child.take_stderr();
    if (!m_in || !m_out) {
        m_inbox->close();
        refuse_left_turns();
        claude_run_host::release_host(m_host_id, true);
        return;
    }
    if (err) m_stderr = StderrPipe(std::move(err));
    m_expires = Clock::now() + m_timing.idle_shutdown;

    claude_run_child::LineSplitter lines;
    std::array<char, 65536> chunk{};
    while (!m_ended) {
        // shut_down_hosts sets the flag before it wakes the inbox, so a host sleeping in poll
        // comes back here and sees it.
        if (host_wakes().ending.load()) {
            // A CLI left running would outlive the program.
            shut_down();
            break;
        }
        // The inbox first, then the output, the stop and the timer: every branch that is ready is served
        // before the next wait, so none of them starves another.
        m_inbox->drain_wake();
        while (!m_ended) {
            // A cancel is seen before any message that came after it: more input then finds the turn
            // stopping and is not written.
            check_stop();
            auto message = m_inbox->pop();
            if (!message) break;
            if (auto* turn = std::get_if<std::shared_ptr<claude_run_host::TurnHandOver>>(&*message)) {
                // A hand-over of another type becomes null here, and on_turn returns at once on
                // null.
                on_turn(std::dynamic_pointer_cast<HostTurn>(*turn));
            } else if (auto* more = std::get_if<claude_run_host::MoreInput>(&*message)) {
                on_more_input(std::move(*more));
            } else if (auto* answer = std::get_if<claude_run_host::PermissionAnswer>(&*message)) {
                // An answer that arrives after its turn ended has no ask left to meet and is
                // dropped.
                if (m_held) claude_run_host_ask::answer_permission(*m_held, m_in.get(), answer->id, answer->decision);
            }
        }
        if (m_ended) break;

        check_stop();

        Clock::time_point now = Clock::now();
        Clock::time_point at = timer_at();
        if (now >= at) {
            // Between turns the timer can only be the idle shutdown.
            if (!m_held) {
                shut_down();
                break;
            }
            auto expiry = claude_run_host_ask::earliest_expiry(*m_held);
            if (!m_held->stop && expiry && *expiry <= now) {
                std::vector<std::string> expired;
                // The ids are copied first, because answer_permission erases from the list and
                // would invalidate both this loop and a reference to an ask's own id.
                for (const auto& ask : m_held->asks)
                    if (ask.expires <= now) expired.push_back(ask.request_id);
                for (const auto& id : expired) claude_run_host_ask::answer_permission(*m_held, m_in.get(), id, "deny");
                // The denial changed the list of asks and the idle limit, so the timer is worked
                // out again before any wait.
                continue;
            }
            if (!m_held->stop) {
                // When both limits have passed, "deadline" is the word reported.
                interrupt_turn({StopReason::Kind::Timer, now >= m_held->turn->deadline ? "deadline" : "idle"});
                continue;
            }
            shut_down();  // the interrupt got no end in time
            break;
        }

        // Rounded up: with 0.4 ms left, rounding down would make poll return at once, and the loop
        // would spin until the time came.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(at - now).count();
        // Standard error is read as it comes too, so that a CLI with much to say never blocks on it.
        std::array<pollfd, 3> fds{pollfd{m_out.get(), POLLIN, 0}, pollfd{m_inbox->wake_fd(), POLLIN, 0},
                                  pollfd{m_stderr.fd(), POLLIN, 0}};
        // The clamp keeps the wait within int. With ten minutes left poll returns after one, and
        // the loop works out the rest anew.
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<int64_t>(left, 0, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            cli_gone();
            break;
        }
        // A hang-up is reported even though only POLLIN was asked for. read_ready then reads to
        // the end and closes the pipe.
        if (fds[2].revents != 0) m_stderr.read_ready();
        // Anything but 0 leads to the read, so a hang-up without data also arrives there, as a
        // read of 0 bytes.
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(m_out.get(), chunk.data(), chunk.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        auto sink = [this](std::string_view line) {
            on_line(line);
            return false;  // every line is read: the host lives on after a result
        };
        // finish comes before cli_gone, which ends the held turn; on_line would drop a line that
        // came after that.
        if (n <= 0) {
            lines.finish(sink);
            cli_gone();
            break;
        }
        (void)lines.feed(std::string_view(chunk.data(), static_cast<size_t>(n)), sink);
    }
}

Clock::time_point Host::timer_at() const {
    if (!m_held) return m_expires;
    // While an ask is open its expiry replaces the idle limit, since the CLI may be silent while a
    // person decides. The turn's deadline still caps it: an ask expiring in 60 minutes with a
    // deadline in 30 gives 30.
    Clock::time_point at = m_held->idle_deadline;
    // After an interrupt its stop deadline counts, even while an ask waits for its far longer expiry.
    if (!m_held->stop)
        if (auto expiry = claude_run_host_ask::earliest_expiry(*m_held)) at = *expiry;
    return std::min(m_held->turn->deadline, at);
}

void Host::on_turn(std::shared_ptr<HostTurn> turn) {
    if (!turn) return;
    if (m_held) {
        {
            // The resume marked the entry with the new turn; it still holds the old one.
            auto hosts = claude_run_host::lock_hosts();
            for (auto& host : hosts->hosts)
                if (host.host_id == m_host_id) host.turn_id = m_held->turn->seq.turn_id;
        }
        // The numbers passed to refuse here are the codes of claude_run_end.hpp: 7 is code_busy, 8
        // code_cannot_serve and 1 code_other.
        refuse(*turn, 7, "this session answers already");
        return;
    }
    // Built before anything is written, so a turn whose attachments fail is refused with the CLI
    // untouched, and the host can take the next one.
    auto line = claude_attach::attachment_blocks(turn->prompt, turn->attachments);
    if (!line) {
        // Freed before the turn's end is booked, in the same order as in deny_pending_asks,
        // because the next turn may follow as soon as the end is read.
        claude_run_host::release_host(m_host_id, false);
        if (line.error() == claude_attach::cut_short) {
            // The exit gave up on the turn's files: the person's file is not at fault, and the turn ends as
            // every turn the exit stops.
            claude_stream::StreamState none(m_args.home, true);
            claude_run_end_report::report_end(none, "", RunHow::cancelled(), turn->session_id, turn->seq);
            turn->fire_done();
            return;
        }
        refuse(*turn, 8, line.error());
        return;
    }
    // Before the first turn nothing is discarded, so what the CLI said while starting goes with
    // that turn.
    if (m_had_turn) (void)take_stderr();  // what the CLI said between turns belongs to none
    if (!claude_run_host_ask::write_line(m_in.get(), *line)) {
        claude_run_host::release_host(m_host_id, false);
        refuse(*turn, 1, "its claude took no input");
        return;
    }
    m_had_turn = true;

    std::unique_ptr<platform::keep_awake::Inhibitor> replaced;
    {
        // The entry is stored even when no inhibitor was started; it then holds just the pid.
        // deny_pending_asks removes it at the turn's end.
        auto awake = claude_link_awake::lock_awake();
        claude_link_awake::AwakeEntry entry;
        entry.pid = static_cast<uint32_t>(m_pid);
        if (claude_host_state::keeps_awake(turn->session_id))
            if (auto started = claude_link_awake::start_caffeinate(entry.pid)) entry.caffeinate = std::move(*started);
        auto& slot = awake->sessions[turn->session_id];
        // Saved before the slot is overwritten, so that the old inhibitor can be stopped and
        // waited for outside the lock.
        replaced = std::move(slot.caffeinate);
        slot = std::move(entry);
    }
    if (replaced) replaced->kill_and_wait();

    // The waker holds the inbox weakly, so a stop that outlives the host does not keep it alive. A
    // stop given before this point is not lost: run calls check_stop again before it polls.
    if (turn->stop) {
        std::weak_ptr<Inbox> inbox = m_inbox;
        turn->stop->set_waker([inbox] {
            if (auto held = inbox.lock()) held->wake();
        });
    }
    m_held.emplace(std::move(turn), m_args.home);
    // The idle limit starts once the prompt has been written, so time spent preparing the
    // attachments does not count.
    m_held->idle_deadline = Clock::now() + m_held->turn->idle;
}

void Host::on_more_input(claude_run_host::MoreInput input) {
    if (!m_held || m_held->stop) return;
    auto line = claude_attach::attachment_blocks(input.text, input.attachments);
    if (!line) {
        lib::log_line(fmt::format("claude: a message's files not taken: {}", line.error()));
        return;
    }
    // Each message written means one more result to wait for; on_line takes one off per result. A
    // failed write must not count, or the turn would wait for an answer that cannot come.
    if (claude_run_host_ask::write_line(m_in.get(), *line)) ++m_held->inputs;
}

void Host::on_line(std::string_view line) {
    // Output between turns belongs to no turn and is dropped.
    if (!m_held) return;
    HeldTurn& held = *m_held;
    Clock::time_point now = Clock::now();
    held.idle_deadline = now + held.turn->idle;
    // An ask is handled apart and returns early, so it never reaches apply_stream_line and leaves
    // held.result alone.
    if (auto request = claude_run_host_ask::permission_request(line)) {
        claude_run_host_ask::take_ask(held, *request, line, m_timing.ask_expiry);
        return;
    }
    // Cleared so that a result found below is known to come from this very line; held.result keeps
    // the last one for the turn's end.
    held.stream.result.reset();
    for (auto& entry : claude_stream::apply_stream_line(held.stream, line))
        claude_link_book::book_next(held.turn->seq, std::move(entry));

    // A count is sent only when it has grown, the first at once and later ones at most once per
    // tokens_every. A rise held back goes out with a later line, as nothing else triggers it.
    int64_t tokens = held.stream.output_tokens_done + held.stream.output_tokens_current;
    if (tokens > held.tokens_sent && (!held.tokens_at || now - *held.tokens_at >= m_timing.tokens_every)) {
        claude_proto::AgentTurnEvent event;
        event.mutable_tokens()->set_output_tokens(static_cast<uint64_t>(tokens));
        claude_link_book::book_next(held.turn->seq, std::move(event));
        held.tokens_sent = tokens;
        held.tokens_at = now;
    }
    // The list of changes is only a signal: it is emptied, and the frame is built from the whole
    // task map. Until the stream knows its session id, m_key stands in.
    if (!held.stream.tasks.changed.empty()) {
        held.stream.tasks.changed.clear();
        queue_tasks_frame(held.stream.session_id.empty() ? m_key : held.stream.session_id, held.turn->seq.turn_id,
                          held.stream);
    }
    if (!held.stream.session_id.empty() && held.stream.session_id != m_key) {
        // A fork's host learns its session's id here and is found under it from now on.
        m_key = held.stream.session_id;
        claude_run_host::rename_host(m_host_id, m_key);
    }
    if (held.stream.result) {
        held.result = held.stream.result;
        held.inputs = std::max(0, held.inputs - 1);
        // With two messages written, the first result lowers the count from 2 to 1 and the turn
        // goes on; the second ends it. Once a stop is recorded, the next result ends the turn
        // whatever the count.
        if (held.inputs == 0 || held.stop) {
            // The process still runs, so 0 stands for no real exit; report_end uses the status
            // only when there was no result.
            end_turn(RunHow::ended(0));
            m_expires = Clock::now() + m_timing.idle_shutdown;
        }
    }
}

void Host::interrupt_turn(StopReason reason) {
    if (!m_held) return;
    // The reason recorded here is what deny_pending_asks reports. The callers check that no stop
    // is set yet, so the first reason stands.
    m_held->stop = std::move(reason);
    m_held->idle_deadline = Clock::now() + m_timing.grace;
    (void)claude_run_host_ask::write_line(m_in.get(), std::string(interrupt_line) + "\n");
}

void Host::check_stop() {
    // try_take comes last, so a stop is taken only when a turn is held that has none yet.
    if (m_held && !m_held->stop && m_held->turn->stop && m_held->turn->stop->try_take())
        interrupt_turn({StopReason::Kind::Cancel, {}});
}

std::string Host::take_stderr() { return m_stderr.take(); }

void Host::end_turn(const RunHow& finish) {
    if (!m_held) return;
    // Emptied before the end is reported, so a later end_turn from shut_down or cli_gone finds
    // nothing and a turn is not ended twice.
    HeldTurn held = std::move(*m_held);
    m_held.reset();
    // The stop may outlive the turn; without its waker it no longer wakes this host.
    if (held.turn->stop) held.turn->stop->set_waker({});
    claude_run_host_ask::deny_pending_asks(std::move(held), take_stderr(), finish, m_host_id);
}

// The value is the raw wait status, to be read with WIFEXITED and its kin; none means the child
// did not end within the grace time.
std::optional<int> Host::exit_wait() { return m_child.wait_for(m_timing.grace); }

void Host::refuse_left_turns() {
    for (auto& message : m_inbox->close())
        if (auto* turn = std::get_if<std::shared_ptr<claude_run_host::TurnHandOver>>(&message))
            if (auto host_turn = std::dynamic_pointer_cast<HostTurn>(*turn))
                refuse(*host_turn, 1, "its claude shut down before the turn began");
}

void Host::shut_down() {
    m_ended = true;
    // No turn may reach a host on its way out: a resume that finds it closed starts a new one.
    m_inbox->close();
    // Closing the input tells the CLI that nothing more will come and lets it leave by itself
    // before it is killed.
    m_in.reset();
    std::optional<int> status = exit_wait();
    // A negative pid addresses the process group. The guard matters because kill with 0 would
    // signal the program's own group, and with -1 every process it may signal. The second wait
    // collects the killed child.
    if (!status && m_pid >= 2) {
        ::kill(-m_pid, SIGKILL);
        status = exit_wait();
    }
    end_turn(RunHow::ended(0));
    claude_run_host::release_host(m_host_id, true);
    refuse_left_turns();
}

void Host::cli_gone() {
    m_ended = true;
    m_inbox->close();
    std::optional<int> status = exit_wait();
    // Reads what the CLI said last before end_turn takes it for the failure message. The limit is
    // needed because a descendant may hold the pipe open after the CLI has gone.
    m_stderr.read_to_end(m_timing.grace);
    std::optional<int32_t> code;
    // A death by signal leaves the code empty, which ended_failure words as "by a signal".
    if (status && WIFEXITED(*status)) code = WEXITSTATUS(*status);
    end_turn(RunHow::ended(code));
    claude_run_host::release_host(m_host_id, true);
    refuse_left_turns();
    m_in.reset();
}

}  // namespace

void HostTurn::fire_done() {
    // A promise can be set only once and a second set_value throws, so repeated calls stop here.
    if (done_fired) return;
    done_fired = true;
    done.set_value();
}

HeldTurn::HeldTurn(std::shared_ptr<HostTurn> taken, const std::string& home)
    : turn(std::move(taken)), stream(home, true) {}

// Non-blocking, so drain_wake returns at once when no wake is pending.
Inbox::Inbox() : m_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

bool Inbox::push(HostInput&& message) {
    {
        std::lock_guard lock(m_mutex);
        // Returns before the message is moved, so after a false the sender still has it and can
        // hand it to another host.
        if (m_closed) return false;
        m_messages.push_back(std::move(message));
    }
    // Done after the lock is released, so the woken host does not run straight into it.
    wake();
    return true;
}

std::optional<HostInput> Inbox::pop() {
    std::lock_guard lock(m_mutex);
    if (m_messages.empty()) return std::nullopt;
    HostInput message = std::move(m_messages.front());
    m_messages.pop_front();
    return message;
}

std::deque<HostInput> Inbox::close() {
    // Closing and emptying share one lock: a concurrent push either lands in the returned queue or
    // is told false.
    std::lock_guard lock(m_mutex);
    m_closed = true;
    return std::exchange(m_messages, {});
}

void Inbox::wake() {
    // An eventfd adds its writes up, so several wakes may be seen as one. That is why the host
    // empties the whole queue and does not rely on the count.
    uint64_t one = 1;
    if (m_wake) (void)!::write(m_wake.get(), &one, sizeof one);
}

void Inbox::drain_wake() {
    // Must run before the queue is read: a push after this point makes the eventfd readable again.
    // Draining afterwards could swallow the wake of a message not yet seen.
    uint64_t count = 0;
    if (m_wake) (void)!::read(m_wake.get(), &count, sizeof count);
}

StderrPipe::StderrPipe(claude_shell::Fd err) : m_fd(std::move(err)), m_ended(!m_fd) {
    if (m_ended) return;
    int flags = ::fcntl(m_fd.get(), F_GETFL);
    // read_ready reads until the pipe would block; on a blocking pipe that would hang the host, so
    // such a pipe counts as ended.
    if (flags < 0 || ::fcntl(m_fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) m_ended = true;
}

void StderrPipe::read_ready() {
    std::array<char, 8192> chunk{};
    while (!m_ended) {
        ssize_t n = ::read(m_fd.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
        if (n <= 0) {
            m_ended = true;
            m_fd.reset();
            return;
        }
        // Taking the smaller value first keeps the subtraction from wrapping below zero. Bytes
        // beyond the cap are still read but dropped, so the pipe does not fill up and stall the
        // CLI.
        size_t room = claude_run_child::stderr_cap - std::min(claude_run_child::stderr_cap, m_kept.size());
        m_kept.append(chunk.data(), std::min(room, static_cast<size_t>(n)));
    }
}

std::string StderrPipe::take() {
    // Picks up what is still in the pipe, so the text is complete up to now. The buffer is left
    // empty, which gives the next turn the full cap.
    read_ready();
    // Converted whole: a character split between two reads stays one character.
    return utf8::lossy(std::exchange(m_kept, {}));
}

void StderrPipe::read_to_end(std::chrono::milliseconds limit) {
    Clock::time_point until = Clock::now() + limit;
    while (!m_ended) {
        read_ready();
        if (m_ended) return;
        // Worked out anew each round, so a trickle of output cannot stretch the limit. When the
        // time is up the pipe stays open and what was read is kept.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return;
        pollfd fd{m_fd.get(), POLLIN, 0};
        if (::poll(&fd, 1, static_cast<int>(std::min<int64_t>(left, 60'000))) < 0 && errno != EINTR) return;
    }
}

void start_host(claude_shell::Child child, std::shared_ptr<Inbox> inbox, std::string host_key, uint64_t host_id,
                claude_run::ClaudeCommandArgs args, HostTiming timing) {
    {
        std::lock_guard lock(host_wakes().mutex);
        // Inboxes of hosts that are gone are cleared out at each start, so the list does not grow
        // with every host ever run.
        std::erase_if(host_wakes().inboxes, [](const std::weak_ptr<Inbox>& held) { return held.expired(); });
        host_wakes().inboxes.push_back(inbox);
    }
    // Counted before the thread exists, so running_hosts never misses a host that is about to
    // start.
    host_count().fetch_add(1);
    // Held by a pointer: a thread's body is copied, the child only moved.
    auto owned = std::make_shared<claude_shell::Child>(std::move(child));
    try {
        claude_run::start_run_thread("claude-host", [owned, inbox = std::move(inbox), host_key = std::move(host_key),
                                                     host_id, args = std::move(args), timing]() mutable {
            // A CLI that closed its input must not take the process down with SIGPIPE: the write fails instead.
            sigset_t pipe_signal;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
            // An exception that left the thread's body would end the whole process. It is caught
            // here, and the host's entry is released so that no turn is sent to a dead host.
            try {
                Host host(std::move(*owned), inbox, std::move(host_key), host_id, std::move(args), timing);
                host.run();
            } catch (const std::exception& error) {
                lib::log_line(fmt::format("claude: a session host failed: {}", error.what()));
                claude_run_host::release_host(host_id, true);
            } catch (...) {
                claude_run_host::release_host(host_id, true);
            }
            // The Host object is destroyed at the end of the try block, before the count drops.
            host_count().fetch_sub(1);
        });
    } catch (...) {
        // The thread did not start, so its count is taken back before the caller gets the
        // exception.
        host_count().fetch_sub(1);
        throw;
    }
}

void shut_down_hosts() {
    std::vector<std::shared_ptr<Inbox>> woken;
    {
        std::lock_guard lock(host_wakes().mutex);
        // Set under the lock that registration takes: a host already listed is woken below, and
        // one listed later finds the flag at the top of its loop. The function does not wait for
        // the hosts; running_hosts shows how many are left.
        host_wakes().ending.store(true);
        for (const auto& held : host_wakes().inboxes)
            if (auto inbox = held.lock()) woken.push_back(std::move(inbox));
    }
    for (const auto& inbox : woken) inbox->wake();
}

size_t running_hosts() { return host_count().load(); }

}  // namespace claude_run_host_task
