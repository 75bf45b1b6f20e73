#include "calls/notify_center.hpp"

#include "calls/notify_tags.hpp"

#include <algorithm>
#include <mutex>

namespace notify_center {
namespace {

std::mutex center_lock;
std::shared_ptr<NotificationCenter> installed;

std::mutex delivered_lock;
std::vector<std::string> shown;

std::shared_ptr<NotificationCenter> current() {
    std::scoped_lock hold(center_lock);
    return installed;
}

void forget(std::string_view identifier) {
    std::scoped_lock hold(delivered_lock);
    std::erase(shown, identifier);
}

}  // namespace

void install(std::shared_ptr<NotificationCenter> center) {
    {
        std::scoped_lock hold(center_lock);
        installed = std::move(center);
    }
    // What an earlier service showed is not this one's to close.
    std::scoped_lock hold(delivered_lock);
    shown.clear();
}

bool available() { return current() != nullptr; }

std::expected<void, std::string> post(const NotificationPost& post) {
    auto center = current();
    if (!center) return std::unexpected(std::string(no_service));
    if (auto shown_now = center->show(post); !shown_now) return shown_now;
    std::scoped_lock hold(delivered_lock);
    // A replaced notification keeps one place, at the end.
    std::erase(shown, post.identifier);
    shown.push_back(post.identifier);
    return {};
}

void remove_notification(std::string_view identifier) {
    auto center = current();
    if (!center) return;
    center->close(identifier);
    forget(identifier);
}

void clear_delivered(std::optional<std::string_view> tag) {
    auto center = current();
    if (!center) return;
    std::vector<std::string> taken;
    {
        std::scoped_lock hold(delivered_lock);
        auto covered = [&](const std::string& id) { return !tag || notify_tags::in_tag(id, *tag); };
        std::ranges::copy_if(shown, std::back_inserter(taken), covered);
        std::erase_if(shown, covered);
    }
    for (const std::string& id : taken) center->close(id);
}

std::vector<std::string> delivered() {
    std::scoped_lock hold(delivered_lock);
    return shown;
}

}  // namespace notify_center
