#pragma once
// The desktop's notification service (org.freedesktop.Notifications on a Linux session). Any thread.

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// A button of a category's notifications.
struct NotificationAction {
    std::string identifier;
    std::string title;
};

// The action a click on a notification's body reports.
inline constexpr std::string_view default_action = "default";

// What became of one show, for whoever posted it; both run on the center's thread.
struct ShowReplies {
    // Once, when the service answered or `answer_wait` ran out: success when it took the notification, else
    // why not (the service's own words, or `not_answered`).
    std::function<void(std::expected<void, std::string>)> answered;
    // Once, when the service is done with the show (just before `answered`, or after it for a slow service):
    // whether a notification of this show is on the screen now, the center's to close and replace. A slow
    // service's late notification counts; one refused, never answered, or closed while on its way does not.
    std::function<void(bool on_screen)> settled;
};

// How long a show waits for the service before its poster hears `not_answered`.
inline constexpr std::chrono::milliseconds answer_wait{5000};
inline constexpr std::string_view not_answered = "the notification service did not answer in time";
// How long the center still listens for a slow service's answer: one busier than this is stuck.
inline constexpr std::chrono::seconds late_wait{60};

class NotificationCenter {
public:
    virtual ~NotificationCenter() = default;
    // Shows (or replaces) the notification of `post.identifier` without waiting for the service; `replies`
    // hear what became of it.
    virtual void show(const NotificationPost& post, ShowReplies replies) = 0;
    // Takes the notification of `identifier` off the screen, if it is there; one still on its way to the
    // service goes as soon as the service has shown it.
    virtual void close(std::string_view identifier) = 0;
    // Whether the notification service is on the bus now.
    virtual bool present() = 0;
    // The buttons each category's notifications carry from now on.
    virtual void set_categories(std::map<std::string, std::vector<NotificationAction>> categories) = 0;
    // The launcher's count of the application (the Unity LauncherEntry signal, which docks that show
    // counts listen for); 0 hides it.
    virtual void set_launcher_count(unsigned count) = 0;
};

// What the service reports about notifications of ours, on a thread of the service's own: a click on one
// (`default_action`) or one of its buttons, and one that went away (expired, dismissed or closed).
struct ServiceEvents {
    std::function<void(const std::string& identifier, const std::string& action)> action;
    std::function<void(const std::string& identifier)> closed;
    // The log's lines about the service itself (gone, back).
    std::function<void(const std::string& line)> log;
};

// The notification service of the session bus at `bus_address` (empty: the session's own bus) for the
// application `application_id` (its desktop entry's name), or why there is none (no session bus). The
// service itself may come and go; the center outlives it. Shows wait `wait` for the service's answer.
std::expected<std::shared_ptr<NotificationCenter>, std::string> connect_session(
    std::string application_id, ServiceEvents events, const std::string& bus_address = {},
    std::chrono::milliseconds wait = answer_wait);

}  // namespace platform::notifications
