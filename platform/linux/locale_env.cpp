#include "platform/locale.hpp"

#include <cstdlib>
#include <string_view>

namespace platform::locale {

std::string preferred_localization() {
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* value = std::getenv(name);
        if (value == nullptr || *value == '\0') continue;
        std::string_view text(value);
        // LANGUAGE is a priority list ("fr:en"); its head is the preference.
        if (std::string_view(name) == "LANGUAGE") text = text.substr(0, text.find(':'));
        if (!text.empty()) return std::string(text);
    }
    return {};
}

}  // namespace platform::locale
