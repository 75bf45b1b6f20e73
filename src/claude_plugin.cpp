#include "claude_plugin.hpp"

#include "claude_install_proc.hpp"

#include <atomic>
#include <mutex>
#include <thread>

namespace claude {
namespace {

struct Cells {
    std::mutex mutex;
    std::function<void()> notifier;
    std::optional<std::string> origin;
};

Cells& cells() {
    static Cells* instance = new Cells;  // read by status threads until the process ends
    return *instance;
}

}  // namespace

void set_status_notifier(std::function<void()> notifier) {
    std::lock_guard lock(cells().mutex);
    if (!cells().notifier) cells().notifier = std::move(notifier);
}

std::function<void()> status_notifier() {
    std::lock_guard lock(cells().mutex);
    return cells().notifier;
}

void set_backend_origin_cell(std::string origin) {
    std::lock_guard lock(cells().mutex);
    if (!cells().origin) cells().origin = std::move(origin);
}

std::optional<std::string> backend_origin_cell() {
    std::lock_guard lock(cells().mutex);
    return cells().origin;
}

}  // namespace claude

namespace claude_install_proc {

void post_status() {
    static std::atomic<bool> pending{false};
    if (pending.exchange(true)) return;
    try {
        std::thread([] {
            pending.store(false);
            try {
                if (auto notifier = claude::status_notifier()) notifier();
            } catch (...) {
            }
        }).detach();
    } catch (...) {
        pending.store(false);
    }
}

}  // namespace claude_install_proc
