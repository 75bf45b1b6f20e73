#pragma once
// Which notifications a page's tag covers. Any thread.

#include <string_view>

namespace notify_tags {

// True when `identifier` equals `tag` or begins with `tag` followed directly by ".".
bool in_tag(std::string_view identifier, std::string_view tag);

}  // namespace notify_tags
