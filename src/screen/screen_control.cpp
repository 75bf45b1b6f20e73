#include "screen/screen_control.hpp"

#include "lib/invoke.hpp"
#include "screen/remote_control_sharing.hpp"
#include "screen/remote_control_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include "base/runtime.hpp"

namespace screen_control {

using remote_control::Permission;
using remote_control::Reason;
using remote_control::Request;

namespace {

constexpr std::string_view not_call_page = "not this page's call";

}  // namespace

std::optional<std::string> call_page(std::string_view frontend_url, std::string_view label, std::string_view url) {
    if (label.size() < 5 || !label.starts_with("call-")) return std::nullopt;
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->encoded_path() != "/call") return std::nullopt;
    if (!lib::is_own_page(frontend_url, url)) return std::nullopt;
    return std::string(url);
}

Availability availability(platform::screen::Platform& platform) {
    if (!platform.capture_available()) return {false, std::nullopt, Reason::capture_unavailable};
    if (!platform.input_trusted()) return {false, Permission::accessibility, Reason::accessibility};
    if (!platform.capture_allowed()) return {false, Permission::screen_recording, Reason::screen_recording};
    if (!platform.main_display_usable()) return {false, std::nullopt, Reason::display_unavailable};
    return {true, std::nullopt, std::nullopt};
}

std::string hex_lower(std::span<const unsigned char> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0f];
    }
    return out;
}

std::vector<remote_control::DisplayEntry> display_entries(platform::screen::Platform& platform) {
    std::vector<remote_control::DisplayEntry> entries;
    const std::vector<platform::screen::ActiveDisplay> displays = platform.displays();
    for (size_t at = 0; at < displays.size() && at < 16; ++at) {
        const platform::screen::ActiveDisplay& display = displays[at];
        if (display.width == 0 || display.height == 0) continue;
        entries.push_back({std::to_string(display.id), display.name, display.width, display.height});
    }
    return entries;
}

std::expected<nlohmann::ordered_json, std::string> handle_request(platform::screen::Platform& platform,
                                                                  std::string_view frontend_url,
                                                                  const shell::Invoke& caller, const Request& request) {
    const std::optional<std::string> page = call_page(frontend_url, caller.window_label, caller.url);
    return std::visit(
        [&](const auto& op) -> std::expected<nlohmann::ordered_json, std::string> {
            using Op = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<Op, Request::Status>) {
                // Status reflects the machine only; it neither reads nor changes a grant.
                if (!page) return remote_control::status_reply(false, Reason::not_call_window, std::nullopt);
                const Availability bits = availability(platform);
                return remote_control::status_reply(bits.available, bits.reason, bits.permission);
            } else if constexpr (std::is_same_v<Op, Request::Pulse>) {
                // No grant is live without a consent given, so there is no lease to renew.
                return nlohmann::ordered_json(false);
            } else if constexpr (std::is_same_v<Op, Request::Unshare>) {
                return nlohmann::ordered_json(page && remote_control_state::unshare(caller.window_label, *page));
            } else if constexpr (std::is_same_v<Op, Request::Stop>) {
                // Nothing to end matches; stop answers true whatever it finds.
                return nlohmann::ordered_json(true);
            } else if constexpr (std::is_same_v<Op, Request::Displays>) {
                if (!page) return std::unexpected(std::string(not_call_page));
                if (!platform.capture_available())
                    return std::unexpected(std::string("this Mac cannot capture its displays"));
                return remote_control_sharing::displays(platform);
            } else {
                if (!page) return std::unexpected(std::string(not_call_page));
                return std::unexpected(std::string("not available on this system"));
            }
        },
        request.op);
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> handle_request_async(
    std::shared_ptr<platform::screen::Platform> platform, remote_control_share::Makers makers, std::string frontend_url,
    shell::Invoke caller, Request request) {
    remote_control_sharing::Caller who{caller.window_label, call_page(frontend_url, caller.window_label, caller.url)};
    if (const auto* share = std::get_if<Request::Share>(&request.op))
        co_return co_await remote_control_sharing::share(platform, std::move(makers), std::move(who), share->url,
                                                         share->token);
    if (const auto* to = std::get_if<Request::Switch>(&request.op))
        co_return co_await remote_control_sharing::switch_display(platform, std::move(who), to->display);
    co_return handle_request(*platform, frontend_url, caller, request);
}

void register_page_commands(std::shared_ptr<platform::screen::Platform> platform, remote_control_share::Makers makers) {
    lib::ReadArguments read = [platform, makers](const shell::Invoke& invoke) -> lib::ArgumentsRead {
        auto argument = invoke.value("request");
        if (!argument) return std::unexpected(argument.error());
        auto request = remote_control::decode_request(**argument);
        if (!request) return std::unexpected(shell::argument_error(invoke.command, "request", request.error()));
        return [platform, makers, request = std::move(*request)](const lib::AppContext& context,
                                                                 const shell::Invoke& call) {
            if (std::holds_alternative<Request::Share>(request.op) ||
                std::holds_alternative<Request::Switch>(request.op)) {
                // These wait on the room and the capture: the answer comes from a task of their own.
                shell::Invoke caller;
                caller.window_label = call.window_label;
                caller.url = call.url;
                boost::asio::co_spawn(
                    runtime::io(),
                    [platform, makers, frontend = context.frontend_url, caller = std::move(caller), request,
                     responder = call.responder]() -> boost::asio::awaitable<void> {
                        auto reply = co_await handle_request_async(platform, makers, frontend, caller, request);
                        if (reply) responder.resolve(*reply);
                        else responder.reject(reply.error());
                    },
                    boost::asio::detached);
                return;
            }
            auto reply = handle_request(*platform, context.frontend_url, call, request);
            if (reply) call.responder.resolve(*reply);
            else call.responder.reject(reply.error());
        };
    };
    lib::register_command("screen_control", {.read = std::move(read), .runs = lib::Runs::task});
}

std::expected<void, std::string> setup_plugin(shell::App&) {
    register_page_commands(platform::screen::system_platform());
    return {};
}

}  // namespace screen_control
