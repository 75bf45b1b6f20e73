#pragma once
// Child processes: starting one with its arguments, environment, working folder and standard streams,
// in a process group of its own when asked; waiting for it with a deadline; signalling its whole group;
// and running one to its end with its output collected under a deadline. Every child started here is known
// until it has gone (or was let go on purpose), so that the program's end can end whatever is left. Any
// thread.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.hpp"

namespace process {

using Fd = files::Fd;

// One environment, in the order the variables were met; names are unique.
using Environment = std::vector<std::pair<std::string, std::string>>;

// The environment the person gave the program, as it is now: this process's own, except that each variable the
// program set for itself alone (platform::environment) has the person's value, or is absent as the person had
// it. Every child started here gets it unless its command names another.
Environment persons_environment();
// Replaces the variable's value in place, or appends it.
void set_variable(Environment& environment, std::string_view name, std::string_view value);
const std::string* find_variable(const Environment& environment, std::string_view name);

// A standard stream of the child: the null device, a pipe to this process, or this process's own.
enum class Stream { Null, Pipe, Inherit };

// What to start. A program without a "/" is looked up in the PATH the child will get.
struct Command {
    std::filesystem::path program;
    std::vector<std::string> args;
    // Absent: the person's environment as it is when the child starts.
    std::optional<Environment> environment;
    std::optional<std::filesystem::path> cwd;
    // A folder the caller opened and checked, which the child starts in (in place of cwd): a name on its path
    // swapped for a link since then leads the child nowhere else. Borrowed: it stays open until spawn returns.
    std::optional<int> cwd_folder;
    // Descriptors the child gets as 3, 4, ... in this order, beside its standard streams: a file the caller
    // opened and checked reaches the child as "/dev/fd/3", never again by its name. Borrowed as cwd_folder is.
    std::vector<int> passed;
    Stream stdin_stream = Stream::Null;
    Stream stdout_stream = Stream::Null;
    Stream stderr_stream = Stream::Null;
    // The child leads a new process group (group id = its pid), so that a stop reaches all it started.
    bool new_group = false;
    // The child leads a new session, and so a group of its own, that it hands on to a program of the
    // person's (an opener starting the browser): the program's end kills the child while it runs, never the
    // rest of its session. Takes the place of new_group.
    bool new_session = false;
    // Dropping the Child kills the process (SIGKILL) and reaps it.
    bool kill_on_drop = false;
};

// A started child. Owned by one thread at a time; the pipe ends can be taken and handed elsewhere.
class Child {
public:
    Child(pid_t pid, bool kill_on_drop, Fd in, Fd out, Fd err);
    Child(Child&& other) noexcept;
    Child& operator=(Child&&) = delete;
    Child(const Child&) = delete;
    ~Child();

    pid_t pid() const { return m_pid; }
    // This process's end of each pipe the command asked for (write end for stdin, read ends for the others).
    Fd take_stdin() { return std::move(m_stdin); }
    Fd take_stdout() { return std::move(m_stdout); }
    Fd take_stderr() { return std::move(m_stderr); }

    // Sends a signal to the child's process group; meaningful for a command started with new_group or new_session.
    void signal_group(int signal) const;
    // Sends a signal to the child alone, unless it was already reaped.
    void signal(int signal) const;
    // The wait status when the child has ended (it is then reaped), without blocking.
    std::optional<int> try_wait();
    // The wait status when the child ends within `limit` (it is then reaped); none when it still runs.
    // Once the program's end is hurried (hurry_waits), it gives up at once on a child that still runs.
    std::optional<int> wait_for(std::chrono::nanoseconds limit);
    // Blocks until the child has ended and gives its wait status.
    int wait();

private:
    pid_t m_pid = -1;
    bool m_kill_on_drop = false;
    std::optional<int> m_status;
    Fd m_stdin, m_stdout, m_stderr;
};

// Starts the command. The child gets its three standard streams, the descriptors passed, and no other
// descriptor of this process (sockets, files, other children's pipes), whoever opened it and with whatever flags. The error text says
// why it did not start ("<program> not found", or the system's reason).
std::expected<Child, std::string> spawn(Command command);

// Lets the child run on its own; a thread of its own reaps it when it ends, so it never stays a zombie. A
// child let go is meant to outlive the program (a terminal for the person, the relaunch of an update):
// end_all_started leaves it be.
void release(Child child);

// Waits for the child on a thread of its own, so that it never stays a zombie. Unlike a child let go, it
// stays known: the program's end still ends it while it runs, and the group it leads while that lives.
void reap_in_background(Child child);

// As above, and `ended` hears the child's wait status on that thread once it has ended.
void reap_in_background(Child child, std::function<void(int status)> ended);

// True while the process group holds a process that has not ended (zombies count as ended). Members that
// are not our children are reaped by someone else, so a group may show zombies for a moment.
bool group_alive(pid_t group);

// Waits until the group holds no live process or the instant passes; true when it is empty by then. Once
// the program's end is hurried, it gives up at once on a group that still lives.
bool wait_group_gone(pid_t group, std::chrono::steady_clock::time_point until);

// ---- the program's end ----

// The person asked twice for the program to end (a second stop signal): from now on the waits above that
// give a child time to end on its own (graces) give up at once, so that their callers kill it without
// waiting. Idempotent.
void hurry_waits();
bool waits_hurried();

// The last step of the program's end: SIGKILL to every process group that a child started here with
// new_group leads or led while a process of it lives, and to every other child that has not been reaped,
// except children let go. From then on nothing more starts (spawn fails). Nothing is reaped: the process is
// about to end.
void end_all_started();

// Called on the reader thread with all output collected so far after each read; true stops reading. The
// reader may outlive the run that started it, so a watcher owns everything it uses.
using OutputWatcher = std::function<bool(std::string_view collected)>;

struct Finished {
    std::string output;  // standard output as read: the cap and at most one read more
    int status = 0;      // the wait status; a child still running when reading stopped was killed
};

inline constexpr std::string_view deadline_passed = "the deadline passed";

// Runs the command in a group of its own with standard input and error on the null device, collects its
// standard output until the output ends, the watcher stops, more than `output_cap` bytes are in or the
// timeout passes, then kills the whole group and reaps the child. The error is the spawn's, or
// deadline_passed.
std::expected<Finished, std::string> run(Command command, std::chrono::nanoseconds timeout, size_t output_cap,
                                         OutputWatcher watcher = {});

}  // namespace process
