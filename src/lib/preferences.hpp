#pragma once
// The preferences of an application identifier in their key file (platform::defaults' form), read and
// written as the program's other state files: only a regular file no larger than the cap is read, without
// waiting on a pipe or a device, and a write goes through a temporary file made afresh beside it. Any
// thread; callers serialize writes.

#include "platform/defaults.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace lib {

// A few dozen short keys at most; a larger file holds no preferences this program wrote.
inline constexpr uint64_t preferences_file_max_bytes = 256 * 1024;

// What stands at the identifier's preferences file: nullopt when nothing does, its preferences, or why the
// reader refuses it (anything but a regular file, one over the cap, a text that is no key file).
using Standing = std::expected<std::optional<platform::defaults::Domain>, std::string>;
Standing load_preferences(const std::filesystem::path& home, const std::string& identifier);

// The identifier's preferences; nullopt when there is no file or the reader refuses it.
std::optional<platform::defaults::Domain> read_preferences(const std::filesystem::path& home,
                                                           const std::string& identifier);

// Replaces the identifier's preferences whole, making the folder. `standing` is what load_preferences found
// there, so that the write reads nothing again: a file it refused is first moved aside
// (state_file::set_refused_aside), and the answer tells of it for the log; when it cannot be moved, or the text
// is larger than a read takes, nothing is written and the failure says why.
std::expected<std::optional<std::string>, std::string> write_preferences(const std::filesystem::path& home,
                                                                         const std::string& identifier,
                                                                         const platform::defaults::Domain& domain,
                                                                         const Standing& standing);

}  // namespace lib
