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
