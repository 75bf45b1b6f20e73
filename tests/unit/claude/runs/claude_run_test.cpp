/*
 * Checks how a CLI run is put together and what is learned from the CLI about usage limits. The
 * first part compares the argument list and the environment built from a ClaudeCommandArgs with
 * exact expected ones, then spawns the built command against a fake CLI to see what the child
 * receives. The second part, in usage_test, feeds in known limits, usage texts and scripted usage
 * answers and checks the state record, the parsed windows and the log. Known limits, host state
 * and the located CLI are shared by the process, so the tests that depend on them set them first.
 */
#include "claude/runs/claude_run.hpp"

#include "support/app_log.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include "base/clocks.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_stream.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/state/claude_settings.hpp"
#include "lib/log.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <map>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using claude_run::ClaudeCommandArgs;
using claude_run::ClaudeRunKind;
using Args = std::vector<std::string>;

const std::string id = "0b5c8a3e-6f0e-4d0b-9a53-2c1f6d7e8a90";
// The lists are compared as whole texts, so the order of the tools in them counts. Fresh runs use
// the ones that begin with the MCP server, host runs those without it.
const char* const read_only = "Read,Grep,Glob,WebSearch,WebFetch";
const char* const read_and_local = "Read,Grep,Glob,WebSearch,WebFetch,Bash,Edit,Write";
const char* const mcp_read = "mcp__murmurly,Read,Grep,Glob,WebSearch,WebFetch";
const char* const mcp_read_local = "mcp__murmurly,Read,Grep,Glob,WebSearch,WebFetch,Bash,Edit,Write";
// Passed as --disallowedTools while the run has no local tools. In the cases below a full run
// leaves the option out, since it would take back what the run was given.
const char* const denied = "Bash,Edit,Write,NotebookEdit,MultiEdit";

ClaudeCommandArgs fresh() {
    ClaudeCommandArgs args;
    args.kind = ClaudeRunKind::Fresh;
    args.session_id = id;
    args.permission_mode = "default";
    return args;
}

// Without new_session a host run continues a session, so this base gives --resume with the id
// where fresh gives --session-id.
ClaudeCommandArgs host() {
    ClaudeCommandArgs args = fresh();
    args.kind = ClaudeRunKind::Host;
    return args;
}

template <typename Change>
ClaudeCommandArgs with(ClaudeCommandArgs args, Change change) {
    change(args);
    return args;
}

