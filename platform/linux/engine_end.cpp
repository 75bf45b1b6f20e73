#include "platform/linux/engine_end.hpp"

#include "platform/failures.hpp"
#include "platform/linux/engine_processes.hpp"

#include <glib-object.h>

#include <chrono>
#include <vector>

#include <fmt/format.h>

namespace shell::engine_end {
namespace {

// The whole end of the web engine, whatever its processes do, their kill and the wait for the killed ones to
// be gone inside it: a page's process that hangs, was stopped or gets no processor time holds the end no
// longer. The pages' processes end within moments of their views, even with three busy processes for each
// core; one that has not ended by the pages' share is killed, so that the engine lets go of the website data
// and the network process writes what the pages stored and ends. The last part of the bound is the kill's:
// what still runs then is killed, and the end waits for it to be gone only until the bound is over (a killed
// process goes at once, but for one that waits on the disk, or that a loaded machine gives no processor to
// die on).
constexpr auto engine_end_bound = std::chrono::seconds(10);
constexpr auto pages_end_share = std::chrono::seconds(5);
constexpr auto kill_share = std::chrono::seconds(2);

std::vector<pid_t> all_of(const engine_processes::Running& running) {
    std::vector<pid_t> ids = running.pages;
    ids.insert(ids.end(), running.others.begin(), running.others.end());
    return ids;
}

}  // namespace

// The engine keeps what a page stored in its network process, and writes it down when the page's process
// goes and when that process ends; a process that is killed before then takes the last writes with it, and
// leaves the database open. The views are gone by now; the web context goes next, and the loop turns until
// the engine's processes have ended.
void end(void* web_context, const std::function<bool()>& hurried) {
    const auto began = std::chrono::steady_clock::now();
    const auto deadline = began + engine_end_bound;
    const auto kill_from = deadline - kill_share;
    engine_processes::wait_for(engine_processes::running().pages, began + pages_end_share, hurried);
    // A process that the engine still launches is never ended under it, which would abort the program: its
    // launch is over within moments (it tells the engine its number, and with no view left the engine lets
    // it go and it ends by itself), and the loop wakes when the engine hears it. One whose launch never ends
    // goes with the rest at the kill.
    if (engine_processes::launching())
        engine_processes::wait_for(engine_processes::running().pages, kill_from,
                                   [&] { return hurried() || !engine_processes::launching(); });
    // A page's process that holds on past its share (hung, stopped, starved, or its script spinning) would
    // keep the website data, and so the network process, in use till the program's exit: it goes now.
    if (!engine_processes::launching()) engine_processes::end(engine_processes::running().pages, kill_from);
    g_object_unref(web_context);
    engine_processes::wait_for(engine_processes::running().others, kill_from, hurried);
    // What the person no longer waits for, or what the wait gave up on, must not run on after the program. The
    // loop never turns again from here, so the engine never hears of a launch ended here.
    const std::vector<pid_t> left = all_of(engine_processes::running());
    if (left.empty()) return;
    platform::failures::report(fmt::format(
        "shell: {} of the web engine's processes did not end by themselves within the end's wait: killed", left.size()));
    engine_processes::end(left, deadline);
    if (const size_t still = all_of(engine_processes::running()).size(); still > 0)
        platform::failures::report(fmt::format(
            "shell: {} of the web engine's killed processes were not gone when the end's {} s were over", still,
            engine_end_bound.count()));
}

}  // namespace shell::engine_end
