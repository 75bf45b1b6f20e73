/*
 * Checks how transcript records are cut and grouped so that session update frames stay within a
 * byte limit. update_room turns a frame limit into the room left for records, batch_records groups
 * records into that room and cuts one that is too large by itself, and update_frames yields the
 * finished frames. The tests measure with record_cost and derive several limits from it, so those
 * cases do not depend on the exact encoding overhead.
 */
#include "claude/link/claude_link_watch_fit.hpp"

#include <gtest/gtest.h>

namespace {

using claude_link_watch_fit::record_cost;

claude_proto::TranscriptEvent record(const std::string& id, size_t text, size_t body, size_t command) {
    claude_proto::TranscriptEvent event;
    event.set_id(id);
    event.set_kind(3);
    event.set_text(std::string(text, 't'));
    event.set_body(std::string(body, 'b'));
    event.set_command(std::string(command, 'c'));
    return event;
}

TEST(WatchFit, AnOverLongRecordIsCutInFieldOrderAndTravelsAlone) {
    const uint64_t room = 300;
    auto big = record("r", 300, 300, 300);
    // Three fields of 300 bytes cost over 800 against a room of 300, so cutting text alone could
    // not make the record fit and body must shrink too.
    ASSERT_GT(record_cost(big), 3 * room - 100);
    auto batches = claude_link_watch_fit::batch_records({record("a", 10, 0, 0), big, record("b", 10, 0, 0)}, room);
    ASSERT_EQ(batches.size(), 3u);
    const auto& cut = batches[1][0];
    EXPECT_LE(record_cost(cut), room);
    EXPECT_TRUE(cut.text().ends_with("\xE2\x80\xA6"));
    EXPECT_TRUE(cut.body().ends_with("\xE2\x80\xA6"));
    EXPECT_TRUE(cut.body_cut());
    EXPECT_EQ(batches[0][0].id(), "a");
    EXPECT_EQ(batches[2][0].id(), "b");
}

TEST(WatchFit, CutsKeepShortFieldsAndWholeCharacters) {
    struct Case {
        const char* name;
        claude_proto::TranscriptEvent event;
        uint64_t room;
        std::string text;
        bool body_cut;
    };
    auto multi = record("m", 0, 0, 0);
    // The text is 2 + 20 + 6 = 28 bytes. Saving 2 and paying 3 for the ellipsis leaves 23, one
    // byte into the first two-byte character, so the cut moves back to 22.
    multi.set_text("ab" + std::string(20, '\0') + "\xC3\xA9\xC3\xA9\xC3\xA9");
    const uint64_t multi_room = record_cost(multi) - 2;  // cut point inside the first "é"
    Case cases[] = {
        {"three-byte text is never cut", record("x", 3, 40, 0), 20, "ttt", true},
        {"cut before a character", multi, multi_room, "ab" + std::string(20, '\0') + "\xE2\x80\xA6", false},
        {"only the text when that suffices", record("y", 100, 100, 0), 0, "", false},
    };
    cases[2].room = record_cost(cases[2].event) - 50;
    // Text gives up 53 bytes, 50 to meet the room and 3 for the ellipsis, which keeps 47 and
    // leaves body whole.
    cases[2].text = std::string(100 - 53, 't') + "\xE2\x80\xA6";
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        claude_link_watch_fit::cut_record(c.event, c.room);
        EXPECT_EQ(c.event.text(), c.text);
        EXPECT_EQ(c.event.body_cut(), c.body_cut);
    }
}

TEST(WatchFit, BatchesFillTheRoomAndOnlyTheLastFrameCarriesRowAndEnd) {
    std::vector<claude_proto::TranscriptEvent> records;
    for (int i = 0; i < 5; ++i) records.push_back(record(std::to_string(i), 50, 0, 0));
    const uint64_t each = record_cost(records[0]);
    claude_proto::SessionRow row;
    row.set_title("row");
    // Whatever update_room takes off a roomy limit is the envelope's own cost; max then leaves
    // space for two records and 10 spare bytes, so five records split 2, 2, 1.
    const uint64_t overhead = 10'000 - claude_link_watch_fit::update_room("s", 3, 9, row, false, 10'000);
    const uint64_t max = overhead + 2 * each + 10;
    const uint64_t room = claude_link_watch_fit::update_room("s", 3, 9, row, false, max);
    ASSERT_GE(room, 2 * each);
    ASSERT_LT(room, 3 * each);
    auto frames = claude_link_watch_fit::update_frames("s", 3, 9, records, row, false, max);
    ASSERT_EQ(frames.size(), 3u);
    for (size_t i = 0; i < frames.size(); ++i) {
        const auto& update = frames[i].session_update();
        const bool last = i + 1 == frames.size();
        EXPECT_EQ(update.from(), 3u);
        EXPECT_EQ(update.to(), last ? 9u : 3u);
        EXPECT_EQ(update.has_row(), last);
        EXPECT_LE(frames[i].ByteSizeLong() + 16, max + 8);
    }
    EXPECT_EQ(frames[0].session_update().events_size(), 2);
    EXPECT_EQ(frames[2].session_update().events_size(), 1);
}

TEST(WatchFit, ARoomOfZeroSendsEachRecordCutInAFrameOfItsOwn) {
    // The limit of 10 is less than the envelope needs, and the unsigned result must stop at 0
    // instead of wrapping to a huge room.
    EXPECT_EQ(claude_link_watch_fit::update_room("s", 0, 0, std::nullopt, false, 10), 0u);
    auto frames = claude_link_watch_fit::update_frames("s", 0, 2, {record("a", 40, 40, 40), record("b", 40, 40, 40)},
                                                       std::nullopt, true, 10);
    ASSERT_EQ(frames.size(), 2u);
    for (const auto& frame : frames) {
        ASSERT_EQ(frame.session_update().events_size(), 1);
        EXPECT_TRUE(frame.session_update().watch_flag());
        EXPECT_TRUE(frame.session_update().events(0).body_cut());
    }
}

TEST(WatchFit, ARecordStillTooLargeAfterTheThreeTextsIsCutFurther) {
    auto event = record("r", 10, 10, 10);
    // Text, body and command hold just 30 bytes here, so a 200-byte room can be met only by
    // shortening subject and detail as well; id must survive.
    event.set_subject(std::string(500, 's'));
    event.set_detail(std::string(500, 'd'));
    auto batches = claude_link_watch_fit::batch_records({event}, 200);
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_LE(record_cost(batches[0][0]), 200u);
    EXPECT_EQ(batches[0][0].id(), "r");
}

}  // namespace
