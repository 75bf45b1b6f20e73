/*
 * Checks the one-time move of a program's data from the places of its previous identifier to those
 * of its current one. Each test lays out files in a temporary home, calls lib::move_previous_data
 * and compares both the text it returns and what then stands on disk. The text names the items
 * moved, in a fixed order, and a marker file in the current data folder makes later calls return
 * nothing. The tests also hold the move to its limits: it keeps what the current identifier
 * already has, copies instead of taking away, does not follow links, and takes an item only if it
 * is of the expected kind.
 */
#include "lib/moved.hpp"

#include "lib/preferences.hpp"
#include "support/refused_file.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using test_support::TempHome;

// The two identifiers are spelled out here, so the expected values do not come from the code under
// test.
constexpr const char* previous = "app.murmurly.messenger";
constexpr const char* current = "app.murmurly.mac";

// One file in each of the previous identifier's places.
void fill_previous(TempHome& home) {
    // Each file has a text of its own, so a file copied to the wrong place shows up when it is
    // read back. The cookie file is a single file beside the HTTPStorages folder of the same
    // identifier, not inside it.
    home.write(".local/share/WebKit/app.murmurly.messenger/LocalStorage/db", "web");
    home.write(".local/share/HTTPStorages/app.murmurly.messenger/cache", "http");
    home.write(".local/share/HTTPStorages/app.murmurly.messenger.binarycookies", "cookies");
    home.write(".local/share/app.murmurly.messenger/zoom", "1.1");
    home.write(".cache/app.murmurly.messenger/call-sounds/a.m4a", "ring");
}

// The known identifier matches whole, or followed by a dot and a suffix that is carried over:
// ".beta" stays ".beta". "app.murmurly.macbeta" merely begins with the same letters and has no
// previous identifier.
TEST(DataMove, IdentifierRule) {
    struct Case {
        const char* current;
        std::optional<std::string> previous;
    } cases[] = {
        {"app.murmurly.mac", "app.murmurly.messenger"},
        {"app.murmurly.mac.beta", "app.murmurly.messenger.beta"},
        {"app.murmurly.macbeta", std::nullopt},
        {"app.murmurly.ma", std::nullopt},
        {"com.other.app", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.current);
        EXPECT_EQ(lib::previous_identifier(c.current), c.previous);
    }
}

TEST(DataMove, MovesEveryItemInOrderThenPreferencesAndLeavesTheMarker) {
    TempHome home;
    fill_previous(home);
    ASSERT_TRUE(lib::write_preferences(home.path(), previous, {{"AutoUpdateDisabled", "true"}}, std::nullopt));

    auto text = lib::move_previous_data(current, home.path());

    // Paths below the home are given relative to it, and the preferences come last under a plain
    // word in place of a path.
    EXPECT_EQ(text,
              "moved from app.murmurly.messenger: .local/share/WebKit/app.murmurly.messenger, "
              ".local/share/HTTPStorages/app.murmurly.messenger, "
              ".local/share/HTTPStorages/app.murmurly.messenger.binarycookies, "
              ".local/share/app.murmurly.messenger, .cache/app.murmurly.messenger, preferences");
    EXPECT_EQ(read_file(home.path() / ".local/share/WebKit/app.murmurly.mac/LocalStorage/db"), "web");
    EXPECT_EQ(read_file(home.path() / ".local/share/HTTPStorages/app.murmurly.mac/cache"), "http");
    EXPECT_EQ(read_file(home.path() / ".local/share/HTTPStorages/app.murmurly.mac.binarycookies"), "cookies");
    EXPECT_EQ(read_file(home.path() / ".local/share/app.murmurly.mac/zoom"), "1.1");
    EXPECT_EQ(read_file(home.path() / ".cache/app.murmurly.mac/call-sounds/a.m4a"), "ring");
    // The marker holds the identifier that the data came from.
    EXPECT_EQ(read_file(home.path() / ".local/share/app.murmurly.mac/.moved-from"), previous);
    auto preferences = lib::read_preferences(home.path(), current);
    ASSERT_TRUE(preferences);
    EXPECT_EQ(preferences->at("AutoUpdateDisabled"), "true");
    // Nothing is taken away from the previous places.
    EXPECT_TRUE(fs::exists(home.path() / ".local/share/HTTPStorages/app.murmurly.messenger.binarycookies"));

    EXPECT_EQ(lib::move_previous_data(current, home.path()), std::nullopt) << "the marker ends the move";
}

