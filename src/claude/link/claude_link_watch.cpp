/*
 * Watches a replaceable list of sessions and sends their updates as frames into the connection's
 * queue. Changes are only noted, as a dirty mark on the session's entry plus a wake-up; one
 * coroutine on the strand then collects the marked entries, has the installed job read each on the
 * blocking pool, and pushes the resulting frames in order. The entries are guarded by a mutex that
 * is not held during a reading, so a result is checked against the current list before it is used.
 * The task ends when the queue is closed.
 */
#include "claude/link/claude_link_watch.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "claude/link/claude_link_wait.hpp"
#include "claude/link/claude_link_watch_fit.hpp"
#include "lib/log.hpp"

namespace claude_link_watch {
namespace {

namespace asio = boost::asio;

// The task waits this long for room in a full queue before it looks again.
constexpr auto queue_room_poll = std::chrono::milliseconds(10);

std::mutex& job_mutex() {
    static std::mutex mutex;
    return mutex;
}

WatchJob& job_slot() {
    static WatchJob job;
    return job;
}

// Returns a copy, so the job runs without this lock, and a job set meanwhile takes effect from the
// next round.
WatchJob current_job() {
    std::lock_guard lock(job_mutex());
    return job_slot();
}

}  // namespace

void set_watch_job(WatchJob job) {
    std::lock_guard lock(job_mutex());
    job_slot() = std::move(job);
}

claude_proto::AgentUp watch_refusal(const std::string& session_id, const std::string& error) {
    claude_proto::AgentUp up;
    auto* update = up.mutable_session_update();
    update->set_session_id(session_id);
    update->set_error(error);
    return up;
}

Watch::Watch(asio::any_io_executor strand, std::shared_ptr<claude_link_conn::FrameQueue> queue,
             uint64_t max_frame_bytes)
    : m_wake(std::make_shared<claude_link_wait::Signal>(strand)),
      m_queue(std::move(queue)),
      m_max_frame_bytes(max_frame_bytes),
      m_strand(strand) {}

void Watch::start() {
    // The lambda's shared pointer keeps the Watch alive until run() ends, so the Watch must
    // already be owned by a shared pointer when this is called.
    asio::co_spawn(
        m_strand, [self = shared_from_this()] { return self->run(); }, asio::detached);
}

void Watch::wake() { m_wake->notify(); }

void Watch::replace_list(const std::vector<std::string>& session_ids) {
    std::vector<std::string> wanted;
    std::vector<std::string> refused;
    // Bounds the linear searches below, whatever length the list has; ids past this point are
    // neither watched nor refused.
    const size_t looked_at = std::min(session_ids.size(), ids_looked_at);
    for (size_t i = 0; i < looked_at; ++i) {
        const std::string& id = session_ids[i];
        // A repeated id takes no second place and gets no second refusal. Were the limit 2, the
        // list a, b, a, c, c would watch a and b and refuse c once.
        if (std::find(wanted.begin(), wanted.end(), id) != wanted.end()) continue;
        if (wanted.size() < sessions_watched_max) wanted.push_back(id);
        else if (std::find(refused.begin(), refused.end(), id) == refused.end()) refused.push_back(id);
    }
    bool added = false;
    {
        std::lock_guard lock(m_mutex);
        // Sessions that stay listed keep their entry object and its dirty mark. One that is
        // dropped and listed again later gets a new object, by which frames_of() tells that an
        // older reading is stale.
        std::erase_if(m_entries, [&](const auto& entry) {
            return std::find(wanted.begin(), wanted.end(), entry.first) == wanted.end();
        });
        for (const std::string& id : wanted)
            if (m_entries.try_emplace(id, std::make_shared<WatchEntry>()).second) added = true;
    }
    for (const std::string& id : refused) {
        lib::log_line(fmt::format("claude link: a watch past {}: busy", sessions_watched_max));
        m_queue->push(watch_refusal(id, "busy"));
    }
    if (added) wake();
}

std::vector<std::string> Watch::watched() const {
    std::lock_guard lock(m_mutex);
    std::vector<std::string> ids;
    for (const auto& [id, entry] : m_entries) ids.push_back(id);
    return ids;
}

std::shared_ptr<WatchEntry> Watch::entry(const std::string& session_id) const {
    std::lock_guard lock(m_mutex);
    auto found = m_entries.find(session_id);
    return found == m_entries.end() ? nullptr : found->second;
}

std::vector<std::pair<std::string, std::shared_ptr<WatchEntry>>> Watch::take_dirty() {
    std::vector<std::pair<std::string, std::shared_ptr<WatchEntry>>> noted;
    std::lock_guard lock(m_mutex);
    for (const auto& [id, entry] : m_entries)
        if (entry->dirty.exchange(false)) noted.emplace_back(id, entry);
    return noted;
}

std::vector<claude_proto::AgentUp> Watch::frames_of(const std::string& id, const std::shared_ptr<WatchEntry>& entry,
                                                    WatchOutcome outcome) {
    {
        std::lock_guard lock(m_mutex);
        auto current = m_entries.find(id);
        // Unwatched meanwhile, or dropped and listed again: this reading is of no use any more.
        if (current == m_entries.end() || current->second != entry) return {};
        // An error ends the watch of this session: its refusal is sent once, and it is read again
        // only after a new list names it.
        if (outcome.kind == WatchOutcome::Kind::error) m_entries.erase(current);
    }
    if (outcome.kind == WatchOutcome::Kind::error) return {watch_refusal(id, outcome.error)};
    if (outcome.kind == WatchOutcome::Kind::nothing) return {};
    return claude_link_watch_fit::update_frames(id, outcome.from, outcome.to, std::move(outcome.records),
                                                std::move(outcome.row), outcome.flag, m_max_frame_bytes);
}

// g++ 12 mishandles locals of a coroutine left by a return or a jump out of nested loops, so the loops here
// are flat and every exit goes through the loop conditions.
asio::awaitable<void> Watch::run() {
    asio::steady_timer timer(m_strand);
    // The job receives this function and may keep it, so it holds the signal weakly and does
    // nothing once the Watch has gone.
    std::weak_ptr<claude_link_wait::Signal> weak_wake = m_wake;
    std::function<void()> wake_fn = [weak_wake] {
        if (auto wake = weak_wake.lock()) wake->notify();
    };
    bool open = true;
    while (open && !m_queue->closed()) {
        // There is no deadline here, so a waiting task notices a closed queue only when woken:
        // closing the queue has to be followed by a wake().
        co_await m_wake->wait_until(claude_link_conn::SteadyTime::max());
        if (m_queue->closed()) break;
        // The pause lets a burst of changes gather. The marks are taken after it, so changes made
        // during the pause join the same reading.
        timer.expires_after(debounce);
        co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
        auto noted = take_dirty();
        WatchJob job = current_job();
        for (size_t i = 0; open && job && i < noted.size(); ++i) {
            std::string id = noted[i].first;
            std::shared_ptr<WatchEntry> entry = noted[i].second;
            std::function<WatchOutcome()> read = [job, id, entry, wake_fn] { return job(id, entry, wake_fn); };
            std::optional<WatchOutcome> outcome =
                co_await claude_link_wait::blocking_job<WatchOutcome>(std::move(read));
            std::vector<claude_proto::AgentUp> frames;
            // No outcome means that the job threw; the session then sends nothing this round and
            // stays watched.
            if (outcome) frames = frames_of(id, entry, std::move(*outcome));
            size_t sent = 0;
            while (open && sent < frames.size()) {
                // The frame is pushed as a copy, so a refused one can be tried again. A failed
                // push means either a closed queue, which ends all the loops through `open`, or a
                // full one, which is tried again after a short sleep without skipping a frame.
                if (m_queue->push(frames[sent])) {
                    ++sent;
                } else if (m_queue->closed()) {
                    open = false;
                } else {
                    timer.expires_after(queue_room_poll);
                    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
                }
            }
        }
    }
}

}  // namespace claude_link_watch
