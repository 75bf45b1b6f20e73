// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner). It reports this file's at a line of
// Asio's co_spawn header, so the silence comes before every include.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "screen/screen_control.hpp"

#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/page_scripts.hpp"
#include "lk-client/webrtc.hpp"
#include "platform/shell.hpp"
#include "screen/remote_control_lease.hpp"
#include "screen/remote_control_panel.hpp"
#include "screen/remote_control_share.hpp"
#include "screen/remote_control_sharing.hpp"
#include "screen/remote_control_state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include <pthread.h>

#include <mutex>
#include <system_error>
#include <thread>

#include "base/runtime.hpp"

namespace screen_control {

using remote_control::Permission;
using remote_control::Reason;
using remote_control::Request;

namespace {

constexpr std::string_view not_call_page = "not this page's call";

// The room client's WebRTC stack loads on a thread of its own once the main window's first page has loaded,
// so that the first share finds it ready without the page's first load waiting on it: in a fresh home
// GStreamer rebuilds its plugin registry, which takes seconds of processor time. A share asked before then
// has the blocking pool load it. The exit joins the thread, or lets an unfinished load go.
struct Loader {
    std::mutex lock;
    std::thread thread;
};

Loader& loader() {
    // Never destroyed: a program that ends without its exit event must not end on a joinable thread.
    static Loader* instance = new Loader;
    return *instance;
}

void start_loading_webrtc() {
    std::lock_guard hold(loader().lock);
    if (loader().thread.joinable()) return;
    try {
        loader().thread = std::thread([] {
            pthread_setname_np(pthread_self(), "webrtc-load");
            try {
                lk_client::webrtc::load();
            } catch (const std::exception& error) {
                lib::log_line(std::string("screen: loading WebRTC failed: ") + error.what());
            }
        });
    } catch (const std::system_error& error) {
        // The first share has the blocking pool load the stack instead.
        lib::log_line(std::string("screen: no thread to load WebRTC: ") + error.what());
    }
}

// The load cannot be cut short (GStreamer rebuilding its registry takes seconds in a fresh home): one that
// has not ended when the program does is let go with the process, which then leaves without the static
// teardown that the load may still be using.
void end_webrtc_loader() {
    std::thread ending;
    {
        std::lock_guard hold(loader().lock);
        ending = std::move(loader().thread);
    }
    if (!ending.joinable()) return;
    if (lk_client::webrtc::load_ended()) {
        ending.join();
    } else {
        runtime::note_let_go();
        ending.detach();
    }
}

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
                if (!page) return nlohmann::ordered_json(false);
                return nlohmann::ordered_json(
                    remote_control_state::pulse(op.grant, caller.window_label, *page,
                                                [&platform](uint32_t id, const remote_control_state::Bounds& bounds) {
                                                    return remote_control_lease::still_usable(platform, id, bounds);
                                                }));
            } else if constexpr (std::is_same_v<Op, Request::Unshare>) {
                return nlohmann::ordered_json(page && remote_control_state::unshare(caller.window_label, *page));
            } else if constexpr (std::is_same_v<Op, Request::Stop>) {
                // Stop answers true whatever it finds.
                if (page && remote_control_state::stop(op.binding, caller.window_label, *page))
                    remote_control_state::refresh_ui();
                return nlohmann::ordered_json(true);
            } else if constexpr (std::is_same_v<Op, Request::Displays>) {
                if (!page) return std::unexpected(std::string(not_call_page));
                if (!platform.capture_available())
                    return std::unexpected(std::string("this Mac cannot capture its displays"));
                return remote_control_sharing::displays(platform);
            } else if constexpr (std::is_same_v<Op, Request::Input>) {
                auto injected =
                    remote_control_state::inject(op.grant, caller.window_label, page, op.seq, op.input,
                                                 [&platform](uint32_t id, const remote_control_state::Bounds& bounds) {
                                                     return remote_control_lease::still_usable(platform, id, bounds);
                                                 });
                if (!injected) return std::unexpected(std::move(injected.error()));
                return nlohmann::ordered_json(true);
            } else {
                if (!page) return std::unexpected(std::string(not_call_page));
                return std::unexpected(std::string("not available on this system"));
            }
        },
        request.op);
}