TEST(DataMove, ExistingCurrentItemsAndPreferencesAreKept) {
    TempHome home;
    fill_previous(home);
    // Just this one item exists on the current side; the other items of the previous identifier
    // are still free to move.
    home.write(".local/share/HTTPStorages/app.murmurly.mac.binarycookies", "mine");
    ASSERT_TRUE(lib::write_preferences(home.path(), previous, {{"AutoUpdateDisabled", "true"}}, std::nullopt));
    ASSERT_TRUE(lib::write_preferences(home.path(), current, {{"Other", "1"}}, std::nullopt));

    auto text = lib::move_previous_data(current, home.path());

    ASSERT_TRUE(text);
    EXPECT_EQ(text->find("binarycookies"), std::string::npos);
    EXPECT_EQ(text->find("preferences"), std::string::npos);
    EXPECT_EQ(read_file(home.path() / ".local/share/HTTPStorages/app.murmurly.mac.binarycookies"), "mine");
    // Preferences are kept or taken as a whole: the current domain has only "Other", and the
    // previous key is not merged into it.
    EXPECT_FALSE(lib::read_preferences(home.path(), current)->contains("AutoUpdateDisabled"));
}

// A preferences file that its reader refuses is moved aside beside any earlier one and told of, never written
// over; the previous preferences then take its place and read back. With every name aside taken it stays, whole.
TEST(DataMove, RefusedPreferencesAreSetAsideNeverWrittenOver) {
    const std::string broken = "[Preferences]\nno equals sign\n";
    struct Case {
        const char* what;
        std::string text;  // empty: a folder
        int taken;         // names aside that earlier runs took
        const char* aside;
    } cases[] = {
        {"past its cap", std::string(lib::preferences_file_max_bytes + 1, 'a'), 0, "preferences.conf.bad"},
        {"broken", broken, 0, "preferences.conf.bad"},
        {"a folder", "", 0, "preferences.conf.bad"},
        {"beside an earlier one", broken, 1, "preferences.conf.bad.2"},
        {"every name aside taken", broken, 99, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempHome home;
        ASSERT_TRUE(lib::write_preferences(home.path(), previous, {{"AutoUpdateDisabled", "true"}}, std::nullopt));
        fs::path file = platform::defaults::domain_file(home.path(), current);
        test_support::put_refused(file, c.text);
        // The names run ".bad", ".bad.2", ".bad.3" and so on. One name taken leaves ".bad.2" as
        // the next free one, while 99 use up everything through ".bad.99".
        for (int n = 1; n <= c.taken; ++n)
            home.write(file.lexically_relative(home.path()).concat(n == 1 ? ".bad" : ".bad." + std::to_string(n)),
                       "earlier");

        auto text = lib::move_previous_data(current, home.path());

        ASSERT_TRUE(text);
        // With no name left, the refused file is looked for at its own path, with its content
        // unchanged.
        EXPECT_TRUE(test_support::refused_stands_at(c.aside ? file.parent_path() / c.aside : file, c.text));
        if (c.taken > 0) {
            // The file set aside by an earlier run must survive as well, not only the one refused
            // now.
            EXPECT_EQ(read_file(fs::path(file).concat(".bad")), "earlier");
        }
        EXPECT_NE(text->find(c.aside ? std::string("moved aside as ") + c.aside : "nothing is saved"),
                  std::string::npos)
            << *text;
        // When the refused file stays in place, the previous preferences have nowhere to go, so
        // there is nothing to read back.
        if (!c.aside) continue;
        auto preferences = lib::read_preferences(home.path(), current);
        ASSERT_TRUE(preferences);
        EXPECT_EQ(*preferences, (platform::defaults::Domain{{"AutoUpdateDisabled", "true"}}));
    }
}

TEST(DataMove, NothingThereStillWritesTheMarker) {
    TempHome home;
    // An empty home still gets the marker, so data that turns up later under the previous
    // identifier is not moved at a later start.
    EXPECT_EQ(lib::move_previous_data(current, home.path()), "moved from app.murmurly.messenger: nothing there");
    EXPECT_EQ(read_file(home.path() / ".local/share/app.murmurly.mac/.moved-from"), previous);
}

TEST(DataMove, SuffixedIdentifierAndPathsOutsideHome) {
    TempHome home;
    // A folder beside the home, named after it, so that the cache path is not below the home.
    fs::path outside = home.path().parent_path() / (home.path().filename().string() + "-cache");
    home.set_env("XDG_CACHE_HOME", outside.string());
    // home.write takes paths relative to the home, so this one climbs out of it with "..".
    home.write((outside / "app.murmurly.messenger.beta/x").lexically_relative(home.path()), "c");

    auto text = lib::move_previous_data("app.murmurly.mac.beta", home.path());

    // An item that lies outside the home is named by its full path, since no path below the home
    // fits it.
    EXPECT_EQ(text, "moved from app.murmurly.messenger.beta: " + (outside / "app.murmurly.messenger.beta").string());
    EXPECT_EQ(read_file(outside / "app.murmurly.mac.beta/x"), "c");
    // The folder is not part of the temporary home, so the test removes it itself.
    fs::remove_all(outside);
}

TEST(DataMove, NoHomeOrForeignIdentifierTouchesNothing) {
    TempHome home;
    fill_previous(home);
    // A missing home, an empty path and an identifier without a predecessor each end the call
    // before anything is written. The data folder checked below would exist if even the marker had
    // been left.
    EXPECT_EQ(lib::move_previous_data(current, std::nullopt), std::nullopt);
    EXPECT_EQ(lib::move_previous_data(current, fs::path()), std::nullopt);
    EXPECT_EQ(lib::move_previous_data("com.example", home.path()), std::nullopt);
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/app.murmurly.mac"));
}

TEST(DataMove, CorruptPreferencesNeverStopTheMove) {
    TempHome home;
    // Both sides are unreadable. The broken previous file gives nothing to bring over, and the
    // move still finishes with its normal text.
    home.write(".config/app.murmurly.messenger/preferences.conf", "[Preferences]\nbroken line\n");
    home.write(".config/app.murmurly.mac/preferences.conf", "\\");
    auto text = lib::move_previous_data(current, home.path());
    EXPECT_EQ(text, "moved from app.murmurly.messenger: nothing there");
}

struct stat status_of(const fs::path& path) {
    // lstat describes the entry itself and does not follow a link; the value is zeroed first, so a
    // failed call returns defined fields.
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status;
}

// A link leads elsewhere (outside HOME, perhaps): copied as a link, it would make the program write there.
// A link at an item's own name moves nothing and says so; links inside an item are left out; files and
// folders keep their modes and times.
TEST(DataMove, TakesOnlyFilesAndFolders) {
    TempHome home;
    const fs::path outside = home.path().parent_path() / (home.path().filename().string() + "-outside");
    fs::create_directories(outside / "folder");
    home.write((outside / "zoom").lexically_relative(home.path()), "1.1");
    // create_symlink does not make parent folders, so the one that holds the link has to exist
    // first.
    fs::create_directories(home.path() / ".local/share");
    fs::create_symlink(outside, home.path() / ".local/share/app.murmurly.messenger");
    home.write(".cache/app.murmurly.messenger/call-sounds/a.m4a", "ring");
    home.write(".cache/app.murmurly.messenger/old/plain", "plain");
    fs::create_symlink(outside / "folder", home.path() / ".cache/app.murmurly.messenger/call-sounds/elsewhere");
    fs::create_symlink(outside / "zoom", home.path() / ".cache/app.murmurly.messenger/zoom-link");
    const fs::path old = home.path() / ".cache/app.murmurly.messenger/old";
    ::chmod((old / "plain").c_str(), 0640);
    ::chmod(old.c_str(), 0750);
    // utimes takes the access time first and the modification time second; only the second,
    // 1'100'000'000, is checked below. The times are set once the files are written, because
    // creating an entry in a folder renews the folder's modification time.
    const timeval long_ago[2] = {{1'000'000'000, 0}, {1'100'000'000, 0}};
    ::utimes((old / "plain").c_str(), long_ago);
    ::utimes(old.c_str(), long_ago);

    auto text = lib::move_previous_data(current, home.path());

    // The linked data folder is named after the moved items, and the links inside the cache folder
    // are left out without a word.
    EXPECT_EQ(text, "moved from app.murmurly.messenger: .cache/app.murmurly.messenger; not moved, a link: "
                    ".local/share/app.murmurly.messenger");
    const fs::path data = home.path() / ".local/share/app.murmurly.mac";
    // symlink_status looks at the entry itself; is_directory on the plain path would also accept a
    // link to a folder.
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(data))) << "the data folder is a folder of its own";
    EXPECT_EQ(read_file(data / ".moved-from"), previous);
    // Had the data folder been copied as a link, the marker would have been written through it
    // into this folder.
    EXPECT_FALSE(fs::exists(outside / ".moved-from"));
    const fs::path cache = home.path() / ".cache/app.murmurly.mac";
    EXPECT_EQ(read_file(cache / "call-sounds/a.m4a"), "ring");
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "call-sounds/elsewhere")));
    EXPECT_FALSE(fs::exists(fs::symlink_status(cache / "zoom-link")));
    EXPECT_EQ(read_file(cache / "old/plain"), "plain");
    // The mask drops the file type bits of st_mode and leaves the permission bits.
    EXPECT_EQ(status_of(cache / "old/plain").st_mode & 07777, 0640u);
    EXPECT_EQ(status_of(cache / "old").st_mode & 07777, 0750u);
    EXPECT_EQ(status_of(cache / "old/plain").st_mtime, 1'100'000'000);
    // The folder's time holds only if it is set after "plain" has been copied in, since adding the
    // file changes it.
    EXPECT_EQ(status_of(cache / "old").st_mtime, 1'100'000'000);
    fs::remove_all(outside);
}

// Each item moves only as what it is: a folder where the previous identifier kept a folder, a file where it
// kept a file. A plain file moved as the new data folder would leave nowhere to keep anything at any later
// start; so it stays where it is, and the move's mark lands in a data folder of its own.
TEST(DataMove, AnItemOfAnotherKindStays) {
    struct Case {
        const char* name;
        fs::path previous;  // below HOME; a folder when it ends in "/"
        fs::path current;
    } cases[] = {
        {"a file at the data folder", ".local/share/app.murmurly.messenger", ".local/share/app.murmurly.mac"},
        {"a file at the caches", ".cache/app.murmurly.messenger", ".cache/app.murmurly.mac"},
        {"a file at the website data", ".local/share/WebKit/app.murmurly.messenger",
         ".local/share/WebKit/app.murmurly.mac"},
        {"a folder at the cookie file", ".local/share/HTTPStorages/app.murmurly.messenger.binarycookies/",
         ".local/share/HTTPStorages/app.murmurly.mac.binarycookies"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempHome home;
        // A path that ends in "/" has an empty last part; that is how the table asks for a folder,
        // which then gets one file.
        if (c.previous.filename().empty()) home.write(c.previous / "inside", "theirs");
        else home.write(c.previous, "theirs");

        // An item of the wrong kind is passed over as though it were absent, so the text does not
        // name it.
        EXPECT_EQ(lib::move_previous_data(current, home.path()), "moved from app.murmurly.messenger: nothing there");
        EXPECT_FALSE(fs::is_regular_file(fs::symlink_status(home.path() / c.current)));
        EXPECT_FALSE(fs::exists(fs::symlink_status(home.path() / c.current / "inside")));
        // In the first case this is the very path that a moved plain file would have blocked.
        const fs::path data = home.path() / ".local/share/app.murmurly.mac";
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(data))) << "the data folder is a folder of its own";
        EXPECT_EQ(read_file(data / ".moved-from"), previous);
        // Marked as done: a later start moves nothing.
        EXPECT_EQ(lib::move_previous_data(current, home.path()), std::nullopt);
    }
}

}  // namespace
