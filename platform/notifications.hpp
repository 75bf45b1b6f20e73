#pragma once
// The desktop's notification service (org.freedesktop.Notifications on a Linux session). Any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace platform::notifications {

// One notification to show.
struct NotificationPost {
    std::string identifier;
    std::string title;
    std::string body;
    std::optional<std::string> thread;
    std::optional<std::string> category;
    bool silent = false;
};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Shows (or replaces) the notification of `post.identifier`; the error is the service's own words.
    virtual std::expected<void, std::string> show(const NotificationPost& post) = 0;
    // Takes the notification of `identifier` off the screen, if it is there.
    virtual void close(std::string_view identifier) = 0;
};

}  // namespace platform::notifications
