#include "claude/runs/claude_run_child.hpp"
#include "claude/runs/claude_workdir.hpp"
#include "claude/runs/claude_workdir_skill.hpp"

#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <zip.h>

#include "support/hostile_files.hpp"
#include "support/http_server.hpp"
#include "support/temp_home.hpp"

namespace fs = std::filesystem;
using claude_workdir_skill::install_skill;
using claude_workdir_skill::Skill;
using test_support::read_file;

namespace {

mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// What a folder holds, with modes and file contents, and its own mode: a test compares it before and after to
// see that nothing there changed.
std::string tree_listing(const fs::path& folder) {
    std::vector<std::string> seen;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        seen.push_back(fmt::format("{} {:o} {}", entry.path().lexically_relative(folder).string(),
                                   mode_of(entry.path()),
                                   entry.is_regular_file() ? read_file(entry.path()) : std::string()));
    std::sort(seen.begin(), seen.end());
    return fmt::format("{:o}\n{}", mode_of(folder), fmt::join(seen, "\n"));
}

// A folder outside the program's folders where a link put in its way leads: `files` in it hold "theirs", and it
// and its folders are 0750, so that a change of either shows.
fs::path elsewhere_with(const test_support::TempHome& home, const std::string& name,
                        const std::vector<fs::path>& files) {
    const fs::path elsewhere = home.path() / name;
    for (const fs::path& file : files) {
        fs::create_directories((elsewhere / file).parent_path());
        std::ofstream(elsewhere / file) << "theirs";
    }
    const auto shared = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec;
    fs::permissions(elsewhere, shared);
    for (const auto& entry : fs::recursive_directory_iterator(elsewhere))
        if (entry.is_directory()) fs::permissions(entry.path(), shared);
    return elsewhere;
}

struct Entry {
    std::string name;
    std::string data;
    bool link = false;
};

// A real ZIP archive built with libzip, as a skill server would serve it.
std::string make_zip(const std::vector<Entry>& entries, const fs::path& scratch) {
    fs::path file = scratch / "build.zip";
    fs::remove(file);
    int error = 0;
    zip_t* archive = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const auto& entry : entries) {
        zip_int64_t index = 0;
        if (entry.name.ends_with('/')) {
            index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
        } else {
            zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
            index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
        }
        EXPECT_GE(index, 0) << entry.name << ": " << zip_strerror(archive);
        if (entry.link)
            zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(0120777) << 16);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return read_file(file);
}

class SkillTest : public ::testing::Test {
protected:
    test_support::TempHome home;
    test_support::HttpServer server;
    fs::path claude_dir = claude_workdir::claude_dir(home.path());
    fs::path thread_dir = claude_dir / "1" / "2";
    fs::path skill_dir = thread_dir / ".claude" / "skills" / "murmurly-messenger";
    std::string served;
    std::string url = server.origin() + "/skill.zip";

    void SetUp() override {
        ASSERT_TRUE(claude_workdir::thread_dir(claude_dir, 1, 2));
        server.route("GET", "/skill.zip", [this](const test_support::HttpRequest&) {
            test_support::HttpResponse response;
            response.content_type = "application/zip";
            response.body = served;
            return response;
        });
    }

    Skill serve(const std::vector<Entry>& entries) {
        served = make_zip(entries, home.path());
        return {url, claude_workdir_skill::sha256_hex(served)};
    }

    size_t fetches() const { return server.requests().size(); }
};

}  // namespace

TEST(ClaudeWorkdir, PrivateFoldersAndThreadFolder) {
    test_support::TempHome home;
    fs::path claude_dir = claude_workdir::claude_dir(home.path());
    EXPECT_EQ(claude_dir, home.path() / ".local/share/Murmurly/Claude");

    auto thread = claude_workdir::thread_dir(claude_dir, 42, 18446744073709551615ull);
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_EQ(thread->path, claude_dir / "42" / "18446744073709551615");
    EXPECT_EQ(mode_of(thread->path), 0700);
    EXPECT_EQ(mode_of(claude_dir / "42"), 0700);

    // An existing folder is narrowed to the owner.
    fs::create_directories(claude_dir / "open");
    fs::permissions(claude_dir / "open", fs::perms::all);
    EXPECT_TRUE(claude_workdir::make_private_dir(claude_dir, "open"));
    EXPECT_EQ(mode_of(claude_dir / "open"), 0700);

    home.write(".local/share/Murmurly/Claude/9", "a file");
    auto blocked = claude_workdir::thread_dir(claude_dir, 9, 1);
    ASSERT_FALSE(blocked);
    EXPECT_TRUE(blocked.error().starts_with("the thread's folder: ")) << blocked.error();
}

