#include "claude/sessions/claude_sessions_events_text.hpp"

#include <gtest/gtest.h>

#include "platform/base64.hpp"

namespace {

using namespace claude_sessions_events_text;

const std::string dots = "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2";

// A parsed JSON value for a test (the document lives as long as the holder).
struct Json {
    explicit Json(std::string text)
        : holder(std::move(text)), doc(std::make_unique<claude_sessions_events_line::LineDoc>(holder)) {}
    claude_sessions_events_line::JsonView operator*() { return *doc->root(); }
    std::string holder;
    std::unique_ptr<claude_sessions_events_line::LineDoc> doc;
};

TEST(EventTexts, OneLineText) {
    EXPECT_EQ(one_line_text("  a\n\tb  "), "a b");
    EXPECT_EQ(one_line_text(std::string(600, 'x')), std::string(500, 'x'));
    EXPECT_EQ(one_line_text(std::string(600, 'x') + "\xC3\xA9"), std::string(500, 'x'));
    EXPECT_EQ(one_line_text("use Bearer abc123 now"), "use Bearer " + dots + " now");
    EXPECT_EQ(one_line_text("a\xE2\x80\x83"
                            "b"),
              "a b");  // Unicode white space
}

TEST(EventTexts, ToolCallSummaries) {
    struct Case {
        const char* name;
        const char* tool;
        const char* input;
        std::optional<std::string_view> first;
        const char* home;
        std::string expected;
    } cases[] = {
        {"read under home", "Read", R"({"file_path":"/Users/a/src/x.rs"})", {}, "/Users/a", "~/src/x.rs"},
        {"home with a slash", "Edit", R"({"file_path":"/Users/a/src/x.rs"})", {}, "/Users/a/", "~/src/x.rs"},
        {"similar prefix is not home", "Write", R"({"file_path":"/Users/ab/x"})", {}, "/Users/a", "/Users/ab/x"},
        {"home itself", "Read", R"({"file_path":"/Users/a"})", {}, "/Users/a", "~"},
        {"notebook", "NotebookEdit", R"({"notebook_path":"/Users/a/n.ipynb"})", {}, "/Users/a", "~/n.ipynb"},
        {"bash first non-empty line",
         "Bash",
         R"({"command":"\n\r\n  cd /tmp && ls\nrm -rf x"})",
         {},
         "/h",
         "cd /tmp && ls"},
        {"glob with a number", "Glob", R"({"pattern":5})", {}, "/h", ""},
        {"grep", "Grep", R"({"pattern":"fn  main"})", {}, "/h", "fn main"},
        {"web fetch", "WebFetch", R"({"url":"https://x.y"})", {}, "/h", "https://x.y"},
        {"web search", "WebSearch", R"({"query":"q"})", {}, "/h", "q"},
        {"unknown tool", "Task", R"({"prompt":"p"})", {}, "/h", ""},
        {"mcp with its first argument", "mcp__s__t", R"({"z":"first","a":"second"})", "first", "/h", "first"},
        {"mcp by key order", "mcp__s__t", R"({"z":"first","a":"second"})", {}, "/h", "second"},
        {"mcp skips a key whose last value is no string", "mcp__s__t", R"({"a":"x","a":1,"b":"y"})", {}, "/h", "y"},
        {"masked",
         "Bash",
         R"({"command":"curl -H 'Authorization: Bearer zzz'"})",
         {},
         "/h",
         "curl -H 'Authorization: Bearer " + dots + "'"},
        {"cut to 200 characters", "Grep", nullptr, {}, "/h", std::string(200, 'p')},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Json input(c.input ? c.input : R"({"pattern":")" + std::string(300, 'p') + R"("})");
        EXPECT_EQ(summarize_tool_call(c.tool, *input, c.first, c.home), c.expected);
    }
    EXPECT_EQ(summarize_tool_call("Read", std::nullopt, std::nullopt, "/h"), "");
}

TEST(EventTexts, DescriptionsAndCommands) {
    Json blank(R"({"description":"   "})");
    EXPECT_EQ(tool_description_or(*blank, "fallback"), "fallback");
    Json described(R"({"description":" Run\nthe tests "})");
    EXPECT_EQ(tool_description_or(*described, "fallback"), "Run the tests");

    Json ls(R"({"command":"ls"})");
    EXPECT_EQ(bash_command_text(*ls), (CutText{"ls", false}));
    Json other(R"({"description":"d","path":"/x","b":1})");
    EXPECT_EQ(bash_command_text(*other), (CutText{R"({"b":1,"path":"/x"})", false}));
    EXPECT_EQ(bash_command_text(std::nullopt), (CutText{"", false}));
    Json list(R"([1,"a"])");
    EXPECT_EQ(bash_command_text(*list), (CutText{R"([1,"a"])", false}));
    Json long_command(R"({"command":")" + std::string(3000, 'c') + R"("})");
    EXPECT_EQ(bash_command_text(*long_command), (CutText{std::string(2048, 'c'), true}));
}

TEST(EventTexts, ToolResultTextsAndCuts) {
    Json text(R"("out")");
    EXPECT_EQ(tool_result_text(*text), (CutText{"out", false}));
    Json blocks(R"([{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"},"x"])");
    EXPECT_EQ(tool_result_text(*blocks), (CutText{"a\nb", false}));
    Json number("5");
    EXPECT_EQ(tool_result_text(*number), (CutText{"", false}));

