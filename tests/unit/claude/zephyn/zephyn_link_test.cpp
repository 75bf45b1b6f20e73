/*
 * Drives the transport that carries asks and answers in pieces, and checks its replies and its
 * table of pending calls. A frame enters through handle_down; pieces gather in the table entry of
 * their call id until the ask is complete, and then a job is started through the environment's
 * job_starter. The finished job sends the first piece of the answer and leaves the answer in the
 * entry, from which pulls fetch the rest. The fixture usually holds the jobs back, so a test can
 * look at a call while it counts as running. Replies land in a queue that sent() drains.
 */
#include "claude/zephyn/claude_proto_zephyn.hpp"
#include "claude/zephyn/zephyn_link.hpp"

#include "base/runtime.hpp"
#include "claude/link/claude_link_conn.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <stdexcept>
#include <thread>

namespace {

using namespace std::chrono_literals;
using claude_proto_zephyn::ZephynDown;
using claude_proto_zephyn::ZephynUp;
using zephyn_link::PendingAsk;
using zephyn_link::PendingTable;

// Shared by the frames of these tests, as calls are told apart by call_id; sent() checks that it
// comes back in the replies.
constexpr uint64_t ask_id = 77;

// The lambda holds its own shared_ptr, so the queue outlives the fixture's handle if a job still
// keeps the sender.
zephyn_link::Send send_to(std::shared_ptr<claude_link_conn::FrameQueue> queue) {
    return [queue](claude_proto::AgentUp up) { return queue->push(std::move(up)); };
}

// The transport as the dispatcher drives it, with the answer jobs held back until a test runs them.
class ZephynLink : public ::testing::Test {
protected:
    ZephynLink() {
        (void)test_support::open_app_log(m_home.path());
        lock_pending()->clear();
        zephyn_link::setup(env_holding_jobs());
        m_queue = std::make_shared<claude_link_conn::FrameQueue>();
    }
    // The environment's lambdas capture this fixture, so they are replaced before it goes.
    // Clearing the table matters too: an entry whose held job never ran would stay running and
    // take a slot from the next test.
    ~ZephynLink() override {
        zephyn_link::setup({});
        lock_pending()->clear();
    }

    // The transport's environment with the answer jobs held back and the test's files switch.
    zephyn_link::Env env_holding_jobs() {
        zephyn_link::Env env;
        // Reads the flag at the time of the call, so a test can turn files off midway without
        // another setup. It is atomic because a job on the pool may ask from another thread.
        env.files_allowed = [this] { return m_files.load(); };
        env.job_starter = [this](std::function<void()> job) {
            std::lock_guard lock(m_mutex);
            m_jobs.push_back(std::move(job));
        };
        return env;
    }
    // The same with the answer jobs on the blocking pool, as in the program.
    zephyn_link::Env env_with_the_pool() {
        zephyn_link::Env env = env_holding_jobs();
        env.job_starter = [](std::function<void()> job) { runtime::post_blocking(std::move(job)); };
        return env;
    }

    // The guard holds the table's lock while it lives. Use it as a temporary or end its scope
    // before a call that needs the table.
    static locked::Locked<PendingTable> lock_pending() { return zephyn_link::lock_pending(); }

    void down(const ZephynDown& frame) { zephyn_link::handle_down(frame, send_to(m_queue)); }

    // size is the length of the whole ask, not of this piece. The ask is complete when offset plus
    // the piece's length reaches it.
    void piece(uint64_t call_id, uint64_t offset, std::string data, uint64_t size) {
        ZephynDown frame;
        frame.set_ask_id(ask_id);
        frame.set_call_id(call_id);
        frame.mutable_chunk()->set_offset(offset);
        frame.mutable_chunk()->set_data(std::move(data));
        frame.mutable_chunk()->set_size(size);
        down(frame);
    }
    void whole(uint64_t call_id, std::string bytes) {
        // Taken before the move: as arguments of one call, the move could happen before size() is
        // read.
        uint64_t size = bytes.size();
        piece(call_id, 0, std::move(bytes), size);
    }
    void pull(uint64_t call_id, uint64_t offset) {
        ZephynDown frame;
        frame.set_ask_id(ask_id);
        frame.set_call_id(call_id);
        frame.set_pull(offset);
        down(frame);
    }
    void cancel(uint64_t call_id) {
        ZephynDown frame;
        frame.set_ask_id(ask_id);
        frame.set_call_id(call_id);
        frame.set_cancel(true);
        down(frame);
    }

