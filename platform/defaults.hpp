#pragma once
// Per-identifier user preferences, kept as a small key file: where it lies and its text form (lib's
// preferences module reads and writes it). Any thread.

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace platform::defaults {

using Domain = std::map<std::string, std::string>;

// The key file that holds an identifier's preferences.
std::filesystem::path domain_file(const std::filesystem::path& home, const std::string& identifier);

// The key file's text form: a "[Preferences]" group of key=value lines with
// backslash escapes for line breaks, backslashes and leading blanks.
std::string encode(const Domain& domain);
std::optional<Domain> decode(std::string_view text);

}  // namespace platform::defaults