    CutText cut = cut_masked(std::string(9000, 'x'), 8192);
    EXPECT_EQ(cut.text.size(), 8192u);
    EXPECT_TRUE(cut.truncated);
    // A multi-byte character at the limit is not split.
    CutText at_char = cut_masked(std::string(8191, 'x') + "\xC3\xA9" + std::string(10, 'y'), 8192);
    EXPECT_EQ(at_char.text, std::string(8191, 'x'));
    EXPECT_TRUE(at_char.truncated);
    // Masking shrinks a long token below the limit: whole and not truncated.
    std::string token_text = "key sk-ant-" + std::string(8300, 'k');
    CutText masked = cut_masked(token_text, 8192);
    EXPECT_EQ(masked.text, "key sk-ant-" + dots);
    EXPECT_FALSE(masked.truncated);
    // A token straddling the limit is masked before the cut.
    CutText straddle = cut_masked(std::string(8180, 'x') + " Bearer " + std::string(100, 't') + " tail", 8192);
    EXPECT_EQ(straddle.text, std::string(8180, 'x') + " Bearer " + dots.substr(0, 3));
    EXPECT_EQ(straddle.text.find("tttt"), std::string::npos);
}

TEST(EventTexts, VisibleTextsShowNarrationOnly) {
    std::string narration = base64::encode("sig narration xyz");
    std::string other = base64::encode("some other signature");
    Json content(R"([{"type":"text","text":"  hello "},{"type":"text","text":"   "},)"
                 R"({"type":"thinking","thinking":" told ","signature":")" +
                 narration +
                 R"("},)"
                 R"({"type":"thinking","thinking":"hidden","signature":")" +
                 other +
                 R"("},)"
                 R"({"type":"thinking","thinking":"no signature"},{"type":"tool_use","name":"x"}])");
    auto read = claude_sessions_events_line::content_from_value(*content);
    ASSERT_TRUE(read);
    std::vector<std::string_view> texts = visible_texts(read->blocks);
    EXPECT_EQ(texts, (std::vector<std::string_view>{"hello", "told"}));
}

TEST(EventTexts, ImagesAreNumberedAcrossTheRecordAndToolResultsTakeTheirOwn) {
    std::string png = base64::encode(std::string("\x89PNG\r\n\x1A\n\0\0\0\x0DIHDR\0\0\0\x02\0\0\0\x03", 24));
    std::string image =
        R"({"type":"image","source":{"type":"base64","media_type":"image/png","data":")" + png + R"("}})";
    Json content("[" + image + R"(,{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":[)" + image +
                 R"(,{"type":"text","text":"out"},)" + image + R"(]},)" + image + "]");
    auto read = claude_sessions_events_line::content_from_value(*content);
    ASSERT_TRUE(read);
    auto lists = record_images("U", *read);
    ASSERT_EQ(lists.size(), 3u);
    EXPECT_EQ(lists[0][0].id, "U.0");
    EXPECT_EQ(lists[0][0].media_type, "image/png");
    EXPECT_EQ(lists[0][0].width, 2u);
    EXPECT_EQ(lists[0][0].height, 3u);
    auto results = tool_results(read->blocks, lists);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].tool_use_id, "t1");
    EXPECT_EQ(results[0].text, "out");
    EXPECT_TRUE(results[0].is_error);
    ASSERT_EQ(results[0].images.size(), 2u);
    EXPECT_EQ(results[0].images[0].id, "U.1");
    EXPECT_EQ(results[0].images[1].id, "U.2");
    EXPECT_TRUE(lists[1].empty());
    EXPECT_EQ(lists[2][0].id, "U.3");
}

TEST(EventTexts, TitleCleaning) {
    EXPECT_EQ(title_text("  one\ttwo\n\nthree  "), "one two three");
    EXPECT_EQ(title_text(std::string(300, 't')), std::string(200, 't'));
    EXPECT_EQ(title_text(std::string(800, ' ') + "late"), "");
}

}  // namespace
