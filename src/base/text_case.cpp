/*
 * Lower-cases UTF-8 through ICU's UTF-16 string and back, since a full mapping can change the
 * text's length or depend on context.
 */
#include "base/text_case.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace text_case {

std::string lower_case(std::string_view text) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    unicode.toLower(icu::Locale::getRoot());
    std::string out;
    unicode.toUTF8String(out);
    return out;
}

}  // namespace text_case
