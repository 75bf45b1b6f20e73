#pragma once
// The allow operation: a peer's request for control becomes a grant only when the person agreed in the
// consent dialog, the system lets input be injected and the screen be captured, and nothing changed while
// they decided. The state's lock is never held across the permission ask or the dialog.

#include "platform/control_consent.hpp"
#include "platform/control_panel.hpp"
#include "platform/screen.hpp"
#include "screen/remote_control.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace remote_control_consent {

// The name as the dialog shows it: control characters (below 32, and 127 to 159) and format characters
// (bidirectional overrides and isolates among them, so a name cannot reorder the sentence around it)
// dropped, invalid bytes dropped, at most 100 characters kept. Not trimmed; may be empty.
std::string clean_name(std::string_view name);

// `text` with each "{name}" replaced by `name`.
std::string replace_name(std::string_view text, std::string_view name);

// The request's "lang" when its first two bytes (ASCII lower-cased, not cutting a character) are "ru",
// "en", "fr" or "de"; otherwise the application's UI language.
std::string pick_lang(std::string_view lang);

// The system's permission asks for an allow. X11 has no permission prompts: its ask only reads what the
// machine allows. Tests answer each way with a double.
class PermissionUi {
public:
    virtual ~PermissionUi() = default;
    // What the machine allows once any prompt has been shown, or a failure text.
    virtual std::expected<remote_control::Availability, std::string> ask(uint64_t serial) = 0;
};

// Reads the platform's availability, without prompting.
std::shared_ptr<PermissionUi> no_prompts(std::shared_ptr<platform::screen::Platform> platform);

// One permission ask at a time, of a consent that is still pending.
std::expected<remote_control::Availability, std::string> ask_permission(PermissionUi& ui, uint64_t serial);

struct Deps {
    std::shared_ptr<platform::screen::Platform> platform;
    std::shared_ptr<PermissionUi> permissions;
    std::shared_ptr<platform::control_consent::Dialogs> dialogs;
    std::string frontend_url;
    std::shared_ptr<platform::control_panel::Panels> panels;  // the stop panel a grant shows, when set
};

// The allow flow for the caller (its label, and its page when it is the call page). A task of the async
// run time; the reply is granted with the token, declined, or a missing permission.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> allow(
    Deps deps, std::string label, std::optional<std::string> page, remote_control::Request::Allow request);

}  // namespace remote_control_consent
