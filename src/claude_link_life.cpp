/*
 * Keeps one link going: prepares a connection, runs it until it ends, and lets plan_end turn the
 * end code into a plan that run carries out before the next round. plan_end has no effects of its
 * own; those go through the callbacks of LinkEnv, which default_env fills with the program's
 * functions. Timed and open-ended waits both use wait_for_kick, fed by the global link kick and a
 * signal on the task's strand.
 */
#include "claude_link_life.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "claude_install_proc.hpp"
#include "claude_link_wait.hpp"
#include "claude_pair.hpp"
#include "claude_run.hpp"
#include "lib/log.hpp"

#include <algorithm>

namespace claude_link_life {
namespace {

namespace asio = boost::asio;

constexpr int64_t max_backoff_s = 10;
constexpr int64_t service_off_wait_s = 600;

// Without a flag, as default_env leaves it, this is false and run loops for good.
bool stopped(const LinkEnv& env) { return env.stop && env.stop->load(); }

// Waits for the link kick, at most until `deadline`; a kick given earlier ends it at once.
asio::awaitable<void> wait_for_kick(claude_link_conn::Signal& wake, claude_link_conn::SteadyTime deadline,
                                    const LinkEnv& env) {
    while (!stopped(env)) {
        if (claude_link::link_kick().try_take()) co_return;
        // The signal only wakes; the kick's permit decides. A wake without a permit goes round
        // again with the same deadline, and a raised stop flag is noticed only once this wait
        // returns.
        bool woken = co_await wake.wait_until(deadline);
        if (!woken && std::chrono::steady_clock::now() >= deadline) co_return;
    }
    co_return;
}

}  // namespace

EndPlan plan_end(uint8_t code, int64_t backoff_s) {
    EndPlan plan;
    switch (code) {
        case 0:
            plan.wait = EndPlan::Wait::Timer;
            plan.wait_s = backoff_s;
            // Plain failures in a row wait 1, 2, 4, 8, then 10 s: from 8 the doubled 16 is cut to
            // 10.
            plan.backoff_s = std::min(backoff_s * 2, max_backoff_s);
            break;
        case 3:
            plan.log = "claude link: Claude on devices is off: again in 10 min";
            plan.wait = EndPlan::Wait::Timer;
            // backoff_s keeps its default of 1 here, as in cases 4 to 7, so the next plain failure
            // waits 1 s again.
            plan.wait_s = service_off_wait_s;
            break;
        case 4:
            plan.log = "claude link: the server does not know the device's token: forgotten";
            plan.wait = EndPlan::Wait::Kick;
            plan.forget = true;
            plan.post_status = true;
            break;
        case 5:
            plan.log = "claude link: the device was disconnected: forgotten, off";
            plan.wait = EndPlan::Wait::Kick;
            plan.forget = true;
            plan.forget_off = true;
            plan.stop_turns = true;
            plan.post_status = true;
            break;
        case 6:
            plan.log = "claude link: a newer socket of this Mac: none again until a kick";
            plan.wait = EndPlan::Wait::Kick;
            break;
        case 7:
            // No wait: run prepares and connects again at once.
            break;
        default:  // 1, 2 and any code this loop does not know
            plan.wait = EndPlan::Wait::Timer;
            plan.wait_s = 1;
            // After this fixed second a plain failure waits 2 s, then 4.
            plan.backoff_s = 2;
            break;
    }
    return plan;
}

asio::awaitable<void> run(LinkEnv env) {
    auto strand = co_await asio::this_coro::executor;
    auto wake = std::make_shared<claude_link_conn::Signal>(strand);
    // The waker holds the signal weakly, so a kick after this task has ended finds nothing to
    // notify.
    std::weak_ptr<claude_link_conn::Signal> weak = wake;
    auto waker = [weak] {
        if (auto signal = weak.lock()) signal->notify();
    };
    const auto forever = claude_link_conn::SteadyTime::max();
    int64_t backoff_s = 1;

    while (!stopped(env)) {
        claude_link::link_kick().set_waker(waker);
        std::function<std::optional<claude_link::LinkPrep>()> prepare = env.prepare;
        auto prep = co_await claude_link_conn::blocking_job<std::optional<claude_link::LinkPrep>>(env.conn, prepare);
        // The outer optional comes from the job, the inner from prepare; with either empty only a
        // kick starts another try.
        if (!prep || !*prep) {
            co_await wait_for_kick(*wake, forever, env);
            continue;
        }
        uint8_t code = co_await claude_link_conn::run_connection(**prep, env.conn);
        // Set again, so that kicks during the wait below reach this task's signal whatever waker
        // the slot held meanwhile.
        claude_link::link_kick().set_waker(waker);

        EndPlan plan = plan_end(code, backoff_s);
        if (!plan.log.empty()) lib::log_line(plan.log);
        if (plan.forget && env.forget_device) env.forget_device((*prep)->origin, plan.forget_off);
        if (plan.stop_turns) {
            if (env.stop_all_turns) env.stop_all_turns();
            if (env.reset_link_state) env.reset_link_state();
        }
        // Posted after the forgetting and the reset, so that a status read for it comes after
        // both.
        if (plan.post_status && env.conn.post_status) env.conn.post_status();
        backoff_s = plan.backoff_s;
        switch (plan.wait) {
            case EndPlan::Wait::None:
                break;
            case EndPlan::Wait::Timer:
                co_await wait_for_kick(*wake, std::chrono::steady_clock::now() + env.conn.timing.seconds(plan.wait_s), env);
                break;
            case EndPlan::Wait::Kick:
                co_await wait_for_kick(*wake, forever, env);
                break;
        }
    }
    claude_link::link_kick().set_waker(nullptr);
}

LinkEnv default_env(const lib::AppContext& context) {
    LinkEnv env;
    env.prepare = [context] {
        claude_link::PrepSources sources;
        sources.turn_ids = [] {
            // The running ids are copied out before the link lock is taken; an id that is also in
            // the book is listed twice.
            std::vector<uint64_t> ids = claude_run::running_turn_ids();
            auto state = claude_link::lock_link();
            for (const auto& [turn_id, entries] : state->book) ids.push_back(turn_id);
            return ids;
        };
        return claude_link::prepare_connection(context, sources);
    };
    env.forget_device = [](const std::string& origin, bool off) { claude_pair::forget_device(origin, off); };
    env.stop_all_turns = [] { claude_run::stop_all_turns(); };
    env.reset_link_state = [] { claude_link::reset_link_state(); };
    env.conn.post_status = [] { claude_install_proc::post_status(); };
    env.conn.spawn_usage_probe = [] { claude_link::spawn_usage_probe(); };
    return env;
}

}  // namespace claude_link_life

namespace claude_link_conn {

boost::asio::awaitable<void> run_link(lib::AppContext context) {
    co_await claude_link_life::run(claude_link_life::default_env(context));
}

}  // namespace claude_link_conn
