/*
 * Checks how the link decides what to do when a connection ends, first as a pure table, then in
 * the running loop. plan_end turns an end code and the current back-off into an EndPlan, and the
 * first two tests read that plan without any network. The LinkLife tests start the loop against a
 * FakeAgentService with callbacks that record into a shared Calls, then watch it through the
 * status posts, the log or the service's own counts. A test that starts the loop ends it with
 * stop(), which raises the stop flag, kicks and waits for the task.
 */
#include "unit/claude/link/link_fixture.hpp"

#include "claude/link/claude_pair.hpp"
#include "platform/keychain.hpp"

using claude_link_conn::End;
using claude_link_life::EndPlan;
using claude_proto::AgentUp;
using link_test::await;
using test_support::AgentPeer;
using test_support::FakeAgentService;

namespace {

TEST(LinkEndPlan, EachEndCodeLogsForgetsAndWaitsAsItsRowSays) {
    struct Case {
        End code;
        std::string_view log;
        EndPlan::Wait wait;
        int64_t wait_s;
        int64_t backoff_after;
        bool forget, forget_off, stop_turns, post;
    };
    // The two ends that forget the device are also the two that post the status; only Disconnected
    // switches the link off and stops turns as well.
    const std::vector<Case> cases = {
        {End::Failed, "", EndPlan::Wait::Timer, 4, 8, false, false, false, false},
        {End::Lost, "", EndPlan::Wait::Timer, 1, 2, false, false, false, false},
        {End::Restart, "", EndPlan::Wait::Timer, 1, 2, false, false, false, false},
        {End::ServiceOff, "claude link: Claude on devices is off: again in 10 min", EndPlan::Wait::Timer, 600, 1, false,
         false, false, false},
        {End::UnknownToken, "claude link: the server does not know the device's token: forgotten", EndPlan::Wait::Kick,
         0, 1, true, false, false, true},
        {End::Disconnected, "claude link: the device was disconnected: forgotten, off", EndPlan::Wait::Kick, 0, 1, true,
         true, true, true},
        {End::Replaced, "claude link: a newer socket of this Mac: none again until a kick", EndPlan::Wait::Kick, 0, 1,
         false, false, false, false},
        {End::Kicked, "", EndPlan::Wait::None, 0, 1, false, false, false, false},
    };
    for (const auto& each : cases) {
        SCOPED_TRACE(static_cast<int>(each.code));
        // Starting at 4 keeps the rules apart: Failed waits those 4 and leaves 8, Lost and Restart
        // ignore them, wait 1 and leave 2, and the other codes put the back-off back to 1.
        EndPlan plan = claude_link_life::plan_end(each.code, 4);
        EXPECT_EQ(plan.log, each.log);
        EXPECT_EQ(plan.wait, each.wait);
        // The seconds mean something only for a Timer plan, so the other rows' 0 is not compared.
        if (each.wait == EndPlan::Wait::Timer) {
            EXPECT_EQ(plan.wait_s, each.wait_s);
        }
        EXPECT_EQ(plan.backoff_s, each.backoff_after);
        EXPECT_EQ(plan.forget, each.forget);
        EXPECT_EQ(plan.forget_off, each.forget_off);
        EXPECT_EQ(plan.stop_turns, each.stop_turns);
        EXPECT_EQ(plan.post_status, each.post);
    }
}

TEST(LinkEndPlan, PlainFailuresInARowWaitOneTwoFourEightThenTen) {
    int64_t backoff = 1;
    std::vector<int64_t> waits;
    for (int i = 0; i < 6; ++i) {
        EndPlan plan = claude_link_life::plan_end(End::Failed, backoff);
        waits.push_back(plan.wait_s);
        // Each plan's back-off is the next call's input, as in a row of failures: 1, 2, 4 and 8
        // double, then the wait stays at 10.
        backoff = plan.backoff_s;
    }
    EXPECT_EQ(waits, (std::vector<int64_t>{1, 2, 4, 8, 10, 10}));
    // A connection that got past the greeting starts the back-off again from a short wait.
    EXPECT_EQ(claude_link_life::plan_end(End::Failed, claude_link_life::plan_end(End::Lost, 10).backoff_s).wait_s, 2);
}

class LinkLife : public link_test::LinkFixture {
protected:
    // The loop's task writes these while the test reads them, so the mutex guards every field. The
    // callbacks share ownership, which keeps the counters alive as long as a copy of the
    // environment exists. Only a post signals `changed`; a test waiting for another counter has to
    // poll.
    struct Calls {
        std::mutex mutex;
        std::condition_variable changed;
        std::vector<std::pair<std::string, bool>> forgotten;
        int posts = 0;
        int stops = 0;
        int prepares = 0;
    };

