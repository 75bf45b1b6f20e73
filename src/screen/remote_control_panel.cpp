/*
 * Builds the localized stop panel and ties its showing, closing and button to the control state
 * through callbacks.
 */
#include "screen/remote_control_panel.hpp"

#include "lib/texts.hpp"
#include "screen/remote_control_consent.hpp"
#include "screen/remote_control_state.hpp"

namespace remote_control_panel {

Request request_for(std::string token, std::string_view name, std::string lang) {
    std::string title = remote_control_consent::replace_name(lib::tr_in("screen.panel.title", lang), name);
    return {std::move(token), std::move(title), std::move(lang)};
}

void show_panel(platform::control_panel::Panels& panels, const Request& request) {
    platform::control_panel::Show show{request.title, std::string(lib::tr_in("screen.panel.stop", request.lang))};
    // The callback owns a copy of the token, because the panel may ask after the request is gone;
    // only the session with that token lets it show.
    panels.show(
        std::move(show), [token = request.token] { return remote_control_state::holds_token(token); },
        [] { stop_clicked(); });
}

void sync_panel(platform::control_panel::Panels& panels) {
    panels.sync([] { return remote_control_state::has_session(); });
}

void stop_clicked() {
    remote_control_state::stop_control();
    remote_control_state::refresh_ui();
}

}  // namespace remote_control_panel
