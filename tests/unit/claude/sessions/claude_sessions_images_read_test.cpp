// Images pasted into CLI conversations, read back from transcripts in a temporary HOME.
#include "claude/sessions/claude_sessions_images_read.hpp"

#include <gtest/gtest.h>

#include "claude/workspace/claude_paths_preview.hpp"
#include "platform/base64.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The payload is plain words such as "first" rather than a real picture, so a test can compare the
// decoded bytes with the word it put in.
json image(std::string bytes, std::string media = "image/png") {
    return {{"type", "image"}, {"source", {{"type", "base64"}, {"media_type", media}, {"data", base64::encode(bytes)}}}};
}

// session is the transcript's file name; record is the uuid of the line holding four images, and
// other that of the line which merely names record as its parent.
constexpr const char* session = "00000000-0000-4000-8000-000000000081";
constexpr const char* record = "11111111-2222-4333-8444-555555555555";
constexpr const char* other = "11111111-2222-4333-8444-666666666666";

// Each test gets its own temporary home with one transcript of three lines: child, main, attached.
// The preview cache outlives a fixture object, so it is cleared both before and after; otherwise
// images kept by one test would count in kept_image_count of the next.
class TranscriptImages : public ::testing::Test {
protected:
    TranscriptImages() {
        claude_paths_preview::clear_preview_cache();
        fs::create_directories(m_home.path() / "proj");
        std::string cwd = fs::canonical(m_home.path() / "proj").string();
        // This line carries record's uuid too, but as parentUuid. It is written ahead of main, so
        // a search that took the first line mentioning the uuid would answer "child" for image 0
        // of record.
        json child = {{"type", "user"},
                      {"uuid", other},
                      {"parentUuid", record},
                      {"cwd", cwd},
                      {"message", {{"content", json::array({image("child")})}}}};
        // Images are numbered in reading order, going into tool results: first is 0, the text
        // block takes no number, second and third inside the tool result are 1 and 2, and fourth
        // is 3.
        json main = {{"type", "user"},
                     {"uuid", record},
                     {"cwd", cwd},
                     {"timestamp", "2024-01-02T03:04:05.678Z"},
                     {"message",
                      {{"content", json::array({image("first"),
                                                {{"type", "text"}, {"text", "x"}},
                                                {{"type", "tool_result"},
                                                 {"content", json::array({image("second", "image/jpeg"),
                                                                          image("third", "image/svg+xml")})}},
                                                image("fourth", "image/webp")})}}}};
        // Here message.content is a plain string and the image sits under attachment.prompt, where
        // numbering starts at 0 as well.
        json attached = {{"type", "user"},
                         {"uuid", "11111111-2222-4333-8444-777777777777"},
                         {"cwd", cwd},
                         {"message", {{"content", "plain"}}},
                         {"attachment", {{"prompt", json::array({image("attached")})}}}};
        m_home.write(std::string(".claude/projects/-p/") + session + ".jsonl",
                     child.dump() + "\n" + main.dump() + "\n" + attached.dump() + "\n");
    }
    ~TranscriptImages() override { claude_paths_preview::clear_preview_cache(); }

    test_support::TempHome m_home;
};

