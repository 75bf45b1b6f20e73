/*
 * Checks how the text of a user record is sorted into a typed prompt or an event of another
 * origin, such as a scheduled task, a message from another session, a task notice or an
 * interruption. Content goes through a LineDoc first where the function wants parsed content; the
 * tag readers take plain text. The origin functions share one event form, with a name, a label, an
 * output and a text made of name and label.
 */
#include "claude/sessions/claude_sessions_events_origins.hpp"
#include "claude/sessions/claude_sessions_prompt.hpp"
#include "claude/sessions/claude_sessions_told_background.hpp"

#include <gtest/gtest.h>

namespace {

using namespace claude_sessions_events_origins;
using claude_sessions_prompt::PromptText;
using claude_sessions_prompt::user_prompt_text;

// The JSON given here is the content value alone, not a whole record, so a plain text needs its
// own quotes.
std::optional<PromptText> prompt_of(const std::string& content_json, bool allow_empty = false) {
    claude_sessions_events_line::LineDoc doc(content_json);
    auto content = claude_sessions_events_line::content_from_value(*doc.root());
    if (!content) ADD_FAILURE() << "unreadable content";
    return user_prompt_text(*content, allow_empty);
}

// Text parts are trimmed and joined by a blank line, and a part that is markup leaves no gap: "a",
// a reminder and " c " become "a\n\nc". A single tool result makes the whole content no prompt,
// even beside text. The flag in PromptText is true where the text came from a command name.
TEST(PromptOrigins, UserPromptText) {
    struct Case {
        const char* name;
        std::string content;
        // Lets content with an image and no text pass as an empty prompt. Null content stays no
        // prompt even so.
        bool allow_empty;
        std::optional<PromptText> expected;
    } cases[] = {
        {"slash command with args", R"("<command-name>/model</command-name>\n<command-args>opus</command-args>")",
         false, PromptText{"/model opus", true}},
        {"command without args gets a slash", R"("<command-name>review</command-name>")", false,
         PromptText{"/review", true}},
        {"command message without a name is markup",
         R"([{"type":"text","text":"<command-message>x</command-message>"},{"type":"text","text":"hello"}])", false,
         PromptText{"hello", false}},
        {"reminder dropped, parts joined",
         R"([{"type":"text","text":"a"},{"type":"text","text":"<system-reminder>b</system-reminder>"},{"type":"text","text":" c "}])",
         false, PromptText{"a\n\nc", false}},
        {"tool results are no prompt",
         R"([{"type":"text","text":"hi"},{"type":"tool_result","tool_use_id":"t","content":"x"}])", false,
         std::nullopt},
        {"image only, empty allowed", R"([{"type":"image","source":{"data":""}}])", true, PromptText{"", false}},
        {"image only", R"([{"type":"image","source":{"data":""}}])", false, std::nullopt},
        {"empty content", "null", true, std::nullopt},
        {"interruption is markup", R"("[Request interrupted by user]")", false, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(prompt_of(c.content, c.allow_empty), c.expected);
    }
}

// The label is the tag's name with its entities resolved, the output is the trimmed body, and text
// behind the closing tag is dropped.
TEST(PromptOrigins, ScheduledTask) {
    TranscriptEvent event = scheduled_task_origin(
        "  <scheduled-task name=\"Daily &amp; weekly\" id=\"1\">\nRun the report\n</scheduled-task> trailing");
    EXPECT_EQ(event.kind, 3u);
    EXPECT_EQ(event.tool_name, "murmurly_scheduled");
    EXPECT_EQ(event.tool_label, "Daily & weekly");
    EXPECT_EQ(event.tool_output, "Run the report");
    EXPECT_EQ(event.text, "murmurly_scheduled Daily & weekly");
    // Without the tag the whole trimmed text becomes the output, and with no label the text is the
    // bare name without a trailing space.
    TranscriptEvent bare = scheduled_task_origin(" no tag at all ");
    EXPECT_EQ(bare.text, "murmurly_scheduled");
    EXPECT_EQ(bare.tool_output, "no tag at all");
}

// The sender comes from from-name or name on the tag. The fallback serves for text without a tag,
// which still makes one event.
TEST(PromptOrigins, CrossSessionMessages) {
    auto events = cross_session_message(
        "<cross-session-message from-name=\"alpha\">hi</cross-session-message>"
        "<cross-session-message name=\"beta\"> yo </cross-session-message>",
        "fallback");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].tool_label, "alpha");
    EXPECT_EQ(events[0].tool_output, "hi");
    EXPECT_EQ(events[1].tool_label, "beta");
    EXPECT_EQ(events[1].tool_output, "yo");
    auto plain = cross_session_message(" just text ", "fallback");
    ASSERT_EQ(plain.size(), 1u);
    EXPECT_EQ(plain[0].tool_label, "fallback");
    EXPECT_EQ(plain[0].tool_output, "just text");
    EXPECT_EQ(plain[0].tool_name, "murmurly_received");
}

