#pragma once
// The desktop's notification service as page notifications, call cards and downloads share it, and the
// ids of what this run has shown there (the freedesktop protocol lists nothing delivered, so we keep our
// own map). Any thread: the installed service and the map each sit behind a lock.

#include "platform/notifications.hpp"

#include <expected>
#include <memory>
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

// The text a post fails with when there is no service.
inline constexpr std::string_view no_service = "outside the app's bundle";

// Shows `post`; its identifier is remembered as delivered only once the service took it.
std::expected<void, std::string> post(const NotificationPost& post);

// Closes one notification.
void remove_notification(std::string_view identifier);

// Closes every delivered notification of `tag` (see notify_tags::in_tag), or every one without a tag.
void clear_delivered(std::optional<std::string_view> tag);

// The identifiers shown and not yet removed, oldest first.
std::vector<std::string> delivered();

}  // namespace notify_center