    // What the transport sent, in order; each reply carries the frame's ids.
    std::vector<ZephynUp> sent() {
        // Empties the queue without waiting, so a later call returns just the newer replies. Tests
        // discard the replies of their setup this way.
        std::vector<ZephynUp> ups;
        while (auto up = m_queue->pop()) {
            EXPECT_TRUE(up->has_zephyn());
            EXPECT_EQ(up->zephyn().ask_id(), ask_id);
            ups.push_back(up->zephyn());
        }
        return ups;
    }
    // Returns a description when there isn't exactly one error, so a failed comparison shows what
    // came instead, such as "replies: 2".
    std::string one_error() {
        auto ups = sent();
        if (ups.size() != 1) return "replies: " + std::to_string(ups.size());
        return ups[0].has_error() ? ups[0].error() : "not an error";
    }

    size_t held_jobs() {
        std::lock_guard lock(m_mutex);
        return m_jobs.size();
    }
    // Runs the jobs held so far, on this thread.
    void run_jobs() {
        std::deque<std::function<void()>> jobs;
        {
            std::lock_guard lock(m_mutex);
            // The jobs are swapped out under the lock and run without it. A job that led to
            // another job_starter call would otherwise block on m_mutex; the new one waits for the
            // next run_jobs().
            jobs.swap(m_jobs);
        }
        for (auto& job : jobs) job();
    }

