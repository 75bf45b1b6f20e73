#include "claude/zephyn/zephyn_scope.hpp"

#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/hostile_files.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;

std::string grant(std::string_view id, const fs::path& root) {
    return fmt::format(R"({{"id": "{}", "root": "{}", "name": "n", "writable": true, "added_ms": 5}})", id,
                       root.string());
}

class ZephynLoadTest : public ::testing::Test {
protected:
    void SetUp() override { *zephyn_scope::lock_state() = zephyn_scope::ZephynState{}; }
    void TearDown() override { *zephyn_scope::lock_state() = zephyn_scope::ZephynState{}; }

    fs::path folder(std::string_view name) {
        fs::path path = fs::canonical(m_home.path()) / name;
        fs::create_directories(path);
        return path;
    }
    void load(const std::string& text) {
        m_home.write("data/zephyn.json", text);
        zephyn_scope::load_state(m_home.path() / "data");
    }

    test_support::TempHome m_home;
};

TEST_F(ZephynLoadTest, KeepsOnlyUsableGrants) {
    fs::path a = folder("a");
    fs::path b = folder("b");
    fs::create_directory_symlink(a, m_home.path() / "link");
    fs::path link = fs::path(fs::canonical(m_home.path())) / "link";
    std::string grants = fmt::format(
        "[{}, {}, {}, {}, {}, {}, {}, {}]", grant("grt_", a), grant("grt_a", a) /* same root */,
        grant("grt", b) /* id too short */, grant("xyz_b", b) /* wrong prefix */, grant("grt_l", link),
        grant("grt_m", fs::path(m_home.path()) / "missing"), grant("grt_", b) /* same id */, grant("grt_b", b));
    load(fmt::format(R"({{"files": true, "grants": {}, "other": 1}})", grants));
    auto state = zephyn_scope::lock_state();
    EXPECT_TRUE(state->files);
    ASSERT_EQ(state->grants.size(), 2u);
    EXPECT_EQ(state->grants[0].id, "grt_");
    EXPECT_EQ(state->grants[1].id, "grt_b");
    EXPECT_EQ(state->file_path, m_home.path() / "data" / "zephyn.json");
}

TEST_F(ZephynLoadTest, AtMostAHundredGrants) {
    std::string grants = "[";
    for (int i = 0; i < 101; ++i)
        grants += (i ? "," : "") + grant(fmt::format("grt_{}", i), folder(fmt::format("g{}", i)));
    load(fmt::format(R"({{"grants": {}]}})", grants));
    EXPECT_EQ(zephyn_scope::lock_state()->grants.size(), 100u);
    EXPECT_EQ(zephyn_scope::lock_state()->grants.back().id, "grt_99");
}

TEST_F(ZephynLoadTest, BadFilesGiveNoGrants) {
    fs::path a = folder("a");
    for (std::string text : {
             fmt::format(
                 R"({{"files": true, "grants": [{{"id": "grt_1", "root": "{}", "name": "n", "writable": true}}]}})",
                 a.string()),
             std::string(R"({"files": true, "files": true})"),
             std::string(R"({"files": "yes"})"),
             std::string("[]"),
         }) {
        SCOPED_TRACE(text);
        *zephyn_scope::lock_state() = zephyn_scope::ZephynState{};
        load(text);
        EXPECT_FALSE(zephyn_scope::files_allowed());
        EXPECT_TRUE(zephyn_scope::lock_state()->grants.empty());
        EXPECT_FALSE(zephyn_scope::lock_state()->file_path.empty());
    }
}

