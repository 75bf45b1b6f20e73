#pragma once
// The application's setup hook: it turns the bare shell into this application. Main thread, once.

#include "lib/config.hpp"
#include "platform/shell.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace lib {

std::expected<void, std::string> setup(shell::App& app);

// The main window's build settings from its configuration entry, with the window's own init script.
shell::WindowSpec main_window_spec(const WindowConfig& config);

// The page marker kept in the title bar's file: its text trimmed of white space and read as a decimal
// number 0 to 255 with an optional leading "+"; anything else, and a missing file, give 0.
uint8_t parse_page_marker(std::string_view text);
uint8_t read_page_marker(const std::optional<std::filesystem::path>& file);

}  // namespace lib
