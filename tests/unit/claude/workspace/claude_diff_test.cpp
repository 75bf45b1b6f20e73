// The changes of a session folder, read from real git repositories in a temporary HOME.
#include "claude/workspace/claude_diff.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/workspace/claude_files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct Case {
    std::string name;
    std::string input;
    std::string expected;
};

std::string utf8_trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

TEST(DiffQuoting, AsGitPrintsHeaderPaths) {
    const std::vector<Case> cases = {
        {"plain", "src/a.c", "b/src/a.c"},
        {"blank stays plain", "a b.txt", "b/a b.txt"},
        {"non-ascii stays plain", "caf\xc3\xa9.md", "b/caf\xc3\xa9.md"},
        {"tab", "a\tb", "\"b/a\\tb\""},
        {"newline", "a\nb", "\"b/a\\nb\""},
        {"quotation mark", "a\"b", "\"b/a\\\"b\""},
        {"backslash", "a\\b", "\"b/a\\\\b\""},
        {"other control in octal", "a\x01z", "\"b/a\\001z\""},
        {"delete", "a\x7f", "\"b/a\\177\""},
        {"c1 control", "a\xc2\x85", "\"b/a\\205\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_diff::quote_path("b/", c.input), c.expected);
    }
}

class GitFolder : public ::testing::Test {
protected:
    GitFolder() {
        m_repo = m_home.path() / "repo";
        fs::create_directories(m_repo);
        fs::create_directories(markers());
    }

    void git(const std::string& args) {
        std::string line =
            fmt::format("git -C '{}' -c user.name=t -c user.email=t@t {} >/dev/null 2>&1", m_repo.string(), args);
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }

    // None of these tests is about the ask's deadline, and a loaded machine takes longer than it to diff a
    // hundred megabytes: only a hang reaches the wait limit.
    claude_diff::Changes changes(const fs::path& folder) {
        auto result = claude_diff::folder_changes(folder, std::chrono::steady_clock::now() + test_support::wait_limit);
        EXPECT_TRUE(result.has_value()) << result.error();
        return result.value_or(claude_diff::Changes{});
    }

    std::string error(const fs::path& folder) {
        auto result = claude_diff::folder_changes(folder, std::chrono::steady_clock::now() + test_support::wait_limit);
        return result ? "" : result.error();
    }

    // A command that leaves the mark `marker`: a command of a repository that would run shows in touched().
    std::string touch(const std::string& marker) const {
        return fmt::format("touch '{}'", (markers() / marker).string());
    }
    // The marks left so far.
    std::vector<std::string> touched() const {
        std::vector<std::string> marks;
        for (const auto& entry : fs::directory_iterator(markers())) marks.push_back(entry.path().filename().string());
        return marks;
    }
    fs::path markers() const { return m_home.path() / "markers"; }

    static void run(const std::string& line) {
        ASSERT_EQ(std::system((line + " >/dev/null 2>&1").c_str()), 0) << line;
    }

    test_support::TempHome m_home;
    fs::path m_repo;
};

TEST_F(GitFolder, AFreshRepositoryDiffsAgainstTheEmptyTree) {
    git("init -q");
    m_home.write("repo/staged.txt", "one\n");
    git("add staged.txt");
    m_home.write("repo/new\tname.txt", "x");
    m_home.write("repo/caf\xc3\xa9.md", "x");
    m_home.write("repo/.gitignore", "ignored.log\n");
    m_home.write("repo/ignored.log", "x");
    auto result = changes(m_repo);
    EXPECT_FALSE(result.cut);
    EXPECT_NE(result.text.find("diff --git a/staged.txt b/staged.txt\nnew file mode 100644\n"), std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("+one\n"), std::string::npos);
    EXPECT_NE(result.text.find("diff --git \"a/new\\tname.txt\" \"b/new\\tname.txt\"\nnew file mode 100644\n"
                               "--- /dev/null\n+++ \"b/new\\tname.txt\"\n"),
              std::string::npos)
        << result.text;
    EXPECT_NE(result.text.find("diff --git a/caf\xc3\xa9.md b/caf\xc3\xa9.md\n"), std::string::npos);
    EXPECT_NE(result.text.find("+++ b/.gitignore\n"), std::string::npos);
    EXPECT_EQ(result.text.find("ignored.log\n+++"), std::string::npos);
}

TEST_F(GitFolder, ChangesAgainstHeadFromASubfolder) {
    git("init -q");
    m_home.write("repo/src/a.txt", "old\n");
    git("add -A");
    git("commit -q -m first");
    m_home.write("repo/src/a.txt", "new\n");
    m_home.write("repo/top.txt", "x");
    auto result = changes(m_repo / "src");
    EXPECT_NE(result.text.find("-old\n+new\n"), std::string::npos) << result.text;
    // Untracked files of the whole repository, named from its top.
    EXPECT_NE(result.text.find("+++ b/top.txt\n"), std::string::npos) << result.text;
    EXPECT_EQ(claude_diff::git_state(m_repo / "src", std::chrono::steady_clock::now() + 2s),
              claude_diff::GitState::head);
}

TEST_F(GitFolder, FoldersThatAreNoWorkTree) {
    EXPECT_EQ(error(m_repo), "not_git");
    fs::create_directories(m_home.path() / "fake/.git");
    EXPECT_EQ(error(m_home.path() / "fake"), "not_git");
    git("init -q --bare");
    EXPECT_EQ(error(m_repo), "not_git");
}

TEST_F(GitFolder, ARepositoryOfAnotherUserIsRefusedAndItsConfigNeverRuns) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs to give the repository away";
    git("init -q");
    fs::path marker = m_home.path() / "ran";
    git(fmt::format("config core.fsmonitor 'touch {}; false'", marker.string()));
    git(fmt::format("config diff.external 'touch {}'", marker.string()));
    git(fmt::format("config core.pager 'touch {}'", marker.string()));
    m_home.write("repo/a.txt", "x");
    ASSERT_EQ(std::system(fmt::format("chown -R 65534:65534 '{}'", m_repo.string()).c_str()), 0);
    EXPECT_EQ(error(m_repo), "not_git");
    EXPECT_FALSE(fs::exists(marker));
}

