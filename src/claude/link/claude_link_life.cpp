/*
 * Keeps the link going in one endless coroutine: prepare on the blocking pool, run a connection
 * until it ends, turn the end code into a plan, carry the plan out, wait, begin again. The choice
 * of plan is a pure function, and the loop alone has the side effects. Between rounds only the
 * back-off is carried over. The waits sleep on a signal which the process-wide link kick notifies
 * through a waker, so the waker must be in place before any wait.
 */
#include "claude/link/claude_link_life.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "claude/link/claude_link_wait.hpp"
#include "lib/log.hpp"

#include <algorithm>

namespace claude_link_life {
namespace {

namespace asio = boost::asio;
using claude_link_conn::End;

constexpr int64_t max_backoff_s = 10;
constexpr int64_t service_off_wait_s = 600;

bool stopped(const LinkEnv& env) { return env.stop && env.stop->load(); }

// Waits for the link kick, at most until `deadline`; a kick given earlier ends it at once.
asio::awaitable<void> wait_for_kick(claude_link_wait::Signal& wake, claude_link_conn::SteadyTime deadline,
                                    const LinkEnv& env) {
    // The signal only says that something may have happened, so each wake-up looks at the kick
    // itself and sleeps again if there is none. Setting the stop flag does not wake this wait: a
    // kick has to follow it.
    while (!stopped(env)) {
        if (claude_link::link_kick().try_take()) co_return;
        bool woken = co_await wake.wait_until(deadline);
        if (!woken && std::chrono::steady_clock::now() >= deadline) co_return;
    }
    co_return;
}

}  // namespace

// Members a case leaves alone keep the defaults of EndPlan, so an end that sets no back-off puts
// it back to 1 s.
EndPlan plan_end(End end, int64_t backoff_s) {
    EndPlan plan;
    switch (end) {
        case End::Failed:
            plan.wait = EndPlan::Wait::Timer;
            plan.wait_s = backoff_s;
            // This failure waits the current back-off and only the next one waits longer: from 1 s
            // the waits run 1, 2, 4, 8, 10, 10.
            plan.backoff_s = std::min(backoff_s * 2, max_backoff_s);
            break;
        case End::ServiceOff:
            plan.log = "claude link: Claude on devices is off: again in 10 min";
            plan.wait = EndPlan::Wait::Timer;
            plan.wait_s = service_off_wait_s;
            break;
        case End::UnknownToken:
            plan.log = "claude link: the server does not know the device's token: forgotten";
            plan.wait = EndPlan::Wait::Kick;
            plan.forget = true;
            plan.post_status = true;
            break;
        case End::Disconnected:
            plan.log = "claude link: the device was disconnected: forgotten, off";
            plan.wait = EndPlan::Wait::Kick;
            plan.forget = true;
            plan.forget_off = true;
            plan.stop_turns = true;
            plan.post_status = true;
            break;
        case End::Replaced:
            plan.log = "claude link: a newer socket of this Mac: none again until a kick";
            plan.wait = EndPlan::Wait::Kick;
            break;
        case End::Kicked: break;
        case End::Lost:
        case End::Restart:
            plan.wait = EndPlan::Wait::Timer;
            plan.wait_s = 1;
            // A failure right after this 1 s wait therefore waits 2 s, not 1 s again.
            plan.backoff_s = 2;
            break;
    }
    return plan;
}

asio::awaitable<void> run(LinkEnv env) {
    auto strand = co_await asio::this_coro::executor;
    auto wake = std::make_shared<claude_link_wait::Signal>(strand);
    // The link kick outlives this task, so its waker holds the signal weakly and does nothing once
    // the signal is gone.
    std::weak_ptr<claude_link_wait::Signal> weak = wake;
    auto waker = [weak] {
        if (auto signal = weak.lock()) signal->notify();
    };
    const auto forever = claude_link_conn::SteadyTime::max();
    int64_t backoff_s = 1;

    while (!stopped(env)) {
        claude_link::link_kick().set_waker(waker);
        std::function<std::optional<claude_link::LinkPrep>()> prepare = env.prepare;
        auto prep = co_await claude_link_wait::blocking_job<std::optional<claude_link::LinkPrep>>(prepare);
        // The outer optional is empty when the job threw, the inner one when there is nothing to
        // connect with; both wait for a kick, with no timed retry.
        if (!prep || !*prep) {
            co_await wait_for_kick(*wake, forever, env);
            continue;
        }
        End end = co_await claude_link_conn::run_connection(**prep, env.conn);
        // Set again so that a kick during the waits below reaches this task's signal, whatever
        // waker was in place during the connection.
        claude_link::link_kick().set_waker(waker);

        EndPlan plan = plan_end(end, backoff_s);
        if (!plan.log.empty()) lib::log_line(plan.log);
        if (plan.forget) env.forget_device((*prep)->origin, plan.forget_off);
        if (plan.stop_turns) {
            env.stop_all_turns();
            env.reset_link_state();
        }
        if (plan.post_status) env.conn.post_status();
        backoff_s = plan.backoff_s;
        switch (plan.wait) {
            case EndPlan::Wait::None: break;
            case EndPlan::Wait::Timer:
                co_await wait_for_kick(*wake, std::chrono::steady_clock::now() + env.conn.timing.seconds(plan.wait_s),
                                       env);
                break;
            case EndPlan::Wait::Kick: co_await wait_for_kick(*wake, forever, env); break;
        }
    }
    claude_link::link_kick().set_waker(nullptr);
}

}  // namespace claude_link_life
