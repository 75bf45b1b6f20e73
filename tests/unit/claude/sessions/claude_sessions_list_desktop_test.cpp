/*
 * Tests the reader of desktop session metadata files from end to end: finding the files, parsing
 * one, caching parsed results by modification time, stepping through a list, looking up names by
 * id and translating permission modes. Tests that touch the disk build their files under a
 * temporary home, so paths differ between tests, but the parse cache lives for the whole process
 * and carries entries from one test to the next. Times are handed in by the caller or taken from a
 * fake clock, which lets the tests decide exactly when a cached value goes stale.
 */
#include "claude/sessions/claude_sessions_list_desktop.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "platform/paths.hpp"
#include "support/fake_clock.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using claude_sessions_list_desktop::DesktopSessionMeta;
using claude_sessions_list_desktop::parse_desktop_meta;

// Paths are made relative to the folder and sorted, so the expected lists depend neither on the
// temporary directory's name nor on the order in which the file system returns entries.
std::vector<std::string> listed_names(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& file : claude_sessions_list_desktop::desktop_meta_files(folder))
        names.push_back(fs::relative(file.path, folder).string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DesktopMetaFiles, OnlyLocalJsonFilesTwoLevelsDown) {
    test_support::TempHome home;
    const fs::path root = home.path() / "sessions";
    // The first four names must be found, including local_.json with nothing between prefix and
    // extension. The others each break one rule: no underscore, wrong letter case, an extra
    // suffix, or a depth of zero, one or three folders instead of two.
    for (const char* name :
         {"a/b/local_.json", "a/b/local_x.json", "a/c/local_y.json", "d/e/local_z.json", "a/b/local.json",
          "a/b/LOCAL_x.json", "a/b/local_x.json.bak", "a/local_one.json", "local_top.json", "a/b/c/local_deep.json"})
        home.write(fs::path("sessions") / name, "{}");
    // A matching name is not enough: a directory and a symbolic link are both left out. Linked
    // folders are not entered at either level, otherwise local_z.json would also appear as
    // linked-group/e/local_z.json.
    fs::create_directories(root / "a/b/local_dir.json");
    fs::create_symlink(root / "a/b/local_x.json", root / "a/b/local_link.json");
    fs::create_symlink(root / "d", root / "linked-group");
    fs::create_symlink(root / "a/b", root / "d/linked-folder");

    EXPECT_EQ(listed_names(root), (std::vector<std::string>{"a/b/local_.json", "a/b/local_x.json", "a/c/local_y.json",
                                                            "d/e/local_z.json"}));
    EXPECT_TRUE(claude_sessions_list_desktop::desktop_meta_files(home.path() / "missing").empty());

    // The file clock may count from another epoch than the system clock, hence from_sys. The
    // trailing 123 shows that milliseconds survive and the time is not cut to whole seconds.
    fs::last_write_time(root / "a/b/local_x.json",
                        fs::file_time_type::clock::from_sys(std::chrono::sys_time<std::chrono::milliseconds>(
                            std::chrono::milliseconds(1700000000123))));
    for (const auto& file : claude_sessions_list_desktop::desktop_meta_files(root))
        if (file.path.filename() == "local_x.json") {
            EXPECT_EQ(file.mtime_ms, 1700000000123u);
        }
}

