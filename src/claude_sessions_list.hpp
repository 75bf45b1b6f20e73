#pragma once
// The sessions list's helpers. Any thread.

#include <string>
#include <string_view>

namespace claude_sessions_list {

// The path with the home folder written "~" ("/a/b" under home "/a" is "~/b", "/a" itself "~"); a path
// outside the home folder, or any path when the home folder is empty or only slashes, comes back unchanged.
std::string tilde_path(std::string_view path, std::string_view home);

}  // namespace claude_sessions_list
