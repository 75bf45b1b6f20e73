// The agent service asks about a session folder's files over a real link connection: the program's own
// jobs answer the paths ask and open and reveal through the connection's queue.
#include "unit/claude/link/link_fixture.hpp"

#include "claude/workspace/claude_link_ask.hpp"
#include "claude/claude_plugin.hpp"
#include "platform/fake/opener_recording.hpp"

namespace {

namespace fs = std::filesystem;
using claude_proto::AgentDown;
using claude_proto::AgentUp;
using link_test::await;
using test_support::AgentPeer;
using test_support::FakeAgentService;

// Gives the link the plugin's own dispatch with an opener that records instead of opening, over a
// home with one small file and one link that leads out. The service's script asks, the answers are
// collected, and the checks follow once the connection has ended.
class WorkspaceAsksOverTheLink : public link_test::LinkFixture {
protected:
    WorkspaceAsksOverTheLink() {
        // The dispatch and the fixture share one opener, so a test can read the calls made through
        // the link. The member is declared below but is already initialised when this body runs.
        m_dispatch = claude_plugin::dispatch_env(m_opener);
        m_home.write("notes/plan.md", "# plan\n");
        // A path through this link starts inside the home and ends outside it, which the path and
        // open asks below must notice.
        fs::create_symlink("/etc", m_home.path() / "etc-link");
    }

