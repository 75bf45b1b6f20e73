#include "platform/defaults.hpp"

#include "platform/paths.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::defaults {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view group_line = "[Preferences]";

std::string escape(std::string_view text, bool is_key) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c == ' ' && i == 0) out += "\\s";
        else if (c == '=' && is_key) out += "\\e";
        else out.push_back(c);
    }
    return out;
}

std::optional<std::string> unescape(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out.push_back(text[i]);
            continue;
        }
        if (++i == text.size()) return std::nullopt;
        switch (text[i]) {
            case '\\': out.push_back('\\'); break;
            case 'n': out.push_back('\n'); break;
            case 'r': out.push_back('\r'); break;
            case 't': out.push_back('\t'); break;
            case 's': out.push_back(' '); break;
            case 'e': out.push_back('='); break;
            default: return std::nullopt;
        }
    }
    return out;
}

}  // namespace

fs::path domain_file(const fs::path& home, const std::string& identifier) {
    return paths::config_root(home) / identifier / "preferences.conf";
}

std::string encode(const Domain& domain) {
    std::string text(group_line);
    text += '\n';
    for (const auto& [key, value] : domain) text += escape(key, true) + "=" + escape(value, false) + "\n";
    return text;
}

std::optional<Domain> decode(std::string_view text) {
    Domain domain;
    bool in_group = false;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.empty() || line.front() == '#') continue;
        if (line.front() == '[') {
            in_group = line == group_line;
            continue;
        }
        if (!in_group) continue;
        size_t eq = line.find('=');
        if (eq == std::string_view::npos) return std::nullopt;
        auto key = unescape(line.substr(0, eq));
        auto value = unescape(line.substr(eq + 1));
        if (!key || !value || key->empty()) return std::nullopt;
        domain[*key] = *value;
    }
    return domain;
}

std::optional<Domain> persistent_domain(const fs::path& home, const std::string& identifier) {
    std::ifstream file(domain_file(home, identifier), std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    if (file.bad()) return std::nullopt;
    return decode(text.str());
}

bool set_persistent_domain(const fs::path& home, const std::string& identifier, const Domain& domain) {
    fs::path path = domain_file(home, identifier);
    std::error_code ignored;
    fs::create_directories(path.parent_path(), ignored);
    fs::path temporary = path;
    temporary += ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    std::string text = encode(domain);
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    written = ::fsync(fd) == 0 && written;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        ::unlink(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace platform::defaults
