#pragma once
// The desktop's notification service as page notifications, call cards and downloads share it, and the
// ids of what this run has shown there (the freedesktop protocol lists nothing delivered, so we keep our
// own map). Any thread: the installed service and the map each sit behind a lock.

#include "platform/notifications.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace notify_center {

using platform::notifications::NotificationCenter;
using platform::notifications::NotificationPost;

// The service notifications go to; nullptr when there is none (no session bus), and then permission is
// "denied", posts fail and removals do nothing.
void install(std::shared_ptr<NotificationCenter> center);
bool available();
std::shared_ptr<NotificationCenter> center();
// Whether a service is installed and its notification service is on the bus now.
bool service_present();

// Connects to the notification service of the session bus (`bus_address`, empty: the session's own) and
// installs it with the categories of `categories`; without a session bus the run goes on without
// notifications, and the log says so.
void connect(std::map<std::string, std::vector<platform::notifications::NotificationAction>> categories,
             const std::string& bus_address = {},
             std::chrono::milliseconds answer_limit = platform::notifications::answer_limit);

// What the clicks and buttons of notifications lead to (the plugin's setup sets them; any thread calls
// them).
struct Delegate {
    // A page notification's click (the body or its "reveal" button).
    std::function<void(const std::string& identifier)> click;
    // A button or click of a notification that another part answers (a call card's); true when handled.
    std::function<bool(const std::string& identifier, const std::string& action)> action;
    // A shown push's click, with its identifier; false when it was no push.
    std::function<bool(const std::string& identifier)> push_click;
};
void set_delegate(Delegate delegate);

// A click (`platform::notifications::default_action`) or a button of a notification of ours: the action
// callback first, then a push's open, else a page notification's click.
void did_receive_response(const std::string& identifier, const std::string& action);

// The notification went away on the service's side (expired, dismissed, or the service ended).
void closed_by_service(const std::string& identifier);

// The text a post fails with when there is no service.
inline constexpr std::string_view no_service = "outside the app's bundle";

// The end of a post for its poster: success once the service took it, or why not.
using Posted = std::function<void(std::expected<void, std::string>)>;

// Shows `post` without waiting for the service; `done` hears what the service answered, or that it did not
// answer within the center's limit (on the service's thread; at once without a service). Its identifier is
// remembered as delivered once the service has shown it; until then removals and clears that cover it still
// reach it, and it goes as soon as it is shown.
void post(const NotificationPost& post, Posted done = {});

// Closes one notification.
void remove_notification(std::string_view identifier);

// Closes every delivered notification of `tag` (see notify_tags::in_tag), or every one without a tag.
void clear_delivered(std::optional<std::string_view> tag);

// Closes every delivered call card ("call-native-" ids) but the one of the live notice, if any: cards of an
// earlier run are not this run's to keep. The freedesktop service lists nothing it shows, so only cards
// this run has posted are known.
void sweep_call_cards(const std::optional<std::string>& live_call_id);

// The identifiers shown and not yet removed, oldest first.
std::vector<std::string> delivered();

}  // namespace notify_center
