// Slash commands from real command folders in a temporary HOME.
#include "claude/workspace/claude_commands.hpp"
#include "claude/proto/claude_proto.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Each row is one input text with the single-line description it must give. Runs of blanks and
// line breaks collapse to one space, so the folded block with an empty line in it still gives
// "first part second part".
TEST(CommandDescription, FrontMatterAndBody) {
    struct Case {
        std::string name;
        std::string text;
        std::string expected;
    };
    // The last two rows pin the length limit: 120 characters pass unchanged, while 200 become 119
    // plus a one-character ellipsis. That ellipsis is three bytes in UTF-8, so the cut result is
    // 122 bytes long.
    const std::vector<Case> cases = {
        {"quoted", "---\ndescription: \"Make a commit\"\n---\nbody", "Make a commit"},
        {"single quoted", "---\ndescription: 'One'\n---\n", "One"},
        {"plain with blanks", "---\ndescription:   Tidy    up  \n---\n", "Tidy up"},
        {"folded block", "---\ndescription: >\n  first part\n\n  second part\nother: x\n---\n",
         "first part second part"},
        {"literal block", "---\ndescription: |\n\tone\n---\n# Head", "one"},
        {"indented key is not the key", "---\n description: no\n---\n# Title here", "Title here"},
        {"heading", "## Review the code ##\nmore", "Review the code ##"},
        {"bom and blank lines", "\xef\xbb\xbf\n\n  text  line\n", "text line"},
        {"empty file", "", ""},
        {"front matter only", "---\nallowed-tools: x\n---\n", ""},
        {"unclosed front matter", "---\ndescription: open", "open"},
        {"empty description uses body", "---\ndescription: \"\"\n---\nBody line", "Body line"},
        {"long", std::string(200, 'x'), std::string(119, 'x') + "\xe2\x80\xa6"},
        {"exactly 120", std::string(120, 'y'), std::string(120, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_commands::command_description(c.text), c.expected);
    }
}

// GoogleTest builds a new fixture for each test, so files written to one test's home don't show up
// in another's.
class CommandFolders : public ::testing::Test {
protected:
    // Flattens the answer to "name|description|scope" strings in the order received, so one vector
    // comparison covers content, order and absence. An empty scope keeps every command.
    std::vector<std::string> listed(const std::string& cwd, std::string scope = "") {
        claude_proto::AgentCommandsAsk ask;
        ask.set_ask_id(6);
        ask.set_cwd(cwd);
        auto answer = claude_commands::list_slash_commands(ask).commands_answer();
        EXPECT_EQ(answer.ask_id(), 6u);
        EXPECT_EQ(answer.error(), "");
        std::vector<std::string> out;
        for (const auto& command : answer.commands())
            if (scope.empty() || command.scope() == scope)
                out.push_back(command.name() + "|" + command.description() + "|" + command.scope());
        return out;
    }
    test_support::TempHome m_home;
};

TEST_F(CommandFolders, BuiltinsThenUserCommandsOnceInTheHomeFolder) {
    m_home.write(".claude/commands/git/commit.md", "---\ndescription: Commit\n---\n");
    m_home.write(".claude/commands/a.md", "# Alpha");
    m_home.write(".claude/commands/notes.txt", "x");
    m_home.write(".claude/commands/.hidden.md", "x");
    m_home.write(".claude/commands/.md", "x");
    // Builds nine nested folders, each with its own c.md. The expected list stops at l8, so the
    // ninth level must be left out.
    std::string deep = ".claude/commands";
    for (int i = 1; i <= 9; ++i) {
        deep += fmt::format("/l{}", i);
        m_home.write(deep + "/c.md", "deep");
    }
    // This link leads out of the commands folder, and its absence from the expected list shows
    // that the target's text never becomes a description. The alias below stays inside the folder
    // and is listed under its own name.
    fs::create_symlink(m_home.path() / ".netrc", m_home.path() / ".claude/commands/netrc.md");
    m_home.write(".netrc", "machine x password secret");
    fs::create_symlink(m_home.path() / ".claude/commands/a.md", m_home.path() / ".claude/commands/alias.md");
    auto all = listed("");
    // Stops the test here if the list is too short, since the next checks index up to 25.
    ASSERT_GE(all.size(), 26u);
    EXPECT_EQ(all[0], "add-dir|Add a working directory|builtin");
    EXPECT_EQ(all[25], "usage|Show the plan's usage limits|builtin");
    std::vector<std::string> expected = {"a|Alpha|user", "alias|Alpha|user", "git:commit|Commit|user"};
    std::string name;
    // The name grows with each pass: for i = 2 it is "l1:l2:", which expects "l1:l2:c|deep|user".
    for (int i = 1; i <= 8; ++i) {
        name += fmt::format("l{}:", i);
        expected.push_back(name + "c|deep|user");
    }
    EXPECT_EQ(listed("", "user"), expected);
    EXPECT_TRUE(listed("", "project").empty());
}

TEST_F(CommandFolders, AtMostFiveHundredAndUnknownSessionsStillGetUserCommands) {
    for (int i = 0; i < 600; ++i) m_home.write(fmt::format(".claude/commands/c{:03}.md", i), "x");
    claude_proto::AgentCommandsAsk ask;
    ask.set_session_id("00000000-0000-4000-8000-000000000051");
    auto answer = claude_commands::list_slash_commands(ask).commands_answer();
    // The limit counts the built-ins too: 26 of them leave room for 474 of the 600 user files.
    EXPECT_EQ(answer.commands_size(), 500);
    EXPECT_EQ(answer.commands(26).scope(), "user");
    EXPECT_EQ(answer.error(), "");
}

TEST_F(CommandFolders, ProjectCommandsComeBeforeTheUsersAndHideNothing) {
    const std::string session = "00000000-0000-4000-8000-000000000052";
    fs::create_directories(m_home.path() / "proj");
    // The folder must exist before canonical() can resolve it.
    fs::path folder = fs::canonical(m_home.path() / "proj");
    // The ask carries only a session id, so the project folder has to come from the cwd in this
    // record.
    m_home.write(".claude/projects/-p/" + session + ".jsonl",
                 R"({"type":"user","uuid":"e1","cwd":")" + folder.string() + R"(","message":{"content":"hi"}})" + "\n");
    m_home.write("proj/.claude/commands/help.md", "Project help");
    m_home.write("proj/.claude/commands/b.md", "B");
    m_home.write(".claude/commands/help.md", "User help");
    claude_proto::AgentCommandsAsk ask;
    ask.set_session_id(session);
    auto answer = claude_commands::list_slash_commands(ask).commands_answer();
    std::vector<std::string> custom;
    // Indexes 0 to 25 are the built-ins, so custom commands start at 26.
    for (int i = 26; i < answer.commands_size(); ++i)
        custom.push_back(answer.commands(i).name() + "|" + answer.commands(i).scope());
    EXPECT_EQ(custom, (std::vector<std::string>{"b|project", "help|project", "help|user"}));
}

}  // namespace
