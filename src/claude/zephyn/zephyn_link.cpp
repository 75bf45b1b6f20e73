/*
 * Carries asks and their answers in pieces over the agent link, with a mutex-guarded table holding
 * what is in transit. handle_down routes each frame: pieces gather in a table entry until the
 * announced size is reached, then spawn_answer hands the request to a job. The job ends in
 * finish_answer, which stores the answer, sends its first piece and starts a timer, or in
 * abandon_answer, which frees the slot; later pieces go out on pull. The generation number ties a
 * job and its timer to one entry, since a call id can be used again.
 */
#include "claude/zephyn/zephyn_link.hpp"

#include "base/runtime.hpp"
#include "claude/zephyn/zephyn_scope.hpp"
#include "claude/zephyn/claude_proto_zephyn.hpp"
#include "lib/log.hpp"

#include <boost/asio/steady_timer.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>

namespace zephyn_link {
namespace {

using claude_proto_zephyn::ZephynChunk;
using claude_proto_zephyn::ZephynDown;
using claude_proto_zephyn::ZephynUp;

// The mutex guards env as a whole. Readers copy out the member they need and let go of the lock
// before using it, so a callback is not run while it is held.
struct Given {
    std::mutex mutex;
    Env env;
};

Given& given() {
    static auto* instance = new Given;  // read by link, pool and timer threads until the process ends
    return *instance;
}

std::chrono::nanoseconds second_length() {
    std::lock_guard lock(given().mutex);
    return given().env.second;
}

// An unset callback counts as off, so before setup each piece is answered "off".
bool files_switch_on() {
    std::function<bool()> files_allowed;
    {
        std::lock_guard lock(given().mutex);
        files_allowed = given().env.files_allowed;
    }
    return files_allowed && files_allowed();
}

// The first number given is 1, so the default generation 0 matches no entry made here.
uint64_t next_generation() {
    static std::atomic<uint64_t> counter{0};
    return ++counter;
}

// Removes the entry only when it is the one the caller was made for.
void remove_generation(PendingTable& table, uint64_t call_id, uint64_t generation) {
    auto found = table.find(call_id);
    if (found != table.end() && found->second.generation == generation) table.erase(found);
}

// Everything is decided under the table lock, leaving one of three results: an error code, the
// next offset wanted, or a job to start.
void handle_chunk(const ZephynReplyTo& reply, const ZephynChunk& chunk) {
    if (!files_switch_on()) {
        send_error(reply, "off");
        return;
    }
    const uint64_t call_id = reply.call_id;
    const SteadyTime now = std::chrono::steady_clock::now();
    std::optional<AnswerJob> job;
    std::optional<uint64_t> next;
    std::string_view error;
    {
        auto table = lock_pending();
        // Purging comes before the count below, so that idle entries don't make a new ask "busy".
        drop_stale_asks(*table, now);
        if (chunk.size() > max_ask_bytes) {
            remove_unless_running(*table, call_id);
            error = "too_large";
        } else if (chunk.offset() == 0 && !table->contains(call_id) && table->size() > busy_after_entries) {
            error = "busy";
        } else {
            if (chunk.offset() == 0 && !table->contains(call_id)) {
                PendingAsk fresh;
                // The size check above has already capped this reservation at max_ask_bytes.
                fresh.request.reserve(chunk.size());
                fresh.total = chunk.size();
                fresh.touched = now;
                fresh.generation = next_generation();
                table->emplace(call_id, std::move(fresh));
            }
            auto found = table->find(call_id);
            // Pieces must arrive in order, without gaps or repeats, and keep announcing the same
            // total. With a total of 100000 and 49152 bytes received, just offset 49152 fits;
            // sending offset 0 again fails and drops the partly gathered ask.
            bool fits = found != table->end() && !found->second.running && !found->second.answer &&
                        found->second.total == chunk.size() && found->second.request.size() == chunk.offset() &&
                        chunk.data().size() <= max_piece_bytes;
            if (!fits) {
                remove_unless_running(*table, call_id);
                error = "bad_ask";
            } else {
                PendingAsk& entry = found->second;
                entry.request.append(chunk.data());
                entry.touched = now;
                if (entry.request.size() < entry.total) {
                    next = entry.request.size();
                } else {
                    // Set under the same lock that saw the last byte: from here further pieces are
                    // refused and the idle purge passes the entry by while the job has its bytes.
                    entry.running = true;
                    job = AnswerJob{std::move(entry.request), reply, call_id, entry.generation};
                    entry.request = std::string();
                }
            }
        }
    }
    // Replies wait until the table lock is released. spawn_answer may fall through to
    // abandon_answer, which takes that lock again, and a std::mutex locked twice by one thread
    // would deadlock.
    if (!error.empty()) send_error(reply, error);
    else if (next) send_step(reply, [&](ZephynUp& up) { up.set_next_offset(*next); });
    else if (job) spawn_answer(std::move(*job));
}

// Pulling leaves the answer in place and renews its idle time, so the same offset can be pulled
// again. An entry still gathering or running has no answer yet and gives "unknown_call".
void handle_pull(const ZephynReplyTo& reply, uint64_t offset) {
    std::optional<ZephynChunk> piece;
    {
        auto table = lock_pending();
        auto found = table->find(reply.call_id);
        if (found != table->end() && found->second.answer) {
            found->second.touched = std::chrono::steady_clock::now();
            piece = answer_chunk(*found->second.answer, offset);
        }
    }
    if (!piece) {
        send_error(reply, "unknown_call");
        return;
    }
    send_step(reply, [&](ZephynUp& up) { *up.mutable_chunk() = std::move(*piece); });
}

// A running entry is just marked and keeps its slot until its job ends, because the job looks it
// up again. An unknown call id is also answered done, so a repeated cancel does no harm.
void handle_cancel(const ZephynReplyTo& reply) {
    {
        auto table = lock_pending();
        auto found = table->find(reply.call_id);
        if (found != table->end()) {
            if (found->second.running) found->second.stopped = true;
            else table->erase(found);
        }
    }
    send_step(reply, [](ZephynUp& up) { up.set_done(true); });
}

// One wait of a keeper, then its look.
void keep_after(std::shared_ptr<boost::asio::steady_timer> timer, uint64_t call_id, uint64_t generation,
                std::chrono::nanoseconds wait) {
    timer->expires_after(wait);
    // The handler's copy of the pointer keeps the timer alive while it waits; when no further wait
    // is armed, the last copy goes and the timer with it.
    timer->async_wait([timer, call_id, generation](const boost::system::error_code& failed) {
        if (failed) return;
        std::optional<std::chrono::nanoseconds> again;
        try {
            // The lock is a temporary that ends with this statement, so the next wait is armed
            // without it.
            again = keeper_look(*lock_pending(), call_id, generation, std::chrono::steady_clock::now());
        } catch (...) {
            return;
        }
        if (again) keep_after(timer, call_id, generation, *again);
    });
}

}  // namespace

locked::Locked<PendingTable> lock_pending() {
    static auto* mutex = new std::mutex;  // never destroyed: jobs and keepers reach it until the process ends
    static auto* table = new PendingTable;
    return locked::Locked<PendingTable>(*mutex, *table);
}

void send_step(const ZephynReplyTo& reply, const std::function<void(ZephynUp&)>& step) {
    claude_proto::AgentUp up;
    ZephynUp* zephyn = up.mutable_zephyn();
    zephyn->set_ask_id(reply.ask_id);
    zephyn->set_call_id(reply.call_id);
    step(*zephyn);
    if (reply.sender) (void)reply.sender(std::move(up));
}

void send_error(const ZephynReplyTo& reply, std::string_view code) {
    send_step(reply, [code](ZephynUp& up) { up.set_error(std::string(code)); });
}

// The full size goes with every piece, so the receiver can tell when it has everything. An answer
// of 100000 bytes goes out as 49152, 49152 and 1696 bytes from offsets 0, 49152 and 98304; offset
// 100000 gives a piece without data.
ZephynChunk answer_chunk(std::string_view answer, uint64_t offset) {
    ZephynChunk chunk;
    chunk.set_offset(offset);
    chunk.set_size(answer.size());
    if (offset < answer.size()) {
        size_t from = static_cast<size_t>(offset);
        chunk.set_data(std::string(answer.substr(from, std::min(max_piece_bytes, answer.size() - from))));
    }
    return chunk;
}

void remove_unless_running(PendingTable& table, uint64_t call_id) {
    auto found = table.find(call_id);
    if (found != table.end() && !found->second.running) table.erase(found);
}

void drop_stale_asks(PendingTable& table, SteadyTime now) {
    const std::chrono::nanoseconds idle = idle_time();
    std::erase_if(table, [&](const auto& item) {
        const PendingAsk& entry = item.second;
        // A last touch in the future keeps the entry.
        return !entry.running && entry.touched <= now && now - entry.touched >= idle;
    });
}

void end_of_connection() {
    auto table = lock_pending();
    for (auto at = table->begin(); at != table->end();) {
        if (at->second.running) {
            at->second.stopped = true;
            ++at;
        } else {
            at = table->erase(at);
        }
    }
}

// The switch is read before the table is locked, so its callback does not run under the table
// lock.
bool ask_still_wanted(uint64_t call_id) {
    if (!files_switch_on()) return false;
    auto table = lock_pending();
    auto found = table->find(call_id);
    return found != table->end() && !found->second.stopped;
}

void handle_down(const ZephynDown& frame, Send sender) {
    ZephynReplyTo reply{std::move(sender), frame.ask_id(), frame.call_id()};
    switch (frame.step_case()) {
        case ZephynDown::kChunk: handle_chunk(reply, frame.chunk()); return;
        case ZephynDown::kPull: handle_pull(reply, frame.pull()); return;
        case ZephynDown::kCancel: handle_cancel(reply); return;
        case ZephynDown::STEP_NOT_SET: send_error(reply, "bad_ask"); return;
    }
    // Reached when step_case gives a value outside the cases listed above.
    send_error(reply, "bad_ask");
}

void spawn_answer(AnswerJob job) {
    Starter starter;
    {
        std::lock_guard lock(given().mutex);
        starter = given().env.job_starter;
    }
    // Sharing the job lets the starter copy its task without copying a request of many megabytes,
    // and keeps the ids and sender at hand for abandon_answer if the starter throws.
    auto held = std::make_shared<AnswerJob>(std::move(job));
    try {
        if (!starter) throw std::runtime_error("no job starter");
        starter([held] { claude_proto_zephyn::answer_ask(std::move(*held)); });
        return;
    } catch (...) {
        lib::log_caught("zephyn: an ask's answer job");
    }
    // Nobody will ever end this entry's run: free its slot, and let the service try again later.
    lib::log_line("zephyn: an ask not started: answered busy");
    abandon_answer(*held);
}

void abandon_answer(const AnswerJob& job) {
    // The table lock ends with this statement, before the reply is sent.
    remove_generation(*lock_pending(), job.call_id, job.generation);
    send_error(job.reply, "busy");
}

void finish_answer(const AnswerJob& job, std::optional<std::string> encoded) {
    std::optional<ZephynChunk> first;
    {
        auto table = lock_pending();
        auto found = table->find(job.call_id);
        // The call id alone is not enough: the entry may have been removed and a later ask may now
        // hold the same id.
        bool mine = found != table->end() && found->second.generation == job.generation;
        // A cancelled call, or one of a lost connection, ends without a word.
        if (mine && found->second.stopped) {
            table->erase(found);
            return;
        }
        if (!encoded) {
            if (mine) table->erase(found);
        } else {
            if (!mine) return;
            PendingAsk& entry = found->second;
            entry.answer = std::move(*encoded);
            entry.running = false;
            entry.touched = std::chrono::steady_clock::now();
            // The piece is copied out under the lock, since a cancel may erase the entry and its
            // answer as soon as the lock is released.
            first = answer_chunk(*entry.answer, 0);
        }
    }
    if (!first) {
        send_error(job.reply, "bad_ask");
        return;
    }
    send_step(job.reply, [&](ZephynUp& up) { *up.mutable_chunk() = std::move(*first); });
    spawn_keeper(job.call_id, job.generation);
}

// The wait returned is what remains of the idle time. With 120 seconds idle and a last touch 50
// seconds ago, the next look comes in 70; if a pull arrives 30 seconds into that wait, that look
// finds an age of 40 and waits 80 more.
std::optional<std::chrono::nanoseconds> keeper_look(PendingTable& table, uint64_t call_id, uint64_t generation,
                                                    SteadyTime now) {
    auto found = table.find(call_id);
    // A later ask that reuses the call id is not this keeper's: its own job and keeper look after it.
    if (found == table.end() || found->second.generation != generation) return std::nullopt;
    const std::chrono::nanoseconds idle = idle_time();
    // A running entry belongs to its job; only the job removes or completes it.
    if (found->second.running) return idle;
    // The clock can be read before the lock is obtained, so another thread may have touched the
    // entry after `now`.
    if (found->second.touched > now) return idle;
    auto age = now - found->second.touched;
    if (age < idle) return std::chrono::duration_cast<std::chrono::nanoseconds>(idle - age);
    table.erase(found);
    return std::nullopt;
}

void spawn_keeper(uint64_t call_id, uint64_t generation) {
    try {
        auto timer = std::make_shared<boost::asio::steady_timer>(runtime::io());
        keep_after(std::move(timer), call_id, generation, idle_time());
    } catch (...) {
        // Without its keeper the answer is still forgotten by the next piece's purge once idle.
    }
}

void setup(Env env) {
    std::lock_guard lock(given().mutex);
    given().env = std::move(env);
}

// Scales with Env::second: the default gives 120 seconds, a second of one millisecond gives 120
// milliseconds.
std::chrono::nanoseconds idle_time() { return second_length() * idle_seconds; }

}  // namespace zephyn_link
