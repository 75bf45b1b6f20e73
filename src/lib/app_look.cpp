/*
 * Keeps the page's accent and language in memory and in a small file, so that they last from one
 * start to the next. setup reads the file through load and registers the app_look command, by
 * which the page changes them; accepted values go back to disk through write_file. The accent is
 * an atomic and the language sits under the mutex, so the two are not changed as one.
 */
#include "lib/app_look.hpp"

#include "base/state_file.hpp"
#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/page_scripts.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <sstream>

namespace app_look {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 4> languages = {"ru", "en", "fr", "de"};
// The file holds two short words; anything longer is not ours.
constexpr uint64_t max_file_bytes = 4096;

struct Look {
    std::atomic<uint8_t> accent{0};
    std::shared_mutex mutex;  // the fields below
    std::optional<std::string_view> language;
    state_file::KeptFile file{max_file_bytes, lib::log_line};
};

Look& look() {
    static Look* instance = new Look;  // read by the update threads until the process ends
    return *instance;
}

// Must be called without the mutex: file_text takes it through page_language, and one thread
// cannot take a shared_mutex twice.
void write_file() {
    std::optional<fs::path> path = look_file_path();
    if (!path || !look().file.writes()) return;
    std::error_code error;
    // An error here is ignored, as is that of the write: the look then lives on in memory only.
    fs::create_directories(path->parent_path(), error);
    (void)state_file::write_whole(*path, file_text(), "look.tmp");
}

}  // namespace

std::optional<fs::path> look_file_path() {
    fs::path home = platform::paths::home_folder();
    if (home.empty()) return std::nullopt;
    return platform::paths::app_data_folder(home, std::string(lib::bundle_identifier)) / "look";
}

std::optional<Accent> parse_accent(std::string_view word) {
    if (word == "fog") return Accent::fog;
    if (word == "sky") return Accent::sky;
    return std::nullopt;
}

std::optional<std::string_view> set_page_language(std::string_view text) {
    // Two bytes alone, or two followed by the start of a character (not a UTF-8 continuation byte).
    if (text.size() < 2) return std::nullopt;
    // Bytes of the form 10xxxxxx continue a character: "en-US" has "-" third and passes as "en",
    // while "eé" is 65 C3 A9 and is refused, as two bytes would cut the é in half.
    if (text.size() > 2 && (static_cast<unsigned char>(text[2]) & 0xC0) == 0x80) return std::nullopt;
    std::string code(text.substr(0, 2));
    for (char& c : code)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    for (std::string_view language : languages) {
        if (language != code) continue;
        std::unique_lock lock(look().mutex);
        // Keeps the table's own view, which lives as long as the process, and not one into the
        // caller's text.
        look().language = language;
        return language;
    }
    // An unknown code leaves the language as it was.
    return std::nullopt;
}

Accent accent() { return static_cast<Accent>(look().accent.load()); }
void set_accent(Accent accent) { look().accent.store(static_cast<uint8_t>(accent)); }

std::optional<std::string_view> page_language() {
    std::shared_lock lock(look().mutex);
    return look().language;
}

std::string file_text() {
    std::string text = accent() == Accent::sky ? "sky" : "fog";
    text += ' ';
    // "-" stands for no language, so the file has two words either way, as in "fog -".
    text += page_language().value_or("-");
    return text;
}

void load(std::string_view text) {
    std::istringstream words{std::string(text)};
    std::string word;
    if (!(words >> word)) return;
    // An unknown accent does not stop the language: "red fr" sets only the language, and an empty
    // text changes nothing.
    if (std::optional<Accent> kept = parse_accent(word)) set_accent(*kept);
    if (!(words >> word)) return;
    if (word != "-") set_page_language(word);
}

shell::Plugin plugin() {
    shell::Plugin plugin;
    plugin.name = "murmurly-look";
    plugin.init_script = std::string(lib::page_script("look"));
    plugin.setup = [](shell::App& app) { return setup(app); };
    return plugin;
}

std::expected<void, std::string> setup(shell::App&) {
    if (std::optional<fs::path> path = look_file_path()) {
        // What the load refuses (too large, no regular file) may be worth a look: it goes aside, never under
        // a write.
        if (std::optional<std::string> text = look().file.read(*path)) load(*text);
    }
    lib::register_command("app_look", {.read = [](const shell::Invoke& invoke) -> lib::ArgumentsRead {
                                           auto accent_word = invoke.text("accent");
                                           if (!accent_word) return std::unexpected(accent_word.error());
                                           auto lang = invoke.text("lang");
                                           if (!lang) return std::unexpected(lang.error());
                                           // Both words are copied in, as this runs after the read
                                           // step has returned; a missing argument ends that step
                                           // before any change.
                                           return [accent_word = *accent_word, lang = *lang](
                                                      const lib::AppContext&, const shell::Invoke& call) {
                                               std::optional<Accent> given = parse_accent(accent_word);
                                               if (given) set_accent(*given);
                                               bool accepted = set_page_language(lang).has_value();
                                               // Each value counts alone: "sky" with "xx" changes
                                               // the accent and is written, two unknown words leave
                                               // the file as it is, and the page gets its null
                                               // answer either way.
                                               if (given || accepted) write_file();
                                               call.responder.resolve(nullptr);
                                           };
                                       },
                                       .guard = lib::Guard::own_page});
    return {};
}

void reset() {
    set_accent(Accent::fog);
    std::unique_lock lock(look().mutex);
    look().language = std::nullopt;
    look().file.forget();
}

}  // namespace app_look