    test_support::TempHome m_home;
    std::shared_ptr<claude_link_conn::FrameQueue> m_queue;
    std::atomic<bool> m_files{true};
    std::mutex m_mutex;
    std::deque<std::function<void()>> m_jobs;
};

std::string encoded_ask(const claude_proto_zephyn::ZephynAsk& ask) { return ask.SerializeAsString(); }

std::string grants_ask() {
    claude_proto_zephyn::ZephynAsk ask;
    // Touching the field is enough to select it. Without this the ask would serialise to no bytes,
    // which is answered with unknown_op.
    ask.mutable_grants();
    return encoded_ask(ask);
}

TEST_F(ZephynLink, AnAskInPiecesAsksForTheNextUntilComplete) {
    // 100,000 bytes make two full pieces of 49,152 and a last one of 1,696, so the expected next
    // offsets are 49152 and 98304. The text is no valid ask, which doesn't matter because the held
    // job is never run.
    std::string ask(100000, 'x');
    piece(5, 0, ask.substr(0, 49152), ask.size());
    piece(5, 49152, ask.substr(49152, 49152), ask.size());
    auto ups = sent();
    ASSERT_EQ(ups.size(), 2u);
    EXPECT_EQ(ups[0].call_id(), 5u);
    EXPECT_TRUE(ups[0].has_next_offset());
    EXPECT_EQ(ups[0].next_offset(), 49152u);
    EXPECT_EQ(ups[1].next_offset(), 98304u);
    EXPECT_EQ(held_jobs(), 0u);

    piece(5, 98304, ask.substr(98304), ask.size());
    EXPECT_TRUE(sent().empty()) << "the job sends the first piece of the answer";
    EXPECT_EQ(held_jobs(), 1u);
    auto table = lock_pending();
    ASSERT_TRUE(table->contains(5));
    EXPECT_TRUE(table->at(5).running);
    EXPECT_TRUE(table->at(5).request.empty()) << "the job owns the bytes";
}

// Pieces the transport refuses, each after the pieces of its setup.
TEST_F(ZephynLink, PiecesThatDoNotContinueTheirAskAreRefused) {
    struct Piece {
        uint64_t offset;
        size_t length;
        uint64_t size;
    };
    struct Case {
        const char* name;
        std::vector<Piece> before;
        Piece piece;
        std::string error;  // empty: taken
        bool entry_after;
    };
    // After a first piece of 10 bytes with size 100, only offset 10 with size 100 continues the
    // ask. A refusal also drops what had gathered. Both limits are tested on their last allowed
    // value and one past it: 49,152 bytes for a piece, 16,777,216 for an ask. The second goes by
    // the announced size, so ten bytes are enough to be refused.
    const Case cases[] = {
        {"a first piece past offset 0", {}, {10, 5, 100}, "bad_ask", false},
        {"a repeated piece", {{0, 10, 100}}, {0, 10, 100}, "bad_ask", false},
        {"a piece out of order", {{0, 10, 100}}, {20, 10, 100}, "bad_ask", false},
        {"a piece of another size", {{0, 10, 100}}, {10, 10, 101}, "bad_ask", false},
        {"a piece too long", {}, {0, 49153, 100000}, "bad_ask", false},
        {"the longest piece", {}, {0, 49152, 100000}, "", true},
        {"an ask past 16 MiB", {}, {0, 10, 16777217}, "too_large", false},
        {"an ask past 16 MiB that was filling", {{0, 10, 100}}, {10, 10, 16777217}, "too_large", false},
        {"an ask of exactly 16 MiB", {}, {0, 10, 16777216}, "", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share call id 9, so an entry left by the case before would change the outcome.
        lock_pending()->clear();
        for (const Piece& p : c.before) piece(9, p.offset, std::string(p.length, 'a'), p.size);
        (void)sent();
        piece(9, c.piece.offset, std::string(c.piece.length, 'a'), c.piece.size);
        auto ups = sent();
        ASSERT_EQ(ups.size(), 1u);
        if (c.error.empty()) EXPECT_TRUE(ups[0].has_next_offset());
        else EXPECT_EQ(ups[0].error(), c.error);
        EXPECT_EQ(lock_pending()->contains(9), c.entry_after);
    }
}

TEST_F(ZephynLink, AnAskCompleteOrAnsweredTakesNoMorePieces) {
    whole(3, grants_ask());
    // Offset 0 with 4 of 4 bytes would be a complete ask for a fresh call. It is refused because
    // call 3 already has an entry.
    piece(3, 0, "more", 4);
    EXPECT_EQ(one_error(), "bad_ask");
    EXPECT_TRUE(lock_pending()->at(3).running) << "a running entry is never removed by a piece";
    run_jobs();
    (void)sent();
    // The same piece now meets an answered entry. The refusal is the same, but the entry and its
    // answer are dropped, since no job is using them any more.
    piece(3, 0, "more", 4);
    EXPECT_EQ(one_error(), "bad_ask");
    EXPECT_FALSE(lock_pending()->contains(3));
}

TEST_F(ZephynLink, AFifthAskWaitsForASlot) {
    // Two of four bytes keep the four calls filling, and filling calls take slots just as running
    // ones do. The fifth is refused without an entry until cancel(2) frees a place.
    for (uint64_t call = 1; call <= 4; ++call) piece(call, 0, "ab", 4);
    EXPECT_EQ(sent().size(), 4u);
    piece(5, 0, "ab", 4);
    EXPECT_EQ(one_error(), "busy");
    EXPECT_EQ(lock_pending()->size(), 4u);
    cancel(2);
    ASSERT_TRUE(sent()[0].done());
    piece(5, 0, "ab", 4);
    EXPECT_EQ(sent()[0].next_offset(), 2u);
}

TEST_F(ZephynLink, WithFilesOffPiecesAreRefusedAndTheTableKept) {
    piece(4, 0, "ab", 4);
    (void)sent();
    m_files = false;
    piece(4, 2, "cd", 4);
    EXPECT_EQ(one_error(), "off");
    piece(6, 0, "ab", 4);
    EXPECT_EQ(one_error(), "off");
    // Unlike bad_ask, the refusal "off" keeps what had gathered: call 4 still holds its first two
    // bytes, while call 6 gets no entry.
    ASSERT_TRUE(lock_pending()->contains(4));
    EXPECT_EQ(lock_pending()->at(4).request, "ab");
    EXPECT_FALSE(lock_pending()->contains(6));
}

TEST_F(ZephynLink, AFrameWithoutAStepIsABadAsk) {
    // The frame has ids but no chunk, pull or cancel, and it must still get a reply.
    ZephynDown frame;
    frame.set_ask_id(ask_id);
    frame.set_call_id(8);
    down(frame);
    EXPECT_EQ(one_error(), "bad_ask");
}

TEST_F(ZephynLink, TheAnswerIsPulledInPieces) {
    pull(11, 0);
    EXPECT_EQ(one_error(), "unknown_call");
    whole(11, grants_ask());
    pull(11, 0);
    EXPECT_EQ(one_error(), "unknown_call") << "no answer while the job runs";

    // An answer of 100,000 bytes, as the job keeps it.
    std::string answer(100000, '\0');
    // The pattern repeats after 251 bytes, and 49,152 leaves a remainder of 207, so a piece cut
    // from the start instead of its own offset would not match.
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>(i % 251);
    zephyn_link::AnswerJob job;
    job.reply = {send_to(m_queue), ask_id, 11};
    job.call_id = 11;
    // finish_answer is called by hand to give the answer a known content. The generation has to be
    // the entry's own, as it tells this ask from a later one under the same call id.
    job.generation = lock_pending()->at(11).generation;
    zephyn_link::finish_answer(job, answer);
    auto first = sent();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].chunk().offset(), 0u);
    EXPECT_EQ(first[0].chunk().size(), 100000u);
    EXPECT_EQ(first[0].chunk().data(), answer.substr(0, 49152));

