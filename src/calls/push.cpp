#include "calls/push.hpp"

#include <algorithm>
#include <deque>
#include <mutex>

namespace push {
namespace {

std::mutex ring_lock;
std::deque<std::string> recent;

}  // namespace

bool seen_message(std::string_view message_id) {
    std::scoped_lock hold(ring_lock);
    return std::ranges::find(recent, message_id) != recent.end();
}

void remember_message(std::string message_id) {
    std::scoped_lock hold(ring_lock);
    if (std::ranges::find(recent, message_id) != recent.end()) return;
    recent.push_back(std::move(message_id));
    if (recent.size() > recent_messages) recent.pop_front();
}

void forget_messages() {
    std::scoped_lock hold(ring_lock);
    recent.clear();
}

}  // namespace push
