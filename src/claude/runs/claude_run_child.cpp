#include "claude/runs/claude_run_child.hpp"

#include "claude/proto/claude_proto.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "claude/runs/claude_workdir.hpp"

namespace fs = std::filesystem;

namespace claude_run_child {
namespace {

// A folder name read as a decimal turn id with an optional "+"; a negative number names no turn.
bool parse_unsigned(const std::string& name, uint64_t& value) {
    std::string_view text = name;
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty() || text.front() == '+' || text.front() == '-') return false;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    return error == std::errc() && end == text.data() + text.size();
}

using Clock = std::chrono::steady_clock;

// Whether a spawn error means the program is missing or may not be run, as opposed to a passing fault.
bool is_missing(const std::string& error) {
    return error.ends_with(" not found") || error == std::strerror(ENOENT) || error == std::strerror(EACCES);
}

void write_prompt(int fd, std::string prompt) {
    // A child that closed its input must not take the process down with SIGPIPE: the write fails instead.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
    claude_shell::Fd in(fd);
    size_t written = 0;
    while (written < prompt.size()) {
        ssize_t n = ::write(in.get(), prompt.data() + written, prompt.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    in.reset();
    // Take a SIGPIPE this write raised, so that it is not left pending.
    timespec none{0, 0};
    while (sigtimedwait(&pipe_signal, nullptr, &none) == SIGPIPE) {
    }
}

std::string read_stderr(int fd) {
    claude_shell::Fd err(fd);
    std::string kept;
    std::array<char, 8192> chunk{};
    while (true) {
        ssize_t n = ::read(err.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (kept.size() < stderr_cap)
            kept.append(chunk.data(), std::min(static_cast<size_t>(n), stderr_cap - kept.size()));
    }
    return utf8::lossy(kept);
}

}  // namespace

LineSplitter::Fed LineSplitter::feed(std::string_view bytes, const LineSink& sink) {
    Fed fed;
    while (!bytes.empty()) {
        const void* found = std::memchr(bytes.data(), '\n', bytes.size());
        if (found == nullptr) {
            if (m_skipping) return fed;
            if (m_partial.size() + bytes.size() > m_cap) {
                m_skipping = true;
                std::string().swap(m_partial);  // give the memory back at once
            } else {
                m_partial.append(bytes);
            }
            return fed;
        }
        size_t length = static_cast<size_t>(static_cast<const char*>(found) - bytes.data());
        std::string_view piece = bytes.substr(0, length);
        bytes.remove_prefix(length + 1);
        ++fed.ended;
        if (m_skipping) {
            m_skipping = false;
            continue;
        }
        bool stop = false;
        if (m_partial.empty()) {
            stop = piece.size() <= m_cap && sink(piece);  // the usual case: no copy at all
        } else if (m_partial.size() + piece.size() <= m_cap) {
            m_partial.append(piece);
            stop = sink(m_partial);
        }
        m_partial.clear();
        if (stop) {
            fed.stopped = true;
            return fed;
        }
    }
    return fed;
}

void LineSplitter::finish(const LineSink& sink) {
    if (!m_skipping && !m_partial.empty()) (void)sink(m_partial);
    m_partial.clear();
    m_skipping = false;
}

void kill_group(claude_shell::Child& child, pid_t pid, int signal) {
    if (pid > 1) {
        ::kill(-pid, signal);
        return;
    }
    if (!child.try_wait()) child.signal(SIGKILL);
}

void stop_child(claude_shell::Child& child, pid_t pid, Timing timing) {
    auto stop_deadline = Clock::now() + timing.grace;
    kill_group(child, pid, SIGINT);
    if (child.wait_for(timing.grace)) {
        // The CLI went in time, but what it started in its group (a background shell) may ignore SIGINT
        // and must not outlive the turn: whatever still lives at the stop deadline is killed.
        if (pid > 1 && !process::wait_group_gone(pid, stop_deadline)) kill_group(child, pid, SIGKILL);
        return;
    }
    kill_group(child, pid, SIGKILL);
    (void)child.wait_for(timing.grace);
}

ChildRun run_child(claude_shell::Command command, std::string prompt, kick::Kick& stop, Clock::time_point deadline,
                   std::chrono::nanoseconds idle, const LineSink& sink, Timing timing) {
    using claude_run_end::RunHow;
    auto spawned = claude_shell::spawn(std::move(command));
    if (!spawned) return {RunHow::not_started(spawned.error(), is_missing(spawned.error())), ""};
    claude_shell::Child child = std::move(*spawned);
    pid_t pid = child.pid();
    claude_shell::Fd in = child.take_stdin();
    claude_shell::Fd out = child.take_stdout();
    claude_shell::Fd err = child.take_stderr();
    if (!in || !out || !err) {
        stop_child(child, pid, timing);
        return {RunHow::not_started(std::strerror(EPIPE), false), ""};
    }

    // Both detached: each touches only its own end of a pipe and what it shares by pointer, and ends once the
    // child has gone, which the run waits for or kills before it returns.
    std::thread(write_prompt, in.release(), std::move(prompt)).detach();
    auto stderr_promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> stderr_text = stderr_promise->get_future();
    std::thread([stderr_promise, fd = err.release()] {
        try {
            stderr_promise->set_value(read_stderr(fd));
        } catch (...) {
            // A failed reader counts as no standard error.
        }
    }).detach();

    // The stop notifier wakes the poll below through an eventfd; the waker keeps it open while it may run.
    auto wake = std::make_shared<claude_shell::Fd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    stop.set_waker([wake] {
        uint64_t one = 1;
        if (*wake) (void)!::write(wake->get(), &one, sizeof one);
    });
    struct WakerReset {
        kick::Kick& stop;
        ~WakerReset() { stop.set_waker({}); }
    } waker_reset{stop};

    std::optional<RunHow> how;
    bool stopped = false;
    LineSplitter lines;
    std::array<char, 65536> chunk{};
    auto idle_mark = Clock::now() + idle;
    bool output_open = true;
    while (output_open) {
        if (stop.try_take()) {
            stop_child(child, pid, timing);
            how = RunHow::cancelled();
            stopped = true;
            break;
        }
        auto now = Clock::now();
        auto until = std::min(deadline, idle_mark);
        if (now >= until) {
            stop_child(child, pid, timing);
            how = RunHow::timed_out(now >= deadline ? "deadline" : "idle");
            stopped = true;
            break;
        }
        auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
        std::array<pollfd, 2> fds{pollfd{out.get(), POLLIN, 0}, pollfd{wake->get(), POLLIN, 0}};
        int ready = ::poll(fds.data(), fds.size(), static_cast<int>(std::min<int64_t>(left, 60'000)));
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;  // an error of the wait ends the reading like the end of output
        }
        if (fds[1].revents != 0) {
            uint64_t count = 0;
            (void)!::read(wake->get(), &count, sizeof count);
        }
        if (fds[0].revents == 0) continue;
        ssize_t n = ::read(out.get(), chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lines.finish(sink);  // the last line may lack its line feed
            break;
        }
        LineSplitter::Fed fed = lines.feed(std::string_view(chunk.data(), static_cast<size_t>(n)), sink);
        // Any line counts as a sign of life, also one too long to be handled.
        if (fed.ended > 0) idle_mark = Clock::now() + idle;
        if (fed.stopped) output_open = false;  // lines after the result line are never read
    }
    out.reset();

    if (!stopped) {
        if (auto status = child.wait_for(timing.grace)) {
            how = RunHow::ended(WIFEXITED(*status) ? std::optional<int32_t>(WEXITSTATUS(*status)) : std::nullopt);
        } else {
            stop_child(child, pid, timing);
            how = RunHow::ended(std::nullopt);
        }
    }
    std::string text;
    if (stderr_text.wait_for(timing.grace) == std::future_status::ready) {
        try {
            text = stderr_text.get();
        } catch (const std::future_error&) {
            // The reader failed: no standard error.
        }
    }
    return {std::move(*how), std::move(text)};
}

fs::path run_folder_path(const fs::path& base, uint64_t number) { return base / "run" / std::to_string(number); }

void remove_run_folder(const fs::path& claude_dir, uint64_t turn_id) {
    // The run folder is opened from the data root down, so that a link put at one of its names never leads
    // the removal elsewhere.
    if (auto run = claude_workdir::open_dir(claude_dir, "run"))
        (void)files::remove_tree_at(run->get(), std::to_string(turn_id));
}

void sweep_run_folder(const fs::path& claude_dir, const std::vector<uint64_t>& running) {
    auto run = claude_workdir::open_dir(claude_dir, "run");
    if (!run) return;
    auto names = files::names_in(run->get());
    if (!names) return;
    for (const std::string& name : *names) {
        if (!utf8::is_valid(name)) continue;
        uint64_t number = 0;
        if (parse_unsigned(name, number) && std::find(running.begin(), running.end(), number) != running.end())
            continue;
        (void)files::remove_tree_at(run->get(), name);
    }
}

}  // namespace claude_run_child

namespace claude_run_child {
namespace {

std::string size_text(uint64_t size) {
    if (size >= 1048576) return fmt::format("{:.1f} MB", static_cast<double>(size) / 1048576.0);
    if (size > 1023) return fmt::format("{} KB", (size + 512) / 1024);
    return fmt::format("{} B", size);
}

}  // namespace

bool is_new_context(const claude_proto::AgentContextMessage& message, uint64_t mark_ms,
                    const std::vector<uint64_t>& own, const claude_proto::AgentContextMessage& ask) {
    return message.at_ms() > mark_ms && std::find(own.begin(), own.end(), message.id()) == own.end() &&
           message.id() != ask.id();
}

std::string context_text(const claude_proto::AgentContextMessage& message) {
    std::string author(utf8::trim(message.author()));
    if (author.empty()) author = message.from_claude() ? "Claude" : "Someone";
    std::string text = fmt::format("{}: {}", author, utf8::trim(message.text()));
    for (const auto& file : message.files())
        text += fmt::format("\n[file {}: «{}», {}, {}]", file.id(), utf8::trim(file.name()), utf8::trim(file.mime()),
                            size_text(file.size()));
    return text;
}

std::optional<TurnPrompt> turn_prompt(const claude_proto::AgentTurnStart& turn, uint64_t mark_ms,
                                      const std::vector<uint64_t>& own) {
    if (!turn.has_ask()) return std::nullopt;
    TurnPrompt made;
    made.newest_ms = std::max(mark_ms, turn.ask().at_ms());
    for (const auto& message : turn.context()) {
        if (!is_new_context(message, mark_ms, own, turn.ask())) continue;
        made.prompt += context_text(message);
        made.prompt += "\n\n";
        made.newest_ms = std::max(made.newest_ms, message.at_ms());
    }
    made.prompt += context_text(turn.ask());
    return made;
}

}  // namespace claude_run_child
