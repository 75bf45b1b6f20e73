/*
 * Matches whole dotted prefixes: tag "msg-1" covers "msg-1.2" but not "msg-12".
 */
#include "calls/notify_tags.hpp"

namespace notify_tags {

bool in_tag(std::string_view identifier, std::string_view tag) {
    if (!identifier.starts_with(tag)) return false;
    return identifier.size() == tag.size() || identifier[tag.size()] == '.';
}

}  // namespace notify_tags
