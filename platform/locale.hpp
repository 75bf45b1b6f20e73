#pragma once
// The person's language preference. Any thread.

#include <string>

namespace platform::locale {

// The first preferred language as the environment names it ("de_CH.UTF-8", "fr", ...): the first entry
// of LANGUAGE, else LC_ALL, else LC_MESSAGES, else LANG; empty when none is set.
std::string preferred_localization();

}  // namespace platform::locale
