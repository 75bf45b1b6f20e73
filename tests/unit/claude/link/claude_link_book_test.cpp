/*
 * Exercises how turn events are cut to a frame, numbered, kept for resending and dropped once
 * acknowledged. An event passes through booking, which keeps a copy per turn and, while the link
 * is online, also queues it for the sender and records the highest number sent. Heartbeats take
 * snapshots of those numbers, and pruning uses the snapshots to empty the book, while a reconnect
 * replays what the service has not yet seen. All of this lives in one link state shared by the
 * process, so the fixture resets it around its tests, and the code reaches it through a lock
 * guard.
 */
#include "claude/link/claude_link_book.hpp"
#include "claude/runs/claude_run_turn.hpp"
#include "claude/proto/claude_proto.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/runs/claude_run.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"
#include "base/utf8.hpp"

#include <gtest/gtest.h>

namespace {

using claude_proto::AgentTurnEvent;

// Builds a text event with a fixed key. Tests that call book() directly rely on the turn and
// sequence number given here, while book_next() overwrites both, so zeros are fine there.
AgentTurnEvent text_entry(uint64_t turn, uint32_t seq, std::string text) {
    AgentTurnEvent event;
    event.set_turn_id(turn);
    event.set_seq(seq);
    event.mutable_text()->set_key("msg_1:0");
    event.mutable_text()->set_text(std::move(text));
    return event;
}

// Gives its tests an empty, offline link state and an app log in a temporary home. Both are needed
// because booking writes to state shared by the whole process, and a booked failure also writes to
// the log.
class BookTest : public ::testing::Test {
protected:
    BookTest() {
        (void)test_support::open_app_log(m_home.path());
        // Resetting before the test as well as after it covers state left by tests that do not use
        // this fixture.
        reset();
    }
    ~BookTest() override { reset(); }

    // The frame limit is set explicitly because one test lowers it to 1024, which would shorten
    // the entries of the next. The last step swallows a wake-up still stored in the kick, so that
    // a later try_take() reports only what its own test caused.
    static void reset() {
        claude_link_state::reset_link_state();
        claude_link_state::lock_link()->max_frame_bytes = claude_link_state::default_max_frame_bytes;
        claude_link_state::state_kick().try_take();
    }

