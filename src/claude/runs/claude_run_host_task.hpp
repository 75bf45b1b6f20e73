#pragma once
// A session host: one Claude Code CLI child kept alive for one session, fed turn after turn over
// stream-json input. It holds at most one turn at a time, forwards the CLI's permission asks, takes more
// input and answers of the held turn, enforces the turn's deadline and idle limits, interrupts the CLI
// when the turn is cancelled or a limit passes, and shuts the CLI down after a while without a turn. Each
// host runs on a thread of its own; its state belongs to that thread.

#include "claude/link/claude_link_book.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/state/claude_run_host.hpp"
#include "claude/cli/claude_shell.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace claude_run_host_task {

using Clock = std::chrono::steady_clock;

// The host's waits, the program's by default; each host is started with its own.
struct HostTiming {
    std::chrono::milliseconds idle_shutdown{600'000};  // a host without a turn shuts its CLI down
    std::chrono::milliseconds grace{5'000};            // an interrupt's stop deadline, and each wait for an exit
    std::chrono::milliseconds ask_expiry{600'000};     // an unanswered permission ask is denied
    std::chrono::milliseconds tokens_every{1'000};     // token counts are booked at most this often
};

// One turn handed to a host.
struct HostTurn : claude_run_host::TurnHandOver {
    std::string prompt;
    std::vector<claude_proto::AgentAttachment> attachments;
    std::string session_id;
    Clock::time_point deadline{};
    std::chrono::nanoseconds idle{};
    claude_run::StopNotifier stop;
    claude_link_book::TurnSeq seq;
    std::promise<void> done;  // the resume task waits on it; a turn dropped unfired counts as done too
    bool fork = false;
    bool new_session = false;
    bool done_fired = false;

    void fire_done();
};

// A permission the CLI asked for and nobody answered yet.
struct PermissionAsk {
    std::string request_id;
    nlohmann::json input;
    nlohmann::json permission_suggestions;
    Clock::time_point expires{};
};

struct StopReason {
    enum class Kind { Cancel, Timer };
    Kind kind = Kind::Cancel;
    std::string word;  // Timer: "deadline" or "idle"
};

// The turn a host holds.
struct HeldTurn {
    HeldTurn(std::shared_ptr<HostTurn> taken, const std::string& home);

    std::shared_ptr<HostTurn> turn;
    claude_stream::StreamState stream;
    std::vector<PermissionAsk> asks;
    std::optional<claude_stream::StreamResult> result;
    std::optional<StopReason> stop;
    Clock::time_point idle_deadline{};
    int64_t tokens_sent = 0;
    std::optional<Clock::time_point> tokens_at;
    int inputs = 1;
};

// The line that asks the CLI to stop its current turn. Written as this literal line, not with sorted keys
// like every other line: peers may match it as it is.
inline constexpr std::string_view interrupt_line =
    R"({"type":"control_request","request_id":"murmurly-stop","request":{"subtype":"interrupt"}})";

// The host's channel: the resume task, the dispatcher and the host thread meet here.
class Inbox {
public:
    Inbox();
    // False once the host stopped taking messages; the message is then left untouched.
    bool push(claude_run_host::HostInput&& message);
    std::optional<claude_run_host::HostInput> pop();
    // Takes no more messages and gives those left.
    std::deque<claude_run_host::HostInput> close();
    // Readable while messages wait or a wake-up is pending.
    int wake_fd() const { return m_wake.get(); }
    void wake();
    void drain_wake();

private:
    std::mutex m_mutex;
    std::deque<claude_run_host::HostInput> m_messages;
    bool m_closed = false;
    claude_shell::Fd m_wake;
};

// The standard error of the host's CLI, read on the host's own thread. The CLI writes a turn's words on
// standard error before it writes the turn's result on standard output, so by the time the host has read
// the result they sit in this pipe: a take then gives the turn all of them, and leaves none for the next.
// A reader on a thread of its own could still be behind the result and hand them to the next turn.
class StderrPipe {
public:
    StderrPipe() = default;
    // The pipe is switched to non-blocking: no read waits for the CLI.
    explicit StderrPipe(claude_shell::Fd err);

    // The descriptor to poll for more; -1 without a pipe or once it ended.
    int fd() const { return m_ended ? -1 : m_fd.get(); }
    bool ended() const { return m_ended; }
    // Reads what the pipe holds now; keeps what fits the cap, drops the rest.
    void read_ready();
    // What was kept since the last take together with what the pipe holds now; empties what is kept.
    std::string take();
    // Reads until the pipe ends or `limit` passes: a CLI's own children may hold it open after it exited.
    void read_to_end(std::chrono::milliseconds limit);

private:
    claude_shell::Fd m_fd;
    std::string m_kept;
    bool m_ended = true;
};

// Starts a host on a run thread of its own ("claude-host") for a spawned CLI, with its entry already in
// RunHosts.
void start_host(claude_shell::Child child, std::shared_ptr<Inbox> inbox, std::string host_key, uint64_t host_id,
                claude_run::ClaudeCommandArgs args, HostTiming timing);

// The number of hosts whose thread still runs (for the program's exit and for tests).
size_t running_hosts();

// For the program's exit: every host shuts its CLI down, ending the turn it holds, and its thread ends; a
// host started later shuts down at once.
void shut_down_hosts();

}  // namespace claude_run_host_task