// One broken grant costs only itself: the file is kept aside for a person, the grants that could be read
// are kept (also in a fresh file, so a later start finds them), the switch is asked for again.
TEST_F(ZephynLoadTest, ABrokenGrantLosesOnlyItself) {
    (void)test_support::open_app_log(m_home.path());
    fs::path a = folder("a");
    fs::path b = folder("b");
    std::string broken = fmt::format(R"({{"id": "grt_x", "root": "{}", "name": "n", "writable": true}})", a.string());
    std::string away = grant("grt_away", fs::canonical(m_home.path()) / "away");
    std::string text = fmt::format(R"({{"files": true, "grants": [{}, {}, {}, {}]}})", grant("grt_a", a), broken, away,
                                   grant("grt_b", b));
    load(text);
    {
        auto state = zephyn_scope::lock_state();
        EXPECT_FALSE(state->files);
        ASSERT_EQ(state->grants.size(), 2u);
        EXPECT_EQ(state->grants[0].id, "grt_a");
        EXPECT_EQ(state->grants[1].id, "grt_b");
    }
    EXPECT_EQ(test_support::read_file(m_home.path() / "data/zephyn.json.bad"), text);
    // A folder that is away for now is not dropped from the file by the repair.
    auto rewritten = zephyn_scope::read_kept(test_support::read_file(m_home.path() / "data/zephyn.json"));
    ASSERT_TRUE(rewritten);
    EXPECT_FALSE(rewritten->files);
    ASSERT_EQ(rewritten->grants.size(), 3u);
    EXPECT_EQ(rewritten->grants[1].id, "grt_away");
    EXPECT_NE(test_support::read_file(test_support::app_log(m_home.path()))
                  .find("zephyn: zephyn.json broken (missing grant key): moved aside"),
              std::string::npos);
}

// A file broken again on a later start goes beside the one an earlier start moved aside, never over it.
TEST_F(ZephynLoadTest, AnEarlierBrokenFileIsNeverOverwritten) {
    m_home.write("data/zephyn.json.bad", "earlier");
    load(R"({"files": true, "grants": [)");
    EXPECT_EQ(test_support::read_file(m_home.path() / "data/zephyn.json.bad"), "earlier");
    EXPECT_EQ(test_support::read_file(m_home.path() / "data/zephyn.json.bad.2"), R"({"files": true, "grants": [)");
    EXPECT_TRUE(zephyn_scope::read_kept(test_support::read_file(m_home.path() / "data/zephyn.json")));
}

TEST_F(ZephynLoadTest, AGoodFileIsNeitherMovedNorRewritten) {
    fs::path a = folder("a");
    std::string text = fmt::format(R"({{"files": true, "grants": [{}]}})", grant("grt_a", a));
    load(text);
    EXPECT_EQ(zephyn_scope::lock_state()->grants.size(), 1u);
    EXPECT_EQ(test_support::read_file(m_home.path() / "data/zephyn.json"), text);
    EXPECT_FALSE(fs::exists(m_home.path() / "data/zephyn.json.bad"));
}

TEST_F(ZephynLoadTest, LoadsOncePerProcess) {
    load(R"({"files": true})");
    load(R"({"files": false})");
    EXPECT_TRUE(zephyn_scope::files_allowed());
}

// Anything but a regular file of a sensible size at the file's name (a pipe, a device, a folder, a huge
// file, a link) is as broken as bad JSON: read at once without waiting or filling memory, moved aside, and a
// file of its own takes its place; nothing outside is written.
TEST_F(ZephynLoadTest, WhatIsNoRegularFileIsMovedAsideLikeABrokenOne) {
    using test_support::Hostile;
    test_support::Outside outside;
    for (Hostile kind : test_support::all_hostile) {
        const std::string name(test_support::hostile_name(kind));
        SCOPED_TRACE(name);
        *zephyn_scope::lock_state() = zephyn_scope::ZephynState{};
        const fs::path data = m_home.path() / name;
        outside.put(kind, data / "zephyn.json", name);
        auto ended = test_support::within_limit<bool>(
            [&] {
                zephyn_scope::load_state(data);
                return true;
            },
            {data / "zephyn.json"});
        ASSERT_TRUE(ended) << "the load did not end";
        EXPECT_FALSE(zephyn_scope::files_allowed());
        EXPECT_TRUE(zephyn_scope::lock_state()->grants.empty());
        struct stat status {};
        ASSERT_EQ(::lstat((data / "zephyn.json").c_str(), &status), 0);
        EXPECT_TRUE(S_ISREG(status.st_mode));
        EXPECT_TRUE(fs::exists(fs::symlink_status(data / "zephyn.json.bad")));
    }
    EXPECT_EQ(outside.changes(), "");
}

}  // namespace
