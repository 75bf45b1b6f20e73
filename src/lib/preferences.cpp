/*
 * Loads an identifier's preferences with three possible outcomes and replaces them as a whole. A
 * caller that means to write needs the result of load_preferences: read_preferences folds a
 * refused file into nullopt, and a write given that would replace the file without moving it
 * aside.
 */
#include "lib/preferences.hpp"

#include "base/state_file.hpp"

#include <system_error>

namespace lib {

namespace fs = std::filesystem;

Standing load_preferences(const fs::path& home, const std::string& identifier) {
    fs::path path = platform::defaults::domain_file(home, identifier);
    auto text = state_file::read_text(path, preferences_file_max_bytes);
    if (!text) return std::unexpected(text.error());
    // A missing file is a success without a value, not an error, so a later write has nothing to
    // move aside.
    if (!*text) return std::nullopt;
    auto domain = platform::defaults::decode(**text);
    if (!domain) return std::unexpected(std::string("not a key file"));
    return domain;
}

std::optional<platform::defaults::Domain> read_preferences(const fs::path& home, const std::string& identifier) {
    auto loaded = load_preferences(home, identifier);
    return loaded ? *loaded : std::nullopt;
}

std::expected<std::optional<std::string>, std::string> write_preferences(const fs::path& home,
                                                                         const std::string& identifier,
                                                                         const platform::defaults::Domain& domain,
                                                                         const Standing& standing) {
    fs::path path = platform::defaults::domain_file(home, identifier);
    std::string text = platform::defaults::encode(domain);
    // Checked before the disk is touched, so an oversized text leaves the present file where it
    // is. Exactly 262144 bytes still passes.
    if (text.size() > preferences_file_max_bytes)
        return std::unexpected(path.filename().string() + " not written: larger than a read takes");
    std::optional<std::string> told;
    // A file the reader refuses may still hold what a person wants back: it goes aside, never under the write.
    if (!standing) {
        auto aside = state_file::set_refused_aside(path, standing.error());
        if (!aside.moved) return std::unexpected(aside.told);
        told = aside.told;
    }
    std::error_code ignored;
    // The error is dropped because a folder that could not be made shows up as the failure of the
    // write below, which is reported.
    fs::create_directories(path.parent_path(), ignored);
    // Through "preferences.<random>.conf.tmp"; what earlier versions left at "preferences.conf.tmp" goes.
    auto written = state_file::write_whole(path, text, "conf.tmp");
    if (!written) return std::unexpected(path.filename().string() + " not written: " + written.error());
    return told;
}

}  // namespace lib