    std::shared_ptr<platform::opener::RecordingOpener> m_opener = std::make_shared<platform::opener::RecordingOpener>();
};

AgentDown paths_ask(uint64_t id, std::vector<std::string> paths) {
    AgentDown down;
    down.mutable_paths_ask()->set_ask_id(id);
    for (auto& path : paths) down.mutable_paths_ask()->add_paths(std::move(path));
    return down;
}

AgentDown open_ask(uint64_t id, std::string path, bool reveal) {
    AgentDown down;
    down.mutable_file_open()->set_ask_id(id);
    down.mutable_file_open()->set_path(std::move(path));
    down.mutable_file_open()->set_reveal(reveal);
    return down;
}

TEST_F(WorkspaceAsksOverTheLink, FilesChangesCommandsAndServersAreAnswered) {
    m_home.write(".claude/commands/ship.md", "# Ship it");
    std::vector<AgentUp> answers;
    FakeAgentService service([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        // Waits for an answer before the next ask goes out, so `answers` keeps the order of the
        // asks. One that fails to come adds nothing and shows in the count after the connection.
        auto ask = [&](const AgentDown& down, AgentUp::FrameCase kind) {
            peer.send(down);
            if (auto up = peer.read_until(kind)) answers.push_back(*up);
        };
        AgentDown files;
        files.mutable_files_ask()->set_ask_id(1);
        // Finds `notes/plan.md` in spite of the capitals: the search ignores case.
        files.mutable_files_ask()->set_query("PLAN");
        ask(files, AgentUp::kFilesAnswer);
        AgentDown diff;
        diff.mutable_diff_ask()->set_ask_id(2);
        ask(diff, AgentUp::kDiffAnswer);
        AgentDown commands;
        commands.mutable_commands_ask()->set_ask_id(3);
        ask(commands, AgentUp::kCommandsAnswer);
        AgentDown connectors;
        connectors.mutable_connectors_ask()->set_ask_id(4);
        // No session was recorded under this id, so the answer is an error and not an empty list.
        connectors.mutable_connectors_ask()->set_session_id("00000000-0000-4000-8000-000000000061");
        ask(connectors, AgentUp::kConnectorsAnswer);
        peer.close();
    });
    auto done = start(prep_for(service), env());
    await(done);

    ASSERT_EQ(answers.size(), 4u);
    const auto& files = answers[0].files_answer();
    EXPECT_EQ(files.ask_id(), 1u);
    EXPECT_EQ(std::vector<std::string>(files.paths().begin(), files.paths().end()),
              std::vector<std::string>{"notes/plan.md"});
    // The home is no git repository, so there is nothing to compare.
    EXPECT_EQ(answers[1].diff_answer().error(), "not_git");
    const auto& commands = answers[2].commands_answer();
    // The home adds a single command file, and it comes last, at index 26 after 26 others. A
    // change in the number of those others has to be followed here.
    ASSERT_EQ(commands.commands_size(), 27);
    EXPECT_EQ(commands.commands(26).name(), "ship");
    // Taken from the file's heading "# Ship it", without the mark.
    EXPECT_EQ(commands.commands(26).description(), "Ship it");
    EXPECT_EQ(answers[3].connectors_answer().error(), "unknown_session");
}

TEST_F(WorkspaceAsksOverTheLink, PathsOpenAndRevealAreAnswered) {
    std::vector<AgentUp> answers;
    FakeAgentService service([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        auto ask = [&](const AgentDown& down, AgentUp::FrameCase kind) {
            peer.send(down);
            if (auto up = peer.read_until(kind)) answers.push_back(*up);
        };
        // One path from `~`, one through the link that leads out, and one relative path, which is
        // taken from the home.
        ask(paths_ask(1, {"~/notes/plan.md", "~/etc-link/passwd", "notes"}), AgentUp::kPathsAnswer);
        ask(open_ask(2, "notes/plan.md", false), AgentUp::kFileOpenAnswer);
        ask(open_ask(3, "notes", true), AgentUp::kFileOpenAnswer);
        ask(open_ask(4, "~/etc-link/passwd", false), AgentUp::kFileOpenAnswer);
        peer.close();
    });
    auto done = start(prep_for(service), env());
    await(done);

    ASSERT_EQ(answers.size(), 4u);
    const auto& paths = answers[0].paths_answer();
    EXPECT_EQ(paths.ask_id(), 1u);
    ASSERT_EQ(paths.entries_size(), 3);
    EXPECT_EQ(paths.entries(0).kind(), "file");
    EXPECT_EQ(paths.entries(0).mime(), "text/markdown");
    // "# plan" and its newline make 7 bytes.
    EXPECT_EQ(paths.entries(0).size(), 7u);
    // A path that leads out still gets its entry, with an empty kind, so the entries line up with
    // the paths asked for.
    EXPECT_EQ(paths.entries(1).kind(), "");
    EXPECT_EQ(paths.entries(2).kind(), "dir");
    EXPECT_EQ(answers[1].file_open_answer().ask_id(), 2u);
    EXPECT_EQ(answers[1].file_open_answer().error(), "");
    EXPECT_EQ(answers[2].file_open_answer().error(), "");
    EXPECT_EQ(answers[3].file_open_answer().error(), "link_out");
    // The opener is handed resolved paths, and the temporary home may itself lie behind a link.
    fs::path home = fs::canonical(m_home.path());
    using Call = platform::opener::RecordingOpener::Call;
    // Two calls for three asks, the first flag being `reveal`: the ask that led outside was
    // refused before it reached the opener.
    EXPECT_EQ(m_opener->calls(), (std::vector<Call>{{false, home / "notes/plan.md"}, {true, home / "notes"}}));
}

TEST_F(WorkspaceAsksOverTheLink, FilePiecesComeFromTheFileWorkers) {
    std::vector<AgentUp> answers;
    FakeAgentService service([&](AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(FakeAgentService::welcome());
        // The first ask starts inside the file, the second names a folder, which has no bytes to
        // give.
        for (auto [id, path, offset] : {std::tuple{1, "notes/plan.md", 2}, std::tuple{2, "notes", 0}}) {
            AgentDown down;
            down.mutable_file_ask()->set_ask_id(id);
            down.mutable_file_ask()->set_path(path);
            down.mutable_file_ask()->set_offset(offset);
            peer.send(down);
            if (auto up = peer.read_until(AgentUp::kFileAnswer)) answers.push_back(*up);
        }
        peer.close();
    });
    auto done = start(prep_for(service), env());
    await(done);

    ASSERT_EQ(answers.size(), 2u);
    const auto& piece = answers[0].file_answer();
    EXPECT_EQ(piece.ask_id(), 1u);
    // Offset 2 skips "# " and leaves 5 bytes. They reach the end of the file, so `end` is set,
    // while `size` remains that of the whole file, 7.
    EXPECT_EQ(piece.data(), "plan\n");
    EXPECT_TRUE(piece.end());
    EXPECT_EQ(piece.size(), 7u);
    EXPECT_EQ(piece.mime(), "text/markdown");
    EXPECT_EQ(answers[1].file_answer().error(), "is_dir");
}

}  // namespace
