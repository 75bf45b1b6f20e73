#pragma once
// The program's log in a test: opened the program's own way (lib::open_log, under the HOME the test set), so
// that a test reads its lines where a person finds them.

#include <filesystem>

namespace test_support {

// Where the program's log lies under `home` (no XDG_STATE_HOME: a test's HOME clears it).
std::filesystem::path app_log(const std::filesystem::path& home);

// Opens the log as the program's setup does, with `home` as HOME: its start line first. Its file.
std::filesystem::path open_app_log(const std::filesystem::path& home);

}  // namespace test_support