// A session folder's repository names commands in its config, in what that includes and in its attributes,
// each one touching a marker of its own. The changes and the files asks run none of them, and answer what
// they answer for the same repository without those commands.
TEST_F(GitFolder, TheRepositorysOwnCommandsNeverRun) {

    // The same history in both: a commit, then changed files of every kind and an untracked one.
    const fs::path plain = m_home.path() / "plain";
    for (const fs::path& repo : {m_repo, plain}) {
        const std::string name = repo.filename().string();
        ASSERT_EQ(std::system(fmt::format("git init -q '{}'", repo.string()).c_str()), 0);
        m_home.write(name + "/.gitattributes",
                     "*.txt diff=evil filter=evil\n*.dat filter=proc\n*.odd filter=x.y=z\xff\n*.inc filter=inc\n");
        for (const char* file : {"a.txt", "b.dat", "c.odd", "d.inc"}) m_home.write(name + "/" + file, "one\n");
        ASSERT_EQ(std::system(fmt::format("git -C '{}' add -A && git -C '{}' -c user.name=t -c user.email=t@t "
                                          "commit -q -m first",
                                          repo.string(), repo.string())
                                  .c_str()),
                  0);
        for (const char* file : {"a.txt", "b.dat", "c.odd", "d.inc"}) m_home.write(name + "/" + file, "two two\n");
        m_home.write(name + "/new.txt", "new\n");
    }

    struct Named {
        std::string marker;
        std::string section;
        std::string key;
        std::string after;  // what the command does once it has touched its marker
    };
    const std::vector<Named> commands = {
        {"fsmonitor", "core", "fsmonitor", "; false"},
        {"pager", "core", "pager", ""},
        {"external diff", "diff", "external", ""},
        {"diff driver", "diff \"evil\"", "command", ""},
        {"textconv", "diff \"evil\"", "textconv", "; cat"},
        {"clean", "filter \"evil\"", "clean", "; cat"},
        {"smudge", "filter \"evil\"", "smudge", "; cat"},
        {"process", "filter \"proc\"", "process", ""},
        {"dotted name", "filter \"x.y=z\xff\"", "clean", "; cat"},
    };
    std::string config = "[filter \"proc\"]\n\trequired = true\n[include]\n\tpath = included.config\n";
    for (const Named& named : commands)
        config += fmt::format("[{}]\n\t{} = \"{}{}\"\n", named.section, named.key, touch(named.marker), named.after);
    const fs::path hooks = m_home.path() / "hooks";
    config += fmt::format("[core]\n\thooksPath = \"{}\"\n", hooks.string());
    {
        std::ofstream(m_repo / ".git/config", std::ios::app) << config;
        std::ofstream(m_repo / ".git/included.config")
            << fmt::format("[filter \"inc\"]\n\tclean = \"{}; cat\"\n", touch("included clean"));
    }
    // Every hook, in the folder that the config names and in the repository's own.
    for (const fs::path& folder : {hooks, m_repo / ".git/hooks"}) {
        fs::create_directories(folder);
        for (const char* hook : {"post-index-change", "reference-transaction", "post-checkout", "pre-auto-gc",
                                 "fsmonitor-watchman", "pre-commit", "post-commit"}) {
            std::ofstream(folder / hook) << "#!/bin/sh\n" << touch(std::string("hook ") + hook) << "\n";
            fs::permissions(folder / hook, fs::perms::owner_all, fs::perm_options::add);
        }
    }

    auto expected = changes(plain);
    EXPECT_NE(expected.text.find("-one\n+two two\n"), std::string::npos) << expected.text;
    EXPECT_EQ(changes(m_repo).text, expected.text);
    auto deadline = [] { return std::chrono::steady_clock::now() + test_support::wait_limit; };
    EXPECT_EQ(claude_files::folder_candidates(m_repo, deadline()).paths,
              claude_files::folder_candidates(plain, deadline()).paths);

    EXPECT_EQ(touched(), std::vector<std::string>{});
}

