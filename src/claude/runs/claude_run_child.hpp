#pragma once
// One fresh turn's CLI child and the folders it leaves behind. The child functions block: they run on
// the turn's own thread. The folder functions may run on any thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/runs/claude_run_end.hpp"
#include "claude/cli/claude_shell.hpp"
#include "base/kick.hpp"

namespace claude_run_child {

// base/"run"/<number>.
std::filesystem::path run_folder_path(const std::filesystem::path& base, uint64_t number);

// Removes the turn's run folder with everything in it; errors are ignored.
void remove_run_folder(const std::filesystem::path& claude_dir, uint64_t turn_id);

// Removes every entry of claude_dir/run whose name is not the decimal id of a running turn: leftovers
// of runs that ended with the process.
void sweep_run_folder(const std::filesystem::path& claude_dir, const std::vector<uint64_t>& running);

// Standard error kept in memory; the rest is read and dropped so the child never blocks on it.
inline constexpr size_t stderr_cap = 65536;

// The grace given to a child to exit, to each stop signal and to the standard-error reader. Tests
// shorten it.
struct Timing {
    std::chrono::milliseconds grace{5000};
};

// Signals the child's whole group when its pid names one, else kills the child itself.
void kill_group(claude_shell::Child& child, pid_t pid, int signal);

// SIGINT to the group, up to one grace for it to exit, then SIGKILL and one grace more. A child that exits
// in time leaves its group to the same deadline: the group gets SIGKILL one grace after the SIGINT while
// any process of it lives.
void stop_child(claude_shell::Child& child, pid_t pid, Timing timing = {});

struct ChildRun {
    claude_run_end::RunHow how;
    std::string stderr_text;
};

// Called with each line of standard output (without its line feed); true when the result arrived and
// no further line is to be read.
using LineSink = std::function<bool(std::string_view line)>;

// A line of standard output of up to this many bytes before its line feed is handled; a longer one is
// dropped whole, as the transcript reader drops one, so one runaway line never holds more than this.
inline constexpr size_t line_cap = 33'554'432;

// Cuts standard output into lines as it arrives. Every byte is looked at once, and only the line that is
// still unfinished is kept between reads. One per child, on its reading thread.
class LineSplitter {
public:
    explicit LineSplitter(size_t cap = line_cap) : m_cap(cap) {}

    struct Fed {
        size_t ended = 0;      // lines whose line feed arrived, dropped over-long ones included
        bool stopped = false;  // the sink said no further line is to be read
    };
    // Hands each complete line of `bytes` that fits the cap to the sink, in order, until it says stop.
    Fed feed(std::string_view bytes, const LineSink& sink);
    // At the end of output: the last line, when it lacks its line feed and fits the cap, goes to the sink.
    void finish(const LineSink& sink);

private:
    size_t m_cap;
    std::string m_partial;    // the unfinished line, never more than the cap
    bool m_skipping = false;  // the unfinished line passed the cap: bytes are dropped up to its line feed
};

// Starts the command, writes the prompt to its standard input and closes it, and reads its output line
// by line until the sink has the result, the output ends, `stop` fires, or the deadline or the idle
// limit passes.
ChildRun run_child(claude_shell::Command command, std::string prompt, kick::Kick& stop,
                   std::chrono::steady_clock::time_point deadline, std::chrono::nanoseconds idle, const LineSink& sink,
                   Timing timing = {});

}  // namespace claude_run_child

#include "claude/proto/claude_proto_fwd.hpp"

namespace claude_run_child {

// A context message the CLI session has not seen yet: newer than the mark, not one of the session's own
// replies, not the ask itself.
bool is_new_context(const claude_proto::AgentContextMessage& message, uint64_t mark_ms,
                    const std::vector<uint64_t>& own, const claude_proto::AgentContextMessage& ask);

// "author: text", then one "[file id: «name», mime, size]" line per file.
std::string context_text(const claude_proto::AgentContextMessage& message);

struct TurnPrompt {
    std::string prompt;
    uint64_t newest_ms = 0;
};

// The new context messages and the ask, one blank line apart; none when the turn has no ask.
std::optional<TurnPrompt> turn_prompt(const claude_proto::AgentTurnStart& turn, uint64_t mark_ms,
                                      const std::vector<uint64_t>& own);

}  // namespace claude_run_child