    struct Case {
        uint64_t offset;
        std::string data;
    };
    // At 98304 there are 1,696 bytes left, and at 99999 one. An offset at or past the end gives an
    // empty chunk, not an error. The largest offset catches arithmetic that wraps: UINT64_MAX +
    // 49152 comes out as 49151, which looks like a valid end.
    const Case cases[] = {
        {49152, answer.substr(49152, 49152)},
        {98304, answer.substr(98304)},
        {99999, answer.substr(99999)},
        {100000, ""},
        {1ull << 63, ""},
        {UINT64_MAX, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.offset);
        pull(11, c.offset);
        auto ups = sent();
        ASSERT_EQ(ups.size(), 1u);
        EXPECT_EQ(ups[0].chunk().offset(), c.offset);
        EXPECT_EQ(ups[0].chunk().size(), 100000u);
        EXPECT_EQ(ups[0].chunk().data(), c.data);
    }
}

// The largest answer travels whole: 342 pieces of at most 48 KiB, each where the pull asked.
TEST_F(ZephynLink, ASixteenMebibyteAnswerIsPulledWhole) {
    whole(12, grants_ask());
    std::string answer(16 * 1024 * 1024, '\0');
    for (size_t i = 0; i < answer.size(); ++i) answer[i] = static_cast<char>((i * 7) % 253);
    zephyn_link::AnswerJob job;
    job.reply = {send_to(m_queue), ask_id, 12};
    job.call_id = 12;
    job.generation = lock_pending()->at(12).generation;
    zephyn_link::finish_answer(job, answer);
    std::string pulled = sent().at(0).chunk().data();
    // Starts at 1 because finish_answer has already sent the first piece.
    size_t pieces = 1;
    while (pulled.size() < answer.size()) {
        pull(12, pulled.size());
        auto ups = sent();
        ASSERT_EQ(ups.size(), 1u);
        ASSERT_EQ(ups[0].chunk().offset(), pulled.size());
        // An empty piece would leave pulled at the same length and the loop would never end, so
        // this must stop the test.
        ASSERT_FALSE(ups[0].chunk().data().empty());
        ASSERT_LE(ups[0].chunk().data().size(), zephyn_link::max_piece_bytes);
        pulled += ups[0].chunk().data();
        ++pieces;
    }
    // 341 full pieces carry 16,760,832 bytes, and the last one the remaining 16,384.
    EXPECT_EQ(pieces, 342u);
    // Compared inside EXPECT_TRUE so that a mismatch doesn't print both 16 MiB strings.
    EXPECT_TRUE(pulled == answer);
}