    // `second` is how long one of the link's seconds really lasts. At the default 50 ms a back-off
    // of 2 s passes in 100 ms.
    claude_link_life::LinkEnv life_env(const FakeAgentService& service, std::shared_ptr<Calls> calls,
                                       std::chrono::nanoseconds second = std::chrono::milliseconds(50)) {
        claude_link_life::LinkEnv env;
        env.conn = this->env(second);
        // Made once and handed out by each prepare, so the link can prepare again with the same
        // token after a forget.
        auto prep = prep_for(service);
        env.prepare = [prep, calls] {
            std::lock_guard lock(calls->mutex);
            ++calls->prepares;
            return std::optional<claude_link::LinkPrep>(prep);
        };
        // Records the call and removes nothing; `off` tells a plain forget from one that also
        // switches the link off.
        env.forget_device = [calls](const std::string& origin, bool off) {
            std::lock_guard lock(calls->mutex);
            calls->forgotten.emplace_back(origin, off);
        };
        env.stop_all_turns = [calls] {
            std::lock_guard lock(calls->mutex);
            ++calls->stops;
        };
        // The real reset, not a recorder: tests look at the link state afterwards.
        env.reset_link_state = [] { claude_link_state::reset_link_state(); };
        env.conn.post_status = [calls] {
            std::lock_guard lock(calls->mutex);
            ++calls->posts;
            calls->changed.notify_all();
        };
        env.stop = m_stop;
        return env;
    }

    // The flag goes up before the kick. The other way round, a loop woken by the kick could still
    // read false and go back to waiting with the kick used up.
    void stop(std::future<void>& life) {
        m_stop->store(true);
        claude_link::link_kick().notify();
        await(life);
    }

    // Waits until the loop has posted the status `count` times (the last step of an end it logs).
    static bool wait_for_posts(Calls& calls, int count) {
        std::unique_lock lock(calls.mutex);
        // The condition is looked at before sleeping, so posts made before this call count too.
        // Gives false when the limit passes first.
        return calls.changed.wait_for(lock, test_support::wait_limit, [&] { return calls.posts >= count; });
    }

