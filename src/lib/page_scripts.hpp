#pragma once
// The page scripts of src/lib/scripts, compiled in. Any thread.

#include <string_view>

namespace lib {

// The text of src/lib/scripts/<name>.js; empty when there is no such script.
std::string_view page_script(std::string_view name);

}  // namespace lib
