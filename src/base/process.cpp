#include "base/process.hpp"

#include "base/utf8.hpp"
#include "platform/environment.hpp"
#include "platform/failures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace process {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Output is read in chunks of this size; the cap is checked after each.
constexpr size_t read_chunk = 4096;

bool is_executable_file(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// posix_spawnp would search the parent's PATH; a child that is given its own PATH must be found in that one.
std::optional<std::string> resolve_program(const fs::path& program, const Environment& environment) {
    const std::string& text = program.native();
    if (text.empty()) return std::nullopt;
    if (text.find('/') != std::string::npos) return text;
    std::string search;
    if (const std::string* value = find_variable(environment, "PATH")) search = *value;
    for (const std::string& folder : utf8::split(search, ':')) {
        std::string candidate = (folder.empty() ? std::string(".") : folder) + "/" + text;
        if (is_executable_file(candidate)) return candidate;
    }
    return std::nullopt;
}

class SpawnSetup {
public:
    SpawnSetup() {
        ::posix_spawn_file_actions_init(&m_actions);
        ::posix_spawnattr_init(&m_attributes);
    }
    ~SpawnSetup() {
        ::posix_spawn_file_actions_destroy(&m_actions);
        ::posix_spawnattr_destroy(&m_attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t m_actions;
    posix_spawnattr_t m_attributes;
};

// Sets up one standard stream of the child; for a pipe, gives this process's end.
int wire_stream(SpawnSetup& setup, Stream stream, int target, Fd& parent_end, Fd& child_end) {
    if (stream == Stream::Inherit) return 0;
    if (stream == Stream::Null) {
        return ::posix_spawn_file_actions_addopen(&setup.m_actions, target, "/dev/null",
                                                  target == STDIN_FILENO ? O_RDONLY : O_WRONLY, 0);
    }
    int ends[2];
    // Close-on-exec, so that a child started by another thread at the same moment never holds our pipe.
    if (::pipe2(ends, O_CLOEXEC) != 0) return errno;
    Fd read_end(ends[0]), write_end(ends[1]);
    if (target == STDIN_FILENO) {
        parent_end = std::move(write_end);
        child_end = std::move(read_end);
    } else {
        parent_end = std::move(read_end);
        child_end = std::move(write_end);
    }
    return ::posix_spawn_file_actions_adddup2(&setup.m_actions, child_end.get(), target);
}

// One message from the reader thread to the waiting caller; a message sent after the caller left is dropped.
struct OneShot {
    std::mutex mutex;
    std::condition_variable ready;
    bool closed = false;
    std::optional<std::string> message;

    void finish(std::optional<std::string> value) {
        {
            std::lock_guard lock(mutex);
            message = std::move(value);
            closed = true;
        }
        ready.notify_all();
    }
};

void read_output(Fd pipe, size_t output_cap, const OutputWatcher& watcher, const std::shared_ptr<OneShot>& channel) {
    ::pthread_setname_np(::pthread_self(), "process-output");
    std::optional<std::string> sent;
    try {
        std::string buffer;
        char chunk[read_chunk];
        while (true) {
            ssize_t count = ::read(pipe.get(), chunk, sizeof chunk);
            if (count < 0 && errno == EINTR) continue;
            if (count <= 0) break;
            buffer.append(chunk, static_cast<size_t>(count));
            if (buffer.size() > output_cap) break;
            if (watcher && watcher(buffer)) break;
        }
        sent = std::move(buffer);
    } catch (...) {
        sent.reset();
    }
    channel->finish(std::move(sent));
}

// The children started here that the program's end may still have to end. A child leaves the record when
// it is reaped, unless it leads a group (new_group): the group may outlive it (a background process of a
// CLI), so it stays until no process of the group is left. A child in a session of its own hands what it
// leaves behind to the person: only the child is the program's. A child let go leaves the record at once.
struct Started {
    struct Entry {
        bool leads_group = false;
        bool reaped = false;
    };
    std::mutex mutex;
    std::map<pid_t, Entry> children;
    bool ended = false;  // end_all_started ran: nothing starts any more
};

Started& started() {
    static auto* instance = new Started;  // reaper threads reach it until the process ends
    return *instance;
}

// A group id names our group only while a process of it lives; once it is empty the number may be given
// again, so a group seen empty is forgotten. Under the record's lock.
bool group_empty(pid_t group) { return ::kill(-group, 0) != 0 && errno == ESRCH; }

void forget_empty_groups(Started& record) {
    std::erase_if(record.children, [](const auto& entry) { return entry.second.reaped && group_empty(entry.first); });
}

void note_reaped(pid_t pid) {
    Started& record = started();
    std::lock_guard lock(record.mutex);
    auto found = record.children.find(pid);
    if (found == record.children.end()) return;
    if (!found->second.leads_group || group_empty(pid)) record.children.erase(found);
    else found->second.reaped = true;
}

void forget_child(pid_t pid) {
    Started& record = started();
    std::lock_guard lock(record.mutex);
    record.children.erase(pid);
}

// Readable from the moment the end is hurried on, so that a wait's poll wakes then.
int hurry_fd() {
    static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    return fd;
}

std::atomic<bool> g_hurried{false};

}  // namespace

void hurry_waits() {
    if (g_hurried.exchange(true)) return;
    uint64_t one = 1;
    if (hurry_fd() >= 0) (void)!::write(hurry_fd(), &one, sizeof one);
}

bool waits_hurried() { return g_hurried.load(); }

void end_all_started() {
    Started& record = started();
    std::lock_guard lock(record.mutex);
    record.ended = true;
    for (const auto& [pid, entry] : record.children) {
        if (entry.leads_group && !(entry.reaped && group_empty(pid))) ::kill(-pid, SIGKILL);
        if (!entry.reaped) ::kill(pid, SIGKILL);
    }
}

Environment persons_environment() {
    Environment environment;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos || equals == 0) continue;
        std::string name(text.substr(0, equals));
        if (find_variable(environment, name) != nullptr) continue;
        environment.emplace_back(std::move(name), std::string(text.substr(equals + 1)));
    }
    for (const auto& [name, persons] : platform::environment::persons_values()) {
        if (persons) set_variable(environment, name, *persons);
        else std::erase_if(environment, [&name](const auto& variable) { return variable.first == name; });
    }
    return environment;
}