    // Waits on the log: lines land there before the loop waits.
    bool wait_for_log(const std::string& line) {
        // Polls, since a log line signals nobody. It serves ends such as Replaced and ServiceOff,
        // whose plans post no status to wait for.
        for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
             std::chrono::steady_clock::now() < deadline;) {
            if (log().find(line) != std::string::npos) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    ~LinkLife() override {
        // A test that failed half-way still ends its link task.
        m_stop->store(true);
        claude_link::link_kick().notify();
    }

    // Shared with the environments from life_env, so the loop can still read it when the fixture
    // is gone.
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(LinkLife, AnUnknownTokenIsForgottenAndTheLinkWaitsForAKick) {
    FakeAgentService service(FakeAgentService::welcoming(), 401);
    auto calls = std::make_shared<Calls>();
    auto life = start_life(life_env(service, calls));
    // One post is enough here: the upgrade is refused with 401, the link never gets on the line,
    // and the only post is the end's own.
    ASSERT_TRUE(wait_for_posts(*calls, 1));
    EXPECT_NE(log().find("claude link: the server does not know the device's token: forgotten"), std::string::npos);
    {
        std::lock_guard lock(calls->mutex);
        ASSERT_EQ(calls->forgotten.size(), 1u);
        EXPECT_EQ(calls->forgotten[0], std::make_pair(service.origin(), false));
        EXPECT_EQ(calls->posts, 1);
    }
    EXPECT_EQ(service.connections(), 1);
    // A pairing kicks: the link tries again.
    service.set_upgrade_status(101);
    // The service must accept upgrades before the kick, or the woken link would be refused again
    // and go back to waiting.
    claude_link::link_kick().notify();
    ASSERT_TRUE(service.wait_for_count(AgentUp::kHello, 1));
    stop(life);
}

TEST_F(LinkLife, ADisconnectedDeviceIsForgottenWithItsTurnsAndBook) {
    FakeAgentService service([](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        peer.send(FakeAgentService::bye(1));
        peer.serve();
    });
    // Booked before the link starts, so that the empty book at the end shows an entry was dropped.
    claude_proto::AgentTurnEvent event;
    event.set_turn_id(3);
    event.set_seq(1);
    event.mutable_tokens();
    claude_link_book::book(event);
    auto calls = std::make_shared<Calls>();
    auto life = start_life(life_env(service, calls));
    // Three posts: on the line, off the line at the closing, then the end's own.
    ASSERT_TRUE(wait_for_posts(*calls, 3));
    EXPECT_NE(log().find("claude link: the device was disconnected: forgotten, off"), std::string::npos);
    {
        std::lock_guard lock(calls->mutex);
        ASSERT_EQ(calls->forgotten.size(), 1u);
        EXPECT_TRUE(calls->forgotten[0].second);
        EXPECT_EQ(calls->stops, 1);
    }
    EXPECT_TRUE(claude_link_state::lock_link()->book.empty());
    EXPECT_EQ(service.connections(), 1);
    stop(life);
}

TEST_F(LinkLife, ANewerSocketWaitsForAKickAndAnOffServiceTriesAgainAfterItsWait) {
    std::atomic<int> connection{0};
    FakeAgentService service([&](AgentPeer& peer) {
        ++connection;
        if (!peer.read_until(AgentUp::kHello)) return;
        // The first connection hears bye 2, which ends as Replaced, and the later ones bye 3,
        // which ends as ServiceOff. Neither gets a welcome first.
        peer.send(FakeAgentService::bye(peer.index() == 1 ? 2 : 3));
        peer.serve();
    });
    auto calls = std::make_shared<Calls>();
    // Ten milliseconds a second keep the 600 s wait at 6 s; the default 50 ms would make it 30 s.
    auto life = start_life(life_env(service, calls, std::chrono::milliseconds(10)));
    ASSERT_TRUE(wait_for_log("claude link: a newer socket of this Mac: none again until a kick"));
    EXPECT_EQ(service.connections(), 1);
    claude_link::link_kick().notify();
    // The second connection hears bye 3: 600 (short: 6 s) seconds later the third comes by itself.
    ASSERT_TRUE(wait_for_log("claude link: Claude on devices is off: again in 10 min"));
    // Hellos one and two come from the start and the kick. No kick follows, so the third can only
    // come from the timer.
    ASSERT_TRUE(service.wait_for_count(AgentUp::kHello, 3));
    stop(life);
}

TEST_F(LinkLife, NoPreparationWaitsForAKick) {
    FakeAgentService service(FakeAgentService::welcoming());
    auto calls = std::make_shared<Calls>();
    auto env = life_env(service, calls);
    auto prep = prep_for(service);
    auto ready = std::make_shared<std::atomic<bool>>(false);
    // Replaces the counting prepare of life_env: it still counts, but gives nothing until `ready`
    // is set.
    env.prepare = [calls, prep, ready]() -> std::optional<claude_link::LinkPrep> {
        {
            std::lock_guard lock(calls->mutex);
            ++calls->prepares;
        }
        if (!ready->load()) return std::nullopt;
        return prep;
    };
    auto life = start_life(env);
    // The kick must come after the first, empty preparation: a kick given earlier is remembered and would
    // end the connection that follows. A loaded machine may take seconds to get there.
    auto prepared = [&] {
        std::lock_guard lock(calls->mutex);
        return calls->prepares;
    };
    // Polls because a preparation does not signal `changed`.
    for (auto deadline = std::chrono::steady_clock::now() + test_support::wait_limit;
         prepared() < 1 && std::chrono::steady_clock::now() < deadline;)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(prepared(), 1) << "the life loop never prepared";
    // Set before the kick, so that the preparation the kick causes finds it true; otherwise the
    // loop would wait for another kick.
    ready->store(true);
    claude_link::link_kick().notify();
    ASSERT_TRUE(service.wait_for_count(AgentUp::kHello, 1));
    // The empty preparation opened no connection of its own.
    EXPECT_EQ(service.connections(), 1);
    stop(life);
}

}  // namespace
