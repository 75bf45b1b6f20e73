#pragma once
// The system's folder for temporary files, and private folders made in it. Every temporary folder of the
// program comes from here, so that all of them honour TMPDIR alike. Any thread.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace temp_folder {

// TMPDIR when it is set and not empty, else /tmp.
std::filesystem::path root();

// A new folder `<root>/<prefix>-XXXXXX` (mode 0700: this user's alone). The error is the system's reason.
std::expected<std::filesystem::path, std::string> make_private(std::string_view prefix);

}  // namespace temp_folder
