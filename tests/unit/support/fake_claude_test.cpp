#include "support/fake_claude.hpp"

#include "claude/cli/claude_shell.hpp"
#include "support/temp_home.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

struct Ran {
    std::string out;
    std::string err;
    // Stays -1 when the child could not be started or was ended by a signal, so it cannot be taken
    // for a real exit status.
    int status = -1;
};

std::string read_to_end(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t count;
    while ((count = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(count));
    return text;
}

Ran run(const test_support::FakeClaude& fake, std::vector<std::string> args, const std::string& input = "") {
    claude_shell::Command command;
    command.program = fake.installed();
    command.args = std::move(args);
    command.cwd = fake.home();
    command.stdin_stream = command.stdout_stream = command.stderr_stream = claude_shell::Stream::Pipe;
    auto child = claude_shell::spawn(std::move(command));
    if (!child) return {};
    {
        // The inner block closes the child's input as soon as the text is written. Without that, a
        // child that reads to the end of its input would never finish.
        claude_shell::Fd in = child->take_stdin();
        // The negation is there because GCC still warns about an ignored result of write after a
        // plain cast to void.
        if (!input.empty()) (void)!::write(in.get(), input.data(), input.size());
    }
    claude_shell::Fd out = child->take_stdout(), err = child->take_stderr();
    Ran ran;
    ran.out = read_to_end(out.get());
    ran.err = read_to_end(err.get());
    // Waits after both streams have ended, since a child blocked on a full pipe would never exit.
    int status = child->wait();
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

TEST(FakeClaude, FollowsItsScripts) {
    struct Case {
        const char* name;
        std::string mode;
        std::string script;  // empty: the default
        std::vector<std::string> args;
        std::string out, err;
        int status;
    };
    // A script stops at exit, so "out never" is not printed. "out" adds a newline and "bytes" does
    // not: its case gives a, 00, FF, b, a backslash and a newline. The length 6 is needed because
    // of the zero byte, and the literal is split because \xffb would be read as one escape.
    const Case cases[] = {
        {"version default", "version", "", {"--version"}, "2.1.5 (Claude Code)\n", "", 0},
        {"sign-in state default",
         "auth-status",
         "",
         {"auth", "status", "--json"},
         "{\"loggedIn\":true,\"authMethod\":\"claude.ai\"}\n",
         "",
         0},
        {"sign-in default", "auth-login", "", {"auth", "login"}, "Login successful.\n", "", 0},
        {"scripted sign-in state",
         "auth-status",
         "out {\"loggedIn\":false}\nexit 1\n",
         {"auth", "status", "--json"},
         "{\"loggedIn\":false}\n",
         "",
         1},
        {"substitutions, stderr and exit status",
         "print",
         "out {\"session_id\":\"${SESSION_ID}\"}\nerr warn\nexit 7\nout never\n",
         {"-p", "--resume", "S-1"},
         "{\"session_id\":\"S-1\"}\n",
         "warn\n",
         7},
        {"escaped bytes",
         "print",
         "bytes a\\x00\\xffb\\\\\\n\n",
         {"-p"},
         std::string("a\0\xff"
                     "b\\\n",
                     6),
         "",
         0},
        {"a recorded file",
         "print",
         "# comment\n\ncat lines.jsonl\n",
         {"-p"},
         "{\"type\":\"a\"}\n{\"type\":\"b\"}\n",
         "",
         0},
        {"unknown arguments", "other", "", {"mcp", "list"}, "", "fake claude: unknown arguments\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempHome home;
        test_support::FakeClaude fake(home.path());
        fake.file("lines.jsonl", "{\"type\":\"a\"}\n{\"type\":\"b\"}\n");
        if (!c.script.empty()) fake.script(c.mode, c.script);
        Ran ran = run(fake, c.args);
        EXPECT_EQ(ran.out, c.out);
        EXPECT_EQ(ran.err, c.err);
        EXPECT_EQ(ran.status, c.status);
        // A call is recorded even when no script matched its arguments, under the mode "other".
        auto calls = fake.calls(c.mode);
        ASSERT_EQ(calls.size(), 1u);
        EXPECT_EQ(calls[0].argv, c.args);
        EXPECT_EQ(calls[0].exit_status, c.status);
    }
}

TEST(FakeClaude, ScriptsPerCallAndInputRecords) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    // The number ties this script to the first call; later calls use the one without a number.
    fake.script("print", "out first\n", 1);
    fake.script("print", "await-line second\nout seen\n");
    // A fresh turn reads its prompt before the script runs.
    EXPECT_EQ(run(fake, {"-p"}, "the prompt").out, "first\n");
    // A session host reads lines as the script asks.
    EXPECT_EQ(run(fake, {"-p", "--input-format", "stream-json"}, "a first\na second\nleft over\n").out, "seen\n");
    // The end of input ends a host script.
    Ran ended = run(fake, {"-p", "--input-format", "stream-json"}, "no match\n");
    // The input ended before a line matched, so the rest of the script is skipped and the exit
    // still counts as success.
    EXPECT_EQ(ended.out, "");
    EXPECT_EQ(ended.status, 0);

    auto calls = fake.calls("print");
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[0].stdin_text, "the prompt");
    EXPECT_EQ(calls[1].stdin_text, "a first\na second\n");
    EXPECT_EQ(calls[2].stdin_text, "no match\n");
    EXPECT_EQ(calls[0].cwd, home.path().string());
    EXPECT_EQ(calls[0].env.at("HOME"), home.path().string());
}

}  // namespace
