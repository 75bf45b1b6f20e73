#pragma once
// The calls' part of the notification plugin "murmurly-notify": the page commands of the incoming-call
// notice and of the kept ringtone. Setup on the main thread.

#include "platform/shell.hpp"

#include <expected>
#include <string>

namespace calls_plugin {

// The setup hook: registers the calls' page commands. Never fails.
std::expected<void, std::string> setup_plugin(shell::App& app);

}  // namespace calls_plugin
