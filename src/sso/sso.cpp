#include "sso/sso.hpp"

#include "base/runtime.hpp"
#include "lib/config.hpp"
#include "platform/shell.hpp"
#include "sso/sso_session.hpp"
#include "sso/sso_token.hpp"

#include <optional>

namespace sso {
namespace {

// Main thread only. Never destroyed: a queued closure may still look at it while the process ends.
struct Live {
    shell::App* app = nullptr;
    std::optional<sso_session::Flow> flow;  // set while the sign-in window is open
    sso_session::Secrets secrets;
};

Live& live() {
    static Live* state = new Live;
    return *state;
}

void hand_over(const sso_session::Flow& flow, sso_token::Outcome outcome) {
    shell::Window* main = live().app != nullptr ? live().app->window("main") : nullptr;
    std::optional<std::string> current;
    if (main != nullptr) current = main->url();
    sso_token::hand_to_page(flow, current, std::move(outcome),
                            [main](std::string script) { main->evaluate_script(script); });
}

// The window's end: its callback address, or nothing when the person closed it.
void finish(const std::optional<std::string>& callback) {
    Live& state = live();
    if (!state.flow) return;
    sso_session::Flow flow = std::move(*state.flow);
    state.flow.reset();
    sso_session::Result result = sso_session::read_callback(callback, !callback, state.secrets.state);
    std::string verifier = std::move(state.secrets.verifier);
    state.secrets = {};
    if (state.app != nullptr)
        if (shell::Window* window = state.app->window(window_label)) window->destroy();
    if (!result.error.empty()) {
        hand_over(flow, std::unexpected(result.error));
        return;
    }
    runtime::post_blocking([flow, verifier, result] {
        sso_token::Outcome outcome = sso_token::exchange_code(flow, verifier, result);
        if (!shell::run_on_main([flow, outcome] { hand_over(flow, outcome); })) sso_session::end_flow();
    });
}

void start(const sso_session::Flow& flow) {
    Live& state = live();
    auto secrets = sso_session::make_secrets();
    if (!secrets || state.app == nullptr) {
        hand_over(flow, std::unexpected("failed"));
        return;
    }
    shell::WindowSpec spec;
    spec.label = std::string(window_label);
    spec.title = std::string(lib::product_name) + " sign-in";
    spec.url = sso_session::init_address(flow, *secrets);
    spec.width = 520;
    spec.height = 680;
    spec.center = true;
    spec.modal_for = "main";
    state.flow = flow;
    state.secrets = *secrets;
    if (!state.app->create_window(std::move(spec))) {
        state.flow.reset();
        state.secrets = {};
        hand_over(flow, std::unexpected("failed"));
    }
}

}  // namespace

bool intercept_sso_start(shell::Window& view, const std::string& target) {
    // The sign-in window's callback never loads: the window hands its address over and closes on the next
    // turn, outside the engine's decision. It is caught here, before the other plugins' hooks would hand
    // an address of an unknown scheme to the system.
    if (view.label() == window_label) {
        if (!target.starts_with(std::string(sso_session::callback_scheme) + ":")) return true;
        (void)shell::run_on_main([target] { finish(target); });
        return false;
    }
    auto flow = sso_session::flow_of(view.label(), view.url(), target, lib::app_context().sso_loopback_http);
    if (!flow) return true;
    // A second sign-in while one runs is ignored.
    if (!sso_session::begin_flow()) return false;
    if (!shell::run_on_main([flow = *flow] { start(flow); })) sso_session::end_flow();
    return false;
}

shell::Plugin plugin() {
    shell::Plugin plugin;
    plugin.name = "murmurly-sso";
    plugin.setup = [](shell::App& app) -> std::expected<void, std::string> {
        live().app = &app;
        return {};
    };
    plugin.navigation = [](shell::Window& view, const std::string& target) {
        return intercept_sso_start(view, target);
    };
    plugin.run_event = [](shell::App&, shell::RunEvent& event) {
        if (event.kind == shell::RunEvent::Kind::WindowDestroyed && event.label == window_label) finish(std::nullopt);
        if (event.kind == shell::RunEvent::Kind::Exit) live().app = nullptr;
    };
    return plugin;
}

}  // namespace sso