// What a repository reaches beyond itself runs nothing of its either: the submodule's own filter, and the
// upload-pack command of a partial clone's remote, which would be asked for the objects the clone lacks.
TEST_F(GitFolder, NothingRunsInTheRepositoriesItReaches) {
    const std::string id = "-c user.name=t -c user.email=t@t";

    const fs::path origin = m_home.path() / "origin";
    run(fmt::format("git init -q '{0}' && git -C '{0}' config uploadpack.allowFilter true", origin.string()));
    m_home.write("origin/s.txt", "one\n");
    run(fmt::format("git -C '{0}' add -A && git -C '{0}' {1} commit -q -m first", origin.string(), id));

    // A work tree whose submodule's own config names a filter for its files, one of which has changed.
    const fs::path super = m_home.path() / "super";
    run(fmt::format("git init -q '{0}' && git -C '{0}' -c protocol.file.allow=always submodule add -q '{1}' sub && "
                    "git -C '{0}' {2} commit -q -m first",
                    super.string(), origin.string(), id));
    m_home.write("super/.git/modules/sub/info/attributes", "*.txt filter=evil\n");
    run(fmt::format("git -C '{}' config filter.evil.clean \"{}; cat\"", (super / "sub").string(),
                    touch("submodule clean")));
    m_home.write("super/sub/s.txt", "two\n");

    // A partial clone without its files' contents.
    const fs::path lazy = m_home.path() / "lazy";
    run(fmt::format("git clone -q --filter=blob:none --no-checkout 'file://{}' '{}'", origin.string(), lazy.string()));
    run(fmt::format("git -C '{}' config remote.origin.uploadpack \"{}; git-upload-pack\"", lazy.string(),
                    touch("upload-pack")));

    auto deadline = [] { return std::chrono::steady_clock::now() + test_support::wait_limit; };
    for (const fs::path& repo : {super, lazy}) {
        (void)claude_diff::folder_changes(repo, deadline());
        (void)claude_files::folder_candidates(repo, deadline());
    }
    EXPECT_EQ(touched(), std::vector<std::string>{});
}

