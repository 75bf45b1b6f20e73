#pragma once
// The session watch of one connection: the sessions the service follows (at most 16), their entries shared
// with the transcript watcher, and the task that reads changed sessions and queues their updates. The
// registry and entries may be touched from any thread; the task runs on the connection's strand and its
// reads on the blocking pool.

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "claude/link/claude_link_conn.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/sessions/claude_watch.hpp"

namespace claude_link_wait {
class Signal;
}

namespace claude_link_watch {

inline constexpr size_t ids_looked_at = 64;
inline constexpr size_t sessions_watched_max = 16;
// Writes to a transcript close together are read once.
inline constexpr auto debounce = std::chrono::milliseconds(200);

// The entries and outcomes of the transcript watcher's reading job.
using claude_watch::WatchEntry;
using claude_watch::WatchOutcome;

// Reads a session from where its entry's state stopped; `wake` wakes the watch task (any thread).
using WatchJob = std::function<WatchOutcome(const std::string& session_id, const std::shared_ptr<WatchEntry>& entry,
                                            const std::function<void()>& wake)>;

// The job every connection's watch uses; set once at start-up by the agent plugin. Until then watched
// sessions are never read.
void set_watch_job(WatchJob job);

// One connection's watch: the registry, its wake and the connection's frame limit.
class Watch : public std::enable_shared_from_this<Watch> {
public:
    Watch(boost::asio::any_io_executor strand, std::shared_ptr<claude_link_conn::FrameQueue> queue,
          uint64_t max_frame_bytes);

    // Starts the task on the strand; it ends when the queue is closed.
    void start();
    // Wakes the task (any thread).
    void wake();

    // The dispatcher's step for AgentSessionWatch: the watch list becomes these ids.
    void replace_list(const std::vector<std::string>& session_ids);

    // For tests: the watched ids.
    std::vector<std::string> watched() const;
    std::shared_ptr<WatchEntry> entry(const std::string& session_id) const;

private:
    boost::asio::awaitable<void> run();
    std::vector<std::pair<std::string, std::shared_ptr<WatchEntry>>> take_dirty();
    // The frames of one reading, and the registry's change for an error.
    std::vector<claude_proto::AgentUp> frames_of(const std::string& id, const std::shared_ptr<WatchEntry>& entry,
                                                 WatchOutcome outcome);

    mutable std::mutex m_mutex;
    std::map<std::string, std::shared_ptr<WatchEntry>> m_entries;
    std::shared_ptr<claude_link_wait::Signal> m_wake;
    std::shared_ptr<claude_link_conn::FrameQueue> m_queue;
    uint64_t m_max_frame_bytes;
    boost::asio::any_io_executor m_strand;
};

// An update with only the session id and the error.
claude_proto::AgentUp watch_refusal(const std::string& session_id, const std::string& error);

}  // namespace claude_link_watch