void set_variable(Environment& environment, std::string_view name, std::string_view value) {
    for (auto& [existing, old_value] : environment) {
        if (existing == name) {
            old_value = value;
            return;
        }
    }
    environment.emplace_back(std::string(name), std::string(value));
}

const std::string* find_variable(const Environment& environment, std::string_view name) {
    for (const auto& [existing, value] : environment)
        if (existing == name) return &value;
    return nullptr;
}

Child::Child(pid_t pid, bool kill_on_drop, Fd in, Fd out, Fd err)
    : m_pid(pid),
      m_kill_on_drop(kill_on_drop),
      m_stdin(std::move(in)),
      m_stdout(std::move(out)),
      m_stderr(std::move(err)) {}

Child::Child(Child&& other) noexcept
    : m_pid(std::exchange(other.m_pid, -1)),
      m_kill_on_drop(other.m_kill_on_drop),
      m_status(other.m_status),
      m_stdin(std::move(other.m_stdin)),
      m_stdout(std::move(other.m_stdout)),
      m_stderr(std::move(other.m_stderr)) {}

Child::~Child() {
    if (m_pid <= 0 || m_status || !m_kill_on_drop) return;
    ::kill(m_pid, SIGKILL);
    wait();
}

void Child::signal_group(int signal) const {
    // The group outlives its leader while anything it started still runs, so this is allowed after reaping.
    if (m_pid > 0) ::kill(-m_pid, signal);
}

void Child::signal(int signal) const {
    if (m_pid > 0 && !m_status) ::kill(m_pid, signal);
}

std::optional<int> Child::try_wait() {
    if (m_status || m_pid <= 0) return m_status;
    int status = 0;
    pid_t done = ::waitpid(m_pid, &status, WNOHANG);
    if (done == m_pid) m_status = status;
    else if (done < 0 && errno == ECHILD) m_status = 0;  // reaped elsewhere; nothing is left to wait for
    if (m_status) note_reaped(m_pid);
    return m_status;
}

