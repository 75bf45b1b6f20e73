#pragma once
// The agent link's life: prepare, connect, and after each end of a connection the log line, the
// forgetting and the wait that its end code asks for. One task for the life of the process, on a strand
// of the link's io_context.

#include "claude_link.hpp"
#include "claude_link_conn.hpp"
#include "lib/config.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace claude_link_life {

// What follows an end code.
struct EndPlan {
    std::string_view log;  // empty: nothing is logged
    enum class Wait { None, Timer, Kick } wait = Wait::None;
    int64_t wait_s = 0;      // for Timer
    int64_t backoff_s = 1;   // the back-off afterwards
    bool forget = false;     // forget the device
    bool forget_off = false; // ... with this off flag
    bool stop_turns = false; // stop every turn and empty the link state, the book too
    bool post_status = false;
};

// The plan of an end code given the current back-off (1 s at start; doubles after plain failures up
// to 10 s).
EndPlan plan_end(uint8_t code, int64_t backoff_s);

struct LinkEnv {
    claude_link_conn::ConnEnv conn;
    std::function<std::optional<claude_link::LinkPrep>()> prepare;  // blocking
    std::function<void(const std::string& origin, bool off)> forget_device;
    std::function<void()> stop_all_turns;
    std::function<void()> reset_link_state;
    // Set (then kick the link) to end the task; only tests do.
    std::shared_ptr<std::atomic<bool>> stop;
};

// The environment of the running program, reading the app configuration.
LinkEnv default_env(const lib::AppContext& context);

// The loop; returns only when `env.stop` is set.
boost::asio::awaitable<void> run(LinkEnv env);

}  // namespace claude_link_life

namespace claude_link_conn {

// The task body that the agent plugin starts once: the life loop in the program's environment.
boost::asio::awaitable<void> run_link(lib::AppContext context);

}  // namespace claude_link_conn
