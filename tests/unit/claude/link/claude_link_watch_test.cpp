/*
 * Exercises the watch list that decides which sessions are read and whose updates go into the
 * frame queue. The fixture swaps the real read for a job that notes the session id and answers
 * from m_plans, while the queue's waker and that job both signal m_changed under m_mutex. The
 * reading test fills m_plans before start(), hands over a list with replace_list, then waits on
 * reads or frames. The other tests never call start() and check the list handling by itself.
 */
#include "claude/link/claude_link_watch.hpp"

#include <gtest/gtest.h>

#include "support/waits.hpp"

#include <condition_variable>

#include "link_fixture.hpp"

namespace {

using claude_link_watch::WatchEntry;
using claude_link_watch::WatchOutcome;

std::vector<std::string> ids(int count, int first = 0) {
    std::vector<std::string> list;
    for (int i = 0; i < count; ++i) list.push_back("s" + std::to_string(first + i));
    return list;
}

class SessionWatch : public link_test::LinkFixture {
protected:
    SessionWatch() {
        // Taking the lock before notifying closes the gap between a waiter's check of its
        // condition and its sleep, where a signal would be lost.
        m_queue->set_waker([this] {
            std::lock_guard lock(m_mutex);
            m_changed.notify_all();
        });
        claude_link_watch::set_watch_job(
            [this](const std::string& id, const std::shared_ptr<WatchEntry>&, const std::function<void()>&) {
                std::lock_guard lock(m_mutex);
                m_read.push_back(id);
                m_changed.notify_all();
                auto planned = m_plans.find(id);
                return planned == m_plans.end() ? WatchOutcome{} : planned->second;
            });
    }
    ~SessionWatch() override {
        m_queue->close();
        m_watch->wake();
        // The job is held outside the fixture and captures this, so it is cleared before the
        // members go away.
        claude_link_watch::set_watch_job(nullptr);
    }

    // The next frame the watch queued; a wait ends only a hang.
    claude_proto::AgentUp next_frame() {
        std::unique_lock lock(m_mutex);
        std::optional<claude_proto::AgentUp> frame;
        // The predicate pops the frame itself under m_mutex; since the waker takes the same mutex,
        // pop must not run the waker.
        EXPECT_TRUE(
            m_changed.wait_for(lock, test_support::wait_limit, [&] { return (frame = m_queue->pop()).has_value(); }));
        return frame.value_or(claude_proto::AgentUp{});
    }

    // The list is cumulative, so a test asks for the total so far plus the new reads it expects.
    std::vector<std::string> wait_reads(size_t count) {
        std::unique_lock lock(m_mutex);
        EXPECT_TRUE(m_changed.wait_for(lock, test_support::wait_limit, [&] { return m_read.size() >= count; }));
        return m_read;
    }

    size_t log_count(const std::string& line) {
        std::string text = log();
        size_t count = 0;
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++count;
        return count;
    }

    std::shared_ptr<claude_link_conn::FrameQueue> m_queue =
        std::make_shared<claude_link_conn::FrameQueue>(claude_link_conn::watch_queue_frames);
    std::shared_ptr<claude_link_watch::Watch> m_watch =
        std::make_shared<claude_link_watch::Watch>(m_strand, m_queue, 65536);
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<std::string> m_read;
    std::map<std::string, WatchOutcome> m_plans;
};

TEST_F(SessionWatch, SixteenAreWatchedAndTheRestWithinSixtyFourRefusedBusy) {
    struct Case {
        const char* name;
        std::vector<std::string> list;
        size_t refused;
    };
    std::vector<std::string> doubled = ids(3);
    doubled.push_back("s1");
    // Seventy sessions give 16 watched and 64 - 16 = 48 refused, and the last 6 pass without a log
    // line. The doubled list has 4 entries but 3 sessions, hence the 1 subtracted below.
    const Case cases[] = {
        {"twenty", ids(20), 4},
        {"seventy", ids(70, 100), 48},
        {"one twice", doubled, 0},
    };
    const std::string busy_line = "claude link: a watch past 16: busy";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t logged = log_count(busy_line);
        while (m_queue->pop()) {
        }
        m_watch->replace_list(c.list);
        EXPECT_EQ(m_watch->watched().size(), std::min<size_t>(16, c.list.size() - (c.refused == 0 ? 1 : 0)));
        EXPECT_EQ(log_count(busy_line) - logged, c.refused);
        size_t queued = 0;
        while (auto frame = m_queue->pop()) {
            EXPECT_EQ(frame->session_update().error(), "busy");
            EXPECT_EQ(frame->session_update().session_id(), c.list[16 + queued]);
            ++queued;
        }
        // Refusals are logged one by one, yet the queue keeps at most watch_queue_frames of them,
        // the earliest in list order.
        EXPECT_EQ(queued, std::min<size_t>(c.refused, claude_link_conn::watch_queue_frames));
    }
}

TEST_F(SessionWatch, ChangedSessionsAreReadAndTheirUpdatesQueued) {
    WatchOutcome update;
    update.kind = WatchOutcome::Kind::records;
    update.from = 1;
    update.to = 2;
    claude_proto::TranscriptEvent event;
    event.set_id("e1");
    update.records.push_back(event);
    m_plans["a"] = update;
    WatchOutcome failed;
    failed.kind = WatchOutcome::Kind::error;
    failed.error = "unknown";
    m_plans["c"] = failed;
    m_watch->start();
    m_watch->replace_list({"a", "b", "c"});
    auto reads = wait_reads(3);
    std::set<std::string> read_ids(reads.begin(), reads.end());
    EXPECT_EQ(read_ids, (std::set<std::string>{"a", "b", "c"}));
    std::map<std::string, claude_proto::AgentSessionUpdate> frames;
    // Three sessions are read but two frames arrive, since b has no plan and its default outcome
    // sends nothing. The map is keyed by id because the order of reads is not fixed.
    for (int i = 0; i < 2; ++i) {
        auto frame = next_frame();
        frames[frame.session_update().session_id()] = frame.session_update();
    }
    ASSERT_EQ(frames["a"].events_size(), 1);
    EXPECT_EQ(frames["a"].to(), 2u);
    EXPECT_EQ(frames["c"].error(), "unknown");
    // An error outcome ends the watch on c, while b stays watched without having sent anything.
    EXPECT_EQ(m_watch->watched(), (std::vector<std::string>{"a", "b"}));

    // Dropping one and adding one reads only the new one.
    m_watch->replace_list({"a", "d"});
    reads = wait_reads(4);
    EXPECT_EQ(reads.back(), "d");
    EXPECT_EQ(m_watch->watched(), (std::vector<std::string>{"a", "d"}));

    // A change marked by the watcher is read once more.
    m_watch->entry("a")->dirty.store(true);
    // Setting dirty comes first so that the woken loop finds the mark.
    m_watch->wake();
    reads = wait_reads(5);
    EXPECT_EQ(reads.back(), "a");
    EXPECT_EQ(next_frame().session_update().session_id(), "a");
}

TEST_F(SessionWatch, AnEmptyListEndsEveryWatch) {
    m_watch->replace_list({"a", "b"});
    m_watch->replace_list({});
    EXPECT_TRUE(m_watch->watched().empty());
    // Dropping sessions through the list is silent: no frame tells of it.
    EXPECT_FALSE(m_queue->pop());
}

}  // namespace