TEST(ClaudeWorkdir, McpConfigIsExactPrivateAndReplaced) {
    test_support::TempHome home;
    fs::path claude_dir = claude_workdir::claude_dir(home.path());
    fs::path expected_path = claude_dir / "run" / "77" / "mcp.json";
    home.write(".local/share/Murmurly/Claude/run/77/mcp.json", "an earlier run's file");
    fs::permissions(expected_path, fs::perms::all);

    mode_t old_mask = ::umask(0);
    auto written = claude_workdir::write_mcp_config(claude_dir, 77, "https://m.example/mcp?a=\"b\"");
    ::umask(old_mask);
    ASSERT_TRUE(written) << written.error();
    const fs::path path = written->path;
    EXPECT_EQ(path, expected_path);
    // What the CLI reads is the file written, read through the descriptor it was opened as.
    EXPECT_EQ(read_file(fs::path("/proc/self/fd") / std::to_string(written->fd.get())), read_file(path));
    EXPECT_EQ(
        read_file(path),
        R"({"mcpServers":{"murmurly":{"headers":{"Authorization":"Bearer ${MURMURLY_MCP_TOKEN}"},"type":"http","url":"https://m.example/mcp?a=\"b\""}}})");
    EXPECT_EQ(mode_of(path), 0600);
    EXPECT_EQ(mode_of(claude_dir / "run"), 0700);
    EXPECT_EQ(mode_of(claude_dir / "run" / "77"), 0700);

    claude_run_child::remove_run_folder(claude_dir, 77);
    EXPECT_FALSE(fs::exists(claude_dir / "run" / "77"));
    claude_run_child::remove_run_folder(claude_dir, 77);  // gone already: nothing to say

    fs::remove_all(claude_dir / "run");
    home.write(".local/share/Murmurly/Claude/run", "not a folder");
    auto refused = claude_workdir::write_mcp_config(claude_dir, 78, "https://m.example/mcp");
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("the MCP config: ")) << refused.error();
}

TEST(ClaudeWorkdir, SweepKeepsOnlyRunningTurns) {
    test_support::TempHome home;
    fs::path claude_dir = claude_workdir::claude_dir(home.path());
    claude_run_child::sweep_run_folder(claude_dir, {1});  // no run folder: nothing happens
    for (const char* name : {"5/mcp.json", "+6/mcp.json", "7/mcp.json", "18446744073709551615/mcp.json", "x/mcp.json",
                             "-1/mcp.json", "stray"})
        home.write(fs::path(".local/share/Murmurly/Claude/run") / name, "{}");
    claude_run_child::sweep_run_folder(claude_dir, {5, 6, 18446744073709551615ull});
    std::vector<std::string> left;
    for (const auto& entry : fs::directory_iterator(claude_dir / "run")) left.push_back(entry.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"+6", "18446744073709551615", "5"}));
}

TEST(ClaudeWorkdirSkill, AddressesAllowed) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://cdn.example/skill.zip", true},
        {"http://localhost:8080/s.zip", true},
        {"http://localhost", true},
        {"http://127.0.0.1/s.zip", true},
        {"http://[::1]:9/s.zip", true},
        {"http://localhostx/s.zip", false},
        {"http://localhost.evil.example/s.zip", false},
        {"http://localhost@evil.example/s.zip", false},
        {"HTTPS://cdn.example/skill.zip", false},
        {"http://cdn.example/skill.zip", false},
        {"ftp://localhost/s.zip", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(claude_workdir_skill::is_allowed_url(c.url), c.allowed);
    }
}

