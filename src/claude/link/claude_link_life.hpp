#pragma once
// The agent link's life: prepare, connect, and after each end of a connection the log line, the
// forgetting and the wait that its end asks for. One task for the life of the process (the agent plugin
// starts it), on a strand of the link's io_context.

#include "claude/link/claude_link.hpp"
#include "claude/link/claude_link_conn.hpp"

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
    int64_t wait_s = 0;       // for Timer
    int64_t backoff_s = 1;    // the back-off afterwards
    bool forget = false;      // forget the device
    bool forget_off = false;  // ... with this off flag
    bool stop_turns = false;  // stop every turn and empty the link state, the book too
    bool post_status = false;
};

// The plan of a connection's end given the current back-off (1 s at start; doubles after failures
// before the welcome, up to 10 s).
EndPlan plan_end(claude_link_conn::End end, int64_t backoff_s);

// What the loop uses of the rest of the agent host; the agent plugin fills every member.
struct LinkEnv {
    claude_link_conn::ConnEnv conn;
    std::function<std::optional<claude_link::LinkPrep>()> prepare;  // blocking
    std::function<void(const std::string& origin, bool off)> forget_device;
    std::function<void()> stop_all_turns;
    std::function<void()> reset_link_state;
    // Set (then kick the link) to end the task; only tests do.
    std::shared_ptr<std::atomic<bool>> stop;
};

// The loop; returns only when `env.stop` is set.
boost::asio::awaitable<void> run(LinkEnv env);

}  // namespace claude_link_life
