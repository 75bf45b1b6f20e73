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
    // How long it stays on the screen; none: as long as the service keeps notifications. One with a lifetime
    // also leaves the screen when it is closed, on a service that would keep it to the end of its lifetime.
    std::optional<std::chrono::milliseconds> lifetime;
};

// A button of a category's notifications.
struct NotificationAction {
    std::string identifier;
    std::string title;
};

// The action a click on a notification's body reports.
inline constexpr std::string_view default_action = "default";

// What became of one show, for whoever posted it; both run on the center's thread, once the service has
// answered (however slowly) or the show ended without its answer.
struct ShowReplies {
    // Once: success when the service took the notification, else why not (the service's own words, or
    // `not_answered` for a service that did not answer within `answer_limit`).
    std::function<void(std::expected<void, std::string>)> answered;
    // Once, just before `answered`: whether a notification of this show is on the screen now, the center's to
    // close and replace. One refused, never answered, or closed while on its way does not count.
    std::function<void(bool on_screen)> settled;
};

// How long a show waits for the service's answer: the limit of the bus call itself. A desktop that is slow
// to show a notification still shows it, and its poster hears so; only a service that has not answered by
// then is taken to be stuck.
inline constexpr std::chrono::milliseconds answer_limit{60'000};
inline constexpr std::string_view not_answered = "the notification service did not answer in time";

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
// service itself may come and go; the center outlives it. Shows wait up to `limit` for the service's answer.
std::expected<std::shared_ptr<NotificationCenter>, std::string> connect_session(
    std::string application_id, ServiceEvents events, const std::string& bus_address = {},
    std::chrono::milliseconds limit = answer_limit);

}  // namespace platform::notifications
