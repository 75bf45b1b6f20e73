/*
 * Writes a path under the home folder with a leading "~".
 */
#include "claude_sessions_list.hpp"

namespace claude_sessions_list {

std::string tilde_path(std::string_view path, std::string_view home) {
    while (!home.empty() && home.back() == '/') home.remove_suffix(1);
    if (home.empty() || !path.starts_with(home)) return std::string(path);
    std::string_view rest = path.substr(home.size());
    // The match must end at a folder boundary: under home "/a", "/ab" stays unchanged.
    if (!rest.empty() && rest.front() != '/') return std::string(path);
    return "~" + std::string(rest);
}

}  // namespace claude_sessions_list
