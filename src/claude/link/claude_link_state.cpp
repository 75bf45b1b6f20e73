/*
 * Holds the link's process-wide records behind one lock, with the flags and the kick that tell the
 * connection loop to look at them. A turn event stays in the book until a heartbeat
 * acknowledgement covers it, and a reconnect queues again what the service's resume marks show as
 * lacking. Writers change the records or a flag first and notify the kick afterwards, so the woken
 * loop finds the change. The usage probe has its own lock and running mark, apart from the link's
 * records.
 */
#include "claude/link/claude_link_state.hpp"

#include "claude/link/claude_link_book.hpp"

#include "base/runtime.hpp"
#include "lib/log.hpp"

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/steady_timer.hpp>

namespace claude_link_state {

locked::Locked<LinkState> lock_link() {
    static auto* mutex = new std::mutex;  // never destroyed: the link's strand and turn threads book until the end
    static auto* state = new LinkState;
    return locked::Locked<LinkState>(*mutex, *state);
}

bool wait_until_written(std::chrono::nanoseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        {
            auto state = lock_link();
            // Being offline counts as done, since nothing queued could leave. `writing` is looked
            // at too because a frame taken from `pending` may still be on its way to the socket.
            if (!state->online || (state->pending.empty() && state->writing == 0)) return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        // The sender takes the lock for each batch; a short look now and then costs it nothing.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void reset_link_state() {
    std::function<void()> close_queues;
    {
        auto state = lock_link();
        state->online = false;
        state->pending.clear();
        state->marks.clear();
        state->sent.clear();
        state->book.clear();
        // Taken out under the lock but called after it is released, so that the callback may take
        // the link's lock itself. A moved-from function has no specified content, hence the
        // explicit null.
        close_queues = std::move(state->close_queues);
        state->close_queues = nullptr;
    }
    if (close_queues) close_queues();
}

// Example: with `after` 5, a last booked entry of 7 and 9 as the last sent, the result is 10. Only
// the last booked entry is read, so a turn's entries must stay in ascending order. The number is
// not reserved: a second call before anything is booked or sent gives the same one.
uint32_t next_seq(uint64_t turn_id, uint32_t after) {
    auto state = lock_link();
    uint32_t last = after;
    if (auto found = state->book.find(turn_id); found != state->book.end() && !found->second.empty())
        last = std::max(last, found->second.back().seq);
    if (auto found = state->sent.find(turn_id); found != state->sent.end()) last = std::max(last, found->second);
    return last + 1;
}

void replay_book(LinkState& state, const google::protobuf::RepeatedPtrField<claude_proto::AgentTurnMark>& resume) {
    // The book is moved out and filled anew, so a turn without a mark drops out simply by not
    // being put back.
    auto book = std::move(state.book);
    state.book.clear();
    for (auto& [turn_id, entries] : book) {
        std::optional<uint32_t> mark;
        for (const auto& each : resume)
            if (each.turn_id() == turn_id) {
                mark = each.seq();
                break;
            }
        if (!mark) continue;
        std::vector<BookEntry> kept;
        for (auto& entry : entries) {
            // The mark is the last number the service has. With mark 4 and entries 3, 4, 5 and 6,
            // the entries 5 and 6 are queued again and stay booked, and `sent` becomes 6.
            if (entry.seq <= *mark) continue;
            // Booked under an earlier connection's limit, it must fit this one's, or the send rule drops it.
            claude_link_book::fit_to_frame(*entry.frame.mutable_turn_event(), state.max_frame_bytes);
            state.pending.push_back(entry.frame);
            state.sent[turn_id] = entry.seq;
            kept.push_back(std::move(entry));
        }
        if (!kept.empty()) state.book[turn_id] = std::move(kept);
    }
}

void prune_book(LinkState& state) {
    if (state.marks.empty()) return;
    // Snapshots are consumed oldest first, so each acknowledgement must match one queued
    // heartbeat, in order. What was sent after that heartbeat is not in its snapshot and stays
    // booked.
    Marks snapshot = std::move(state.marks.front());
    state.marks.pop_front();
    for (const auto& [turn_id, seq] : snapshot) {
        auto found = state.book.find(turn_id);
        if (found != state.book.end()) {
            std::erase_if(found->second, [seq](const BookEntry& entry) { return entry.seq <= seq; });
            if (found->second.empty()) state.book.erase(found);
        }
        auto sent = state.sent.find(turn_id);
        // The turn's last number is forgotten only if nothing was sent since the snapshot and
        // nothing is booked. With a snapshot of 5 and `sent` at 6 it stays, so that next_seq still
        // goes on from 6.
        if (sent != state.sent.end() && sent->second == seq && !state.book.contains(turn_id)) state.sent.erase(sent);
    }
}

std::atomic<bool>& primary_flag() {
    static std::atomic<bool> flag{false};
    return flag;
}

std::atomic<bool>& state_changed() {
    static std::atomic<bool> flag{false};
    return flag;
}

kick::Kick& state_kick() {
    static auto* instance = new kick::Kick;  // never destroyed: turn threads notify it until the process ends
    return *instance;
}

TurnStop turn_stop(uint32_t reason) {
    // 4 passes as it is and 5 becomes `unsaid`. Numbers without an enumerator, such as 2, are
    // valid values because the enum has a fixed underlying type.
    return reason > static_cast<uint32_t>(TurnStop::highest) ? TurnStop::unsaid : static_cast<TurnStop>(reason);
}

void mark_state_changed() {
    state_changed().store(true);
    state_kick().notify();
}

void queue_while_online(claude_proto::AgentUp frame) {
    {
        auto state = lock_link();
        if (state->online) state->pending.push_back(std::move(frame));
    }
    state_kick().notify();
}

std::atomic<bool>& on_the_line() {
    static std::atomic<bool> flag{false};
    return flag;
}

namespace {

struct Throttle {
    std::mutex mutex;
    std::optional<std::chrono::steady_clock::time_point> last_start;
};

Throttle& throttle() {
    static Throttle* instance = new Throttle;  // read by detached threads until the process ends
    return *instance;
}

}  // namespace

std::atomic<bool>& probe_running() {
    static std::atomic<bool> flag{false};
    return flag;
}

bool spawn_usage_probe(const std::function<void()>& probe, std::chrono::steady_clock::time_point now) {
    {
        auto& t = throttle();
        std::lock_guard lock(t.mutex);
        // The cast cuts off fractions: 59.9 s counts as 59 and is refused, 60 s is let through.
        // The first probe has no earlier start to wait for.
        if (t.last_start && std::chrono::duration_cast<std::chrono::seconds>(now - *t.last_start).count() < 60)
            return false;
        // Setting the mark and testing it are one step, so two callers cannot both start a probe.
        // A refusal here leaves `last_start` alone and does not lengthen the minute.
        if (probe_running().exchange(true)) return false;
        t.last_start = now;
    }
    try {
        runtime::post_blocking([probe] {
            // The probe clears the mark itself; an absent or throwing probe must not leave it set.
            try {
                if (probe) probe();
                else probe_running().store(false, std::memory_order_release);
            } catch (...) {
                probe_running().store(false, std::memory_order_release);
            }
        });
    } catch (...) {
        // Not queued: nothing runs, so nothing would ever clear the mark.
        probe_running().store(false, std::memory_order_release);
        return false;
    }
    return true;
}

namespace {

// Only this timer's own handler touches it once it is armed, so the run time's threads never share it.
void watch_usage(const std::shared_ptr<boost::asio::steady_timer>& timer, std::function<void()> probe,
                 std::chrono::steady_clock::duration period) {
    // The handler owns the timer through its shared pointer and arms it again after each firing,
    // so the chain keeps itself alive. Being off the line skips a probe but not the next arming;
    // an error, such as a cancelled wait, ends the chain. The first probe comes one full period
    // after the start.
    timer->expires_after(period);
    timer->async_wait([timer, probe = std::move(probe), period](const boost::system::error_code& error) mutable {
        if (error) return;
        if (on_the_line().load()) spawn_usage_probe(probe);
        watch_usage(timer, std::move(probe), period);
    });
}

}  // namespace

void start_usage_watchdog(std::function<void()> probe, std::chrono::steady_clock::duration period) {
    watch_usage(std::make_shared<boost::asio::steady_timer>(runtime::io()), std::move(probe), period);
}

}  // namespace claude_link_state