TEST_F(TranscriptImages, RecordsAndIndexesNameOneImage) {
    struct Case {
        std::string name;
        std::string rest;
        std::string expected;  // the bytes, or the error
    };
    // The part after the last dot is a decimal index. A leading plus is accepted, so ".+0" is
    // image 0, while a minus, a missing digit or a number beyond 64 bits ends in not_found, the
    // same error as an index past the last image.
    const std::vector<Case> cases = {
        {"first image", std::string(record) + ".0", "first"},
        {"tool result counts in place", std::string(record) + ".1", "second"},
        {"its second image", std::string(record) + ".2", "third"},
        {"after the tool result", std::string(record) + ".3", "fourth"},
        {"plus sign", std::string(record) + ".+0", "first"},
        {"past the last", std::string(record) + ".4", "not_found"},
        {"a parent mention is not the record", std::string(other) + ".0", "child"},
        {"attachment prompt", "11111111-2222-4333-8444-777777777777.0", "attached"},
        {"no dot", record, "not_found"},
        {"empty number", std::string(record) + ".", "not_found"},
        {"lone plus", std::string(record) + ".+", "not_found"},
        {"minus", std::string(record) + ".-1", "not_found"},
        {"too large", std::string(record) + ".99999999999999999999", "not_found"},
        {"not a uuid", "abc.0", "not_found"},
        {"unknown record", "11111111-2222-4333-8444-888888888888.0", "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto result = claude_sessions_images_read::read_transcript_image(session, c.rest);
        EXPECT_EQ(result ? (*result)->bytes : result.error(), c.expected);
    }
    // The media type belongs to the single image, but stamp_ms comes from the timestamp of the
    // whole line: 2024-01-02T03:04:05.678Z is 1704164645678 ms.
    auto first = claude_sessions_images_read::read_transcript_image(session, std::string(record) + ".1");
    ASSERT_TRUE(first);
    EXPECT_EQ((*first)->media_type, "image/jpeg");
    EXPECT_EQ((*first)->stamp_ms, 1'704'164'645'678u);
    EXPECT_EQ(claude_sessions_images_read::read_transcript_image("00000000-0000-4000-8000-000000000082",
                                                                 std::string(record) + ".0")
                  .error(),
              "unknown_session");
    // A session id never names a file before it is checked.
    m_home.write(".claude/projects/evil.jsonl", "x");
    // Joined to the projects folder, this id would lead to the evil.jsonl just written, so a
    // missing file is not what yields unknown_session.
    EXPECT_EQ(claude_sessions_images_read::read_transcript_image("-p/../evil", std::string(record) + ".0").error(),
              "unknown_session");
}

TEST_F(TranscriptImages, ServedAsFileAnswersWithTheirNames) {
    struct Case {
        std::string index;
        std::string name;
        std::string mime;
    };
    // Indexes count from 0 and names from 1, so index 1 is image-2. The SVG image is named .png
    // while its mime stays image/svg+xml.
    const std::vector<Case> cases = {
        {"0", "image-1.png", "image/png"},
        {"1", "image-2.jpg", "image/jpeg"},
        {"2", "image-3.png", "image/svg+xml"},
        {"3", "image-4.webp", "image/webp"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.index);
        claude_proto::AgentFileAsk ask;
        ask.set_session_id(session);
        // After the prefix comes the same uuid, dot and index that read_transcript_image takes as
        // its second argument.
        ask.set_path(std::string("claude-image:") + record + "." + c.index);
        auto answer = claude_paths_preview::answer_file_ask(ask).file_answer();
        EXPECT_EQ(answer.error(), "");
        EXPECT_EQ(answer.name(), c.name);
        EXPECT_EQ(answer.mime(), c.mime);
        EXPECT_EQ(answer.modified_ms(), 1'704'164'645'678u);
        EXPECT_TRUE(answer.end());
    }
    // Four kept at most.
    EXPECT_EQ(claude_paths_preview::kept_image_count(), 4u);
    // A fifth image, different from the four asked for above, is answered in full although the
    // count stays at 4.
    claude_proto::AgentFileAsk attached;
    attached.set_session_id(session);
    attached.set_path("claude-image:11111111-2222-4333-8444-777777777777.0");
    EXPECT_EQ(claude_paths_preview::answer_file_ask(attached).file_answer().data(), "attached");
    EXPECT_EQ(claude_paths_preview::kept_image_count(), 4u);
    attached.set_preview(true);
    // The bytes are no image: the previewer makes nothing of them.
    EXPECT_EQ(claude_paths_preview::answer_file_ask(attached).file_answer().error(), "no_preview");
}

}  // namespace
