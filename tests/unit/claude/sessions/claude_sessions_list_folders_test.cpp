/*
 * Checks how folder paths are confined to a home directory, shortened for display and turned back
 * into paths, and how transcripts are gathered from project roots. Most tests share one small
 * tree, with a link that stays inside the home and one that leaves it, and run a table of cases
 * against it, naming the case in SCOPED_TRACE so a failure shows its row. The known-folders test
 * also writes the shared host state and resets it at its end, so later tests do not inherit its
 * folders.
 */
#include "claude/sessions/claude_sessions_list_folders.hpp"

#include <gtest/gtest.h>

#include "claude/state/claude_host_state.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using namespace claude_sessions_list_folders;

// Each test gets a fresh tree: work-link points to work inside home, escape points to
// outside/elsewhere. Home is a subfolder of the temporary directory, which leaves room beside it
// for folders that exist but are out of bounds.
class Folders : public ::testing::Test {
protected:
    Folders() {
        fs::create_directories(home() / "work/app");
        fs::create_directories(outside() / "elsewhere");
        m_home.write("home/work/notes.txt", "x");
        fs::create_symlink(home() / "work", home() / "work-link");
        fs::create_symlink(outside() / "elsewhere", home() / "escape");
    }
    fs::path home() const { return m_home.path() / "home"; }
    fs::path outside() const { return m_home.path() / "outside"; }
    test_support::TempHome m_home;
};

TEST_F(Folders, CanonicalUnderResolvesLinksAndStaysInsideTheRoot) {
    struct Case {
        const char* name;
        fs::path folder;
        std::optional<fs::path> expected;
    } cases[] = {
        {"the root itself", home(), home()},
        {"a folder below", home() / "work/app", home() / "work/app"},
        {"through a link inside", home() / "work-link/app", home() / "work/app"},
        {"dot-dot back inside", home() / "work/app/../app", home() / "work/app"},
        {"a link out of the root", home() / "escape", std::nullopt},
        {"a file", home() / "work/notes.txt", std::nullopt},
        {"missing", home() / "gone", std::nullopt},
        {"a sibling sharing the prefix", m_home.path() / "homework", std::nullopt},
    };
    // The sibling must exist: a missing folder gives nullopt anyway, and the case would no longer
    // show that homework is not below home merely because the text starts the same.
    fs::create_directories(m_home.path() / "homework");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(canonical_under(c.folder, home()), c.expected);
    }
    EXPECT_EQ(canonical_under(home() / "work", m_home.path() / "no-root"), std::nullopt);
}

TEST_F(Folders, HomeRelativeTexts) {
    struct Case {
        const char* name;
        fs::path path;
        fs::path home;
        std::string expected;
    } cases[] = {
        {"home itself", home(), home(), "~"},
        {"below home", home() / "work/app", home(), "~/work/app"},
        {"home given through a link", home() / "work/app", home() / "work-link/..", "~/work/app"},
        {"trailing separator", home().string() + "/", home(), "~"},
        {"prefix of a name is not home", home().string() + "x/y", home(), home().string() + "x/y"},
        {"outside", "/etc/hosts", home(), "/etc/hosts"},
        {"bytes that are not UTF-8", home() / "caf\xE9", home(), "~/caf\xEF\xBF\xBD"},
        {"outside, not UTF-8", "/tmp/\xFF", home(), "/tmp/\xEF\xBF\xBD"},
        {"a home that does not exist is used as given", "/nowhere/me/x", "/nowhere/me", "~/x"},
    };
    // A byte that is not valid UTF-8 becomes U+FFFD, the three bytes EF BF BD, so the lone E9
    // after caf is replaced and the rest of the name stays.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(home_relative(c.path, c.home), c.expected);
    }
}

TEST_F(Folders, KnownFoldersKeepOrderAndDuplicatesAndDropWhatIsGone) {
    // Walked in order: work/app stays, deleted is gone, work-link resolves to work, escape and
    // outside lie out of home, work stays, notes.txt is a file. That leaves ~/work/app, ~/work and
    // ~/work again.
    const std::vector<std::string> kept = {
        (home() / "work/app").string(),
        (home() / "deleted").string(),
        (home() / "work-link").string(),
        (home() / "escape").string(),
        outside().string(),
        (home() / "work").string(),
        (home() / "work/notes.txt").string(),
    };
    EXPECT_EQ(known_folders(home(), kept), (std::vector<std::string>{"~/work/app", "~/work", "~/work"}));

    // Without a list argument the folders come from the host state. The temporary lock handle is
    // destroyed at the end of this statement, before known_folders runs.
    claude_host_state::host_state_lock()->kept.folders = {(home() / "work-link/app").string(),
                                                          (home() / "gone").string()};
    EXPECT_EQ(known_folders(home()), (std::vector<std::string>{"~/work/app"})) << "from the host state";
    *claude_host_state::host_state_lock() = claude_host_state::HostState{};
}

