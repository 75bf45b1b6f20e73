#include "claude/sessions/claude_sessions_artifacts.hpp"

#include <gtest/gtest.h>

#include "sessions_fixture.hpp"

namespace {

std::string call(const std::string& id, const std::string& input) {
    return fmt::format(
               R"({{"type":"assistant","uuid":"c{}","timestamp":"2026-01-02T03:04:05Z","message":{{"content":[{{"type":"tool_use","id":"{}","name":"Artifact","input":{}}}]}}}})",
               id, id, input) +
           "\n";
}

std::string result(const std::string& id, const std::string& text, const std::string& stamp = "2026-01-02T03:04:06Z") {
    return fmt::format(
               R"({{"type":"user","uuid":"r{}","timestamp":"{}","message":{{"content":[{{"type":"tool_result","tool_use_id":"{}","content":"{}"}}]}}}})",
               id, stamp, id, text) +
           "\n";
}

TEST(Artifacts, LinksEndAtTheirDelimitersAndTheCodeFormWins) {
    struct Case {
        const char* name;
        std::string text;
        std::optional<std::string> link;
    };
    const Case cases[] = {
        {"parenthesis and stop", "see (https://claude.ai/artifact/abc).", "https://claude.ai/artifact/abc"},
        {"stop and space", "at https://claude.ai/artifact/abc. Done", "https://claude.ai/artifact/abc"},
        {"code form later in the text", "https://claude.ai/artifact/x and https://claude.ai/code/artifact/y;",
         "https://claude.ai/code/artifact/y"},
        {"none", "published", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_sessions_artifacts::find_link(c.text), c.link);
    }
}

class ArtifactsHome : public sessions_test::SessionsHome {
protected:
    ArtifactsHome() { claude_sessions_artifacts::clear_cache(); }
    claude_proto::AgentArtifactsAnswer ask(uint32_t limit = 0, uint64_t max = 1 << 20) {
        return claude_sessions_artifacts::session_artifacts(5, limit, max);
    }
};

TEST_F(ArtifactsHome, CallsArePairedWithResultsAndTitledFromTheirFiles) {
    const auto page = home.write("w/page.html", "<html><TITLE>  My   page\n</title>");
    const auto upper = home.write("w/upper.HTML", "<title>never read</title>");
    const std::string text = call("a", fmt::format(R"({{"file_path":"{}","description":" desc "}})", page.string())) +
                             result("a", "Published at https://claude.ai/artifact/one.") +
                             call("b", fmt::format(R"({{"file_path":"{}","label":"Label"}})", upper.string())) +
                             result("b", "https://claude.ai/artifact/two", "2026-01-02T03:05:00Z") +
                             call("c", R"({"file_path":"/x/notes.md"})") +
                             result("c", "https://claude.ai/artifact/three") + call("d", R"({"label":"none"})") +
                             result("d", "no link here") +
                             call("e", R"({"label":"secret sk-ant-api03-abcdefghijklmnop"})") +
                             result("e", "https://claude.ai/artifact/four");
    write_transcript(sessions_test::session_id(1), text, 1'000'000);
    auto answer = ask();
    EXPECT_EQ(answer.ask_id(), 5u);
    EXPECT_EQ(answer.error(), "");
    ASSERT_EQ(answer.artifacts_size(), 4);
    std::map<std::string, claude_proto::SessionArtifact> by_link;
    for (const auto& artifact : answer.artifacts()) by_link[artifact.link()] = artifact;
    EXPECT_EQ(answer.artifacts(0).link(), "https://claude.ai/artifact/two");  // the newest first
    EXPECT_EQ(by_link["https://claude.ai/artifact/one"].title(), "My page");
    EXPECT_EQ(by_link["https://claude.ai/artifact/one"].description(), "desc");
    EXPECT_EQ(by_link["https://claude.ai/artifact/one"].session_id(), sessions_test::session_id(1));
    EXPECT_EQ(by_link["https://claude.ai/artifact/two"].title(), "Label");
    EXPECT_EQ(by_link["https://claude.ai/artifact/three"].title(), "notes.md");
    EXPECT_EQ(by_link["https://claude.ai/artifact/four"].title().find("abcdefghijklmnop"), std::string::npos);
}

TEST_F(ArtifactsHome, OneArtifactPerLinkLimitsPendingCallsAndFrames) {
    std::string text;
    for (int i = 0; i < 17; ++i) text += call(fmt::format("p{}", i), R"({"label":"late"})");
    text += result("p0", "https://claude.ai/artifact/forgotten");
    for (int i = 0; i < 8; ++i)
        text += call(fmt::format("n{}", i), R"({"label":"n"})") +
                result(fmt::format("n{}", i), fmt::format("https://claude.ai/artifact/n{}", i));
    text += call("again", R"({"label":"newer"})") +
            result("again", "https://claude.ai/artifact/n1", "2026-01-03T00:00:00Z");
    write_transcript(sessions_test::session_id(1), text, 1'000'000);
    write_transcript(
        sessions_test::session_id(2),
        call("o", R"({"label":"older"})") + result("o", "https://claude.ai/artifact/n1", "2025-01-01T00:00:00Z"),
        2'000'000);
    auto answer = ask();
    ASSERT_EQ(answer.artifacts_size(), 8);
    EXPECT_EQ(answer.artifacts(0).link(), "https://claude.ai/artifact/n1");
    EXPECT_EQ(answer.artifacts(0).title(), "newer");
    for (const auto& artifact : answer.artifacts()) EXPECT_NE(artifact.link(), "https://claude.ai/artifact/forgotten");
    EXPECT_EQ(ask(7).artifacts_size(), 7);
    EXPECT_EQ(ask(500).artifacts_size(), 8);
    EXPECT_EQ(ask(0, 30).artifacts_size(), 0);
}

TEST_F(ArtifactsHome, AGrownTranscriptIsReadOnAndAShrunkOneAgain) {
    const std::string id = sessions_test::session_id(1);
    const auto path = write_transcript(id, call("a", R"({"label":"A"})"), 1'000'000);
    EXPECT_EQ(ask().artifacts_size(), 0);
    std::ofstream(path, std::ios::app) << result("a", "https://claude.ai/artifact/a");
    set_mtime(path, 1'000'100);
    EXPECT_EQ(ask().artifacts_size(), 1);
    write_transcript(id, call("b", R"({})") + result("b", "https://claude.ai/artifact/b"), 1'000'200);
    auto answer = ask();
    ASSERT_EQ(answer.artifacts_size(), 1);
    EXPECT_EQ(answer.artifacts(0).link(), "https://claude.ai/artifact/b");
}

}  // namespace
