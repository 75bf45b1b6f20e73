#pragma once
// Per-identifier user preferences, kept as a small key file. Any thread; callers serialize writes.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform::defaults {

using Domain = std::map<std::string, std::string>;

// The key file that holds an identifier's preferences.
std::filesystem::path domain_file(const std::filesystem::path& home, const std::string& identifier);

// The identifier's preferences; nullopt when there is no file or it cannot be read.
std::optional<Domain> persistent_domain(const std::filesystem::path& home, const std::string& identifier);

// Replaces the identifier's preferences whole; false when the file cannot be written.
bool set_persistent_domain(const std::filesystem::path& home, const std::string& identifier, const Domain& domain);

// The key file's text form, exposed for tests: a "[Preferences]" group of key=value lines with
// backslash escapes for line breaks, backslashes and leading blanks.
std::string encode(const Domain& domain);
std::optional<Domain> decode(std::string_view text);

}  // namespace platform::defaults
