#pragma once
// The person-facing texts that native code shows, in Russian, English, French and German. Any thread.

#include <array>
#include <span>
#include <string_view>

namespace lib {

// One key and its texts. Marks such as "{name}" stay in the texts; callers fill them in.
struct TextRow {
    std::string_view key;
    std::string_view ru;
    std::string_view en;
    std::string_view fr;
    std::string_view de;
};

// The key's text in the UI language, or the key itself when the table lacks it.
std::string_view tr(std::string_view key);

// The key's text in the named language code: exactly "ru", "fr" or "de" picks that language, anything
// else (also "RU", "ru-RU", "en") English; the key itself when the table lacks it.
std::string_view tr_in(std::string_view key, std::string_view language);

// The UI language ("ru", "en", "fr" or "de"), worked out once per process from the person's preferred
// localization and never changed afterwards.
std::string_view ui_language();

// How a preferred localization becomes the UI language: its first two bytes, kept only when the
// candidate is exactly two bytes or its third byte begins a UTF-8 character; ASCII lowercased; "ru",
// "en", "fr" or "de", anything else "en". The answer is static text, never a view of the candidate.
std::string_view ui_language_of(std::string_view candidate);

// The table's four groups in lookup order (application menus, dialogs and notifications, updates, screen
// control).
std::array<std::span<const TextRow>, 4> text_groups();

}  // namespace lib