TEST_F(SkillTest, InstallsOnceThenUsesMarkAndCache) {
    Skill skill = serve({{"murmurly-messenger/", ""},
                         {"murmurly-messenger/SKILL.md", "# skill"},
                         {"murmurly-messenger/./docs/a.md", "a"}});
    std::string upper = skill.sha256;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    ASSERT_EQ(install_skill(claude_dir, thread_dir, {url, upper}), std::nullopt);
    EXPECT_EQ(read_file(skill_dir / "SKILL.md"), "# skill");
    EXPECT_EQ(read_file(skill_dir / "docs" / "a.md"), "a");
    EXPECT_EQ(read_file(thread_dir / ".claude" / ".murmurly-messenger.sha256"), skill.sha256);
    EXPECT_EQ(mode_of(thread_dir / ".claude" / "skills"), 0700);
    EXPECT_EQ(mode_of(claude_dir / "skills"), 0700);
    EXPECT_EQ(read_file(claude_dir / "skills" / (skill.sha256 + ".zip")), served);
    EXPECT_FALSE(fs::exists(thread_dir / ".claude" / ".murmurly-messenger.new"));
    EXPECT_EQ(fetches(), 1u);

    // The mark and SKILL.md say it is in place: nothing is fetched, even with an empty cache.
    fs::remove_all(claude_dir / "skills");
    ASSERT_EQ(install_skill(claude_dir, thread_dir, skill), std::nullopt);
    EXPECT_EQ(fetches(), 1u);

    // With neither cache nor server, another thread cannot get it.
    fs::path other = claude_dir / "1" / "3";
    ASSERT_TRUE(claude_workdir::thread_dir(claude_dir, 1, 3));
    server.stop();
    EXPECT_NE(install_skill(claude_dir, other, skill), std::nullopt);
}

TEST_F(SkillTest, CachedZipServesOtherThreadsAndWrongCacheIsReplaced) {
    Skill skill = serve({{"murmurly-messenger/SKILL.md", "v1"}});
    ASSERT_EQ(install_skill(claude_dir, thread_dir, skill), std::nullopt);
    fs::path other = claude_dir / "1" / "3";
    ASSERT_TRUE(claude_workdir::thread_dir(claude_dir, 1, 3));
    ASSERT_EQ(install_skill(claude_dir, other, skill), std::nullopt);
    EXPECT_EQ(read_file(other / ".claude" / "skills" / "murmurly-messenger" / "SKILL.md"), "v1");
    EXPECT_EQ(fetches(), 1u);

    // A cached file whose bytes are not of the hash is ignored and replaced by the download; the old
    // cache entry of another hash goes.
    Skill next = serve({{"murmurly-messenger/SKILL.md", "v2"}});
    std::ofstream(claude_dir / "skills" / (next.sha256 + ".zip")) << "tampered";
    // Staging files that a cut-short write left, of either name a writer has used, go as well.
    std::ofstream(claude_dir / "skills" / ("." + skill.sha256 + ".part")) << "cut short";
    std::ofstream(claude_dir / "skills" / (skill.sha256 + ".part")) << "cut short";
    // The names made in the cache: the download is staged as ".<sha>.part".
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, (claude_dir / "skills").c_str(), IN_CREATE), 0);
    ASSERT_EQ(install_skill(claude_dir, thread_dir, next), std::nullopt);
    std::vector<std::string> made;
    alignas(inotify_event) char events[4096];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            if (event->len > 0) made.emplace_back(event->name);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    ::close(watch);
    EXPECT_EQ(made, std::vector<std::string>{"." + next.sha256 + ".part"});
    EXPECT_EQ(read_file(skill_dir / "SKILL.md"), "v2");
    EXPECT_EQ(fetches(), 2u);
    std::vector<std::string> cached;
    for (const auto& entry : fs::directory_iterator(claude_dir / "skills")) cached.push_back(entry.path().filename());
    EXPECT_EQ(cached, std::vector<std::string>{next.sha256 + ".zip"});
}