TEST_F(ZephynLink, ACancelIsAcknowledgedAndEndsItsCall) {
    // The reply is done here too, so the other side needn't know whether the call still exists.
    cancel(40);  // no such call
    auto ups = sent();
    ASSERT_EQ(ups.size(), 1u);
    EXPECT_TRUE(ups[0].has_done());
    EXPECT_TRUE(ups[0].done());

    piece(41, 0, "ab", 4);
    (void)sent();
    cancel(41);
    EXPECT_TRUE(sent()[0].done());
    EXPECT_FALSE(lock_pending()->contains(41));

    // While its job runs the call is only marked; the job ends without a word and takes the entry away.
    whole(42, grants_ask());
    cancel(42);
    EXPECT_TRUE(sent()[0].done());
    EXPECT_TRUE(lock_pending()->at(42).stopped);
    EXPECT_FALSE(zephyn_link::ask_still_wanted(42));
    run_jobs();
    EXPECT_TRUE(sent().empty());
    EXPECT_FALSE(lock_pending()->contains(42));
}

TEST_F(ZephynLink, TheConnectionsEndStopsRunningCallsAndForgetsTheRest) {
    piece(50, 0, "ab", 4);
    whole(51, grants_ask());
    whole(52, grants_ask());
    // Run before call 53 is sent, so 51 and 52 are answered, 53 is left running and 50 is still
    // filling. The connection's end must drop the first three and mark the last.
    run_jobs();
    whole(53, grants_ask());
    (void)sent();
    zephyn_link::end_of_connection();
    {
        // The block releases the lock before run_jobs(), whose job has to take entry 53 out of
        // this table.
        auto table = lock_pending();
        ASSERT_EQ(table->size(), 1u);
        EXPECT_TRUE(table->at(53).stopped);
    }
    run_jobs();
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(lock_pending()->empty());
}

TEST_F(ZephynLink, IdleEntriesAreDroppedButNeverRunningOnes) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        std::chrono::steady_clock::duration age;
        bool running;
        bool kept;
    };
    // The idle limit is 120 s and counts as reached at exactly 120. Running entries are exempt at
    // any age. An age of -10 s puts the touch after now and must read as fresh, not as a huge age.
    const Case cases[] = {
        {"touched 119 s ago", 119s, false, true},     {"touched 120 s ago", 120s, false, false},
        {"touched an hour ago", 3600s, false, false}, {"running for an hour", 3600s, true, true},
        {"touched in the future", -10s, false, true},
    };
    PendingTable table;
    uint64_t call = 0;
    for (const Case& c : cases) {
        PendingAsk entry;
        entry.touched = now - c.age;
        entry.running = c.running;
        // Ids count up from 1 in the order of the cases, so the second loop finds an entry again
        // by counting the same way.
        table[++call] = entry;
    }
    zephyn_link::drop_stale_asks(table, now);
    call = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.contains(++call), c.kept);
    }
}

