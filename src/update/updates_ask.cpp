/*
 * Answers a person's request for an update according to the state the updates flow is in.
 * `check_now` moves the work to the blocking pool, where `run_asked_check` takes one snapshot of
 * the state and picks a check, a notice or the offer.
 */
#include "update/updates_ask.hpp"

#include "base/runtime.hpp"
#include "lib/log.hpp"
#include "update/updates_flow.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace updates_ask {
namespace {

std::mutex g_probe_mutex;
std::function<bool()> g_call_probe;

}  // namespace

void set_call_probe(std::function<bool()> probe) {
    std::lock_guard lock(g_probe_mutex);
    g_call_probe = std::move(probe);
}

bool call_in_progress() {
    // The probe is copied under the lock and called after it, so a slow answer does not hold up
    // `set_call_probe`.
    std::function<bool()> probe;
    {
        std::lock_guard lock(g_probe_mutex);
        probe = g_call_probe;
    }
    return probe ? probe() : false;
}

void check_now() {
    try {
        runtime::post_blocking(run_asked_check);
    } catch (const std::system_error& error) {
        lib::log_line(fmt::format("update check not started: {}", error.what()));
    }
}

void run_asked_check() {
    using Kind = updates_flow::UpdateState::Kind;
    updates_flow::UpdateState state = updates_flow::state_snapshot();
    bool in_call = call_in_progress();
    if (state.kind == Kind::Idle || state.kind == Kind::Failed) {
        updates_flow::check_and_fetch(true);
    } else if (state.kind == Kind::Downloading) {
        // Tested before the call: during a download there is nothing to offer yet, in a call or
        // not.
        updates_flow::alert_ok("updates.downloading");
    } else if (in_call) {
        updates_flow::alert_ok("updates.afterCall");
    } else {
        updates_flow::offer(true);
    }
}

}  // namespace updates_ask
