/*
 * Checks how the user's home folder, shell and download folder are found. The user's entry is
 * compared with a separate reading of /etc/passwd, and the same entry then gives the home expected
 * when HOME is empty or unset. The download folder comes from the text of a user-dirs file, with
 * Downloads under the home folder wherever that text gives no usable path.
 */
#include "platform/paths.hpp"

#include <unistd.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

// The fields of the user's line in /etc/passwd, when the user is listed there (a directory service may
// hold the entry instead).
std::optional<std::vector<std::string>> passwd_line_of(uid_t uid) {
    std::ifstream file("/etc/passwd");
    std::string line;
    while (std::getline(file, line)) {
        std::vector<std::string> fields;
        size_t start = 0;
        // Empty fields are kept, so the positions stay fixed; the last field has no colon after it
        // and is added behind the loop.
        for (size_t end; (end = line.find(':', start)) != std::string::npos; start = end + 1)
            fields.push_back(line.substr(start, end - start));
        fields.push_back(line.substr(start));
        // Of the seven fields, 2 is the user's number, 5 the home folder and 6 the shell.
        if (fields.size() == 7 && fields[2] == std::to_string(uid)) return fields;
    }
    return std::nullopt;
}

TEST(Paths, UserEntryIsTheUsersPasswordFileLine) {
    auto user = platform::paths::user_entry();
    ASSERT_TRUE(user) << "every user that runs the tests has an entry";
    auto line = passwd_line_of(::getuid());
    if (!line) GTEST_SKIP() << "the user's entry is not in /etc/passwd";
    EXPECT_EQ(user->home, (*line)[5]);
    EXPECT_EQ(user->shell, (*line)[6]);
}

TEST(Paths, HomeFolderFallsBackToTheUsersEntry) {
    auto user = platform::paths::user_entry();
    ASSERT_TRUE(user);
    // With an empty home the fallback cases below would expect an empty path and prove nothing.
    ASSERT_FALSE(user->home.empty());
    const struct {
        const char* name;
        std::optional<std::string> home_variable;
        std::string expected;
    } cases[] = {
        {"HOME set", "/srv/someone", "/srv/someone"},
        {"HOME empty", "", user->home},
        {"HOME unset", std::nullopt, user->home},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        home.set_env("HOME", c.home_variable);
        EXPECT_EQ(platform::paths::home_folder(), c.expected);
    }
}

TEST(Paths, DownloadFolderFollowsTheUserDirsFile) {
    const struct {
        const char* name;
        std::optional<std::string> file;
        std::string expected;  // under the home folder when relative
    } cases[] = {
        {"no file", std::nullopt, "Downloads"},
        {"under home", "XDG_DESKTOP_DIR=\"$HOME/Desktop\"\nXDG_DOWNLOAD_DIR=\"$HOME/Загрузки\"\n", "Загрузки"},
        {"absolute", "# written by xdg-user-dirs\nXDG_DOWNLOAD_DIR=\"/srv/inbox\"\n", "/srv/inbox"},
        {"home alone is refused", "XDG_DOWNLOAD_DIR=\"$HOME\"\n", "Downloads"},
        {"relative is refused", "XDG_DOWNLOAD_DIR=\"inbox\"\n", "Downloads"},
        {"unquoted is refused", "XDG_DOWNLOAD_DIR=/srv/inbox\n", "Downloads"},
        {"other folders only", "XDG_MUSIC_DIR=\"$HOME/Music\"\n", "Downloads"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        // A value left from the tester's environment would move the file away from .config under
        // the home folder.
        home.set_env("XDG_CONFIG_HOME", std::nullopt);
        EXPECT_EQ(platform::paths::user_dirs_file(home.path()), home.path() / ".config/user-dirs.dirs");
        // Joining an absolute path drops the left side, so /srv/inbox stays as it is while
        // Downloads lands under the home folder. A missing file is passed as empty text.
        EXPECT_EQ(platform::paths::download_folder(home.path(), c.file.value_or("")), home.path() / c.expected);
    }
}

}  // namespace