TEST(DesktopMeta, ParseKeepsEveryKeyAndRefusesTheWholeFileOnAnyFault) {
    // 9007199254740993 is 2^53 + 1, which a double cannot hold, so it comes back intact only if
    // integers never pass through floating point. The unknown key somethingNew must not make the
    // file unreadable.
    const auto full = parse_desktop_meta(R"({
        "sessionId": "local_1", "cliSessionId": "c1", "title": "T", "cwd": "/a", "originCwd": "/b",
        "forkedFromSessionId": "local_0", "isArchived": false, "createdAt": -3, "scheduledTaskId": "t",
        "lastActivityAt": 9007199254740993, "lastFocusedAt": 0, "model": "m", "effort": "e",
        "sessionSettings": [1], "permissionMode": "plan", "spawnedFrom": "x", "error": 0, "errorAt": 5,
        "priorCliSessionIds": ["p1", "p2"],
        "remoteMcpServersConfig": [{"uuid": "u1", "name": "Drive", "url": "ignored"}, {"uuid": null}],
        "enabledMcpTools": {"a": [true]}, "somethingNew": {"deep": [1, 2]}} )");
    ASSERT_TRUE(full.has_value()) << full.error();
    EXPECT_EQ(full->cli_session_id, "c1");
    EXPECT_EQ(full->created_at, -3);
    EXPECT_EQ(full->last_activity_at, 9007199254740993);
    EXPECT_EQ(full->is_archived, false);
    EXPECT_EQ(full->session_settings, nlohmann::json::array({1}));
    // The error value is kept as given, so a 0 is still a present value, unlike null, which counts
    // as absent.
    EXPECT_EQ(full->error, 0);
    EXPECT_EQ(full->prior_cli_session_ids, (std::vector<std::string>{"p1", "p2"}));
    ASSERT_EQ(full->remote_mcp_servers_config.size(), 2u);
    EXPECT_EQ(full->remote_mcp_servers_config[0].name, "Drive");
    // A null uuid reads as an empty string and its entry stays in the list, which is why the size
    // above is 2.
    EXPECT_EQ(full->remote_mcp_servers_config[1].uuid, "");
    EXPECT_EQ(full->enabled_mcp_tools, nlohmann::json::parse(R"({"a": [true]})"));

    // Null is accepted for the scalar keys but refused for the list of prior ids. 2.0 is refused
    // although it is a whole number, and 9223372036854775808 is one more than a signed 64-bit
    // integer can hold. In the last case 130 arrays inside the outer object give 131 levels, past
    // the limit of 128.
    struct Case {
        const char* name;
        std::string json;
        bool readable;
    } cases[] = {
        {"empty object", "{}", true},
        {"null counts as absent", R"({"createdAt": null, "title": null, "error": null})", true},
        {"createdAt with a fraction", R"({"createdAt": 1.5})", false},
        {"createdAt written as a float", R"({"createdAt": 2.0})", false},
        {"createdAt beyond 64 bits", R"({"createdAt": 9223372036854775808})", false},
        {"title given twice", R"({"title": "a", "title": "b"})", false},
        {"title of the wrong kind", R"({"title": 3})", false},
        {"isArchived as text", R"({"isArchived": "yes"})", false},
        {"prior ids null", R"({"priorCliSessionIds": null})", false},
        {"prior ids holding a number", R"({"priorCliSessionIds": ["a", 1]})", false},
        {"servers as an object", R"({"remoteMcpServersConfig": {}})", false},
        {"server name of the wrong kind", R"({"remoteMcpServersConfig": [{"name": 1}]})", false},
        {"server that is not an object", R"({"remoteMcpServersConfig": ["x"]})", false},
        {"text after the object", R"({} {})", false},
        {"white space after the object", "{}\n\t ", true},
        {"not an object", R"(["sessionId"])", false},
        {"not JSON", "{", false},
        {"nested past 128 levels",
         (std::string(R"({"enabledMcpTools":)") + std::string(130, '[') + std::string(130, ']') + "}"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_desktop_meta(c.json).has_value(), c.readable);
    }
}

TEST(DesktopMeta, CacheFollowsTheGivenModificationTime) {
    test_support::TempHome home;
    const fs::path path = home.write("m/local_a.json", R"({"title": "first"})");
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(path, 100)->title, "first");

    home.write("m/local_a.json", R"({"title": "second"})");
    // The time passed in decides, not the file's real one: the disk already says "second", but an
    // unchanged 100 means the file is not read again.
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(path, 100)->title, "first")
        << "same time: the cached value";
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(path, 101)->title, "second");

    home.write("m/local_a.json", "not json");
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(path, 102), std::nullopt);
    home.write("m/local_a.json", R"({"title": "third"})");
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(path, 102), std::nullopt)
        << "an unreadable file is remembered";

    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(home.path() / "m/missing.json", 1), std::nullopt);
    // Opening a pipe for plain reading waits until a writer appears, and none does here. The
    // reader has to turn away anything that is not a regular file without blocking, or this test
    // would hang.
    ASSERT_EQ(::mkfifo((home.path() / "m/local_pipe.json").c_str(), 0600), 0);
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(home.path() / "m/local_pipe.json", 1), std::nullopt);
    fs::create_directories(home.path() / "m/local_dir.json");
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_cached(home.path() / "m/local_dir.json", 1), std::nullopt);
}

TEST(DesktopMeta, CacheStartsOverWhenItHoldsFiveThousandFiles) {
    test_support::TempHome home;
    // Shared by both rounds below and never reset, so each added path is new and takes a cache
    // entry of its own.
    int missing = 0;
    auto add_missing = [&] {
        claude_sessions_list_desktop::desktop_meta_cached(home.path() / ("none-" + std::to_string(missing++)), 1);
    };
    // Reads `path` (cached at time 7) between reads of other, missing files (cached too, as unreadable)
    // until the cache forgets it; gives how many other files that took.
    auto others_until_dropped = [&](const fs::path& path, const std::string& cached) {
        const int before = missing;
        // The disk holds another title than the cache, so a changed title reveals that the entry
        // was dropped and read again. The cap of 6000 ends the loop if the cache never empties.
        while (missing - before < 6000 && claude_sessions_list_desktop::desktop_meta_cached(path, 7)->title == cached)
            add_missing();
        return missing - before;
    };

    // Whatever other tests of this process left in the cache: run it full once. It then holds the file
    // that made it start over and the re-read first file.
    const fs::path first = home.write("m/local_first.json", R"({"title": "cached"})");
    // This read must come before the file is overwritten, since it is what puts the old title into
    // the cache.
    ASSERT_TRUE(claude_sessions_list_desktop::desktop_meta_cached(first, 7).has_value());
    home.write("m/local_first.json", R"({"title": "on disk"})");
    // The count depends on what was cached before, so only an upper bound holds. With `first` as
    // the sole entry, 4999 others fill the cache to 5000 and the 5000th empties it.
    ASSERT_LE(others_until_dropped(first, "cached"), 5000);

    // The exact count expected below holds only because the round above left a known number of
    // entries; this file becomes the third.
    const fs::path kept = home.write("m/local_kept.json", R"({"title": "cached"})");
    ASSERT_TRUE(claude_sessions_list_desktop::desktop_meta_cached(kept, 7).has_value());
    home.write("m/local_kept.json", R"({"title": "on disk"})");
    // 3 entries now; 4997 more make 5000, all kept; the next distinct file empties the cache first.
    EXPECT_EQ(others_until_dropped(kept, "cached"), 4998);
}

