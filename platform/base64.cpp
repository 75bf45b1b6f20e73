#include "platform/base64.hpp"

#include <sodium.h>

namespace base64 {

std::optional<std::string> decode(std::string_view text, Padding padding) {
    // The unpadded variant refuses "=" altogether: padding, when present, must complete the last quad exactly.
    const int variant = padding == Padding::optional && !text.ends_with('=') ? sodium_base64_VARIANT_ORIGINAL_NO_PADDING
                                                                             : sodium_base64_VARIANT_ORIGINAL;
    std::string out(text.size() / 4 * 3 + 2, '\0');
    size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                          &length, nullptr, variant) != 0)
        return std::nullopt;
    out.resize(length);
    return out;
}

std::optional<size_t> decoded_size(std::string_view text) {
    if (text.size() % 4 != 0) return std::nullopt;
    const size_t padding = text.ends_with("==") ? 2 : text.ends_with('=') ? 1 : 0;
    return text.size() / 4 * 3 - padding;
}

std::string encode(std::string_view bytes, Alphabet alphabet) {
    const int variant =
        alphabet == Alphabet::standard ? sodium_base64_VARIANT_ORIGINAL : sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The encoded length counts the terminating NUL, which the string keeps past its end.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), variant) - 1, '\0');
    sodium_bin2base64(out.data(), out.size() + 1, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    return out;
}

}  // namespace base64