std::optional<int> Child::wait_for(std::chrono::nanoseconds limit) {
    if (auto status = try_wait()) return status;
    if (waits_hurried()) return std::nullopt;
    auto now = Clock::now();
    auto until = limit > Clock::time_point::max() - now ? Clock::time_point::max()
                                                        : now + std::chrono::ceil<std::chrono::milliseconds>(limit);
    // A pidfd turns readable when the child ends, so the wait needs no polling loop.
    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, m_pid, 0)));
    while (true) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
        if (left.count() < 0) left = std::chrono::milliseconds(0);
        if (pidfd) {
            pollfd both[2] = {{pidfd.get(), POLLIN, 0}, {hurry_fd(), POLLIN, 0}};
            int ready = ::poll(both, 2, static_cast<int>(std::min<int64_t>(left.count(), INT32_MAX)));
            if (ready < 0 && errno == EINTR) continue;
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(10)));
        }
        if (auto status = try_wait()) return status;
        if (Clock::now() >= until || waits_hurried()) return std::nullopt;
    }
}

int Child::wait() {
    // A child that cannot be waited for (none started, or reaped elsewhere) must not read as a success.
    constexpr int unknown_status = 255 << 8;
    if (m_status || m_pid <= 0) return m_status.value_or(unknown_status);
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(m_pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    m_status = done == m_pid ? status : unknown_status;
    note_reaped(m_pid);
    return *m_status;
}

std::expected<Child, std::string> spawn(Command command) {
    const Environment environment = command.environment ? std::move(*command.environment) : persons_environment();
    std::optional<std::string> program = resolve_program(command.program, environment);
    if (!program) return std::unexpected(fmt::format("{} not found", command.program.native()));

    SpawnSetup setup;
    Fd parent_in, parent_out, parent_err, child_in, child_out, child_err;
    int failure = wire_stream(setup, command.stdin_stream, STDIN_FILENO, parent_in, child_in);
    if (failure == 0) failure = wire_stream(setup, command.stdout_stream, STDOUT_FILENO, parent_out, child_out);
    if (failure == 0) failure = wire_stream(setup, command.stderr_stream, STDERR_FILENO, parent_err, child_err);
    if (failure == 0 && command.cwd_folder)
        failure = ::posix_spawn_file_actions_addfchdir_np(&setup.m_actions, *command.cwd_folder);
    else if (failure == 0 && command.cwd)
        failure = ::posix_spawn_file_actions_addchdir_np(&setup.m_actions, command.cwd->c_str());
    // Each passed descriptor is copied above every place the child's copies go, so that putting one in its
    // place never closes another still to be put.
    const int first_passed = STDERR_FILENO + 1;
    const int after_passed = first_passed + static_cast<int>(command.passed.size());
    std::vector<Fd> passed;
    for (int fd : command.passed) {
        if (failure != 0) break;
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, after_passed);
        if (copy < 0) failure = errno;
        else passed.emplace_back(copy);
    }
    for (size_t i = 0; i < passed.size() && failure == 0; ++i)
        failure = ::posix_spawn_file_actions_adddup2(&setup.m_actions, passed[i].get(), first_passed + static_cast<int>(i));
    // Libraries open descriptors without close-on-exec (Asio's sockets among them), and another thread may
    // open one between its open and an fcntl: the child closes everything above its standard streams and
    // what it was passed.
    if (failure == 0) failure = ::posix_spawn_file_actions_addclosefrom_np(&setup.m_actions, after_passed);

    // The child starts with no blocked signals and the default SIGPIPE, whatever this process chose.
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t empty, defaults;
    sigemptyset(&empty);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    ::posix_spawnattr_setsigmask(&setup.m_attributes, &empty);
    ::posix_spawnattr_setsigdefault(&setup.m_attributes, &defaults);
    if (command.new_session) {
        flags |= POSIX_SPAWN_SETSID;
    } else if (command.new_group) {
        flags |= POSIX_SPAWN_SETPGROUP;
        ::posix_spawnattr_setpgroup(&setup.m_attributes, 0);
    }
    ::posix_spawnattr_setflags(&setup.m_attributes, flags);
    if (failure != 0) return std::unexpected(std::string(std::strerror(failure)));

    std::vector<std::string> argument_texts;
    argument_texts.reserve(command.args.size() + 1);
    argument_texts.push_back(command.program.native());
    for (std::string& argument : command.args) argument_texts.push_back(std::move(argument));
    std::vector<char*> argv;
    for (std::string& argument : argument_texts) argv.push_back(argument.data());
    argv.push_back(nullptr);

    std::vector<std::string> environment_texts;
    for (const auto& [name, value] : environment) environment_texts.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : environment_texts) envp.push_back(entry.data());
    envp.push_back(nullptr);

    pid_t pid = -1;
    {
        // Held across the start, so that the program's end either finds the child in the record or has
        // already stopped it from starting.
        Started& record = started();
        std::lock_guard lock(record.mutex);
        if (record.ended) return std::unexpected(std::string("the program is ending"));
        failure =
            ::posix_spawn(&pid, program->c_str(), &setup.m_actions, &setup.m_attributes, argv.data(), envp.data());
        if (failure != 0) return std::unexpected(std::string(std::strerror(failure)));
        forget_empty_groups(record);
        record.children[pid] = {command.new_group && !command.new_session, false};
    }
    return Child(pid, command.kill_on_drop, std::move(parent_in), std::move(parent_out), std::move(parent_err));
}