// The keeper of an answer acts only on the entry it was made for: a later ask under the same call id,
// running longer than the idle time (a person slow to answer a dialog), is never taken from its job.
TEST_F(ZephynLink, AKeeperLeavesAnotherAskOfItsCallIdAlone) {
    const auto now = std::chrono::steady_clock::now();
    struct Case {
        const char* name;
        uint64_t generation;
        bool running;
        std::chrono::steady_clock::duration age;
        bool kept;
        bool looks_again;
    };
    const Case cases[] = {
        {"its own answer, touched lately", 1, false, 30s, true, true},
        {"its own answer, idle", 1, false, 120s, false, false},
        {"a later ask, running long", 2, true, 600s, true, false},
        {"a later ask, answered and idle", 2, false, 600s, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PendingTable table;
        PendingAsk entry;
        entry.generation = c.generation;
        entry.running = c.running;
        entry.touched = now - c.age;
        if (!c.running) entry.answer = "answer";
        table[7] = entry;
        // Looks at call 7 on behalf of generation 1. A result is the time until the next look, and
        // no result means the keeper is finished.
        auto again = zephyn_link::keeper_look(table, 7, 1, now);
        EXPECT_EQ(table.contains(7), c.kept);
        EXPECT_EQ(again.has_value(), c.looks_again);
        if (again) {
            // The entry was touched 30 s ago and the limit is 120 s, so 90 s remain.
            EXPECT_EQ(*again, std::chrono::nanoseconds(90s));
        }
    }
    // If the entry has already gone, the keeper has nothing left to wait for.
    PendingTable empty;
    EXPECT_FALSE(zephyn_link::keeper_look(empty, 7, 1, now).has_value());
}

TEST_F(ZephynLink, TheKeeperForgetsAnAnswerNobodyPulls) {
    zephyn_link::Env env = env_holding_jobs();
    // Shortens the transport's second to a millisecond, so the idle time runs out while the test
    // waits.
    env.second = 1ms;
    zephyn_link::setup(env);
    whole(60, grants_ask());
    run_jobs();
    ASSERT_EQ(sent().size(), 1u);
    auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
    // The keeper acts in its own time, so the table is polled. The deadline turns a keeper that
    // never comes into a failure instead of a hang.
    while (lock_pending()->contains(60) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    EXPECT_FALSE(lock_pending()->contains(60));
}

// A job that cannot be started would hold its slot for ever, as only a job ends a running entry.
TEST_F(ZephynLink, AnAskWhoseJobCannotStartFreesItsSlot) {
    zephyn_link::Env env = env_holding_jobs();
    env.job_starter = [](std::function<void()>) { throw std::runtime_error("no thread"); };
    zephyn_link::setup(env);
    for (uint64_t call = 1; call <= 5; ++call) {
        whole(call, grants_ask());
        EXPECT_EQ(one_error(), "busy");
    }
    // A full table also replies "busy", so the replies alone can't show that the slots were freed;
    // the empty table does.
    EXPECT_TRUE(lock_pending()->empty());
    zephyn_link::setup(env_with_the_pool());
    whole(6, grants_ask());
    // Holds whether or not the pool has finished the job, because an answered entry stays for its
    // pulls.
    EXPECT_TRUE(lock_pending()->contains(6));
}

// Asks answered by the real job on the blocking pool.
TEST_F(ZephynLink, TheJobAnswersEachAskOnce) {
    zephyn_link::setup(env_with_the_pool());
    // The job replies from a pool thread, so the queue is polled until the first reply or the time
    // limit; no value means that none came.
    auto answer_of = [this](uint64_t call, std::string bytes) -> std::optional<ZephynUp> {
        whole(call, std::move(bytes));
        auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
        while (std::chrono::steady_clock::now() < deadline) {
            if (auto up = m_queue->pop()) return up->zephyn();
            std::this_thread::sleep_for(1ms);
        }
        return std::nullopt;
    };
    auto decoded = [](const ZephynUp& up) {
        claude_proto_zephyn::ZephynAnswer answer;
        EXPECT_TRUE(answer.ParseFromString(up.chunk().data()));
        return answer;
    };

    auto grants = answer_of(70, grants_ask());
    ASSERT_TRUE(grants && grants->has_chunk());
    EXPECT_TRUE(decoded(*grants).has_grants());

    // No bytes are a complete ask of size 0 that decodes with no operation set. The error
    // therefore travels inside an ordinary answer, in a chunk.
    auto empty = answer_of(71, "");
    ASSERT_TRUE(empty && empty->has_chunk());
    EXPECT_EQ(decoded(*empty).error(), "unknown_op");

    // Two 0xff bytes are a protobuf tag cut short, so decoding fails. This error is in the reply
    // frame itself, and no entry is kept because there is no answer to pull.
    auto broken = answer_of(72, "\xff\xff");
    ASSERT_TRUE(broken);
    EXPECT_EQ(broken->error(), "bad_ask");
    EXPECT_FALSE(lock_pending()->contains(72));
}

}  // namespace
