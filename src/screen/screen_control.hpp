#pragma once
// The page command "screen_control": the one door of a call window's page to screen sharing and remote
// control. It reads the request strictly, checks that the caller is the call window, and answers each
// operation. Registered on the main thread; each call runs as a task on the async run time.

#include "lib/config.hpp"
#include "platform/control_consent.hpp"
#include "platform/control_panel.hpp"
#include "platform/screen.hpp"
#include "platform/shell_fwd.hpp"
#include "screen/remote_control.hpp"
#include "screen/remote_control_consent.hpp"
#include "screen/remote_control_share.hpp"

#include <boost/asio/awaitable.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace screen_control {

// The call page's address when the caller is the call window: a label of at least 5 bytes beginning
// "call-", a URL whose path is exactly "/call", and the application's own page. Sessions remember this
// text and compare it exactly, so another query or fragment is another page.
std::optional<std::string> call_page(std::string_view frontend_url, std::string_view label, std::string_view url);

using Availability = remote_control::Availability;
Availability availability(platform::screen::Platform& platform);

// Each byte as two lower-case hexadecimal digits, most significant first.
std::string hex_lower(std::span<const unsigned char> bytes);

// The display list: at most 16 active displays of positive size, main display first.
std::vector<remote_control::DisplayEntry> display_entries(platform::screen::Platform& platform);

// One request of a caller: the reply's JSON, or the failure text that rejects the page's promise. Share
// and switch wait on the room and the capture and are answered by handle_request_async only.
std::expected<nlohmann::ordered_json, std::string> handle_request(platform::screen::Platform& platform,
                                                                  std::string_view frontend_url,
                                                                  const shell::Invoke& caller,
                                                                  const remote_control::Request& request);

// The person's side of an allow: the consent dialog and the permission asks. Without a dialog no
// consent can be given, so every allow is declined.
struct Consent {
    std::shared_ptr<platform::control_consent::Dialogs> dialogs;
    std::shared_ptr<remote_control_consent::PermissionUi> permissions;
    std::shared_ptr<platform::control_panel::Panels> panels;
};

// Any request, share, switch and allow included; a task of the async run time.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> handle_request_async(
    std::shared_ptr<platform::screen::Platform> platform, remote_control_share::Makers makers, std::string frontend_url,
    shell::Invoke caller, remote_control::Request request, Consent consent = {});

// Adds "screen_control" to the page-command table; shares capture and encode with `makers`.
void register_page_commands(std::shared_ptr<platform::screen::Platform> platform,
                            remote_control_share::Makers makers = {}, Consent consent = {});

// The setup hook of the plugin "murmurly-screen-control", on the system's platform, with the consent
// dialog of `dialogs` and the stop panel of `panels`: registers the command and starts the watchdog.
// Never fails.
std::expected<void, std::string> setup_plugin(shell::App& app,
                                              std::shared_ptr<platform::control_consent::Dialogs> dialogs,
                                              std::shared_ptr<platform::control_panel::Panels> panels);

// The plugin's hooks: a page starting to load in, or navigating, the window of a session or consent ends
// it; so does the window's destruction; the exit ends any control and stops the watchdog.
void on_page_load(const std::string& label);
bool on_navigation(const std::string& label);
void on_run_event(shell::RunEvent& event);

// The plugin "murmurly-screen-control": the hooks above, and the page script of the call window's
// requests. Its setup makes the consent dialogs with `dialogs` and the stop panels with `panels`.
shell::Plugin plugin(std::function<std::shared_ptr<platform::control_consent::Dialogs>(shell::App&)> dialogs,
                     std::function<std::shared_ptr<platform::control_panel::Panels>()> panels);

}  // namespace screen_control
