#include "platform/linux/x_server_end.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <atomic>

namespace platform::x_server_end {
namespace {

std::atomic<std::function<void(const std::string&)>*> told{nullptr};
std::atomic<bool> lost_once{false};

int on_lost(Display* display) {
    // The connection's descriptor is at its end for good, readable for ever: a loop that polls it would spin
    // until the program has gone. A pipe that nobody writes to (its write end stays open) takes its number.
    int ends[2] = {-1, -1};
    if (::pipe2(ends, O_CLOEXEC) == 0) {
        (void)::dup3(ends[0], ConnectionNumber(display), O_CLOEXEC);
        ::close(ends[0]);
    }
    if (!lost_once.exchange(true))
        if (auto* lost = told.load()) (*lost)(DisplayString(display) != nullptr ? DisplayString(display) : "");
    return 0;
}

// Returning leaves the connection dead instead of ending the process.
void on_lost_exit(Display*, void*) {}

}  // namespace

void watch(std::function<void(const std::string& display)> lost) {
    // Kept for the process's life: a connection of any thread may meet the loss until the process ends.
    told.store(new std::function<void(const std::string&)>(std::move(lost)));
    XSetIOErrorHandler(on_lost);
}

void survive(Display* display) {
    if (display != nullptr) XSetIOErrorExitHandler(display, on_lost_exit, nullptr);
}

}  // namespace platform::x_server_end