// The program may be started with git's own variables set (from a git hook, an editor's terminal, a script
// in another repository). Each one alone, set for this process: the changes and files asks answer for the
// session folder's repository exactly as without it, and run nothing that a variable names.
TEST_F(GitFolder, GitsOwnVariablesOfTheProgramChangeNoAnswer) {
    const std::string id = "-c user.name=t -c user.email=t@t";
    // The session folder's repository, and another one with a history and changes of its own.
    const fs::path other = m_home.path() / "other";
    for (const fs::path& repo : {m_repo, other}) {
        const std::string name = repo.filename().string();
        run(fmt::format("git init -q '{}'", repo.string()));
        m_home.write(name + "/src/" + name + ".txt", "1\n2\n3\n4\n5\n6\n7\n8\n9\n");
        run(fmt::format("git -C '{0}' add -A && git -C '{0}' {1} commit -q -m first", repo.string(), id));
        m_home.write(name + "/src/" + name + ".txt", "1\n2\n3\n4\nfive\n6\n7\n8\n9\n");
        m_home.write(name + "/untracked-" + name + ".txt", "x\n");
    }
    const fs::path config = m_home.write("config/context", "[diff]\n\tcontext = 0\n\tnoprefix = true\n");
    const fs::path folder = m_repo / "src";

    auto deadline = [] { return std::chrono::steady_clock::now() + test_support::wait_limit; };
    auto expected = changes(folder);
    ASSERT_NE(expected.text.find("+++ b/src/repo.txt\n@@ -2,7 +2,7 @@"), std::string::npos) << expected.text;
    ASSERT_NE(expected.text.find("+++ b/untracked-repo.txt\n"), std::string::npos) << expected.text;
    const auto expected_files = claude_files::folder_candidates(folder, deadline()).paths;
    ASSERT_FALSE(expected_files.empty());

    const std::string other_git = (other / ".git").string();
    struct Case {
        std::string name;
        std::vector<std::pair<std::string, std::string>> variables;
    };
    const std::vector<Case> cases = {
        {"repository", {{"GIT_DIR", other_git}}},
        {"work tree", {{"GIT_WORK_TREE", other.string()}}},
        {"index", {{"GIT_INDEX_FILE", other_git + "/index"}}},
        {"objects", {{"GIT_OBJECT_DIRECTORY", other_git + "/objects"}}},
        {"alternate objects", {{"GIT_ALTERNATE_OBJECT_DIRECTORIES", other_git + "/objects"}}},
        {"common folder", {{"GIT_COMMON_DIR", other_git}}},
        {"namespace", {{"GIT_NAMESPACE", "elsewhere"}}},
        {"ceiling", {{"GIT_CEILING_DIRECTORIES", m_repo.string()}}},
        {"discovery", {{"GIT_DISCOVERY_ACROSS_FILESYSTEM", "false"}}},
        {"config of a parent git", {{"GIT_CONFIG_PARAMETERS", "'diff.context'='0'"}}},
        {"config of a parent git for the work tree",
         {{"GIT_CONFIG_PARAMETERS", fmt::format("'core.worktree'='{}'", other.string())}}},
        {"counted config",
         {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "diff.context"}, {"GIT_CONFIG_VALUE_0", "0"}}},
        {"config file of git config", {{"GIT_CONFIG", config.string()}}},
        {"global config", {{"GIT_CONFIG_GLOBAL", config.string()}}},
        {"system config", {{"GIT_CONFIG_SYSTEM", config.string()}, {"GIT_CONFIG_NOSYSTEM", "0"}}},
        {"diff options", {{"GIT_DIFF_OPTS", "--unified=0"}}},
        {"external diff", {{"GIT_EXTERNAL_DIFF", touch("external diff")}}},
        {"pager", {{"GIT_PAGER", touch("pager")}}},
        {"literal pathspecs", {{"GIT_LITERAL_PATHSPECS", "1"}}},
        {"case-blind pathspecs", {{"GIT_ICASE_PATHSPECS", "1"}}},
        {"trace into the output", {{"GIT_TRACE", "/dev/stdout"}}},
        {"setup trace into the output", {{"GIT_TRACE_SETUP", "/dev/stdout"}}},
        {"exec path", {{"GIT_EXEC_PATH", (m_home.path() / "nowhere").string()}}},
        {"prefix", {{"GIT_PREFIX", "elsewhere/"}}},
        {"shallow list", {{"GIT_SHALLOW_FILE", (m_home.path() / "shallow").string()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome saved;  // restores what the case set
        saved.set_env("HOME", m_home.path().string());
        for (const auto& [name, value] : c.variables) saved.set_env(name, value);
        auto result = claude_diff::folder_changes(folder, deadline());
        EXPECT_EQ(result ? result->text : "error " + result.error(), expected.text);
        EXPECT_EQ(claude_files::folder_candidates(folder, deadline()).paths, expected_files);
    }
    EXPECT_EQ(touched(), std::vector<std::string>{});
}

// A repository (or the person's own config) that asks for submodule changes as diffs: git would run a diff
// inside a submodule that moved, with that submodule's own external diff and text conversion. The changes
// ask shows a moved submodule by its commits and runs none of them.
TEST_F(GitFolder, AMovedSubmoduleRunsNoDiffOfItsOwn) {
    auto output = [](const std::string& line) {
        std::string text;
        if (FILE* pipe = ::popen(line.c_str(), "r")) {
            char chunk[256];
            while (size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) text.append(chunk, count);
            ::pclose(pipe);
        }
        return utf8_trimmed(text);
    };
    const std::string id = "-c user.name=t -c user.email=t@t";

    const fs::path origin = m_home.path() / "origin";
    run(fmt::format("git init -q '{}'", origin.string()));
    m_home.write("origin/s.txt", "one\n");
    run(fmt::format("git -C '{0}' add -A && git -C '{0}' {1} commit -q -m first", origin.string(), id));
    const std::string first = output(fmt::format("git -C '{}' rev-parse HEAD", origin.string()));
    m_home.write("origin/s.txt", "two\n");
    run(fmt::format("git -C '{0}' add -A && git -C '{0}' {1} commit -q -m second", origin.string(), id));
    const std::string second = output(fmt::format("git -C '{}' rev-parse HEAD", origin.string()));

    // The work tree records the submodule at its first commit; the submodule's checkout has moved to the second.
    const fs::path super = m_home.path() / "super";
    run(fmt::format("git init -q '{0}' && git -C '{0}' -c protocol.file.allow=always submodule add -q '{1}' sub && "
                    "git -C '{0}/sub' checkout -q '{2}' && git -C '{0}' add sub && git -C '{0}' {3} commit -q -m first "
                    "&& git -C '{0}/sub' checkout -q '{4}'",
                    super.string(), origin.string(), first, id, second));
    // The submodule's own config and attributes name commands.
    const fs::path sub_git = super / ".git/modules/sub";
    m_home.write("super/.git/modules/sub/info/attributes", "*.txt diff=evil\n");
    {
        std::ofstream(sub_git / "config", std::ios::app)
            << fmt::format("[diff]\n\texternal = \"{}\"\n[diff \"evil\"]\n\ttextconv = \"{}; cat\"\n",
                           touch("submodule external diff"), touch("submodule textconv"));
    }

    struct Case {
        std::string name;
        fs::path config;  // where diff.submodule=diff is set
    };
    const std::vector<Case> cases = {
        {"the repository's config", super / ".git/config"},
        {"the person's config", m_home.path() / ".gitconfig"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome saved;  // restores HOME
        saved.set_env("HOME", m_home.path().string());
        const std::string line = fmt::format("git config --file '{}' diff.submodule diff", c.config.string());
        run(line);
        auto result = changes(super);
        EXPECT_NE(result.text.find(fmt::format("-Subproject commit {}\n+Subproject commit {}\n", first, second)),
                  std::string::npos)
            << result.text;
        run(fmt::format("git config --file '{}' --unset diff.submodule", c.config.string()));
    }
    EXPECT_EQ(touched(), std::vector<std::string>{});
}

TEST_F(GitFolder, ALargeDiffIsCutOnACharacterBoundary) {
    git("init -q");
    // One changed line of three-byte characters: the cut lands inside one of them.
    std::string line;
    for (int i = 0; i < 110'000; ++i) line += "\xe2\x82\xac";
    m_home.write("repo/big.txt", "start\n");
    git("add big.txt");
    git("commit -q -m first");
    m_home.write("repo/big.txt", line + "\n");
    m_home.write("repo/untracked.txt", "x");
    auto result = changes(m_repo);
    EXPECT_TRUE(result.cut);
    EXPECT_LE(result.text.size(), claude_diff::text_limit);
    EXPECT_GT(result.text.size(), claude_diff::text_limit - 3);
    EXPECT_EQ(result.text.find("untracked.txt"), std::string::npos);
}

TEST_F(GitFolder, AHundredMegabyteDiffIsReadOnlyAsFarAsItIsKept) {
    git("init -q");
    m_home.write("repo/huge.txt", "start\n");
    git("add huge.txt");
    git("commit -q -m first");
    {
        std::ofstream out(m_repo / "huge.txt");
        std::string line(99, 'y');
        line += '\n';
        for (int i = 0; i < 1'000'000; ++i) out << line;
    }
    auto result = changes(m_repo);
    EXPECT_TRUE(result.cut);
    EXPECT_EQ(result.text.size(), claude_diff::text_limit);
}

TEST_F(GitFolder, ADiffOfExactlyTheLimitIsWhole) {
    git("init -q");
    m_home.write("repo/f.txt", "a\n");
    git("add f.txt");
    git("commit -q -m first");
    m_home.write("repo/f.txt", std::string(10, 'x') + "\n");
    size_t fixed = changes(m_repo).text.size() - 10;
    m_home.write("repo/f.txt", std::string(claude_diff::text_limit - fixed, 'x') + "\n");
    auto whole = changes(m_repo);
    EXPECT_EQ(whole.text.size(), claude_diff::text_limit);
    EXPECT_FALSE(whole.cut);
    // Not past the limit yet: an untracked file still gets its header, and that passes it.
    m_home.write("repo/new.txt", "x");
    auto more = changes(m_repo);
    EXPECT_TRUE(more.cut);
    EXPECT_EQ(more.text.size(), claude_diff::text_limit);
}

TEST_F(GitFolder, TheAskAnswersErrorsAndLogsThem) {
    claude_proto::AgentDiffAsk ask;
    ask.set_ask_id(5);
    auto home_answer = claude_diff::session_diff(ask).diff_answer();
    EXPECT_EQ(home_answer.ask_id(), 5u);
    EXPECT_EQ(home_answer.error(), "not_git");
    EXPECT_EQ(home_answer.diff(), "");
    ask.set_session_id("00000000-0000-4000-8000-000000000031");
    EXPECT_EQ(claude_diff::session_diff(ask).diff_answer().error(), "unknown_session");
}

}  // namespace
