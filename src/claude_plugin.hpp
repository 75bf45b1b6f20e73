#pragma once
// The agent plugin's process-wide cells: the backend origin kept at setup, the status notifier that
// tells the page the agent status, and the flag that starts the link only once. Any thread.

#include <functional>
#include <optional>
#include <string>

namespace claude {

// Write-once cells: the first setting wins, later ones are dropped.
void set_status_notifier(std::function<void()> notifier);
std::function<void()> status_notifier();
void set_backend_origin_cell(std::string origin);
std::optional<std::string> backend_origin_cell();

}  // namespace claude

#include "platform/shell/shell.hpp"

#include <expected>

namespace claude {

// The setup hook of the plugin "murmurly-claude": loads the state files, fills the cells and hook slots,
// starts the CLI probe and the usage watchdog threads and, once per process, the wake observer and the
// link task. Main thread; never fails.
std::expected<void, std::string> setup_plugin(shell::App& app);

// The wake observer's body: kicks the link unless the machine was unlinked.
void on_wake();

// Registers the wake observer (main thread). The system's watcher unless a test gave another.
void observe_wake();
void use_wake_watcher(std::function<bool(std::function<void()>)> watcher);

// The status event script for a status object's compact JSON.
std::string status_event_script(const std::string& status_json);

// Tells the page the agent status (the status notifier's operation); on a thread of its own.
void notify_page_status(shell::App& app);

// Asks the person whether the agent may work without asking; blocks on the dialog, then answers.
void ask_bypass_permissions(shell::App& app, std::function<void(bool)> answer);

// The CLI probe the setup starts, filled by the agent runs; unset, nothing is probed.
void set_cli_probe(std::function<void()> probe);

}  // namespace claude
