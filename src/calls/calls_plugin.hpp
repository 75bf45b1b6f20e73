#pragma once
// The calls' part of the notification plugin "murmurly-notify": the page commands of page notifications,
// push, the incoming-call notice and the kept ringtone, the notification service of the session bus and
// what its clicks and buttons lead to. Setup and run events on the main thread.

#include "platform/notifications.hpp"
#include "platform/shell_fwd.hpp"

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace calls_plugin {

// The notification categories and their buttons: "download" with "reveal", "incoming-call" with
// "call-accept" and "call-decline", titled in the person's language.
std::map<std::string, std::vector<platform::notifications::NotificationAction>> categories();

// The setup hook: registers the page commands and what notifications' clicks and buttons lead to. Never
// fails.
std::expected<void, std::string> setup_plugin(shell::App& app);

// Connects the notification service of the session bus (`bus_address`, empty: the session's own) and
// sweeps stale call cards; without a session bus the run goes on, and the log says so.
void connect_service(const std::string& bus_address = {});

// The run-event hook: the service is connected when the loop is about to run (the log is open by then);
// at the loop's end the service, the notice and the timers are let go.
void on_run_event(shell::App& app, shell::RunEvent& event);

// The plugin "murmurly-notify": the hooks above and the page script of the page's notifications.
shell::Plugin notify_plugin();

// The plugin "murmurly-push": only the page script of push and the call notices; their commands come with
// the notification plugin's setup.
shell::Plugin push_plugin();

}  // namespace calls_plugin