TEST_F(SkillTest, RefusedHashesAndFetches) {
    Skill good = serve({{"murmurly-messenger/SKILL.md", "x"}});
    std::string other_hash(64, 'a');
    struct Case {
        const char* name;
        Skill skill;
        std::string expected;
    } cases[] = {
        {"63 digits",
         {url, std::string(63, 'a')},
         fmt::format("the skill's sha256 «{}» is not one", std::string(63, 'a'))},
        {"not hex",
         {url, std::string(63, 'a') + "G"},
         fmt::format("the skill's sha256 «{}» is not one", std::string(63, 'a') + "g")},
        {"plain http",
         {"http://example.com/s.zip", good.sha256},
         "the skill's address is not https: http://example.com/s.zip"},
        {"status",
         {server.origin() + "/missing.zip", good.sha256},
         fmt::format("the skill's fetch: HTTP 404 from {}/missing.zip", server.origin())},
        {"other bytes", {url, other_hash}, fmt::format("the skill from {} is not of its sha256", url)},
        {"no server", {"http://127.0.0.1:1/s.zip", good.sha256}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto failure = install_skill(claude_dir, thread_dir, c.skill);
        ASSERT_TRUE(failure);
        if (c.expected.empty()) EXPECT_TRUE(failure->starts_with("the skill's fetch: ")) << *failure;
        else EXPECT_EQ(*failure, c.expected);
        EXPECT_FALSE(fs::exists(skill_dir));
    }
}

TEST_F(SkillTest, ZipSizeLimits) {
    server.route("GET", "/big.zip", [](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        response.body.assign(4194305, 'z');
        return response;
    });
    EXPECT_EQ(install_skill(claude_dir, thread_dir, {server.origin() + "/big.zip", std::string(64, '0')}),
              "the skill's zip is too big");

    // Exactly 4 MiB is read and checked (here its hash does not match: the size was accepted).
    server.route("GET", "/edge.zip", [](const test_support::HttpRequest&) {
        test_support::HttpResponse response;
        response.body.assign(4194304, 'z');
        return response;
    });
    EXPECT_EQ(install_skill(claude_dir, thread_dir, {server.origin() + "/edge.zip", std::string(64, '0')}),
              fmt::format("the skill from {}/edge.zip is not of its sha256", server.origin()));
}

TEST_F(SkillTest, ArchivesOutsideTheRulesAreRefusedAndLeaveTheOldSkill) {
    ASSERT_EQ(install_skill(claude_dir, thread_dir, serve({{"murmurly-messenger/SKILL.md", "old"}})), std::nullopt);

    std::vector<Entry> many;
    for (int i = 0; i < 65; ++i) many.push_back({fmt::format("murmurly-messenger/{}.md", i), "x"});
    std::vector<Entry> sixty_four(many.begin(), many.end() - 1);
    struct Case {
        const char* name;
        std::vector<Entry> entries;
        std::string expected;  // empty: installs
    } cases[] = {
        {"climbs", {{"murmurly-messenger/../x", "x"}}, "«murmurly-messenger/../x» is out of the skill's folder"},
        {"other root", {{"x/SKILL.md", "x"}}, "«x/SKILL.md» is out of the skill's folder"},
        {"absolute", {{"/murmurly-messenger/x", "x"}}, "«/murmurly-messenger/x» is out of the skill's folder"},
        {"dot first", {{"./murmurly-messenger/x", "x"}}, "«./murmurly-messenger/x» is out of the skill's folder"},
        {"deep climb",
         {{"murmurly-messenger/a/../../x", "x"}},
         "«murmurly-messenger/a/../../x» is out of the skill's folder"},
        {"link",
         {{"murmurly-messenger/SKILL.md", "x"}, {"murmurly-messenger/l", "/etc/passwd", true}},
         "«murmurly-messenger/l» is a link"},
        {"65 entries", many, "the skill's zip has 65 entries"},
        {"past budget",
         {{"murmurly-messenger/a", std::string(4194304, 'a')}, {"murmurly-messenger/b", std::string(4194305, 'b')}},
         "the skill unpacks past 8388608 bytes"},
        {"not a zip", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Skill skill = serve(c.entries);
        if (std::string(c.name) == "not a zip") {
            served = "PK not really";
            skill.sha256 = claude_workdir_skill::sha256_hex(served);
        }
        auto failure = install_skill(claude_dir, thread_dir, skill);
        ASSERT_TRUE(failure);
        if (c.expected.empty()) EXPECT_TRUE(failure->starts_with("the skill's zip: ")) << *failure;
        else EXPECT_EQ(*failure, c.expected);
        EXPECT_EQ(read_file(skill_dir / "SKILL.md"), "old");
        EXPECT_FALSE(fs::exists(thread_dir / ".claude" / ".murmurly-messenger.new"));
        EXPECT_FALSE(fs::exists(home.path() / "x"));
    }

    struct Good {
        const char* name;
        std::vector<Entry> entries;
    } goods[] = {
        {"64 entries", sixty_four},
        {"8 MiB in total",
         {{"murmurly-messenger/a", std::string(4194304, 'a')},
          {"murmurly-messenger/SKILL.md", std::string(4194304, 'b')}}},
    };
    for (const auto& g : goods) {
        SCOPED_TRACE(g.name);
        EXPECT_EQ(install_skill(claude_dir, thread_dir, serve(g.entries)), std::nullopt);
    }
    EXPECT_EQ(fs::file_size(skill_dir / "a"), 4194304u);
}

// The mark lies in the CLI's working folder, where its tools may put anything at its name or at the name
// it is written through: the install ends at once, keeps its mark as a file of its own and writes nothing
// outside. A folder is not ours to remove: at the mark the install says so; at the name a write went through
// before, it is passed over for a fresh name and stays.
TEST_F(SkillTest, WhatStandsAtTheMarkNeverHoldsTheTurn) {
    using test_support::Hostile;
    test_support::Outside outside;
    Skill skill = serve({{"murmurly-messenger/SKILL.md", "# skill"}});
    int thread = 10;
    for (bool at_temporary : {false, true}) {
        for (Hostile kind : test_support::all_hostile) {
            const std::string name =
                std::string(test_support::hostile_name(kind)) + (at_temporary ? "-at-temporary" : "-at-mark");
            SCOPED_TRACE(name);
            const fs::path dir = claude_dir / "1" / std::to_string(++thread);
            fs::create_directories(dir / ".claude");
            const fs::path mark = dir / ".claude" / ".murmurly-messenger.sha256";
            const fs::path temporary = dir / ".claude" / ".murmurly-messenger.tmp";
            outside.put(kind, at_temporary ? temporary : mark, name);
            auto failure = test_support::within_limit<std::optional<std::string>>(
                [&] { return install_skill(claude_dir, dir, skill); }, {mark, temporary});
            ASSERT_TRUE(failure) << "the install did not end";
            if (kind == Hostile::folder && !at_temporary) {
                EXPECT_TRUE(*failure);
                continue;
            }
            EXPECT_EQ(*failure, std::nullopt);
            if (kind == Hostile::folder) {
                EXPECT_TRUE(fs::is_directory(fs::symlink_status(temporary)));
            }
            struct stat status {};
            ASSERT_EQ(::lstat(mark.c_str(), &status), 0);
            EXPECT_TRUE(S_ISREG(status.st_mode));
            EXPECT_EQ(read_file(mark), skill.sha256);
            EXPECT_EQ(read_file(dir / ".claude" / "skills" / "murmurly-messenger" / "SKILL.md"), "# skill");
        }
    }
    EXPECT_EQ(outside.changes(), "");
}

// A repository in the thread's folder (or the CLI's tools) may hold ".claude" or ".claude/skills" as a link
// to a folder elsewhere: the install refuses it by name and changes nothing there, neither a mode nor a file.
TEST_F(SkillTest, ALinkInTheThreadsFolderIsNeverFollowed) {
    Skill skill = serve({{"murmurly-messenger/SKILL.md", "# skill"}});
    struct Case {
        const char* name;
        fs::path link;  // below the thread's folder
        std::string failure;
    } cases[] = {
        {".claude", ".claude", "the skills folder: «.claude» is a link"},
        {".claude/skills", ".claude/skills", "the skills folder: «skills» is a link"},
    };
    int thread = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path dir = claude_dir / "1" / std::to_string(++thread);
        fs::create_directories(dir / c.link.parent_path());
        // The folder elsewhere looks like what an earlier install left there.
        const fs::path elsewhere = elsewhere_with(
            home, fmt::format("elsewhere-{}", thread),
            {"skills/murmurly-messenger/SKILL.md", "murmurly-messenger/SKILL.md", ".murmurly-messenger.sha256"});
        fs::create_symlink(elsewhere, dir / c.link);
        const std::string before = tree_listing(elsewhere);

        EXPECT_EQ(install_skill(claude_dir, dir, skill), c.failure);
        EXPECT_EQ(tree_listing(elsewhere), before) << "changed outside the thread's folder";
        EXPECT_TRUE(fs::is_symlink(dir / c.link));
    }
}

// The program's own folders from the data root down (the CLI folder, a thread's folder and the folder of its
// organisation, the skill cache, the run folder) may hold a link that a repository or the CLI's tools put
// there: each turn step opens them one level at a time, refuses the link by its name and changes nothing
// outside, neither a mode nor a file.
TEST_F(SkillTest, ALinkAtTheProgramsOwnFoldersIsNeverFollowed) {
    Skill skill = serve({{"murmurly-messenger/SKILL.md", "# skill"}});
    const fs::path data_root = claude_dir.parent_path().parent_path();
    struct Case {
        fs::path link;  // below the data root
        std::string failure;
    } cases[] = {
        {"Murmurly", "the thread's folder: «Murmurly» is a link"},
        {"Murmurly/Claude", "the thread's folder: «Claude» is a link"},
        {"Murmurly/Claude/1", "the thread's folder: «1» is a link"},
        {"Murmurly/Claude/1/2", "the thread's folder: «2» is a link"},
        {"Murmurly/Claude/skills", "the skills' folder: «skills» is a link"},
        {"Murmurly/Claude/run", "the MCP config: «run» is a link"},
    };
    int number = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link.string());
        fs::remove_all(data_root / "Murmurly");
        fs::create_directories(data_root / c.link.parent_path());
        // The folder elsewhere looks like what the program keeps at that name: a cached zip, a run's leftover,
        // a skill's mark.
        const fs::path elsewhere =
            elsewhere_with(home, fmt::format("elsewhere-{}", ++number),
                           {skill.sha256 + ".zip", "77/mcp.json", "5/.claude/.murmurly-messenger.sha256"});
        fs::create_symlink(elsewhere, data_root / c.link);
        const std::string before = tree_listing(elsewhere);

        // A turn's steps in their order, up to the first that fails.
        auto turn = [&]() -> std::string {
            claude_run_child::sweep_run_folder(claude_dir, {});
            auto thread = claude_workdir::thread_dir(claude_dir, 1, 2);
            if (!thread) return thread.error();
            if (auto failure = install_skill(claude_dir, thread->path, skill)) return *failure;
            auto config = claude_workdir::write_mcp_config(claude_dir, 77, "https://m.example/mcp");
            claude_run_child::remove_run_folder(claude_dir, 77);
            return config ? std::string() : config.error();
        };
        EXPECT_EQ(turn(), c.failure);
        EXPECT_EQ(tree_listing(elsewhere), before) << "changed outside the program's folders";
        EXPECT_TRUE(fs::is_symlink(data_root / c.link));
    }
}