    // Members are destroyed after the destructor's body has run, so the folder with the log still
    // exists during the final reset.
    test_support::TempHome m_home;
};

// Each case hands fit_to_frame() one event and a limit, then compares the result with the
// original. The cases pin down which text is cut first for each kind of event, and the loop at the
// end adds the size bound that holds for all of them.
TEST(BookFit, CutsTheVariantsTextByTheExcessThenItsOtherTextsUntilItFits) {
    struct Case {
        std::string name;
        AgentTurnEvent event;
        uint64_t max_frame;
        // Receives the untouched event first and the fitted one second.
        std::function<void(const AgentTurnEvent&, const AgentTurnEvent&)> check;
    };
    // Sets the ids before the case fills in its variant, since they count towards the encoded
    // length too.
    auto with = [](auto fill) {
        AgentTurnEvent event;
        event.set_turn_id(7);
        event.set_seq(3);
        fill(event);
        return event;
    };
    const std::string long_text(3000, 'a');
    std::vector<Case> cases;
    // The limit leaves 64 bytes beyond the text for ids, key, length prefixes and envelope, which
    // is enough, so nothing may change.
    cases.push_back(
        {"fits unchanged", text_entry(7, 3, long_text), 3000 + 64,
         [](const AgentTurnEvent& in, const AgentTurnEvent& out) { EXPECT_EQ(in.DebugString(), out.DebugString()); }});
    // The sum lands on exactly 2000 because the text is plain ASCII, where a cut may fall on any
    // byte, and because lengths near 3000 and near 2000 both need a two-byte prefix, so the
    // prefixes do not shrink along with the text.
    cases.push_back({"text cut by exactly the excess", text_entry(7, 3, long_text), 2000,
                     [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_EQ(claude_proto::turn_event_len(out) + claude_link_book::envelope_bytes, 2000u);
                     }});
    // The two texts make 1200 bytes against a limit of 1024. With 900 bytes of session id kept,
    // the result can hold at most 124, so shortening it alone is enough and the id must stay
    // whole.
    cases.push_back({"end is cut in its result and keeps its other fields", with([](AgentTurnEvent& e) {
                         e.mutable_end()->set_session_id(std::string(900, 's'));
                         e.mutable_end()->set_result(std::string(300, 'r'));
                         e.mutable_end()->mutable_usage()->set_output_tokens(9);
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_LT(out.end().result().size(), 300u);
                         EXPECT_EQ(out.end().session_id().size(), 900u);
                         EXPECT_EQ(out.end().usage().output_tokens(), 9u);
                     }});
    // Here the session id alone is past the limit. Emptying the five-byte result does not help
    // enough, so the cut goes on into the id, while the token count, which is no text, survives.
    cases.push_back({"an end still too long after its result is cut in its other texts", with([](AgentTurnEvent& e) {
                         e.mutable_end()->set_session_id(std::string(1500, 's'));
                         e.mutable_end()->set_result("short");
                         e.mutable_end()->mutable_usage()->set_output_tokens(9);
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_EQ(out.end().result(), "");
                         EXPECT_LT(out.end().session_id().size(), 1500u);
                         EXPECT_EQ(out.end().usage().output_tokens(), 9u);
                     }});
    // The long texts add up to 2200 bytes. Emptying the summary leaves 1600, still too many, so
    // the next cut falls on the command, the longest one left. It gives up the remaining excess of
    // roughly 600 bytes, and the 700 bytes of description are never touched.
    cases.push_back({"a started tool call with long texts is cut in them, longest first", with([](AgentTurnEvent& e) {
                         auto* tool = e.mutable_tool();
                         tool->set_id("toolu_1");
                         tool->set_name("Bash");
                         tool->set_status(1);
                         tool->set_summary(std::string(600, 'x'));
                         tool->set_description(std::string(700, 'd'));
                         tool->set_command(std::string(900, 'c'));
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_EQ(out.tool().id(), "toolu_1");
                         EXPECT_EQ(out.tool().name(), "Bash");
                         EXPECT_EQ(out.tool().status(), 1);
                         EXPECT_EQ(out.tool().summary(), "") << "the summary is the first text to go";
                         EXPECT_LT(out.tool().command().size(), 900u);
                         EXPECT_EQ(out.tool().description().size(), 700u);
                         // A few bytes of slack are allowed because a length prefix can shrink
                         // together with its text, which leaves the event slightly shorter than
                         // the limit.
                         EXPECT_GT(claude_proto::turn_event_len(out) + 16, 1024u - 8) << "cut no more than needed";
                     }});
    // 700 signs of three bytes make 2100 bytes, so the cut point computed from the excess may fall
    // inside a sign. Moving it back keeps the text valid UTF-8.
    cases.push_back({"a cut inside a character moves back to its start", with([](AgentTurnEvent& e) {
                         std::string text;
                         for (int i = 0; i < 700; ++i) text += "\xE2\x82\xAC";  // euro sign, three bytes
                         e.mutable_failure()->set_code(1);
                         e.mutable_failure()->set_text(text);
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_TRUE(utf8::is_valid(out.failure().text()));
                         EXPECT_EQ(out.failure().text().size() % 3, 0u);
                         EXPECT_LE(claude_proto::turn_event_len(out) + 16, 1024u);
                         // Moving back costs at most two bytes, so the total must be between 1022
                         // and 1024.
                         EXPECT_GT(claude_proto::turn_event_len(out) + 16, 1024u - 3);
                     }});
    // Without a result the summary is the tool's main text and gives way first. The next case has
    // a result, which then takes that role and leaves the summary alone.
    cases.push_back({"tool without output is cut in its summary", with([](AgentTurnEvent& e) {
                         e.mutable_tool()->set_summary(std::string(2000, 'x'));
                         e.mutable_tool()->set_command("ls");
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_LT(out.tool().summary().size(), 2000u);
                         EXPECT_EQ(out.tool().command(), "ls");
                     }});
    cases.push_back({"tool with output is cut in its output", with([](AgentTurnEvent& e) {
                         e.mutable_tool()->set_summary("sum");
                         e.mutable_tool()->set_result(std::string(2000, 'o'));
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_EQ(out.tool().summary(), "sum");
                         EXPECT_LT(out.tool().result().size(), 2000u);
                     }});
    // The command is the long text here, so the short description next to it has to come through
    // unchanged.
    cases.push_back({"ask is cut in its command", with([](AgentTurnEvent& e) {
                         e.mutable_ask()->set_description("d");
                         e.mutable_ask()->set_command(std::string(2000, 'c'));
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_EQ(out.ask().description(), "d");
                         EXPECT_LT(out.ask().command().size(), 2000u);
                     }});
    // Eight items of 100 bytes plus a few bytes of encoding each stay below 1024, so the list has
    // to come back identical.
    cases.push_back({"todos and decisions that fit are never shortened", with([](AgentTurnEvent& e) {
                         for (int i = 0; i < 8; ++i) e.mutable_todos()->add_items()->set_content(std::string(100, 't'));
                     }),
                     1024, [](const AgentTurnEvent& in, const AgentTurnEvent& out) {
                         EXPECT_EQ(in.DebugString(), out.DebugString());
                     }});
    // The contents alone are 4000 bytes, about four times the limit. They may shrink, but no item
    // may be removed, and a short status has to stay readable even in the last one.
    cases.push_back({"todos past the frame are cut in their texts", with([](AgentTurnEvent& e) {
                         for (int i = 0; i < 40; ++i) {
                             auto* item = e.mutable_todos()->add_items();
                             item->set_content(std::string(100, 't'));
                             item->set_status("pending");
                         }
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         ASSERT_EQ(out.todos().items_size(), 40);
                         EXPECT_EQ(out.todos().items(39).status(), "pending");
                     }});
    // The decision itself has to arrive whole, so the 2000-byte id next to it is what gives way.
    cases.push_back({"a decision past the frame is cut in its texts", with([](AgentTurnEvent& e) {
                         e.mutable_decision()->set_id(std::string(2000, 'i'));
                         e.mutable_decision()->set_decision("allow");
                     }),
                     1024, [](const AgentTurnEvent&, const AgentTurnEvent& out) {
                         EXPECT_EQ(out.decision().decision(), "allow");
                         EXPECT_LT(out.decision().id().size(), 2000u);
                     }});
    for (auto& each : cases) {
        SCOPED_TRACE(each.name);
        // The cut is made on a copy, because the checks compare it with the original.
        AgentTurnEvent out = each.event;
        claude_link_book::fit_to_frame(out, each.max_frame);
        each.check(each.event, out);
        // Whatever it held, the entry now fits its frame: the send rule drops none and its turn has no gap.
        EXPECT_LE(claude_proto::turn_event_len(out) + claude_link_book::envelope_bytes, each.max_frame);
    }
}

// Fitting at booking time is not enough, since the limit can drop between two connections. The
// 3000-byte text is kept under the larger limit and has to be shortened on replay, with its
// sequence number unchanged.
TEST_F(BookTest, AnEntryBookedUnderALargerLimitIsFittedWhenSentAgain) {
    claude_link_book::book(text_entry(4, 1, std::string(3000, 'a')));  // offline, under the default limit
    auto state = claude_link_state::lock_link();
    state->max_frame_bytes = 1024;  // as the next welcome sets it
    // The mark names turn 4 but no sequence number, which reads as 0, so entry 1 counts as not yet
    // received and is replayed.
    claude_proto::AgentTurnMark mark;
    mark.set_turn_id(4);
    google::protobuf::RepeatedPtrField<claude_proto::AgentTurnMark> resume;
    *resume.Add() = mark;
    // Works on the state it is given, so the caller holds the lock for the duration of the call.
    claude_link_state::replay_book(*state, resume);
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_LE(claude_proto::up_len(state->pending.front()), 1024u) << "the send rule would drop it";
    EXPECT_EQ(state->pending.front().turn_event().seq(), 1u);
}

// A session host's turns one after another, each ending with its result, with heartbeats at any moment: what
// the link keeps of them goes with the acknowledgements of the heartbeats that follow, nothing stays behind.
TEST_F(BookTest, EndedTurnsLeaveTheBookWithTheNextAcknowledgedHeartbeats) {
    claude_link_state::lock_link()->online = true;
    // Stores a copy of the numbers sent so far, just as a heartbeat does. Events booked after it
    // are not covered by this mark and have to wait for a later one.
    auto heartbeat = [] {
        auto state = claude_link_state::lock_link();
        state->marks.push_back(state->sent);
    };
    auto acknowledge = [] { claude_link_state::prune_book(*claude_link_state::lock_link()); };
    // Turns 7 to 56 give eight heartbeats, but there are only five acknowledgements, at turns 11
    // to 55. Marks therefore pile up, as they do when answers arrive late, and some of them were
    // taken in the middle of a turn.
    for (uint64_t turn = 1; turn <= 60; ++turn) {
        claude_link_book::TurnSeq seq{turn};
        claude_link_book::book_next(seq, text_entry(turn, 0, "working"));
        if (turn % 7 == 0) heartbeat();  // in the middle of a turn
        claude_link_book::book_next(seq, text_entry(turn, 0, "more"));
        AgentTurnEvent end;
        end.mutable_end()->set_result(std::string(300, 'r'));
        claude_link_book::book_next(seq, std::move(end));
        if (turn % 11 == 0) acknowledge();
        claude_link_state::lock_link()->pending.clear();  // as the sender takes them
    }
    // The last mark in the loop was taken in the middle of turn 56. Without this one, the rest of
    // that turn and turns 57 to 60 would never be covered. The loop below then uses up the marks
    // still waiting.
    heartbeat();
    while (!claude_link_state::lock_link()->marks.empty()) acknowledge();
    auto state = claude_link_state::lock_link();
    EXPECT_TRUE(state->book.empty()) << state->book.size() << " turns still booked";
    EXPECT_TRUE(state->sent.empty());
}

// The cap limits the copies kept for resending, not what is sent. One text more than the cap is
// still queued and counted in sent, but it is the newest entry that is not kept, so the book ends
// at the cap's number.
TEST_F(BookTest, OnlineEntriesAreQueuedAndKeptUpToTheCap) {
    claude_link_state::lock_link()->online = true;
    for (uint32_t seq = 1; seq <= claude_link_book::max_kept_per_turn + 1; ++seq)
        claude_link_book::book(text_entry(5, seq, "x"));
    {
        auto state = claude_link_state::lock_link();
        EXPECT_EQ(state->pending.size(), claude_link_book::max_kept_per_turn + 1);
        ASSERT_EQ(state->book[5].size(), claude_link_book::max_kept_per_turn);
        EXPECT_EQ(state->book[5].front().seq, 1u);
        EXPECT_EQ(state->book[5].back().seq, claude_link_book::max_kept_per_turn);
        EXPECT_EQ(state->sent[5], claude_link_book::max_kept_per_turn + 1);
    }
}

// The sink of the frames the session watch and the run hosts send on their own.
TEST_F(BookTest, AFrameSentOnItsOwnIsQueuedOnlyOnlineAndWakesTheLoopEitherWay) {
    claude_proto::AgentUp frame;
    frame.mutable_session_tasks()->set_session_id("s");
    claude_link_state::queue_while_online(frame);
    EXPECT_TRUE(claude_link_state::lock_link()->pending.empty());
    // Takes the wake-up out of the kick, so the check after going online can only succeed through
    // a second one.
    EXPECT_TRUE(claude_link_state::state_kick().try_take());
    claude_link_state::lock_link()->online = true;
    claude_link_state::queue_while_online(frame);
    EXPECT_TRUE(claude_link_state::state_kick().try_take());
    auto state = claude_link_state::lock_link();
    ASSERT_EQ(state->pending.size(), 1u);
    EXPECT_EQ(state->pending.front().session_tasks().session_id(), "s");
}

// Entries that finish a turn are exempt from the cap. Turn 9 loses its five texts past the cap and
// still keeps its end, and turn 10 does the same with a failure, so each holds one entry more than
// the cap.
TEST_F(BookTest, AnEndPastTheCapIsStillKeptForResending) {
    // Offline: only the kept copies will ever reach the service.
    for (uint32_t seq = 1; seq <= claude_link_book::max_kept_per_turn + 5; ++seq)
        claude_link_book::book(text_entry(9, seq, "x"));
    AgentTurnEvent end;
    end.set_turn_id(9);
    end.set_seq(claude_link_book::max_kept_per_turn + 6);
    end.mutable_end()->set_result("done");
    claude_link_book::book(end);
    claude_link_book::TurnSeq seq{10, 0};
    // Counting up through the turn's own counter keeps it in step with the texts booked directly,
    // so the failure below gets the next free number.
    for (uint32_t i = 0; i < claude_link_book::max_kept_per_turn; ++i)
        claude_link_book::book(text_entry(10, ++seq.last_seq, "y"));
    claude_run::book_turn_failure(seq,
                                  {.message = "claude stopped: past the turn's 600 s time", .resets_at = 0, .code = 6});

    auto state = claude_link_state::lock_link();
    EXPECT_TRUE(state->pending.empty());
    EXPECT_TRUE(state->sent.empty());
    ASSERT_EQ(state->book[9].size(), claude_link_book::max_kept_per_turn + 1);
    EXPECT_EQ(state->book[9].back().frame.turn_event().end().result(), "done");
    ASSERT_EQ(state->book[10].size(), claude_link_book::max_kept_per_turn + 1);
    EXPECT_EQ(state->book[10].back().frame.turn_event().failure().code(), 6);
}

TEST_F(BookTest, SequenceNumbersRiseByOneWhateverTheVariant) {
    claude_link_state::lock_link()->online = true;
    claude_link_book::TurnSeq seq{3, 0};
    AgentTurnEvent text = text_entry(0, 0, "hi");
    AgentTurnEvent tokens;
    tokens.mutable_tokens()->set_output_tokens(4);
    AgentTurnEvent todos;
    todos.mutable_todos();
    claude_link_book::book_next(seq, text);
    claude_link_book::book_next(seq, tokens);
    claude_link_book::book_next(seq, todos);
    claude_run::book_turn_failure(seq, {.message = "its claude took no input", .resets_at = 0, .code = 1});
    EXPECT_EQ(seq.last_seq, 4u);
    EXPECT_TRUE(claude_link_state::state_kick().try_take());
    auto state = claude_link_state::lock_link();
    ASSERT_EQ(state->pending.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(state->pending[i].turn_event().turn_id(), 3u);
        EXPECT_EQ(state->pending[i].turn_event().seq(), i + 1);
    }
}

TEST_F(BookTest, AFailureIsLoggedAndBookedWithItsResetTime) {
    claude_link_book::TurnSeq seq{42, 0};
    claude_run::book_turn_failure(seq, {.message = "no home folder", .resets_at = 0, .code = 8});
    // This value is larger than 32 bits can hold, so the check on resets_at below also notices a
    // narrowing on the way.
    claude_run::book_turn_failure(seq, {.message = "usage limit", .resets_at = 1700000000000, .code = 4});
    EXPECT_NE(test_support::read_file(test_support::app_log(m_home.path())).find("claude turn 42 failed (8): no home folder\n"),
              std::string::npos);
    auto state = claude_link_state::lock_link();
    ASSERT_EQ(state->book[42].size(), 2u);
    const auto& first = state->book[42][0].frame.turn_event();
    EXPECT_EQ(first.seq(), 1u);
    EXPECT_EQ(first.failure().code(), 8);
    EXPECT_EQ(first.failure().text(), "no home folder");
    EXPECT_EQ(state->book[42][1].frame.turn_event().failure().resets_at(), 1700000000000u);
}

// A turn whose run breaks off with an exception still ends upward, once.
TEST_F(BookTest, ATurnThatThrowsEndsWithOneFailure) {
    struct Case {
        const char* name;
        bool ended_before_throw;
    } cases[] = {{"nothing booked yet", false}, {"already ended", true}};
    // The cases run as turns 71 and 72, so what the first one books cannot count towards the
    // second.
    uint64_t turn_id = 70;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ++turn_id;
        claude_proto::AgentTurnStart turn;
        turn.set_turn_id(turn_id);
        claude_run_turn::TurnRunner runner;
        claude_link_book::TurnSeq seq{turn_id, 0};
        if (c.ended_before_throw) {
            AgentTurnEvent end;
            end.mutable_end();
            claude_link_book::book_next(seq, end);
        }
        // The exception has to be caught inside turn_task(), because nothing here would catch it.
        // What remains visible is the booked entry: a new failure, or just the end that was there
        // before.
        runner.locate_cli = []() -> std::optional<std::string> { throw std::runtime_error("broken locator"); };
        claude_run_turn::turn_task(turn, seq, std::make_shared<kick::Kick>(), runner);
        // The lock is taken after the turn has returned, since booking needs it as well, and it is
        // released at the end of each round.
        auto state = claude_link_state::lock_link();
        ASSERT_EQ(state->book[turn_id].size(), 1u);
        EXPECT_EQ(state->book[turn_id][0].frame.turn_event().has_failure(), !c.ended_before_throw);
    }
}

}  // namespace
