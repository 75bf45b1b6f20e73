#pragma once
// The stop panel of a granted control: it shows when the person allows control, names the controller in
// the language of the request, and its button ends control at once. Every end of control is followed by
// a sync that closes it once no session remains. Any thread; the panels hop to the main thread.

#include "platform/control_panel.hpp"

#include <string>

namespace remote_control_panel {

// What the allow flow hands over when it grants.
struct Request {
    std::string token;  // the session's
    std::string title;  // localized, with the cleaned name in
    std::string lang;   // the picked language
};

// The request for the session `token` of the controller `name` (already cleaned) in `lang`.
Request request_for(std::string token, std::string_view name, std::string lang);

// Shows the panel, unless by the time the main thread gets to it the session is gone or another one's.
void show_panel(platform::control_panel::Panels& panels, const Request& request);
// Closes the panel once no control session remains.
void sync_panel(platform::control_panel::Panels& panels);
// The panel's button: ends control, releasing every held key and button and stopping a share, and tells
// the dialog and panel to follow.
void stop_clicked();

}  // namespace remote_control_panel
