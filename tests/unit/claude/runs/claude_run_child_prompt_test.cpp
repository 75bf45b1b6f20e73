/*
 * Checks how the prompt for a turn is put together from chat messages. context_text renders one
 * message as author, text and a line per file; turn_prompt joins the context messages that are
 * still new and puts the ask last. It also returns the newest time seen, which has the same scale
 * as the time bound it takes.
 */
#include "claude/runs/claude_run_child.hpp"

#include "claude/proto/claude_proto.hpp"

#include <gtest/gtest.h>

using namespace claude_run_child;

namespace {

claude_proto::AgentContextMessage message(uint64_t id, const char* author, bool from_claude, const char* text,
                                          uint64_t at_ms) {
    claude_proto::AgentContextMessage m;
    m.set_id(id);
    m.set_author(author);
    m.set_from_claude(from_claude);
    m.set_text(text);
    m.set_at_ms(at_ms);
    return m;
}

}  // namespace

// Author and text are trimmed. A blank author becomes Claude or Someone depending on from_claude,
// while a given name wins over that flag.
TEST(TurnPrompt, ContextTextAuthorsAndFileSizes) {
    struct Case {
        const char* name;
        claude_proto::AgentContextMessage message;
        const char* expected;
    } cases[] = {
        {"blank author", message(1, "  ", false, " hi ", 1), "Someone: hi"},
        {"blank author from Claude", message(1, "", true, "done", 1), "Claude: done"},
        {"named Claude message", message(1, " Ada ", true, "x", 1), "Ada: x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(context_text(c.message), c.expected);
    }

    auto with_files = message(2, "Bo", false, "see", 1);
    // Sizes on both sides of each switch. 1535 / 1024 rounds down to 1 KB and 1536 / 1024 up to 2
    // KB. The unit is chosen before rounding, so 1048575 shows as 1024 KB.
    for (uint64_t size : {1023ull, 1024ull, 1535ull, 1536ull, 1048575ull, 1048576ull}) {
        auto* file = with_files.add_files();
        file->set_id(size);
        file->set_name(" a.txt ");
        file->set_mime("text/plain");
        file->set_size(size);
    }
    EXPECT_EQ(context_text(with_files),
              "Bo: see\n[file 1023: «a.txt», text/plain, 1023 B]\n[file 1024: «a.txt», text/plain, 1 KB]"
              "\n[file 1535: «a.txt», text/plain, 1 KB]\n[file 1536: «a.txt», text/plain, 2 KB]"
              "\n[file 1048575: «a.txt», text/plain, 1024 KB]\n[file 1048576: «a.txt», text/plain, 1.0 MB]");
}

TEST(TurnPrompt, OnlyNewContextThenTheAsk) {
    claude_proto::AgentTurnStart turn;
    // Without an ask there is no prompt.
    EXPECT_FALSE(turn_prompt(turn, 0, {}).has_value());

    *turn.mutable_ask() = message(9, "Ada", false, "what now?", 500);
    *turn.add_context() = message(1, "Bo", false, "old", 100);
    *turn.add_context() = message(2, "Claude", true, "my reply", 300);
    *turn.add_context() = message(3, "Cy", false, "new", 400);
    *turn.add_context() = message(4, "Di", false, "newest", 900);
    *turn.add_context() = message(9, "Ada", false, "what now?", 500);

    auto fresh = turn_prompt(turn, 0, {});
    ASSERT_TRUE(fresh);
    // The ask is also in the context under id 9 but appears once, at the end, even though Di's
    // message is later.
    EXPECT_EQ(fresh->prompt, "Bo: old\n\nClaude: my reply\n\nCy: new\n\nDi: newest\n\nAda: what now?");
    EXPECT_EQ(fresh->newest_ms, 900u);

    // Bo's message at exactly 100 counts as already seen, and id 2 is left out by the list.
    auto resumed = turn_prompt(turn, 100, {2});
    ASSERT_TRUE(resumed);
    EXPECT_EQ(resumed->prompt, "Cy: new\n\nDi: newest\n\nAda: what now?");

    auto nothing_new = turn_prompt(turn, 1000, {});
    ASSERT_TRUE(nothing_new);
    EXPECT_EQ(nothing_new->prompt, "Ada: what now?");
    // The bound never moves back: 1000 stays although the newest message is at 900.
    EXPECT_EQ(nothing_new->newest_ms, 1000u);
}
