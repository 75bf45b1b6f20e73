/*
 * Checks on a timer that a control grant may continue, and ends it otherwise. The watchdog thread
 * calls `watchdog_pass`, which hands `still_usable` to the control state as its test of the
 * session's display. Starting and stopping share one owned Watchdog, guarded by `watchdog_lock`.
 */
#include "screen/remote_control_lease.hpp"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace remote_control_lease {

namespace {

struct Watchdog {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

std::mutex watchdog_lock;
std::unique_ptr<Watchdog> running;

}  // namespace

bool display_unchanged(platform::screen::Platform& platform, uint32_t display_id,
                       const remote_control_state::Bounds& bounds) {
    for (const platform::screen::ActiveDisplay& display : platform.displays()) {
        if (display.id != display_id) continue;
        // The first entry with this id decides; a display that is active but moved or resized
        // fails.
        return display.width > 0 && display.height > 0 &&
               remote_control_state::Bounds{display.x, display.y, display.width, display.height} == bounds;
    }
    return false;
}

bool still_usable(platform::screen::Platform& platform, uint32_t display_id,
                  const remote_control_state::Bounds& bounds) {
    return platform.input_trusted() && display_unchanged(platform, display_id, bounds);
}

bool watchdog_pass(platform::screen::Platform& platform) {
    const bool ended = remote_control_state::end_if_lapsed(
        remote_control_state::now(), [&platform](uint32_t id, const remote_control_state::Bounds& bounds) {
            return still_usable(platform, id, bounds);
        });
    if (ended) remote_control_state::refresh_ui();
    return ended;
}

void start_watchdog(std::shared_ptr<platform::screen::Platform> platform) {
    std::lock_guard hold(watchdog_lock);
    if (running) return;
    running = std::make_unique<Watchdog>();
    Watchdog* dog = running.get();
    // The thread uses the raw pointer, which stays valid because `stop_watchdog` joins before the
    // owner is destroyed.
    dog->thread = std::thread([dog, platform = std::move(platform)] {
        pthread_setname_np(pthread_self(), "control-watch");
        std::unique_lock sleep(dog->lock);
        while (!dog->wake.wait_for(sleep, std::chrono::milliseconds(200), [dog] { return dog->stopping; })) {
            // Released for the pass, so a stop can set its flag while one runs.
            sleep.unlock();
            watchdog_pass(*platform);
            sleep.lock();
        }
    });
}

void stop_watchdog() {
    std::unique_ptr<Watchdog> dog;
    {
        std::lock_guard hold(watchdog_lock);
        // Moving the owner out under the lock lets one caller alone join, and the join itself
        // happens with `watchdog_lock` free.
        dog = std::move(running);
    }
    if (!dog) return;
    {
        std::lock_guard hold(dog->lock);
        dog->stopping = true;
    }
    dog->wake.notify_all();
    dog->thread.join();
}

}  // namespace remote_control_lease
