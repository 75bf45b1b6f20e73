#pragma once
// The shell's own page scripts of platform/linux/scripts, compiled in. Any thread.

#include <string_view>

namespace shell_scripts {

// The text of platform/linux/scripts/<name>.js; empty when there is no such script.
std::string_view page_script(std::string_view name);

}  // namespace shell_scripts
