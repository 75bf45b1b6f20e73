#pragma once
// Case folding for searches that people type: full Unicode lower-case mapping, the same in every locale.

#include <string>
#include <string_view>

namespace text_case {

// `text` lower-cased with the root locale's rules (ICU); invalid UTF-8 comes back with U+FFFD in place.
std::string lower_case(std::string_view text);

}  // namespace text_case