Args joined(std::initializer_list<Args> parts) {
    Args all;
    for (const Args& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Both kinds of run begin with these. Host runs add --input-format stream-json right after them,
// since they get their turns as JSON lines on stdin, while a fresh run gets its prompt as plain
// text.
const Args start = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};

TEST(ClaudeCommand, ArgumentsInOrder) {
    struct Case {
        const char* name;
        ClaudeCommandArgs args;
        Args expected;
    };
    const Case cases[] = {
        {"fresh resume, no MCP, no system prompt", with(fresh(), [](auto& a) { a.resume = true; }),
         joined({start,
                 {"--resume", id, "--strict-mcp-config", "--setting-sources", "project,local", "--permission-mode",
                  "default", "--allowedTools", mcp_read, "--disallowedTools", denied}})},
        {"fresh new session with everything",
         with(fresh(),
              [](auto& a) {
                  // The token is set but must not turn up among the expected arguments: the child
                  // gets it through its environment instead, as MURMURLY_MCP_TOKEN.
                  a.mcp_config = "/run/t/mcp.json";
                  a.mcp_token = "tok";
                  a.system_prompt = "Be brief.";
                  a.permission_mode = "acceptEdits";
                  a.model = "opus";
                  a.effort = "high";
              }),
         joined(
             {start,
              {"--session-id", id, "--mcp-config", "/run/t/mcp.json", "--strict-mcp-config", "--append-system-prompt",
               "Be brief.", "--setting-sources", "project,local", "--permission-mode", "acceptEdits", "--allowedTools",
               mcp_read, "--disallowedTools", denied, "--model", "opus", "--effort", "high"}})},
        {"fresh full through bypassPermissions",
         with(fresh(), [](auto& a) { a.permission_mode = "bypassPermissions"; }),
         joined({start,
                 {"--session-id", id, "--strict-mcp-config", "--setting-sources", "project,local", "--permission-mode",
                  "bypassPermissions", "--allowedTools", mcp_read_local}})},
        {"fresh full through local tools",
         with(fresh(),
              [](auto& a) {
                  // Local tools alone make the run full: the allowed list gains Bash, Edit and
                  // Write and the denied list goes, while the permission mode stays plan as given.
                  a.permission_mode = "plan";
                  a.local_tools = true;
              }),
         joined({start,
                 {"--session-id", id, "--strict-mcp-config", "--setting-sources", "project,local", "--permission-mode",
                  "plan", "--allowedTools", mcp_read_local}})},
        {"host new session ignores fork and its position",
         with(host(),
              [](auto& a) {
                  // A new session has nothing to fork from, so both values are set here to show
                  // that neither --fork-session nor --resume-session-at comes out of them.
                  a.new_session = true;
                  a.fork = true;
                  a.resume_at = "msg-1";
              }),
         joined({start,
                 {"--input-format", "stream-json", "--session-id", id, "--strict-mcp-config", "--tools", read_only,
                  "--permission-prompt-tool", "stdio", "--permission-mode", "default", "--allowedTools", read_only,
                  "--disallowedTools", denied}})},
        {"host resume", host(),
         joined({start,
                 {"--input-format", "stream-json", "--resume", id, "--strict-mcp-config", "--tools", read_only,
                  "--permission-prompt-tool", "stdio", "--permission-mode", "default", "--allowedTools", read_only,
                  "--disallowedTools", denied}})},
        {"host fork at the text before the first #",
         with(host(),
              [](auto& a) {
                  // The cut is at the first #, so msg-1#part#2 gives msg-1 and not msg-1#part.
                  a.fork = true;
                  a.resume_at = "msg-1#part#2";
              }),
         joined({start,
                 {"--input-format", "stream-json", "--resume", id, "--fork-session", "--resume-session-at", "msg-1",
                  "--strict-mcp-config", "--tools", read_only, "--permission-prompt-tool", "stdio", "--permission-mode",
                  "default", "--allowedTools", read_only, "--disallowedTools", denied}})},
        {"host full gets the local tools only through --tools", with(host(), [](auto& a) { a.local_tools = true; }),
         joined({start,
                 {"--input-format", "stream-json", "--resume", id, "--strict-mcp-config", "--tools", read_and_local,
                  "--permission-prompt-tool", "stdio", "--permission-mode", "default", "--allowedTools", read_only}})},
        {"effort ultracode becomes the setting",
         with(fresh(),
              [](auto& a) {
                  // Effort ultracode is no value for --effort: that option is left out and
                  // --settings with ultracode true takes its place.
                  a.model = "sonnet";
                  a.effort = "ultracode";
              }),
         joined({start,
                 {"--session-id", id, "--strict-mcp-config", "--setting-sources", "project,local", "--permission-mode",
                  "default", "--allowedTools", mcp_read, "--disallowedTools", denied, "--model", "sonnet", "--settings",
                  R"({"ultracode":true})"}})},
        {"model ultracode is dropped without the setting", with(fresh(), [](auto& a) { a.model = "ultracode"; }),
         joined({start,
                 {"--session-id", id, "--strict-mcp-config", "--setting-sources", "project,local", "--permission-mode",
                  "default", "--allowedTools", mcp_read, "--disallowedTools", denied}})},
        {"ultracode flag, compared case-sensitively",
         with(host(),
              [](auto& a) {
                  // The capital U makes it an ordinary word that is passed on as --effort. The
                  // --settings here come from the ultracode flag, so both options appear together.
                  a.new_session = true;
                  a.effort = "Ultracode";
                  a.ultracode = true;
              }),
         joined({start,
                 {"--input-format", "stream-json", "--session-id", id, "--strict-mcp-config", "--tools", read_only,
                  "--permission-prompt-tool", "stdio", "--permission-mode", "default", "--allowedTools", read_only,
                  "--disallowedTools", denied, "--effort", "Ultracode", "--settings", R"({"ultracode":true})"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_run::claude_arguments(c.args), c.expected);
    }
}

TEST(ClaudeCommand, ForkWithoutAPosition) {
    // These positions come to nothing: none given, an empty one, and one whose text before the
    // first # is empty. The fork itself must still be asked for, only without --resume-session-at.
    for (std::optional<std::string> at :
         {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("#only-after")}) {
        SCOPED_TRACE(at.value_or("(absent)"));
        Args argv = claude_run::claude_arguments(with(host(), [&](auto& a) {
            a.fork = true;
            a.resume_at = at;
        }));
        EXPECT_NE(std::find(argv.begin(), argv.end(), "--fork-session"), argv.end());
        EXPECT_EQ(std::find(argv.begin(), argv.end(), "--resume-session-at"), argv.end());
    }
}

TEST(ClaudeCommand, PermissionModeWords) {
    // Matching is exact, and a word that is not known becomes default. That includes acceptEdits,
    // the CLI's own spelling, because the input is expected in the form accept_edits.
    const std::pair<const char*, const char*> cases[] = {
        {"default", "default"},          {"accept_edits", "acceptEdits"}, {"plan", "plan"}, {"auto", "auto"},
        {"bypass", "bypassPermissions"}, {"acceptEdits", "default"},      {"", "default"},  {"BYPASS", "default"},
    };
    for (const auto& [word, name] : cases) {
        SCOPED_TRACE(word);
        EXPECT_EQ(claude_run::cli_permission_mode(word), name);
    }
}

TEST(ClaudeCommand, Environment) {
    // The near misses show how names are matched: CLAUDX, CLAUD and the lower-case name stay,
    // while CLAUDE itself and CLAUDECODE go. CLAUDE_CONFIG_DIR stays in spite of its prefix, and
    // so does the name with a byte that is no UTF-8.
    const claude_shell::Environment inherited = {
        {"PATH", "/usr/bin"},
        {"HOME", "/old/home"},
        {"CLAUDECODE", "1"},
        {"CLAUDE_CODE_ENTRYPOINT", "cli"},
        {"CLAUDE", "1"},
        {"CLAUDE_CONFIG_DIR", "/cfg"},
        {"CLAUDX", "1"},
        {"CLAUD", "1"},
        {"claude_lower", "1"},
        {"CLAUDE\xff", "1"},
        {"MURMURLY_MCP_TOKEN", "stale"},
        {"LANG", "C.UTF-8"},
    };
    // PATH and HOME do not keep their inherited values: the first comes from the path given to
    // claude_environment, the second from the home in the arguments. The stale token is not among
    // them.
    const std::map<std::string, std::string> kept = {
        {"CLAUDE_CONFIG_DIR", "/cfg"}, {"CLAUDX", "1"},     {"CLAUD", "1"},          {"claude_lower", "1"},
        {"CLAUDE\xff", "1"},           {"LANG", "C.UTF-8"}, {"PATH", "/child/path"}, {"HOME", "/home/u"},
    };
    auto plus_token = [&](std::string token) {
        auto expected = kept;
        expected["MURMURLY_MCP_TOKEN"] = std::move(token);
        return expected;
    };
    struct Case {
        const char* name;
        ClaudeCommandArgs args;
        std::map<std::string, std::string> expected;
    };
    // The token is given in each case, so where it is absent from the result the rules left it
    // out, not the input.
    auto base = [](ClaudeCommandArgs a) {
        a.home = "/home/u";
        a.mcp_token = "fresh-token";
        return a;
    };
    const Case cases[] = {
        {"fresh with an MCP config gets the token", with(base(fresh()), [](auto& a) { a.mcp_config = "/m.json"; }),
         plus_token("fresh-token")},
        {"fresh without one loses it", base(fresh()), kept},
        {"host never has it", with(base(host()), [](auto& a) { a.resume_at = "/m.json"; }), kept},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claude_shell::Environment built = claude_run::claude_environment(c.args, inherited, "/child/path");
        std::map<std::string, std::string> as_map(built.begin(), built.end());
        // Building the map would hide a name that occurs twice, so the sizes are compared first.
        EXPECT_EQ(as_map.size(), built.size());
        EXPECT_EQ(as_map, c.expected);
    }
}

// A turn works in its session folder, whatever git variables the program was started with (from a git hook,
// an editor's terminal): a git the CLI runs there finds that folder's repository, its index and its config.
// Each repository-locating variable alone; the person's own git settings reach the CLI as they are.
TEST(ClaudeEnvironment, AGitOfTheTurnWorksOnItsSessionFolder) {
    test_support::TempHome home;
    const fs::path mine = home.path() / "mine";
    const fs::path other = home.path() / "other";
    // Each repository carries its own name as file name, commit message and config value, so a
    // single word in the probe's output tells which of the two git was looking at. The author is
    // given with -c so that the commit needs no configured identity.
    for (const fs::path& repo : {mine, other}) {
        const std::string name = repo.filename().string();
        home.write(name + "/sub/" + name + ".txt", "x\n");
        const std::string line =
            fmt::format("git init -q '{0}' && git -C '{0}' config probe.value {1} && git -C '{0}' add -A && "
                        "git -C '{0}' -c user.name=t -c user.email=t@t commit -q -m {1} >/dev/null 2>&1",
                        repo.string(), name);
        ASSERT_EQ(std::system(line.c_str()), 0) << line;
    }
    // What a git of the turn says in the session folder: its repository, commit, index and config.
    auto probe = [&](claude_shell::Environment inherited) {
        ClaudeCommandArgs args = with(fresh(), [&](auto& a) { a.home = home.path().string(); });
        claude_shell::Command command;
        command.program = "sh";
        command.args = {"-c",
                        "git rev-parse --show-toplevel --absolute-git-dir && git log -1 --format=%s && "
                        "git ls-files && git config probe.value"};
        // The probe starts one folder below the repository's root, so git has to search upwards
        // for it. That gives a ceiling at mine something to break: if it got through, the search
        // would stop before reaching the repository.
        command.cwd = mine / "sub";
        command.environment = claude_run::claude_environment(args, std::move(inherited), std::getenv("PATH"));
        auto ran = process::run(std::move(command), test_support::wait_limit, 65536);
        return ran ? ran->output : "error " + ran.error();
    };
    const claude_shell::Environment clean = claude_shell::persons_environment();
    // The clean result is checked against written-out text once and then serves as the yardstick
    // for the cases; otherwise a probe that failed the same way each time would pass. The path is
    // made canonical because git prints it with symbolic links resolved.
    const std::string expected = probe(clean);
    const std::string mine_text = fs::canonical(mine).string();
    ASSERT_EQ(expected, fmt::format("{0}\n{0}/.git\nmine\nmine.txt\nmine\n", mine_text));

    const std::string other_git = (other / ".git").string();
    struct Case {
        const char* name;
        claude_shell::Environment variables;
    };
    // What would change if a variable got through: GIT_DIR alone would make the log say other, and
    // the counted config, which needs its three variables together, would make probe.value n
    // instead of mine.
    const Case cases[] = {
        {"repository", {{"GIT_DIR", other_git}}},
        {"work tree", {{"GIT_WORK_TREE", other.string()}}},
        {"index", {{"GIT_INDEX_FILE", other_git + "/index"}}},
        {"objects", {{"GIT_OBJECT_DIRECTORY", other_git + "/objects"}}},
        {"common folder", {{"GIT_COMMON_DIR", other_git}}},
        {"namespace", {{"GIT_NAMESPACE", "elsewhere"}}},
        {"ceiling", {{"GIT_CEILING_DIRECTORIES", mine.string()}}},
        {"config of a parent git", {{"GIT_CONFIG_PARAMETERS", "'probe.value'='parent'"}}},
        {"counted config", {{"GIT_CONFIG_COUNT", "1"}, {"GIT_CONFIG_KEY_0", "probe.value"}, {"GIT_CONFIG_VALUE_0", "n"}}},
        {"implicit work tree", {{"GIT_DIR", other_git}, {"GIT_IMPLICIT_WORK_TREE", "0"}}},
        {"prefix", {{"GIT_PREFIX", "elsewhere/"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claude_shell::Environment inherited = clean;
        for (const auto& [name, value] : c.variables) claude_shell::set_variable(inherited, name, value);
        EXPECT_EQ(probe(inherited), expected);
    }

    // The person's own settings are no repository's.
    claude_shell::Environment inherited = clean;
    const claude_shell::Environment person = {{"GIT_AUTHOR_NAME", "Ann"},
                                              {"GIT_CONFIG_GLOBAL", "/home/ann/.gitconfig-work"},
                                              {"GIT_SSH_COMMAND", "ssh -i key"},
                                              {"GIT_EDITOR", "vim"}};
    for (const auto& [name, value] : person) claude_shell::set_variable(inherited, name, value);
    // A repository variable goes in next to the personal ones, so one call shows both rules:
    // GIT_DIR is dropped while its neighbours stay, although they share the GIT_ prefix.
    claude_shell::set_variable(inherited, "GIT_DIR", other_git);
    claude_shell::Environment built = claude_run::claude_environment(fresh(), inherited, "/child/path");
    for (const auto& [name, value] : person) {
        SCOPED_TRACE(name);
        const std::string* kept = claude_shell::find_variable(built, name);
        EXPECT_EQ(kept ? *kept : "(gone)", value);
    }
    EXPECT_EQ(claude_shell::find_variable(built, "GIT_DIR"), nullptr);
}

// Returns once the writing ends of the pipe are closed or a read fails, so it waits for the child
// to finish its output. After a failed read the text so far is returned.
std::string read_to_end(int fd) {
    std::string text;
    char chunk[4096];
    ssize_t count;
    while ((count = ::read(fd, chunk, sizeof chunk)) > 0) text.append(chunk, static_cast<size_t>(count));
    return text;
}

// The built command run for real against the fake CLI: what the child sees.
TEST(ClaudeCommand, TheChildSeesTheCommand) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    // Both are put in the test's own environment, from which the command's is built, so their
    // absence or replacement in the child is the doing of claude_command.
    home.set_env("CLAUDECODE", "1");
    home.set_env("MURMURLY_MCP_TOKEN", "stale");
    fs::create_directories(home.path() / "thread");

    ClaudeCommandArgs args = with(fresh(), [&](auto& a) {
        a.program = fake.installed();
        a.cwd = home.path() / "thread";
        a.home = home.path().string();
        a.mcp_config = home.path() / "mcp.json";
        a.mcp_token = "tok-1";
    });
    auto child = claude_shell::spawn(claude_run::claude_command(args));
    ASSERT_TRUE(child.has_value()) << child.error();
    {
        // The scope closes the write end once the prompt is in the pipe; that end of input is how
        // the child knows the prompt is complete. The text is short enough to fit into the pipe
        // without a reader.
        claude_shell::Fd in = child->take_stdin();
        std::string prompt = "Hello\n\nWorld";
        ASSERT_EQ(::write(in.get(), prompt.data(), prompt.size()), static_cast<ssize_t>(prompt.size()));
    }
    // Output is read to its end before the wait, as a child blocked on a full pipe would never
    // exit.
    claude_shell::Fd out = child->take_stdout();
    std::string output = read_to_end(out.get());
    EXPECT_NE(output.find("\"subtype\":\"init\",\"session_id\":\"" + id + "\""), std::string::npos);
    int status = child->wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    auto calls = fake.calls("print");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].argv, claude_run::claude_arguments(args));
    EXPECT_EQ(calls[0].stdin_text, "Hello\n\nWorld");
    EXPECT_EQ(calls[0].cwd, (home.path() / "thread").string());
    EXPECT_EQ(calls[0].env["PATH"], claude_shell::cached_child_path());
    EXPECT_EQ(calls[0].env["HOME"], home.path().string());
    EXPECT_EQ(calls[0].env["MURMURLY_MCP_TOKEN"], "tok-1");
    EXPECT_FALSE(calls[0].env.contains("CLAUDECODE"));
    EXPECT_EQ(calls[0].pgid, calls[0].pid);
}

TEST(ClaudeCommand, DroppingTheChildKillsIt) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    // SIGINT is ignored, so an interrupt alone does not end this child.
    fake.script("print", "ignore-sigint\nawait-line user\nout got\nawait-line never-sent\n");
    ClaudeCommandArgs args = with(host(), [&](auto& a) {
        a.program = fake.installed();
        a.cwd = home.path();
        a.home = home.path().string();
    });
    pid_t pid = 0;
    {
        // The child object lives only in this scope. Locals are destroyed in reverse order, so the
        // pipe ends close first and the child object goes last; pid is kept outside for the check
        // that follows.
        auto child = claude_shell::spawn(claude_run::claude_command(args));
        ASSERT_TRUE(child.has_value()) << child.error();
        pid = child->pid();
        claude_shell::Fd in = child->take_stdin();
        std::string line = "{\"type\":\"user\"}\n";
        ASSERT_EQ(::write(in.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
        // Its answer shows it read the line and waits for more.
        claude_shell::Fd out = child->take_stdout();
        char answer[4] = {};
        ASSERT_EQ(::read(out.get(), answer, sizeof answer), 4);
        EXPECT_EQ(std::string(answer, 4), "got\n");
    }
    EXPECT_TRUE(test_support::process_group_gone_within(pid));
    EXPECT_EQ(fake.calls("print").at(0).stdin_text, "{\"type\":\"user\"}\n");
}

}  // namespace

// ---- The agent state record and the usage probe ----

namespace usage_test {

using claude_stream::RateLimits;
using namespace std::chrono_literals;

// Without a value this stores a default RateLimits, which the first case below shows as percent -1
// and reset 0, the state of limits never seen.
void set_known(std::optional<RateLimits> limits) {
    auto known = claude_stream::known_limits();
    known->initialised = true;
    known->limits = limits.value_or(RateLimits{});
}

TEST(AgentStateRecord, WindowsStartOverAtTheirResetAndModelsCarryTheirLabels) {
    test_support::TempHome home;
    const int64_t now = static_cast<int64_t>(clocks::now_ms());
    // One reset lies an hour ahead, the other a second back. The window with the passed one is
    // sent as 0 percent with reset 0, though 90 percent was stored, while a stored reset of 0
    // means no time is known and leaves the 25 percent alone.
    const int64_t later = now + 3'600'000, earlier = now - 1000;
    struct Case {
        const char* name;
        std::optional<RateLimits> known;
        std::array<int64_t, 4> sent;  // percent, reset, percent, reset
    };
    const std::vector<Case> cases = {
        {"never seen", std::nullopt, {-1, 0, -1, 0}},
        {"future resets", RateLimits{30, later, 70, later}, {30, later, 70, later}},
        {"a passed reset starts over", RateLimits{90, earlier, 70, later}, {0, 0, 70, later}},
        {"no reset time keeps the percent", RateLimits{25, 0, -1, 0}, {25, 0, -1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_known(c.known);
        claude_proto::AgentState record = claude_run::agent_state_record();
        EXPECT_EQ((std::array<int64_t, 4>{record.session_pct(), static_cast<int64_t>(record.session_resets_ms()),
                                          record.week_pct(), static_cast<int64_t>(record.week_resets_ms())}),
                  c.sent);
    }
    // A model from the list gets its label, no model gets Default, and a name the list does not
    // have stands for itself.
    const std::pair<std::string, std::string> labels[] = {
        {"opus", "Opus 5.5"}, {"", "Default"}, {"claude-custom-1", "claude-custom-1"}};
    for (const auto& [model, label] : labels) {
        SCOPED_TRACE(model);
        claude_settings::set_run_settings(std::nullopt, model, std::nullopt, std::nullopt);
        claude_proto::AgentState record = claude_run::agent_state_record();
        EXPECT_EQ(record.model(), model);
        EXPECT_EQ(record.model_name(), label);
        ASSERT_EQ(record.models_size(), 5);
        EXPECT_EQ(record.models(1).name(), "Opus 5.5");
        EXPECT_EQ(record.efforts_size(), 5);
    }
    set_known(std::nullopt);
}

TEST(UsageWindows, ReadFromTheCliWords) {
    // Midday today, local time: "3pm" lies ahead, "Jan 5, 2020" behind.
    std::time_t t = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&t, &local);
    // Now is set to noon because a bare 3pm means the next one: with the real time, a test run
    // after 15:00 would get tomorrow's. The fields are turned back by mktime, so this holds in
    // whatever zone the machine has.
    local.tm_hour = 12;
    local.tm_min = 0;
    local.tm_sec = 0;
    const int64_t now = static_cast<int64_t>(std::mktime(&local)) * 1000;
    std::tm three = local;
    three.tm_hour = 15;
    const int64_t at_three = static_cast<int64_t>(std::mktime(&three)) * 1000;
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::pair<int32_t, int64_t>> session;
    };
    // The time is read as local even with a zone in brackets, so 3pm (Europe/Berlin) gives
    // at_three. A line without a readable percent is passed over and the search goes on, which is
    // how 7 comes out of the second line. A reset that has passed leaves the percent and gives 0.
    const std::vector<Case> cases = {
        {"fraction rounded", "Current session: 12.5% used", std::pair{13, int64_t{0}}},
        {"limited to 100", "  Current session: 150 % used  ", std::pair{100, int64_t{0}}},
        {"reset with at", "Current session: 40% used · resets 3pm (Europe/Berlin)", std::pair{40, at_three}},
        {"a reset in the past", "Current session: 40% used · resets Jan 5, 2020 at 3pm", std::pair{40, int64_t{0}}},
        {"unreadable percent skipped", "Current session: lots% used\nCurrent session: 7% used",
         std::pair{7, int64_t{0}}},
        {"no percent sign", "Current session: 7 used", std::nullopt},
        {"other lines only", "Usage\n\nCurrent week (all models): 5% used", std::nullopt},
        {"escape-laden garbage", "\x1b[2JCurrent session: \x1b[1m9%", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_run::usage_window(c.text, claude_run::session_window_label, now), c.session);
    }
    // A window missing from the words keeps the given one.
    RateLimits kept{33, now + 5000, 50, now + 6000};
    EXPECT_EQ(claude_run::parse_usage_windows("Current week (all models): 61% used", kept, now),
              (RateLimits{33, now + 5000, 61, 0}));
}

class UsageProbe : public ::testing::Test {
protected:
    // The limits start with known figures, 20 and 30 percent, so a test can tell a window left
    // alone from one written. The CLI is located anew, so that the probe runs this test's fake and
    // not a path found earlier.
    UsageProbe() : cli(home.path()) {
        (void)test_support::open_app_log(home.path());
        claude_host_state::host_state_lock()->kept = claude_host_state::Kept{};
        set_known(RateLimits{20, static_cast<int64_t>(clocks::now_ms()) + 3'600'000, 30, 0});
        claude_install_proc::locate_claude_cli(true);
    }
    ~UsageProbe() override { set_known(std::nullopt); }

    std::string probe() {
        // The mark is set here so that finding it false afterwards proves the probe cleared it.
        // The log is removed after reading, so an earlier probe's lines cannot satisfy a later
        // check.
        claude_link_state::probe_running().store(true);
        claude_run::probe_usage();
        EXPECT_FALSE(claude_link_state::probe_running().load()) << "the probe clears its mark";
        std::string log = test_support::read_file(test_support::app_log(home.path()));
        std::filesystem::remove(test_support::app_log(home.path()));
        return log;
    }
    RateLimits known() { return claude_stream::known_limits()->limits; }

    test_support::TempHome home;
    test_support::FakeClaude cli;
};

TEST_F(UsageProbe, PublishesTheWindowsOfTheUsageAnswer) {
    // The greeting is no JSON and must be skipped on the way to the result. In the script the line
    // break between the windows is a JSON escape, so it becomes a real one only once the answer is
    // parsed.
    cli.script("usage",
               "out Welcome back!\n"
               "out {\"type\":\"result\",\"result\":\"Current session: 12% used\\nCurrent week (all models): 40% "
               "used\"}\n");
    EXPECT_NE(probe().find("claude usage: session 12%, week 40%"), std::string::npos);
    EXPECT_EQ(known().five_hour_percent, 12);
    EXPECT_EQ(known().seven_day_percent, 40);
    ASSERT_EQ(cli.calls("usage").size(), 1u);
    EXPECT_EQ(cli.calls("usage")[0].argv,
              (std::vector<std::string>{"-p", "--output-format", "json", "--no-session-persistence", "/usage"}));
    ASSERT_TRUE(claude_host_state::host_state_lock()->kept.limits.has_value());
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.limits->week_pct, 40);
}

TEST_F(UsageProbe, AnswersWithoutWindowsChangeNothing) {
    const RateLimits before = known();
    struct Case {
        const char* name;
        std::string script;
        std::string logged;
    };
    const std::string path = cli.installed().string();
    // The cases build on one another: the second sets the week to 41 and the bad answers after it
    // must leave that, which is checked after the loop. The session stays at 20 throughout; the -1
    // in the log only means the answer had no such window.
    const std::vector<Case> cases = {
        {"no windows", "out {\"result\":\"Usage is not available for API keys\\nsecond line\"}\n",
         "claude usage: no window in its words («Usage is not available for API keys»)"},
        {"week only keeps the session", "out {\"result\":\"Current week (all models): 41% used\"}\n",
         "claude usage: session -1%, week 41%"},
        {"garbage", "bytes \\x1b[31m{\\xff\nflood 2000000\n", "claude usage: no answer of " + path},
        {"result not a text", "out {\"result\":12}\n", "claude usage: no answer of " + path},
        {"silence", "exit 1\n", "claude usage: no answer of " + path},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cli.script("usage", c.script);
        EXPECT_NE(probe().find(c.logged), std::string::npos);
        EXPECT_EQ(known().five_hour_percent, before.five_hour_percent);
        EXPECT_EQ(known().five_hour_resets_ms, before.five_hour_resets_ms);
    }
    EXPECT_EQ(known().seven_day_percent, 41);
    std::filesystem::remove(cli.installed());
    // Searched again after the removal, so the probe meets a missing CLI rather than the place
    // found before.
    claude_install_proc::locate_claude_cli(true);
    EXPECT_NE(probe().find("claude usage: no claude found"), std::string::npos);
}

}  // namespace usage_test