void release(Child child) {
    forget_child(child.pid());
    reap_in_background(std::move(child));
}

void reap_in_background(Child child) { reap_in_background(std::move(child), {}); }

void reap_in_background(Child child, std::function<void(int status)> ended) {
    auto owned = std::make_shared<Child>(std::move(child));
    try {
        // Detached: it touches nothing but the child it holds and what `ended` brings, which the caller keeps
        // for the process's life; the process's end takes it.
        std::thread([owned, ended = std::move(ended)] {
            ::pthread_setname_np(::pthread_self(), "process-reaper");
            const int status = owned->wait();
            try {
                if (ended) ended(status);
            } catch (...) {
                platform::failures::report_current("process reaper: what a child's end runs failed");
            }
        }).detach();
    } catch (const std::system_error&) {
        // No thread to wait with: the child stays a zombie until this process ends.
    }
}

bool group_alive(pid_t group) {
    if (group <= 0) return false;
    // The cheap answer first: no process at all carries the group id.
    if (::kill(-group, 0) != 0 && errno == ESRCH) return false;
    std::error_code error;
    for (fs::directory_iterator it("/proc", error), end; !error && it != end; it.increment(error)) {
        const std::string name = it->path().filename().native();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        auto stat = files::read_regular_prefix(it->path() / "stat", 4096);
        if (!stat) continue;
        // After the command name in parentheses (which may hold anything): state, parent, group.
        size_t close = stat->rfind(')');
        if (close == std::string::npos) continue;
        std::vector<std::string> fields = utf8::split(std::string_view(*stat).substr(close + 2), ' ');
        if (fields.size() < 3) continue;
        if (fields[2] == std::to_string(group) && fields[0] != "Z" && fields[0] != "X") return true;
    }
    return false;
}

bool wait_group_gone(pid_t group, Clock::time_point until) {
    // Members that are not our children give nothing to wait on, so the group is looked at again after
    // short pauses that grow while it lives.
    auto pause = std::chrono::milliseconds(1);
    while (group_alive(group)) {
        auto now = Clock::now();
        if (now >= until || waits_hurried()) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(pause, until - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    return true;
}

std::expected<Finished, std::string> run(Command command, std::chrono::nanoseconds timeout, size_t output_cap,
                                         OutputWatcher watcher) {
    command.stdin_stream = Stream::Null;
    command.stdout_stream = Stream::Pipe;
    command.stderr_stream = Stream::Null;
    command.new_group = true;
    command.kill_on_drop = false;
    auto child = spawn(std::move(command));
    if (!child) return std::unexpected(child.error());

    auto channel = std::make_shared<OneShot>();
    try {
        // Detached: it touches only the pipe it owns and the channel it shares, and ends once the child and
        // its group have gone, which run waits for or kills before it returns.
        std::thread(read_output, child->take_stdout(), output_cap, std::move(watcher), channel).detach();
    } catch (const std::system_error&) {
        channel->finish(std::nullopt);
    }

    bool closed;
    std::optional<std::string> received;
    {
        std::unique_lock lock(channel->mutex);
        auto now = Clock::now();
        if (timeout > Clock::time_point::max() - now) {
            channel->ready.wait(lock, [&] { return channel->closed; });
            closed = true;
        } else {
            closed = channel->ready.wait_until(lock, now + timeout, [&] { return channel->closed; });
        }
        // Decided here: what the reader sends after the group kill below is too late.
        if (closed) received = std::move(channel->message);
    }

    // Killing the group also ends any grandchild that still holds the pipe, which frees the reader. A
    // child that has already exited keeps its exit status.
    child->signal_group(SIGKILL);
    int status = child->wait();
    if (!closed) return std::unexpected(std::string(deadline_passed));
    if (!received) return std::unexpected(std::string("the output could not be read"));
    return Finished{std::move(*received), status};
}

}  // namespace process