// The data root is the person's, and may itself be a link (a ~/.local/share kept on another disk): a turn's
// steps open the program's folders below where it leads, as they would below a folder.
TEST_F(SkillTest, ADataRootThatIsALinkLeadsToTheProgramsFolders) {
    Skill skill = serve({{"murmurly-messenger/SKILL.md", "# skill"}});
    const fs::path data_root = claude_dir.parent_path().parent_path();
    const fs::path kept = home.path() / "other-disk" / "share";
    fs::create_directories(kept);
    fs::remove_all(data_root);
    fs::create_symlink(kept, data_root);

    auto thread = claude_workdir::thread_dir(claude_dir, 1, 2);
    ASSERT_TRUE(thread) << thread.error();
    EXPECT_EQ(install_skill(claude_dir, thread->path, skill), std::nullopt);
    auto config = claude_workdir::write_mcp_config(claude_dir, 77, "https://m.example/mcp");
    ASSERT_TRUE(config) << config.error();

    const fs::path there = kept / "Murmurly" / "Claude";
    EXPECT_EQ(mode_of(there / "1" / "2"), 0700);
    EXPECT_EQ(read_file(there / "1" / "2" / ".claude" / "skills" / "murmurly-messenger" / "SKILL.md"), "# skill");
    EXPECT_EQ(read_file(there / "skills" / (skill.sha256 + ".zip")), served);
    EXPECT_EQ(read_file(there / "run" / "77" / "mcp.json"), claude_workdir::mcp_config_text("https://m.example/mcp"));
    claude_run_child::remove_run_folder(claude_dir, 77);
    EXPECT_FALSE(fs::exists(there / "run" / "77"));
    EXPECT_TRUE(fs::is_symlink(data_root));
}
