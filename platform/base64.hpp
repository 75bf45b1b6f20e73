#pragma once
// Base64, the one codec of the program, on libsodium: strict decoding (the standard alphabet, no white
// space, no bits left over past the last byte) and encoding in the standard or the URL-safe unpadded form.
// It lives in platform/ because the shell, which decodes the page bridge's raw bodies, may not include
// base/. Any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base64 {

enum class Padding {
    required,  // the text comes in whole quads, the last completed with "="
    optional,  // as required, or the last quad without its "="
};

// The bytes the text encodes; none when it is not base64 in that form.
std::optional<std::string> decode(std::string_view text, Padding padding = Padding::required);

// The size padded text decodes to, from its length and final "=" alone (its letters are not looked at);
// none when its length is not a multiple of four.
std::optional<size_t> decoded_size(std::string_view text);

enum class Alphabet {
    standard,      // "+" and "/", padded with "="
    url_unpadded,  // "-" and "_", no padding
};

std::string encode(std::string_view bytes, Alphabet alphabet = Alphabet::standard);

}  // namespace base64
