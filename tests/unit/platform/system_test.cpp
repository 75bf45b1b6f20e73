/*
 * Checks how the platform reads its surroundings: the fields of an os-release text, the preferred
 * language and the home and data folders. The latter two are steered through environment variables
 * set on a TempHome.
 */
#include "platform/locale.hpp"
#include "platform/paths.hpp"
#include "platform/system.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

TEST(System, OsReleaseFields) {
    // The quotes around a value are dropped and an unquoted value is taken as it stands. An empty
    // text still gives the id "linux".
    auto release = platform::system::parse_os_release(
        "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
    EXPECT_EQ(release.id, "debian");
    EXPECT_EQ(release.version_id, "12");
    EXPECT_EQ(release.pretty_name, "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(platform::system::parse_os_release("").id, "linux");
    EXPECT_EQ(platform::system::os_name(), "linux");
    EXPECT_FALSE(platform::system::arch().empty());
}

TEST(Locale, FirstPreferenceWins) {
    struct Case {
        const char* name;
        const char* language;
        const char* lc_all;
        const char* lc_messages;
        const char* lang;
        const char* expected;
    } cases[] = {
        {"LANGUAGE list head", "fr:de", "ru_RU.UTF-8", nullptr, "en_US.UTF-8", "fr"},
        {"LC_ALL before LANG", nullptr, "de_CH.UTF-8", nullptr, "en_US.UTF-8", "de_CH.UTF-8"},
        {"LC_MESSAGES", "", "", "ru_RU.UTF-8", "en_US.UTF-8", "ru_RU.UTF-8"},
        {"nothing set", nullptr, nullptr, nullptr, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        // Keeps unset (nullptr) apart from set but empty; the LC_MESSAGES row needs the empty ones
        // to be passed over.
        auto value = [](const char* text) { return text ? std::optional<std::string>(text) : std::nullopt; };
        home.set_env("LANGUAGE", value(c.language));
        home.set_env("LC_ALL", value(c.lc_all));
        home.set_env("LC_MESSAGES", value(c.lc_messages));
        home.set_env("LANG", value(c.lang));
        // The variables count in the order of the table's columns. From the list "fr:de" the first
        // entry is taken, while a value such as "de_CH.UTF-8" keeps its encoding suffix.
        EXPECT_EQ(platform::locale::preferred_localization(), c.expected);
    }
}

TEST(Paths, HomeRulesAndXdgRoots) {
    test_support::TempHome home;
    EXPECT_EQ(platform::paths::home_folder(), home.path());
    EXPECT_EQ(platform::paths::data_root(home.path()), home.path() / ".local/share");
    // A relative path does not count, so the default below the home folder stays in force; the
    // absolute one further down replaces it.
    home.set_env("XDG_DATA_HOME", "relative/ignored");
    EXPECT_EQ(platform::paths::data_root(home.path()), home.path() / ".local/share");
    home.set_env("XDG_DATA_HOME", "/srv/data");
    EXPECT_EQ(platform::paths::app_data_folder(home.path(), "app.murmurly.mac"), "/srv/data/app.murmurly.mac");
    // An empty HOME is treated like none, rather than as a path.
    home.set_env("HOME", "");
    EXPECT_EQ(platform::paths::env_home(), std::nullopt);
    EXPECT_FALSE(platform::paths::home_folder().empty()) << "falls back to the password entry";
}

}  // namespace