// Unlike the other senders' texts, one without a tag makes no event here. A notice whose closing
// tag is missing still counts, as the second in the last row does, and only the failed status
// marks an error.
TEST(PromptOrigins, TaskNotifications) {
    struct Case {
        const char* name;
        const char* text;
        size_t events;
        bool error;
    } cases[] = {
        {"failed", "<task-notification><status>failed</status><summary>Build broke</summary></task-notification>", 1,
         true},
        {"completed", "<task-notification><status>completed</status><summary>Build broke</summary></task-notification>",
         1, false},
        {"no tag", "nothing here", 0, false},
        {"two", "<task-notification><summary>a</summary></task-notification><task-notification><summary>b</summary>", 2,
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto events = task_notification_origins(c.text);
        ASSERT_EQ(events.size(), c.events);
        if (c.events == 0) continue;
        EXPECT_EQ(events[0].tool_error, c.error);
        EXPECT_EQ(events[0].tool_name, "murmurly_task");
    }
    auto events = task_notification_origins("<task-notification><status>failed</status><summary>Build broke</summary>");
    EXPECT_EQ(events[0].tool_label, "Build broke");
    EXPECT_EQ(events[0].tool_output, "Build broke");
    EXPECT_EQ(events[0].text, "murmurly_task Build broke");
}

TEST(PromptOrigins, Interruptions) {
    struct Case {
        const char* name;
        const char* content;
        // Three answers: no value means no interruption, an empty label a plain one, and otherwise
        // the label is what follows "for".
        std::optional<std::string> label;
    } cases[] = {
        {"for tool use", R"("[Request interrupted by user for tool use]")", "tool use"},
        {"plain", R"([{"type":"text","text":"[Request interrupted by user]"}])", ""},
        {"too short", R"("[Request interrupted]")", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        claude_sessions_events_line::LineDoc doc(c.content);
        auto event = interrupted_origin(*claude_sessions_events_line::content_from_value(*doc.root()));
        ASSERT_EQ(event.has_value(), c.label.has_value());
        if (event) {
            EXPECT_EQ(event->tool_label, *c.label);
        }
    }
}

TEST(PromptOrigins, TagsAttributesAndEntities) {
    // The name must match as a whole attribute: from-name ends in name but does not answer for it.
    EXPECT_EQ(tag_attribute("<x from-name=\"a\"", "name"), std::nullopt);
    EXPECT_EQ(tag_attribute("<x from-name=\"a\"", "from-name"), "a");
    EXPECT_EQ(tag_attribute("<x name=\"open", "name"), std::nullopt);
    // The two readers differ on a tag left open: this one gives nothing, while tag_text takes the
    // rest of the text.
    EXPECT_EQ(claude_sessions_prompt::tag_content("<s>x", "s"), std::nullopt);
    EXPECT_EQ(claude_sessions_told_background::tag_text("<s>x", "s"), "x");
    EXPECT_EQ(claude_sessions_told_background::tag_text("<s> a </s> b <s>c</s>", "s"), "a");
    // Entities are resolved in one pass, so the &amp; in front yields &quot; as text and not a
    // quote mark.
    EXPECT_EQ(unescape_entities("&amp;quot; &lt;b&gt; &#39;"), "&quot; <b> '");
}

// The label is cut from 300 to 200 characters. The body is held to 8192 bytes and the cut is
// recorded in output_truncated. Masking replaces the word after Bearer with three bullets and
// keeps the rest.
TEST(PromptOrigins, LabelsAndBodiesAreBounded) {
    TranscriptEvent event = origin_event("murmurly_task", std::string(300, 'l'), std::string(10000, 'b'));
    EXPECT_EQ(event.tool_label, std::string(200, 'l'));
    EXPECT_LE(event.tool_output.size(), 8192u);
    EXPECT_TRUE(event.output_truncated);
    TranscriptEvent masked = origin_event("murmurly_compact", "", "token Bearer abc");
    EXPECT_EQ(masked.tool_output, "token Bearer \xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");
    EXPECT_EQ(masked.text, "murmurly_compact");
}

}  // namespace
