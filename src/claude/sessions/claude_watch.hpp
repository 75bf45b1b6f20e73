#pragma once
// The transcript watcher: one inotify descriptor for the whole process, a thread "claude-watch" that waits
// on it and calls the callback of each registered file, and the job that reads what is new in a watched
// session's transcript. The job is blocking (a blocking worker runs it); the registry may be used from any
// thread; callbacks run on the watcher's thread and touch only atomics and a wake-up. The job's results go
// back to its caller, and the frames it sends on its own to the sink that the agent's setup hands in.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_sessions_read.hpp"

namespace claude_watch {

// One watched session, shared by the link's registry, its watch task and the transcript watcher.
struct WatchEntry {
    std::atomic<bool> dirty{true};  // the session must be read
    std::atomic<bool> gone{false};  // the watched file was deleted, moved away or revoked
    // The reading job's own state and file registration, of a type only the job knows.
    std::mutex reader_lock;
    std::shared_ptr<void> reader;
};

// What one read of a session gives.
struct WatchOutcome {
    enum class Kind { nothing, error, records };
    Kind kind = Kind::nothing;
    std::string error;
    std::vector<claude_proto::TranscriptEvent> records;
    std::optional<claude_proto::SessionRow> row;
    uint64_t from = 0;
    uint64_t to = 0;
    bool flag = false;
};

// Takes the frames the job sends on its own (a session's background tasks); any thread.
using FrameSink = std::function<void(claude_proto::AgentUp frame)>;

// Set once at start-up by the agent plugin: the link queues the frames while it is online. Until then
// they are dropped.
void set_frame_sink(FrameSink sink);

// At most this many files are watched at once, to keep the number of kernel watches small.
inline constexpr size_t watches_max = 32;

// Called with `gone` when the file was deleted, moved away or unmounted.
using FileCallback = std::function<void(bool gone)>;

// One registered file. Dropping it ends its registration; the kernel watch of the file's inode ends with
// its last registration (one inode gives one watch descriptor however often it is added).
class FileWatch {
public:
    FileWatch(uint64_t id, int descriptor) : m_id(id), m_descriptor(descriptor) {}
    FileWatch(FileWatch&& other) noexcept;
    FileWatch& operator=(FileWatch&& other) noexcept;
    FileWatch(const FileWatch&) = delete;
    FileWatch& operator=(const FileWatch&) = delete;
    ~FileWatch();

private:
    void release();
    uint64_t m_id = 0;
    int m_descriptor = -1;
};

// Registers the file (not following a final link); the error is "no kqueue", "too many files watched" or
// the system's.
std::expected<FileWatch, std::string> watch_file(const std::string& path, FileCallback callback);

// Starts the queue and its thread ("claude-watch"), once per process.
void start_watcher();
// The program's exit: the thread ends at its next wait and is joined; no callback runs after this. Any
// thread but the watcher's own callbacks.
void stop_watcher();

// Hands a read of the kernel queue to the registered callbacks; an overflow (events were lost) calls every
// callback, so that every watched file is read again. The watcher thread's step, open for tests.
void deliver_events(std::string_view bytes);

// For tests: the registrations now held.
size_t registered_count();

// Reads what is new in the session's transcript since the entry's last read and makes sure the file is
// watched (which sets `dirty` and calls `wake` on every change). New lines longer than `line_cap` with their
// LF are skipped whole.
WatchOutcome watch_session(const std::string& session_id, const std::shared_ptr<WatchEntry>& entry,
                           const std::function<void()>& wake, uint64_t line_cap = claude_sessions_read::line_cap_bytes);

}  // namespace claude_watch
