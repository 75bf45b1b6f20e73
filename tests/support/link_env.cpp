/*
 * Wires a link connection to the real run records and frame dispatcher, and runs one such
 * connection to its end for callers that are not coroutines. The runner gives the connection its
 * own io_context and thread, blocks on a future for the end, and keeps the context alive for a
 * follow-up step before it shuts down.
 */
#include "support/link_env.hpp"

#include "claude/link/claude_link.hpp"
#include "claude/runs/claude_run.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>

#include <thread>

namespace test_support {

claude_link_conn::ConnEnv link_conn_env(claude_link_dispatch::DispatchEnv dispatch, std::chrono::nanoseconds second) {
    claude_link_conn::ConnEnv env;
    env.timing.second = second;
    env.cli_status = [] { return claude_link::cli_status_record(false, ""); };
    env.post_status = [] {};
    env.running_turns = [] { return claude_run::running_turn_ids(); };
    env.stop_turn = &claude_run::stop_turn;
    env.agent_state = [] { return claude_run::agent_state_record(); };
    // The dispatch environment moves into the callback, so it lives as long as the returned env
    // and is shared by the frames that come through it.
    env.dispatch = [dispatch = std::move(dispatch)](
                       claude_proto::AgentDown frame, claude_link_conn::SteadyTime& last_heard,
                       claude_link_conn::LinkContext& link, claude_link_conn::WatchContext& watch) {
        return claude_link_dispatch::dispatch_frame(dispatch, std::move(frame), last_heard, link, watch);
    };
    return env;
}

void run_link_to_end(const std::string& origin, const std::string& url, std::uint64_t device_id,
                     const std::function<void()>& then) {
    boost::asio::io_context io;
    // Keeps run() from returning when the connection ends, so `then` still finds a running
    // context.
    auto work = boost::asio::make_work_guard(io);
    std::thread runner([&io] { io.run(); });
    claude_link::LinkPrep prep;
    prep.origin = origin;
    prep.url = url;
    prep.token = "mmd-bench";
    prep.hello.set_device_id(device_id);
    auto done = boost::asio::co_spawn(
        boost::asio::make_strand(io),
        [prep]() -> boost::asio::awaitable<claude_link_conn::End> {
            co_return co_await claude_link_conn::run_connection(prep, link_conn_env());
        },
        boost::asio::use_future);
    // wait() leaves the outcome in the future: neither the End value nor an exception from the
    // coroutine reaches the caller.
    done.wait();
    if (then) then();
    // With the guard gone, run() returns once the remaining handlers are done, and the join waits
    // for exactly that.
    work.reset();
    runner.join();
}

}  // namespace test_support
