#pragma once
// The page's share and switch operations: the checks in their order, the claim of the grant, the start
// of the share and its commit, each failure with its text. Tasks of the async run time; they never hold
// the state's lock across a wait.

#include "platform/screen.hpp"
#include "screen/remote_control.hpp"
#include "screen/remote_control_share.hpp"

#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

namespace remote_control_sharing {

// The caller as the command saw it: its web view's label, and its page's address when it is the call page.
struct Caller {
    std::string label;
    std::optional<std::string> page;
};

// The display list with the shared display as current.
nlohmann::ordered_json displays(platform::screen::Platform& platform);

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> share(
    std::shared_ptr<platform::screen::Platform> platform, remote_control_share::Makers makers, Caller caller,
    std::string url, std::string token);

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> switch_display(
    std::shared_ptr<platform::screen::Platform> platform, Caller caller, std::string display);

}  // namespace remote_control_sharing