boost::asio::awaitable<std::expected<nlohmann::ordered_json, std::string>> handle_request_async(
    std::shared_ptr<platform::screen::Platform> platform, remote_control_share::Makers makers, std::string frontend_url,
    shell::Invoke caller, Request request, Consent consent) {
    remote_control_sharing::Caller who{caller.window_label, call_page(frontend_url, caller.window_label, caller.url)};
    if (auto* allow = std::get_if<Request::Allow>(&request.op)) {
        if (!who.page) co_return std::unexpected(std::string(not_call_page));
        if (!consent.dialogs) co_return remote_control::allow_declined_reply();
        if (!consent.permissions) consent.permissions = remote_control_consent::no_prompts(platform);
        // Named first: a braced temporary in a co_await's arguments is destroyed twice by some compilers.
        remote_control_consent::Deps deps{platform, consent.permissions, consent.dialogs, frontend_url, consent.panels};
        co_return co_await remote_control_consent::allow(std::move(deps), who.label, who.page, std::move(*allow));
    }
    if (const auto* share = std::get_if<Request::Share>(&request.op))
        co_return co_await remote_control_sharing::share(platform, std::move(makers), std::move(who), share->url,
                                                         share->token);
    if (const auto* to = std::get_if<Request::Switch>(&request.op))
        co_return co_await remote_control_sharing::switch_display(platform, std::move(who), to->display);
    co_return handle_request(*platform, frontend_url, caller, request);
}

void register_page_commands(std::shared_ptr<platform::screen::Platform> platform, remote_control_share::Makers makers,
                            Consent consent) {
    lib::ReadArguments read = [platform, makers, consent](const shell::Invoke& invoke) -> lib::ArgumentsRead {
        auto argument = invoke.value("request");
        if (!argument) return std::unexpected(argument.error());
        auto request = remote_control::decode_request(**argument);
        if (!request) return std::unexpected(shell::argument_error(invoke.command, "request", request.error()));
        return [platform, makers, consent, request = std::move(*request)](const lib::AppContext& context,
                                                                          const shell::Invoke& call) {
            if (std::holds_alternative<Request::Share>(request.op) ||
                std::holds_alternative<Request::Switch>(request.op) ||
                std::holds_alternative<Request::Allow>(request.op)) {
                // These wait on the room and the capture: the answer comes from a task of their own.
                shell::Invoke caller;
                caller.window_label = call.window_label;
                caller.url = call.url;
                boost::asio::co_spawn(
                    runtime::io(),
                    [platform, makers, consent, frontend = context.frontend_url, caller = std::move(caller), request,
                     responder = call.responder]() -> boost::asio::awaitable<void> {
                        auto reply =
                            co_await handle_request_async(platform, makers, frontend, caller, request, consent);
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

std::expected<void, std::string> setup_plugin(shell::App&, std::shared_ptr<platform::control_consent::Dialogs> dialogs,
                                              std::shared_ptr<platform::control_panel::Panels> panels) {
    auto platform = platform::screen::system_platform();
    remote_control_state::set_injector(platform::input::x11_injector());
    remote_control_state::set_refresh([dialogs, panels] {
        if (dialogs) dialogs->sync([] { return remote_control_state::pending_serial(); });
        if (panels) remote_control_panel::sync_panel(*panels);
    });
    register_page_commands(platform, {}, {dialogs, remote_control_consent::no_prompts(platform), panels});
    remote_control_lease::start_watchdog(platform);
    return {};
}

void on_page_load(const std::string& label) {
    if (remote_control_state::stop_if_matching(label)) remote_control_state::refresh_ui();
}

bool on_navigation(const std::string& label) {
    on_page_load(label);
    return true;
}

void on_run_event(shell::RunEvent& event) {
    if (event.kind == shell::RunEvent::Kind::WindowDestroyed) on_page_load(event.label);
    if (event.kind == shell::RunEvent::Kind::Exit) {
        end_webrtc_loader();
        remote_control_lease::stop_watchdog();
        remote_control_state::stop_control();
        // The stop above hands the share's end to the run time, which the exit stops before it gets there:
        // the share's threads and pipelines end here instead, before the process's exit could meet them.
        remote_control_share::shut_down();
        // The panel goes with the control it stood for; nothing refreshes after this.
        remote_control_state::refresh_ui();
        remote_control_state::set_refresh({});
        remote_control_state::set_injector({});
    }
}

shell::Plugin plugin(std::function<std::shared_ptr<platform::control_consent::Dialogs>(shell::App&)> dialogs,
                     std::function<std::shared_ptr<platform::control_panel::Panels>()> panels) {
    shell::Plugin plugin;
    plugin.name = "murmurly-screen-control";
    plugin.init_script = std::string(lib::page_script("screen_control"));
    plugin.setup = [dialogs = std::move(dialogs), panels = std::move(panels)](shell::App& app) {
        return setup_plugin(app, dialogs(app), panels());
    };
    plugin.page_load = [](shell::Window& window, const std::string&, shell::PageLoad load) {
        if (load == shell::PageLoad::Started) on_page_load(window.label());
        else if (window.label() == "main") start_loading_webrtc();
    };
    plugin.navigation = [](shell::Window& window, const std::string&) { return on_navigation(window.label()); };
    plugin.run_event = [](shell::App&, shell::RunEvent& event) { on_run_event(event); };
    return plugin;
}

}  // namespace screen_control