TEST(FolderKeys, KeyToPath) {
    struct Case {
        const char* key;
        const char* home;
        const char* expected;
    } cases[] = {
        {"", "/home/me", "/home/me"},
        {"~", "/home/me/", "/home/me"},
        {"~/src/app", "/home/me//", "/home/me/src/app"},
        {"~src", "/home/me", "~src"},
        {"/srv/data", "/home/me", "/srv/data"},
        {"relative/dir", "/home/me", "relative/dir"},
    };
    // Comparison as fs::path ignores doubled separators but not a trailing one: /home/me/ would
    // differ from /home/me, so the second case does prove that the slash is dropped.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(folder_key_path(c.key, c.home), fs::path(c.expected));
    }
}

TEST_F(Folders, FolderInHomeAnswersOutsideHome) {
    struct Case {
        const char* name;
        fs::path folder;
        fs::path home;
        std::expected<fs::path, std::string> expected;
    } cases[] = {
        {"below home", home() / "work-link/app", home(), home() / "work/app"},
        {"a link out of home", home() / "escape", home(), std::unexpected("outside_home")},
        {"relative folder", "work", home(), std::unexpected("outside_home")},
        {"empty folder", "", home(), std::unexpected("outside_home")},
        {"missing folder", home() / "gone", home(), std::unexpected("outside_home")},
        {"a file", home() / "work/notes.txt", home(), std::unexpected("outside_home")},
        {"home that does not exist", home() / "work", m_home.path() / "no-home", std::unexpected("outside_home")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(folder_in_home(c.folder, c.home), c.expected);
    }
}

struct Listed {
    std::string session_id;
    uint64_t mtime_ms = 0;
};

// Takes the time from the file's text instead of its timestamp, so the test sets the order by what
// it writes. std::stoull throws on text without a leading number.
std::optional<Listed> read_listed(const fs::path& path) {
    if (path.extension() != ".jsonl") return std::nullopt;
    return Listed{path.stem().string(), std::stoull(test_support::read_file(path))};
}

std::vector<std::string> ids(const std::vector<Listed>& listed) {
    std::vector<std::string> out;
    for (const Listed& l : listed) out.push_back(l.session_id);
    return out;
}

TEST_F(Folders, TranscriptListingNewestFirstAndRootErrors) {
    const fs::path projects = home() / ".claude/projects";
    m_home.write("home/.claude/projects/p1/b.jsonl", "20");
    m_home.write("home/.claude/projects/p1/a.jsonl", "20");
    m_home.write("home/.claude/projects/p2/c.jsonl", "30");
    m_home.write("home/.claude/projects/p2/d.jsonl", "10");
    m_home.write("home/.claude/projects/p2/notes.txt", "99");
    // Directly in the root instead of in a project folder, so it is skipped; with 99 it would
    // otherwise come first.
    m_home.write("home/.claude/projects/top.jsonl", "99");
    m_home.write("home/elsewhere/e.jsonl", "40");
    // e.jsonl holds 40, above the 30 of c, so following this link would show at the head of the
    // list.
    fs::create_symlink(home() / "elsewhere", projects / "linked-project");
    const fs::path file_root = home() / "work/notes.txt";  // exists, cannot be listed

    auto listed = list_transcripts_with<Listed>({projects, home() / "missing"}, read_listed);
    ASSERT_TRUE(listed.has_value());
    // The tie at 20 comes out as b before a.
    EXPECT_EQ(ids(*listed), (std::vector<std::string>{"c", "b", "a", "d"}));

    EXPECT_TRUE(list_transcripts_with<Listed>({home() / "missing"}, read_listed).value().empty());
    // A missing root counts as empty, but one that exists and cannot be listed is an error when no
    // other root yields a transcript.
    EXPECT_FALSE(list_transcripts_with<Listed>({file_root, home() / "missing"}, read_listed).has_value());
    listed = list_transcripts_with<Listed>({file_root, projects}, read_listed);
    ASSERT_TRUE(listed.has_value()) << "a failed root counts only when nothing was found";
    EXPECT_EQ(listed->size(), 4u);
}

}  // namespace