TEST(DesktopMeta, NextMetaSkipsFilesThatDoNotRead) {
    test_support::TempHome home;
    // Unreadable files stand before and between the readable ones: the first is valid JSON but not
    // an object, the third does not exist.
    const std::vector<claude_sessions_list_desktop::DesktopMetaFile> files = {
        {home.write("n/local_1.json", "[]"), 1},
        {home.write("n/local_2.json", R"({"title": "two"})"), 1},
        {home.path() / "n/local_missing.json", 1},
        {home.write("n/local_3.json", R"({"title": "three"})"), 1},
    };
    size_t position = 0;
    EXPECT_EQ(claude_sessions_list_desktop::next_desktop_meta(files, position)->title, "two");
    // The position ends one past the file returned: index 0 is skipped, index 1 is returned, so
    // the next call starts at 2.
    EXPECT_EQ(position, 2u);
    EXPECT_EQ(claude_sessions_list_desktop::next_desktop_meta(files, position)->title, "three");
    EXPECT_EQ(claude_sessions_list_desktop::next_desktop_meta(files, position), std::nullopt);
    // Running out of files leaves the position at the end of the list, so a further call has
    // nothing left to read.
    EXPECT_EQ(position, files.size());
}

TEST(DesktopMeta, NameIndexOfServersAndTitlesRebuiltAfterAMinute) {
    test_support::TempHome home;
    test_support::FakeClock clock;
    const fs::path sessions = platform::paths::claude_desktop_folder(home.path()) / "claude-code-sessions";
    const fs::path relative = fs::relative(sessions, home.path());
    // Names and titles are indexed with surrounding blanks removed. The server with an empty uuid
    // and the file without a session id must not create an entry under the empty key, which the
    // lookup of "" checks.
    home.write(relative / "g/a/local_1.json", R"({"sessionId": "local_1", "title": "  Release notes ",
        "remoteMcpServersConfig": [{"uuid": "u-1", "name": " Drive "}, {"uuid": "u-2", "name": "  "},
                                   {"uuid": "", "name": "No id"}]})");
    home.write(relative / "g/a/local_2.json", R"({"sessionId": "local_2", "title": " \t "})");
    home.write(relative / "g/a/local_3.json", R"({"title": "no session id"})");
    const std::string home_text = home.path().string();
    auto lookup = [&](std::string_view key) {
        return claude_sessions_list_desktop::desktop_meta_lookup(home_text, key, clock);
    };

    // The first lookup builds the index from the files on disk. Server uuids and session ids share
    // the one index, so a single key is enough for either kind.
    EXPECT_EQ(lookup("u-1"), "Drive");
    EXPECT_EQ(lookup("local_1"), "Release notes");
    EXPECT_EQ(lookup("u-2"), std::nullopt) << "a name of blanks is not indexed";
    EXPECT_EQ(lookup("local_2"), std::nullopt) << "a title of blanks is not indexed";
    EXPECT_EQ(lookup(""), std::nullopt);

    home.write(relative / "g/b/local_4.json", R"({"sessionId": "local_4", "title": "Later"})");
    // 59,900 ms is just short of a minute, so the new file stays unseen. Another 100 ms makes
    // exactly 60,000, which already triggers the rebuild; the lookup in between does not restart
    // the minute.
    clock.advance(std::chrono::milliseconds(59'900));
    EXPECT_EQ(lookup("local_4"), std::nullopt) << "the index is younger than a minute";
    clock.advance(std::chrono::milliseconds(100));
    EXPECT_EQ(lookup("local_4"), "Later");

    test_support::TempHome other;
    // The clock has not moved since the last rebuild, so only the changed home can make local_4
    // disappear.
    EXPECT_EQ(claude_sessions_list_desktop::desktop_meta_lookup(other.path().string(), "local_4", clock), std::nullopt)
        << "another home folder rebuilds at once";
}

TEST(DesktopMeta, PermissionModeWords) {
    // Two desktop words, manual and default, share one row word. Matching is case-sensitive, and a
    // word that is not known gives an empty string instead of being passed through.
    struct Case {
        const char* desktop;
        const char* row;
    } cases[] = {{"manual", "default"},
                 {"default", "default"},
                 {"acceptEdits", "accept_edits"},
                 {"plan", "plan"},
                 {"auto", "auto"},
                 {"bypassPermissions", "bypass"},
                 {"", ""},
                 {"Plan", ""},
                 {"yolo", ""}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.desktop);
        EXPECT_EQ(claude_sessions_list_desktop::desktop_permission_mode(c.desktop), c.row);
    }
}

}  // namespace
