#pragma once
// The page's look: its accent colour and its language, which native windows that show no page follow. Kept
// in the file "look" of the app data folder. The accent and language are read from any thread; the
// command and the setup run on the main thread.

#include "platform/shell_fwd.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace app_look {

enum class Accent : uint8_t { fog = 0, sky = 1 };

// The file "look" in the app data folder of the person's home, or nothing when that does not resolve.
std::optional<std::filesystem::path> look_file_path();

// "fog" or "sky", matched exactly.
std::optional<Accent> parse_accent(std::string_view word);

// Takes the first two bytes of a language tag ("en-US" gives "en"), lower-cased; stores and answers it
// when it is one of "ru", "en", "fr", "de". Anything else answers nothing and changes nothing.
std::optional<std::string_view> set_page_language(std::string_view text);

Accent accent();
void set_accent(Accent accent);
std::optional<std::string_view> page_language();

// What the file holds for the current look: "fog en", "sky -".
std::string file_text();

// Loads the kept look from the file's text (whitespace-separated words: the accent, then the language
// or "-"); a word that is not accepted leaves its part as it is.
void load(std::string_view text);

// The plugin's setup: loads the file and registers the page command "app_look". Always succeeds. A file the
// load refuses (too large, no regular file) is set aside then, never written over: when it cannot be moved,
// no change is written in this run.
std::expected<void, std::string> setup(shell::App& app);

// The plugin "murmurly-look": that setup, and the page script that tells it the page's accent and language.
shell::Plugin plugin();

// Back to fog without a language; for tests.
void reset();

}  // namespace app_look
