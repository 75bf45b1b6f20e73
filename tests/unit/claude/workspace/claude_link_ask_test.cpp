/*
 * Checks how paths and server lists asked for by a client are answered for a session. A path is
 * first resolved against the session's folder and held inside the home folder; only then is it
 * described or handed to an opener, which is a recording fake here. The server tests first check
 * the on and off rules on literal JSON, then run the whole lookup over settings files written into
 * a temporary home. Fixtures build the folders, links and transcript before each test, and
 * refusals are compared by their error codes.
 */
#include "claude/workspace/claude_link_ask.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include "platform/fake/opener_recording.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using claude_proto::AgentFileOpen;
using claude_proto::AgentPathsAsk;
using platform::opener::RecordingOpener;

// One row for both table tests below. In the path test, expected holds either the resolved path or
// an error code.
struct AskCase {
    std::string name;
    std::string input;
    std::string expected;
};

TEST(LinkAskNames, ExtensionsAndMimeTypes) {
    // The extension is what follows the last dot of the last path component, and a leading dot
    // does not start one. So "/h/a.tar.gz" is looked up as "gz", and "/h/x.png/readme" has no
    // extension at all. Whatever the table does not know becomes application/octet-stream.
    const std::vector<AskCase> cases = {
        {"upper case lowered", "/h/Photo.JPG", "image/jpeg"},
        {"no extension", "/h/Makefile", "application/octet-stream"},
        {"last dot only", "/h/a.tar.gz", "application/octet-stream"},
        {"dot file has none", "/h/.md", "application/octet-stream"},
        {"markdown", "notes.md", "text/markdown"},
        {"folder dot does not count", "/h/x.png/readme", "application/octet-stream"},
        {"svg", "a.SVG", "image/svg+xml"},
        {"m4a", "a.m4a", "audio/mp4"},
        {"not utf-8", "a.p\xffng", "application/octet-stream"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_link_ask::mime_type_for(c.input), c.expected);
    }
    EXPECT_EQ(claude_link_ask::lower_extension("/a/B.TxT"), "txt");
    EXPECT_EQ(claude_link_ask::lower_extension(".."), "");
    // Only ASCII letters are lowered here: the T becomes t, while the two bytes of the accented
    // capital stay as they were. The file search in claude_files folds such letters as well.
    EXPECT_EQ(claude_link_ask::lower_extension("x.\xc3\x89T"), "\xc3\x89t");
    // The arguments are seconds and nanoseconds. A time before 1970 becomes 0, since the result is
    // unsigned. Otherwise 12 s gives 12,000 ms and 345,678,901 ns adds 345, with the rest cut off,
    // not rounded.
    EXPECT_EQ(claude_link_ask::modified_ms(-5, 0), 0u);
    EXPECT_EQ(claude_link_ask::modified_ms(12, 345'678'901), 12'345u);
    // Extensions are passed without the dot and in lower case, the form lower_extension returns.
    for (std::string_view refused : {"sh", "app", "desktop", "appimage", "deb", "rpm", "run", "configprofile"})
        EXPECT_TRUE(claude_link_ask::refused_extension(refused)) << refused;
    EXPECT_FALSE(claude_link_ask::refused_extension("txt"));
}

class LinkAskPaths : public ::testing::Test {
protected:
    LinkAskPaths() {
        m_home.write("proj/a.txt", "hello");
        m_home.write("proj/Photo.JPG", "jpg");
        fs::create_directories(m_home.path() / "proj/sub");
        // The target lies outside the home folder, so that proj/out is a link whose own path looks
        // inside but whose end is not.
        fs::create_directories(m_outside / "secret");
        fs::create_symlink(m_outside, m_home.path() / "proj/out");
        fs::create_symlink("/etc", m_home.path() / "etc-link");
        // A neighbour whose name is the home folder's name plus "b". It shares the whole text of
        // the home path, so a check that compared strings instead of path components would let it
        // through.
        fs::create_directories(m_home.path().parent_path() / (m_home.path().filename().string() + "b"));
    }
    ~LinkAskPaths() override {
        // The error code overload is used so that a failed removal cannot throw out of the
        // destructor. m_home is still alive at this point, because members are destroyed after the
        // body has run.
        std::error_code ignored;
        fs::remove_all(m_outside, ignored);
        fs::remove_all(m_home.path().parent_path() / (m_home.path().filename().string() + "b"), ignored);
    }

    // Expected paths are resolved too, because the temporary folder may itself be reached through
    // a link. Throws if the path does not exist.
    fs::path canon(const fs::path& path) { return fs::canonical(path); }

    test_support::TempHome m_home;
    // The process id keeps test processes running at the same time from sharing, and deleting, one
    // folder.
    fs::path m_outside = fs::path(::testing::TempDir()) / ("ask-outside-" + std::to_string(::getpid()));
};

TEST_F(LinkAskPaths, TheCheckResolvesInsideHomeOnly) {
    fs::path home = m_home.path();
    fs::path folder = home / "proj";
    std::string sibling = home.string() + "b";
    // The error tells how the path left home. "outside_home" is for paths written outside it, and
    // "link_out" for those written from inside that end elsewhere. The NUL case passes its length,
    // 5 + 1 + 6 = 12 bytes, because a plain literal would end at "a.txt", which exists and would
    // be found.
    const std::vector<AskCase> cases = {
        {"tilde alone is home", "~", canon(home)},
        {"tilde slash is home", "~/", canon(home)},
        {"tilde two slashes", "~//proj/a.txt", canon(folder / "a.txt")},
        {"relative to the ask folder", "a.txt", canon(folder / "a.txt")},
        {"tilde user is a name in the folder", "~bob", "not_found"},
        {"absolute inside", (folder / "sub").string(), canon(folder / "sub")},
        {"dot dot inside stays", "sub/../a.txt", canon(folder / "a.txt")},
        // Written inside the home folder, so the refusal names the way out.
        {"dot dot out of home", "../../../../../../etc/hosts", "link_out"},
        {"absolute outside", "/etc/hosts", "outside_home"},
        {"link to /etc", "~/etc-link/hosts", "link_out"},
        {"link out of home", "out/secret", "link_out"},
        {"missing", "nothing-here", "not_found"},
        {"text prefix is not a parent", sibling, "outside_home"},
        {"nul byte", std::string("a.txt\0/../..", 12), "not_found"},
        {"very long", std::string(5'000, 'a'), "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = claude_link_ask::check_session_path(home, folder, c.input);
        // On success the resolved path is compared, otherwise the error code, so one column serves
        // both outcomes.
        EXPECT_EQ(result ? result->string() : result.error(), c.expected);
    }
}

TEST_F(LinkAskPaths, EntriesDescribeWhatTheyMay) {
    fs::path old_file = m_home.write("proj/old.md", "x");
    // A hundred seconds before 1970, for access and modification time alike. The entry must then
    // report modified_ms as 0 while its kind and size stay correct.
    timeval before_epoch[2] = {{-100, 0}, {-100, 0}};
    ASSERT_EQ(::utimes(old_file.c_str(), before_epoch), 0);
    // A named pipe exists inside home but is neither a file nor a folder, so its entry stays
    // blank.
    ASSERT_EQ(::mkfifo((m_home.path() / "proj/pipe").c_str(), 0600), 0);
    AgentPathsAsk ask;
    ask.set_ask_id(9);
    for (std::string path :
         {"proj/a.txt", "proj/Photo.JPG", "proj/sub", "proj/pipe", "/etc/hosts", "proj/old.md", "proj/missing"})
        ask.add_paths(path);
    // 1,024 characters of two bytes each, in components short enough for the file system.
    std::string long_ok;
    // Every hundredth character is a slash, which makes ten slashes and 1,014 two-byte letters,
    // 2,038 bytes in all. A full component has 99 letters or 198 bytes, below the usual limit of
    // 255 for a name.
    for (int i = 1; i <= 1'024; ++i) long_ok += i % 100 == 0 ? "/" : "\xc3\xa9";
    fs::create_directories(m_home.path() / long_ok);
    // This folder exists as well, so the blank entry for it can come only from its length of 1,025
    // characters. The limit therefore counts characters, not bytes.
    fs::create_directories(m_home.path() / (long_ok + "x"));
    ask.add_paths(long_ok);
    ask.add_paths(long_ok + "x");
    auto up = claude_link_ask::path_entries(ask);
    const auto& answer = up.paths_answer();
    EXPECT_EQ(answer.ask_id(), 9u);
    EXPECT_EQ(answer.error(), "");
    ASSERT_EQ(answer.entries_size(), 9);
    struct Row {
        std::string kind;
        uint64_t size;
        std::string mime;
    };
    // Rows follow the order of the asked paths, since the answer keeps one entry for each, even a
    // refused one. The pipe, the file outside home, the missing file and the overlong path all
    // look the same: empty kind, size 0 and no resolved path. Folders report size 0 and no type.
    const std::vector<Row> rows = {{"file", 5, "text/plain"},
                                   {"file", 3, "image/jpeg"},
                                   {"dir", 0, ""},
                                   {"", 0, ""},
                                   {"", 0, ""},
                                   {"file", 1, "text/markdown"},
                                   {"", 0, ""},
                                   {"dir", 0, ""},
                                   {"", 0, ""}};
    for (int i = 0; i < answer.entries_size(); ++i) {
        SCOPED_TRACE(i);
        const auto& entry = answer.entries(i);
        EXPECT_EQ(entry.path(), ask.paths(i));
        EXPECT_EQ(entry.kind(), rows[i].kind);
        EXPECT_EQ(entry.size(), rows[i].size);
        EXPECT_EQ(entry.mime(), rows[i].mime);
        // A resolved path is given exactly when there is a kind, so a blank entry does not reveal
        // where its path leads.
        EXPECT_EQ(entry.resolved().empty(), rows[i].kind.empty());
    }
    EXPECT_EQ(answer.entries(0).resolved(), canon(m_home.path() / "proj/a.txt").string());
    EXPECT_GT(answer.entries(0).modified_ms(), 0u);
    EXPECT_EQ(answer.entries(5).modified_ms(), 0u);
}

TEST_F(LinkAskPaths, NamesWithNewlinesOrInvalidUtf8AreDescribedAsText) {
    std::string name = "proj/bad\xff\nname.txt";
    m_home.write(name, "abc");
    AgentPathsAsk ask;
    ask.add_paths(name);
    auto answer = claude_link_ask::path_entries(ask).paths_answer();
    ASSERT_EQ(answer.entries_size(), 1);
    EXPECT_EQ(answer.entries(0).path(), name);
    EXPECT_EQ(answer.entries(0).kind(), "file");
    EXPECT_EQ(answer.entries(0).size(), 3u);
    // The asked path comes back byte for byte, so that the client can match it to its request. In
    // the resolved path the invalid byte becomes the replacement character U+FFFD, and the newline
    // stays.
    EXPECT_EQ(answer.entries(0).resolved(), canon(m_home.path() / "proj").string() + "/bad\xef\xbf\xbd\nname.txt");
}

TEST_F(LinkAskPaths, AtMostSixtyFourEntriesAndUnknownFolders) {
    AgentPathsAsk ask;
    // The same path is repeated on purpose: duplicates are not merged, and entries past the 64th
    // are dropped without an error.
    for (int i = 0; i < 70; ++i) ask.add_paths("proj/a.txt");
    EXPECT_EQ(claude_link_ask::path_entries(ask).paths_answer().entries_size(), 64);
    ask.clear_paths();
    auto empty = claude_link_ask::path_entries(ask).paths_answer();
    EXPECT_EQ(empty.entries_size(), 0);
    EXPECT_EQ(empty.error(), "");
    // An unknown session refuses the whole ask. There are no entries even though the path would
    // resolve under the home folder.
    ask.set_session_id("00000000-0000-4000-8000-000000000001");
    ask.add_paths("proj/a.txt");
    auto unknown = claude_link_ask::path_entries(ask).paths_answer();
    EXPECT_EQ(unknown.error(), "unknown_session");
    EXPECT_EQ(unknown.entries_size(), 0);
}

TEST_F(LinkAskPaths, OpenRefusesProgramsAndRevealShowsAnything) {
    fs::path script = m_home.write("proj/run.sh", "echo");
    fs::path program = m_home.write("proj/tool", "bin");
    // The execute bit alone must refuse this file, since "tool" has no extension. In contrast,
    // run.sh has no execute bit and is refused for its extension.
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    // A folder, but one with a refused extension, so it must not open as proj/sub does.
    fs::create_directories(m_home.path() / "proj/Some.app");
    m_home.write("proj/App.AppImage", "x");
    m_home.write("proj/start.desktop", "x");
    struct OpenCase {
        std::string name;
        std::string path;
        bool reveal;
        std::string error;
        // Whether the opener must have been called. A refusal has to come before the call, not
        // after it.
        bool ran;
    };
    // Reveal lifts the ban on programs but not the path check: a script may be shown in its
    // folder, while a link out of home is refused in both modes.
    const std::vector<OpenCase> cases = {
        {"plain file opens", "proj/a.txt", false, "", true},
        {"folder opens", "proj/sub", false, "", true},
        {"script without exec bit", "proj/run.sh", false, "not_allowed", false},
        {"executable without extension", "proj/tool", false, "not_allowed", false},
        {"bundle folder", "proj/Some.app", false, "not_allowed", false},
        {"linux image", "proj/App.AppImage", false, "not_allowed", false},
        {"launcher", "proj/start.desktop", false, "not_allowed", false},
        {"reveal a script", "proj/run.sh", true, "", true},
        {"reveal a bundle", "proj/Some.app", true, "", true},
        {"outside", "/etc/hosts", false, "outside_home", false},
        {"link out", "~/etc-link/hosts", true, "link_out", false},
        {"missing", "proj/none", false, "not_found", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new opener for each case, so the recorded calls belong to that case alone.
        RecordingOpener opener;
        AgentFileOpen ask;
        ask.set_ask_id(4);
        ask.set_path(c.path);
        ask.set_reveal(c.reveal);
        auto answer = claude_link_ask::open_path(ask, opener).file_open_answer();
        EXPECT_EQ(answer.ask_id(), 4u);
        EXPECT_EQ(answer.error(), c.error);
        auto calls = opener.calls();
        // Asserted, not just expected, because the lines below index calls[0].
        ASSERT_EQ(calls.size(), c.ran ? 1u : 0u);
        if (c.ran) {
            EXPECT_EQ(calls[0].reveal, c.reveal);
            // The opener receives the resolved path, not the text of the ask. Rows that run must
            // use paths relative to home for this comparison to hold.
            EXPECT_EQ(calls[0].path, canon(m_home.path() / c.path));
        }
    }
}

TEST_F(LinkAskPaths, AFailingOpenerIsReported) {
    RecordingOpener opener;
    // The opener's own error text does not reach the client: opening and revealing both answer
    // "unreadable".
    opener.fail_with("failed");
    AgentFileOpen ask;
    ask.set_path("proj/a.txt");
    EXPECT_EQ(claude_link_ask::open_path(ask, opener).file_open_answer().error(), "unreadable");
    ask.set_reveal(true);
    EXPECT_EQ(claude_link_ask::open_path(ask, opener).file_open_answer().error(), "unreadable");
    // The opener still fails here, so getting "unknown_session" shows that the session is looked
    // up first.
    ask.set_session_id("00000000-0000-4000-8000-000000000002");
    EXPECT_EQ(claude_link_ask::open_path(ask, opener).file_open_answer().error(), "unknown_session");
}

}  // namespace

namespace {

using nlohmann::json;

// Flattens each server to "name|scope|transport|on or off|id", so that a whole list, order
// included, is compared at once and a mismatch prints readably.
std::vector<std::string> describe(const std::vector<claude_proto::AgentMcpServer>& servers) {
    std::vector<std::string> out;
    for (const auto& s : servers)
        out.push_back(s.name() + "|" + s.scope() + "|" + s.transport() + "|" + (s.enabled() ? "on" : "off") + "|" +
                      s.id());
    return out;
}

TEST(LinkAskMcp, TransportsAndEnabledTests) {
    // A known type decides the transport, so f-http is http without any url. With no type, a url
    // means http. The rest falls back to stdio: a plain command, the type "ws" even with a url,
    // and an entry that is not an object. The list comes out sorted by name, not in the order
    // written here.
    json servers = json::parse(R"({
        "b-sse": {"type": "sse", "url": "https://x"}, "a-url": {"url": "https://x"}, "c-plain": {"command": "x"},
        "d-other": {"type": "ws", "url": "https://x"}, "e-array": [], "f-http": {"type": "http"}})");
    std::vector<claude_proto::AgentMcpServer> list;
    // The number in the list must be passed over without spoiling the name beside it.
    json project = json::parse(R"({"disabledMcpServers": ["c-plain", 5]})");
    claude_link_ask::mcp_server_entries(list, servers, "user", project, claude_link_ask::mcp_server_allowed);
    EXPECT_EQ(describe(list),
              (std::vector<std::string>{"a-url|user|http|on|a-url", "b-sse|user|sse|on|b-sse",
                                        "c-plain|user|stdio|off|c-plain", "d-other|user|stdio|on|d-other",
                                        "e-array|user|stdio|on|e-array", "f-http|user|http|on|f-http"}));
    struct EnabledCase {
        std::string name;
        std::string project;
        bool expected;
    };
    // Servers from a project's own file start off and need approval, by name or for all. A refusal
    // by name beats an approval by name. Values of the wrong JSON type count as absent, so the
    // text "true" approves nothing.
    const std::vector<EnabledCase> cases = {
        {"not approved", R"({})", false},
        {"no project entry", "null", false},
        {"approved by name", R"({"enabledMcpjsonServers": ["s"]})", true},
        {"approved and refused stays off", R"({"enabledMcpjsonServers": ["s"], "disabledMcpjsonServers": ["s"]})",
         false},
        {"all approved", R"({"enableAllProjectMcpServers": true})", true},
        {"all as text is not a switch", R"({"enableAllProjectMcpServers": "true"})", false},
        {"list of the wrong kind", R"({"enabledMcpjsonServers": "s"})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_link_ask::project_mcp_allowed(json::parse(c.project), "s"), c.expected);
    }
}

TEST(LinkAskMcp, ConnectorsAreOnUnlessEveryToolIsOff) {
    // Names are trimmed, and a connector without an id is left out. The others keep their given
    // order.
    std::vector<claude_sessions_list_desktop::Server> connectors = {
        {"u1", "  Drive \n"}, {"", "No id"}, {"u2", "Mail"}, {"u3", "Calendar"}, {"u4", "Docs"}};
    // Tools are keyed by connector id, a colon and the tool name. Drive is off because both its
    // tools are false. Mail stays on because 1 is not false, and Calendar because it has no tools
    // listed: "u30:x" must not be taken for one of u3.
    json tools = json::parse(R"({"u1:read": false, "u1:write": false, "u2:send": false, "u2:list": 1,
                                 "u30:x": false, "u4:a": true})");
    EXPECT_EQ(describe(claude_link_ask::connector_entries(connectors, tools)),
              (std::vector<std::string>{"Drive|claude.ai|http|off|u1", "Mail|claude.ai|http|on|u2",
                                        "Calendar|claude.ai|http|on|u3", "Docs|claude.ai|http|on|u4"}));
}

class LinkAskMcpFolder : public ::testing::Test {
protected:
    static constexpr const char* session = "00000000-0000-4000-8000-000000000007";
    LinkAskMcpFolder() {
        fs::create_directories(m_home.path() / "proj");
        // Resolved so that the folder written into the transcript and the project key in the
        // settings are the same text.
        m_folder = fs::canonical(m_home.path() / "proj");
        // The transcript is what makes the session known: the file name carries its id, and the
        // cwd in its line gives the folder whose settings are read.
        m_home.write(
            std::string(".claude/projects/-p/") + session + ".jsonl",
            R"({"type":"user","uuid":"e1","cwd":")" + m_folder.string() + R"(","message":{"content":"hi"}})" + "\n");
    }
    claude_proto::AgentUp ask() {
        claude_proto::AgentConnectorsAsk ask;
        ask.set_ask_id(3);
        ask.set_session_id(session);
        return claude_link_ask::list_mcp_servers(ask);
    }
    test_support::TempHome m_home;
    fs::path m_folder;
};

TEST_F(LinkAskMcpFolder, FourPlacesInOrderWithHiding) {
    // In this JSON library's brace syntax a list of pairs whose first items are strings becomes an
    // object, while {"team"} becomes an array of one. Removing or adding a pair of braces changes
    // the shape of the settings.
    json settings = {{"mcpServers", {{"shared", {{"url", "https://u"}}}, {"mine", {{"command", "x"}}}}},
                     {"projects",
                      {{m_folder.string(),
                        {{"mcpServers", {{"shared", {{"type", "sse"}}}}},
                         {"enabledMcpjsonServers", {"team"}},
                         {"disabledMcpServers", {"mine"}}}}}}};
    m_home.write(".claude.json", settings.dump());
    // "mine" also exists among the user's servers. The project's entry hides that one, and it
    // stays off because it is not approved by name.
    m_home.write("proj/.mcp.json", R"({"mcpServers": {"team": {}, "other": {"type": "http"}, "mine": {}}})");
    // Belongs to another session, so its connector X must not appear in the answer.
    m_home.write(
        ".config/Claude/claude-code-sessions/a/b/local_1.json",
        std::string(R"({"cliSessionId": "someone-else", "remoteMcpServersConfig": [{"uuid": "x", "name": "X"}]})"));
    m_home.write(".config/Claude/claude-code-sessions/a/b/local_2.json",
                 std::string(R"({"cliSessionId": ")") + session +
                     R"(", "remoteMcpServersConfig": [{"uuid": "u1", "name": " Drive "}], "enabledMcpTools": {}})");
    auto answer = ask().connectors_answer();
    EXPECT_EQ(answer.ask_id(), 3u);
    EXPECT_EQ(answer.error(), "");
    std::vector<claude_proto::AgentMcpServer> servers(answer.servers().begin(), answer.servers().end());
    // The places are listed as local, project, user and claude.ai. No user row is left, because
    // "shared" is hidden by the local entry, which also makes it sse instead of http, and "mine"
    // by the project's. Within the project, "team" is the one approved name, so "other" is off.
    EXPECT_EQ(describe(servers), (std::vector<std::string>{"shared|local|sse|on|shared", "mine|project|stdio|off|mine",
                                                           "other|project|http|off|other", "team|project|stdio|on|team",
                                                           "Drive|claude.ai|http|on|u1"}));
}

TEST_F(LinkAskMcpFolder, BadSettingsLeaveTheProjectFileAndUnknownSessionsRefuse) {
    // Settings that cannot be parsed count as empty, not as an error. The project file is still
    // read, but with no approval to be found its server is reported off.
    m_home.write(".claude.json", "{not json");
    m_home.write("proj/.mcp.json", R"({"mcpServers": {"team": {"url": "https://t"}}})");
    auto answer = ask().connectors_answer();
    ASSERT_EQ(answer.servers_size(), 1);
    EXPECT_EQ(answer.servers(0).name(), "team");
    EXPECT_FALSE(answer.servers(0).enabled());
    claude_proto::AgentConnectorsAsk unknown;
    unknown.set_session_id("00000000-0000-4000-8000-000000000099");
    // The project file is still in place, so the empty list comes from the refusal and not from a
    // lack of servers.
    auto refused = claude_link_ask::list_mcp_servers(unknown).connectors_answer();
    EXPECT_EQ(refused.error(), "unknown_session");
    EXPECT_EQ(refused.servers_size(), 0);
}

}  // namespace
