#include "claude/sessions/claude_sessions_fork.hpp"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include <gtest/gtest.h>

#include "sessions_fixture.hpp"

namespace {

namespace fs = std::filesystem;

class Fork : public sessions_test::SessionsHome {
protected:
    std::string old_id = sessions_test::session_id(1);
    std::string cwd = home_text() + "/w";

    std::string line(const std::string& uuid, const std::string& extra = "") {
        return fmt::format(
                   R"({{"type":"user","uuid":"{}","sessionId":"{}","cwd":"{}","timestamp":"2026-01-02T03:04:05Z"{},"message":{{"role":"user","content":"hi {}"}}}})",
                   uuid, old_id, cwd, extra, uuid) +
               "\n";
    }

    claude_proto::AgentSessionForkAnswer fork(const std::string& at, bool side = false) {
        claude_proto::AgentSessionFork ask;
        ask.set_ask_id(9);
        ask.set_session_id(old_id);
        ask.set_at_message(at);
        ask.set_side(side);
        return claude_sessions_fork::fork_session(ask);
    }

    std::vector<fs::path> transcripts() {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(transcript_path(old_id).parent_path()))
            found.push_back(entry.path());
        return found;
    }
};

TEST_F(Fork, CopiesUpToTheMessageWithTheNewSessionId) {
    const std::string nested = R"(,"toolUseResult":{"uuid":"b"})";
    const std::string old_text = line("a") + line("x", nested) + line("b") + line("c");
    const fs::path old_path = write_transcript(old_id, old_text, 1'000'000);
    for (const std::string at : {"b", "b#2"}) {
        SCOPED_TRACE(at);
        auto answer = fork(at);
        ASSERT_EQ(answer.error(), "");
        EXPECT_EQ(answer.ask_id(), 9u);
        const std::string new_id = answer.row().session_id();
        ASSERT_TRUE(claude_sessions_list::is_uuid(new_id));
        EXPECT_EQ(new_id[14], '4');
        EXPECT_NE(std::string("89ab").find(new_id[19]), std::string::npos);
        const fs::path new_path = transcript_path(new_id);
        std::string expected = line("a") + line("x", nested) + line("b");
        for (size_t at = expected.find(old_id); at != std::string::npos; at = expected.find(old_id, at + 1))
            expected.replace(at, old_id.size(), new_id);
        EXPECT_EQ(test_support::read_file(new_path), expected);
        struct stat status {};
        ASSERT_EQ(::stat(new_path.c_str(), &status), 0);
        EXPECT_EQ(status.st_mode & 0777, 0600u);
        EXPECT_EQ(test_support::read_file(old_path), old_text);
        // The copy is this program's own write: it does not make the session live.
        EXPECT_FALSE(answer.row().live());
    }
    EXPECT_EQ(transcripts().size(), 3u);
}

TEST_F(Fork, MessagesThatEndNoForkLeaveNothingBehind) {
    struct Case {
        const char* name;
        std::string text;
        std::string at;
        std::string error;
    };
    const std::string bad_utf8 = line("z").insert(10, "\xff");
    const Case cases[] = {
        {"unknown message", line("a") + line("b"), "q", "unknown_message"},
        {"begins with #", line("a"), "#1", "unknown_message"},
        {"unterminated last line", line("a") + line("b").substr(0, line("b").size() - 1), "b", "unknown_message"},
        {"invalid UTF-8 never ends the copy", bad_utf8, "z", "unknown_message"},
        {"a quote in the id is escaped", line("a") + line(R"(q\"x)"), "q\"x", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_transcript(old_id, c.text, 1'000'000);
        auto answer = fork(c.at);
        EXPECT_EQ(answer.error(), c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(transcripts().size(), 1u);
            EXPECT_FALSE(answer.has_row());
        } else {
            fs::remove(transcript_path(answer.row().session_id()));
        }
    }
}

TEST_F(Fork, UnknownSessionsUnwritableFoldersAndTheSideList) {
    old_id = sessions_test::session_id(5);
    EXPECT_EQ(fork("a").error(), "unknown_session");
    write_transcript(old_id, line("a"), 1'000'000);

    {
        auto state = claude_host_state::host_state_lock();
        for (int i = 0; i < 1000; ++i) state->kept.side.push_back(sessions_test::session_id(5000 + i));
    }
    auto side = fork("a", true);
    ASSERT_EQ(side.error(), "");
    {
        auto state = claude_host_state::host_state_lock();
        ASSERT_EQ(state->kept.side.size(), 1000u);
        EXPECT_EQ(state->kept.side.front(), sessions_test::session_id(5001));
        EXPECT_EQ(state->kept.side.back(), side.row().session_id());
    }

    // An existing target is never replaced.
    const fs::path taken = transcript_path(sessions_test::session_id(6));
    std::ofstream(taken) << "kept\n";
    EXPECT_EQ(
        claude_sessions_fork::copy_to_message(transcript_path(old_id), taken, old_id, sessions_test::session_id(6), "a")
            .error(),
        "unwritable");
    EXPECT_EQ(test_support::read_file(taken), "kept\n");

    if (::geteuid() != 0) {
        const fs::path folder = transcript_path(old_id).parent_path();
        fs::permissions(folder, fs::perms::owner_read | fs::perms::owner_exec);
        EXPECT_EQ(fork("a").error(), "unwritable");
        fs::permissions(folder, fs::perms::owner_all);
    }
}

TEST_F(Fork, AFullDiskMidCopyRemovesThePartialForkAndLongLinesPassUnchanged) {
    // A line past 32 MiB is passed through in pieces, unchanged and never matched.
    const std::string long_line = std::string(R"({"type":"user","uuid":"a","sessionId":")") + old_id + "\",\"x\":\"" +
                                  std::string(0x2000000, 'x') + "\"}\n";
    write_transcript(old_id, long_line + line("a"), 1'000'000);
    const fs::path target = transcript_path(sessions_test::session_id(7));
    auto copied = claude_sessions_fork::copy_to_message(transcript_path(old_id), target, old_id,
                                                        sessions_test::session_id(7), "a");
    ASSERT_TRUE(copied) << copied.error();
    std::string expected = line("a");
    expected.replace(expected.find(old_id), old_id.size(), sessions_test::session_id(7));
    EXPECT_TRUE(test_support::read_file(target) == long_line + expected);

    // The disk fills up after the first MiB: the file size limit stands in for it, in a child process.
    const fs::path partial = transcript_path(sessions_test::session_id(8));
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{1 << 20, 1 << 20};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        auto result = claude_sessions_fork::copy_to_message(transcript_path(old_id), partial, old_id,
                                                            sessions_test::session_id(8), "a");
        ::_exit(!result && result.error() == "unwritable" ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
