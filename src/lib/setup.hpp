#pragma once
// The application's setup hook: it turns the bare shell into this application. Main thread, once.

#include "lib/config.hpp"
#include "platform/shell.hpp"

#include <expected>
#include <string>

namespace lib {

std::expected<void, std::string> setup(shell::App& app);

// The main window's build settings from its configuration entry, with the window's own init script.
shell::WindowSpec main_window_spec(const WindowConfig& config);

}  // namespace lib
