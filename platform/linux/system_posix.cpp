/*
 * Reports what the machine and its Linux distribution are called, using uname, gethostname and the
 * os-release files. os_release picks a file and hands its text to parse_os_release, and
 * system_label turns the result into one line for display. Nothing is cached, so each call asks
 * the system again.
 */
#include "platform/system.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <fstream>
#include <limits.h>
#include <sstream>

namespace platform::system {
namespace {

// os-release values may be quoted with single or double quotes; backslash escapes a quote inside.
std::string unquote(std::string_view value) {
    // A value without a matching pair of quotes, a lone quote included, comes back unchanged.
    if (value.size() < 2 || (value.front() != '"' && value.front() != '\'') || value.back() != value.front())
        return std::string(value);
    std::string out;
    for (size_t i = 1; i + 1 < value.size(); ++i) {
        // The bound keeps a backslash right before the closing quote as plain text: "a\"b" gives
        // a"b, while "a\" gives a\.
        if (value[i] == '\\' && i + 2 < value.size()) ++i;
        out.push_back(value[i]);
    }
    return out;
}

}  // namespace

std::string os_name() { return "linux"; }

std::string arch() {
    utsname names{};
    if (uname(&names) != 0) return "unknown";
    std::string machine = names.machine;
    if (machine == "arm64") return "aarch64";
    return machine;
}

OsRelease parse_os_release(std::string_view text) {
    OsRelease release;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A last line without a newline empties the text, which ends the loop.
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        size_t eq = line.find('=');
        if (eq == std::string_view::npos || line.starts_with('#')) continue;
        std::string_view key = line.substr(0, eq);
        std::string value = unquote(line.substr(eq + 1));
        if (key == "ID") release.id = value;
        else if (key == "VERSION_ID") release.version_id = value;
        else if (key == "PRETTY_NAME") release.pretty_name = value;
        else if (key == "NAME") release.name = value;
    }
    if (release.id.empty()) release.id = "linux";
    return release;
}

OsRelease os_release() {
    // The first file that opens decides, even if it lacks some keys; with neither, the empty text
    // still yields the ID linux.
    for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
        std::ifstream file(path);
        if (!file) continue;
        std::stringstream text;
        text << file.rdbuf();
        return parse_os_release(text.str());
    }
    return parse_os_release("");
}

std::string system_label_of(const OsRelease& release) {
    auto trimmed = [](std::string text) {
        size_t start = text.find_first_not_of(" \t\r\n");
        if (start == std::string::npos) return std::string();
        return text.substr(start, text.find_last_not_of(" \t\r\n") - start + 1);
    };
    if (std::string pretty = trimmed(release.pretty_name); !pretty.empty()) return pretty;
    // The outer trim drops the space left by an empty part: no name and version 12 gives "12".
    std::string named = trimmed(trimmed(release.name) + " " + trimmed(release.version_id));
    return named.empty() ? "Linux" : named;
}

std::string system_label() { return system_label_of(os_release()); }

std::string computer_name() {
    char name[HOST_NAME_MAX + 1] = {};
    // Leaving the last byte out keeps it zero, so a cut-off name still ends.
    if (gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

}  // namespace platform::system
