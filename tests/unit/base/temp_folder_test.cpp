/*
 * Checks where private temporary folders are made by changing TMPDIR inside a throwaway home and
 * looking at the folder that results on disk. One table drives the cases that succeed, and the
 * single failing case follows it with a TMPDIR that does not exist.
 */
#include "base/temp_folder.hpp"

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// The root is TMPDIR when set, else /tmp; a private folder is made there, for this user alone.
TEST(TempFolder, HonoursTmpdir) {
    test_support::TempHome home;
    const fs::path tmpdir = home.path() / "tmp";
    fs::create_directories(tmpdir);
    struct Case {
        const char* what;
        std::optional<std::string> value;
        fs::path root;
    } cases[] = {
        {"set", tmpdir.string(), tmpdir},
        {"empty", "", "/tmp"},
        {"unset", std::nullopt, "/tmp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        home.set_env("TMPDIR", c.value);
        EXPECT_EQ(temp_folder::root(), c.root);
        auto made = temp_folder::make_private("murmurly-test");
        ASSERT_TRUE(made) << made.error();
        EXPECT_EQ(made->parent_path(), c.root);
        EXPECT_TRUE(made->filename().string().starts_with("murmurly-test-"));
        struct stat info {};
        ASSERT_EQ(::stat(made->c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode));
        // The mask keeps the set-id and sticky bits beside the nine permission bits, so comparing
        // with 0700 also shows that none of those is set.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        fs::remove(*made);
    }
    home.set_env("TMPDIR", (home.path() / "missing").string());
    EXPECT_FALSE(temp_folder::make_private("murmurly-test")) << "a TMPDIR that is not there is no fallback to /tmp";
}

}  // namespace
