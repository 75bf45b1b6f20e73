/*
 * Pins the link's protobuf format in both directions: outgoing AgentUp frames are compared byte
 * for byte with hand-written encodings, and incoming messages are built from raw bytes and
 * classified. The encoding tests fill a frame, pass it to encode_up and hold the length helpers
 * against the real sizes. The decoding tests go through outcome_of, which turns a received message
 * into Frame, Nothing or End; the last test reaches it by awaiting read_frame on an in-memory
 * socket. Byte literals follow the protobuf key rule, field number times 8 plus wire type, then a
 * length or value.
 */
#include "claude/link/claude_link_frames.hpp"
#include "claude/proto/claude_proto.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include <gtest/gtest.h>

namespace {

using namespace claude_proto;
using claude_link_frames::Incoming;
using claude_link_frames::MessageKind;
using claude_link_frames::ReadOutcome;

// Takes ints so that values above 0x7f and character literals can share one list; a char list
// would reject 0xff as narrowing where char is signed. Zero bytes survive because the string grows
// by push_back, not from a C string.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Also holds up_len against the bytes really written, so every golden case checks the length
// calculation too.
std::string encoded(const AgentUp& frame) {
    std::string out;
    encode_up(frame, out);
    EXPECT_EQ(out.size(), up_len(frame));
    return out;
}

// The loop variable is unsigned so that 0xff prints as ff and not as a negative number.
std::string hex(std::string_view data) {
    std::string out;
    for (unsigned char c : data) out += fmt::format("{:02x} ", c);
    return out;
}

// The cases concentrate on values an encoder could wrongly leave out, such as zero, false, empty
// strings and empty submessages, since the receiver tells absent from present by the bytes alone.
TEST(ClaudeProtoEncode, GoldenBytes) {
    struct Case {
        const char* name;
        AgentUp frame;
        std::string expected;
    };
    std::vector<Case> cases;

    AgentUp heartbeat;
    // The mutable accessor alone selects the member; with nothing set inside, it still goes out as
    // key 0x12 and length 0.
    heartbeat.mutable_heartbeat();
    cases.push_back({"heartbeat without running turns", heartbeat, bytes({0x12, 0x00})});

    AgentUp beat_with_turns;
    beat_with_turns.mutable_heartbeat()->add_running(1);
    // 300 is 2 * 128 + 44, so its varint is 0xac (44 with the continuation bit) and then 0x02.
    // Packed, both turns share one key and the length 3.
    beat_with_turns.mutable_heartbeat()->add_running(300);
    cases.push_back({"heartbeat turns packed", beat_with_turns, bytes({0x12, 0x05, 0x0a, 0x03, 0x01, 0xac, 0x02})});

    AgentUp tokens;
    tokens.mutable_turn_event()->set_turn_id(7);
    tokens.mutable_turn_event()->set_seq(1);
    // No count is set inside, so the member shrinks to 0x5a 0x00; those two bytes are what marks
    // the event as a token event.
    tokens.mutable_turn_event()->mutable_tokens();
    cases.push_back(
        {"zero token count keeps the member", tokens, bytes({0x1a, 0x06, 0x08, 0x07, 0x10, 0x01, 0x5a, 0x00})});

    AgentUp state;
    // A negative integer is sign-extended to 64 bits before the varint is written, which gives
    // nine 0xff bytes and 0x01. With its key and the two bytes of ultracode that makes the length
    // 13, or 0x0d.
    state.mutable_state()->set_session_pct(-1);
    state.mutable_state()->set_ultracode(false);
    cases.push_back(
        {"state: -1 in ten bytes, ultracode off present", state,
         bytes({0x3a, 0x0d, 0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01, 0x58, 0x00})});

    AgentUp done;
    done.mutable_zephyn()->set_ask_id(1);
    // False must still be written (0x30 0x00), because this field tracks presence. The frame key
    // takes two bytes: field 20 gives 20 * 8 + 2 = 162, sent as 0xa2 0x01.
    done.mutable_zephyn()->set_done(false);
    cases.push_back({"zephyn done false", done, bytes({0xa2, 0x01, 0x04, 0x08, 0x01, 0x30, 0x00})});
    AgentUp offset;
    offset.mutable_zephyn()->set_next_offset(0);
    cases.push_back({"zephyn next offset 0", offset, bytes({0xa2, 0x01, 0x02, 0x18, 0x00})});
    AgentUp error;
    error.mutable_zephyn()->set_error("");
    cases.push_back({"zephyn empty error", error, bytes({0xa2, 0x01, 0x02, 0x2a, 0x00})});

    AgentUp files;
    files.mutable_files_answer()->set_ask_id(3);
    // Elements of a repeated string field are written even when empty, as 0x12 0x00; leaving one
    // out would shorten the list and shift the paths after it.
    files.mutable_files_answer()->add_paths("");
    files.mutable_files_answer()->add_paths("a");
    cases.push_back(
        {"empty path kept in the list", files, bytes({0x5a, 0x07, 0x08, 0x03, 0x12, 0x00, 0x12, 0x01, 'a'})});

    // Field 16 is the first whose key outgrows one varint byte: 16 * 8 + 2 = 130, sent as 0x82
    // 0x01.
    AgentUp paths;
    paths.mutable_paths_answer()->set_ask_id(1);
    cases.push_back({"kind 16 key is two bytes", paths, bytes({0x82, 0x01, 0x02, 0x08, 0x01})});

    AgentUp hello;
    hello.mutable_hello()->set_device_id(5);
    hello.mutable_hello()->mutable_cli();
    cases.push_back(
        {"hello with an absent CLI still carries field 5", hello, bytes({0x0a, 0x04, 0x08, 0x05, 0x2a, 0x00})});

    AgentUp no_result;
    no_result.mutable_turn_event()->mutable_end()->set_session_id("s");
    cases.push_back(
        {"run end without a result line has no usage", no_result, bytes({0x1a, 0x05, 0x3a, 0x03, 0x0a, 0x01, 's'})});
    AgentUp with_result = no_result;
    // Differs from the case before only in the empty usage, which adds 0x22 0x00 and raises both
    // enclosing lengths by two, from 3 to 5 and from 5 to 7.
    with_result.mutable_turn_event()->mutable_end()->mutable_usage();
    cases.push_back({"run end with a zero usage keeps field 4", with_result,
                     bytes({0x1a, 0x07, 0x3a, 0x05, 0x0a, 0x01, 's', 0x22, 0x00})});

    AgentUp refusal;
    refusal.mutable_sessions_answer()->set_ask_id(9);
    refusal.mutable_sessions_answer()->set_error("busy");
    cases.push_back(
        {"refusal: ask id and error only", refusal, bytes({0x2a, 0x08, 0x08, 0x09, 0x1a, 0x04, 'b', 'u', 's', 'y'})});

    AgentUp cost;
    // 1.0 is 0x3ff0000000000000, so its low zero bytes come first and 0xf0 0x3f last. Key 0x39 is
    // field 7 as a fixed 64-bit value; the nested lengths are 9, 11 and 13.
    cost.mutable_turn_event()->mutable_end()->mutable_usage()->set_total_cost_usd(1.0);
    cases.push_back({"cost as a little-endian double", cost,
                     bytes({0x1a, 0x0d, 0x3a, 0x0b, 0x22, 0x09, 0x39, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})});

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Comparing hex text makes a mismatch readable in the failure message.
        EXPECT_EQ(hex(encoded(c.frame)), hex(c.expected));
    }
}

TEST(ClaudeProtoEncode, AppendsAndLengthsMatchTheEncoding) {
    AgentUp frame;
    AgentSessionsAnswer* answer = frame.mutable_sessions_answer();
    answer->set_ask_id(1);
    for (int i = 0; i < 3; ++i) {
        SessionRow* row = answer->add_rows();
        // The ids are 40, 110 and 180 characters long. The last passes 127, so both its own length
        // and that of its row need a two-byte varint, which a helper that assumed one byte would
        // miscount.
        row->set_session_id(std::string(static_cast<size_t>(40 + i * 70), 'x'));
        row->set_event_count(-2);
    }
    answer->add_tasks()->set_id("t");
    // A task with no fields set still costs two bytes in the list, its key and a zero length.
    answer->add_tasks();
    // The whole answer: ask id (2 bytes) plus the three lists.
    EXPECT_EQ(answer->ByteSizeLong(), 2 + session_rows_len(answer->rows()) + scheduled_tasks_len(answer->tasks()));
    // Key, length and 40 characters of the id, then a key and ten bytes for the count of -2.
    EXPECT_EQ(session_row_len(answer->rows(0)), 1 + 1 + 40 + 1 + 10);

    // Encoding must append to what the caller's buffer already holds, so the size below is the six
    // prefix bytes plus the frame.
    std::string out = "prefix";
    encode_up(frame, out);
    EXPECT_EQ(out.substr(0, 6), "prefix");
    EXPECT_EQ(out.size(), 6 + up_len(frame));
    EXPECT_EQ(up_len(frame), 1 + varint_len(answer->ByteSizeLong()) + answer->ByteSizeLong());

    AgentArtifactsAnswer artifacts;
    // 200 characters need a two-byte length, as does the artifact around them; the list is the
    // only field set, so its length must equal that of the whole message.
    artifacts.add_artifacts()->set_link(std::string(200, 'l'));
    EXPECT_EQ(artifacts_len(artifacts.artifacts()), artifacts.ByteSizeLong());

    AgentTurnEvent event;
    event.mutable_text()->set_text("hello");
    // Five characters plus key and length make 7 bytes, and the text member's own key and length
    // make 9.
    EXPECT_EQ(turn_event_len(event), 9u);
    AgentSessionAnswer page;
    page.set_cursor("c");
    EXPECT_EQ(session_page_len(page), 3u);
    // A varint carries seven bits per byte: 127 still fits in one, 128 needs a second, and 64 bits
    // need ten.
    EXPECT_EQ(varint_len(0), 1u);
    EXPECT_EQ(varint_len(127), 1u);
    EXPECT_EQ(varint_len(128), 2u);
    EXPECT_EQ(varint_len(UINT64_MAX), 10u);
}

ReadOutcome binary(const std::string& data) {
    return claude_link_frames::outcome_of(Incoming{MessageKind::Binary, data});
}

TEST(ClaudeLinkFrames, OutcomeOfEachMessage) {
    std::string welcome = bytes({0x0a, 0x04, 0x20, 0x01, 0x28, 0x0f});  // primary, heartbeat 15 s
    std::string field_26 = bytes({0xd2, 0x01, 0x01, 'z'});
    // Two frames in one message, start of turn 1 and cancel of turn 2. They belong to one oneof,
    // so the parser keeps the later one.
    std::string start_then_cancel = bytes({0x1a, 0x02, 0x08, 0x01, 0x22, 0x02, 0x08, 0x02});

    struct Case {
        const char* name;
        std::expected<Incoming, std::string> received;
        ReadOutcome::Kind kind;
        // The member expected in the outcome; it stays FRAME_NOT_SET whenever the kind is Nothing
        // or End.
        AgentDown::FrameCase frame;
    } cases[] = {
        {"empty binary", Incoming{MessageKind::Binary, ""}, ReadOutcome::Kind::Nothing, AgentDown::FRAME_NOT_SET},
        {"only an unknown kind", Incoming{MessageKind::Binary, field_26}, ReadOutcome::Kind::Nothing,
         AgentDown::FRAME_NOT_SET},
        {"unknown kind then welcome", Incoming{MessageKind::Binary, field_26 + welcome}, ReadOutcome::Kind::Frame,
         AgentDown::kWelcome},
        {"text however well formed", Incoming{MessageKind::Text, welcome}, ReadOutcome::Kind::Nothing,
         AgentDown::FRAME_NOT_SET},
        {"ping", Incoming{MessageKind::Ping, ""}, ReadOutcome::Kind::Nothing, AgentDown::FRAME_NOT_SET},
        {"turn start then cancel", Incoming{MessageKind::Binary, start_then_cancel}, ReadOutcome::Kind::Frame,
         AgentDown::kTurnCancel},
        {"close", Incoming{MessageKind::Close, ""}, ReadOutcome::Kind::End, AgentDown::FRAME_NOT_SET},
        {"read failed", std::unexpected(std::string("eof")), ReadOutcome::Kind::End, AgentDown::FRAME_NOT_SET},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ReadOutcome outcome = claude_link_frames::outcome_of(c.received);
        EXPECT_EQ(outcome.kind, c.kind);
        EXPECT_EQ(outcome.frame.frame_case(), c.frame);
    }
    // Decodes again to check that the values, not just the member, come through after an unknown
    // field.
    ReadOutcome read = binary(field_26 + welcome);
    EXPECT_TRUE(read.frame.welcome().primary());
    EXPECT_EQ(read.frame.welcome().heartbeat_s(), 15u);
    EXPECT_EQ(binary(start_then_cancel).frame.turn_cancel().turn_id(), 2u);
}

TEST(ClaudeLinkFrames, PresenceOfOptionalFields) {
    // Session meta with only `pinned` false: the title and keep-awake stay absent.
    ReadOutcome meta = binary(bytes({0x6a, 0x04, 0x08, 0x01, 0x20, 0x00}));
    ASSERT_EQ(meta.kind, ReadOutcome::Kind::Frame);
    EXPECT_TRUE(meta.frame.session_meta().has_pinned());
    EXPECT_FALSE(meta.frame.session_meta().pinned());
    EXPECT_FALSE(meta.frame.session_meta().has_title());
    EXPECT_FALSE(meta.frame.session_meta().has_keep_awake());
    // The same message without the pinned field: it has to read as absent, which is different from
    // the explicit false above.
    ReadOutcome no_pin = binary(bytes({0x6a, 0x02, 0x08, 0x01}));
    EXPECT_FALSE(no_pin.frame.session_meta().has_pinned());

    // Model ask with only the effort.
    ReadOutcome model = binary(bytes({0x7a, 0x06, 0x12, 0x04, 'h', 'i', 'g', 'h'}));
    ASSERT_EQ(model.kind, ReadOutcome::Kind::Frame);
    EXPECT_EQ(model.frame.model_ask().effort(), "high");
    EXPECT_FALSE(model.frame.model_ask().has_model());
    EXPECT_FALSE(model.frame.model_ask().has_ultracode());
}

// A message that fails to decode yields Nothing rather than End, so it is ignored and not treated
// as a closed connection.
TEST(ClaudeLinkFrames, UndecodableMessagesAreDropped) {
    std::string nested_groups;
    // 101 open groups are one more than the limit of 100; the matching end groups keep the data
    // well formed, so depth is the only reason to refuse it.
    for (int i = 0; i < 101; ++i) nested_groups += bytes({0xfb, 0x01});  // start group 31 (unknown)
    for (int i = 0; i < 101; ++i) nested_groups += bytes({0xfc, 0x01});
    std::string shallow_groups;
    for (int i = 0; i < 50; ++i) shallow_groups += bytes({0xfb, 0x01});
    for (int i = 0; i < 50; ++i) shallow_groups += bytes({0xfc, 0x01});

    // Each entry breaks one rule. For the key past 32 bits, the fifth byte 0x10 is shifted by 28
    // and gives 2 to the power 32, one more than a 32-bit key can hold. For the nested message,
    // the inner length claims 5 bytes where the outer one leaves none.
    struct Case {
        const char* name;
        std::string data;
    } bad[] = {
        {"uint64 sent length-delimited", bytes({0x22, 0x03, 0x0a, 0x01, 0x07})},
        {"bool sent as fixed32", bytes({0x2a, 0x05, 0x0d, 1, 0, 0, 0})},
        {"wrong wire type two levels down", bytes({0x0a, 0x04, 0x32, 0x02, 0x09, 0x01})},
        {"string of invalid UTF-8", bytes({0x42, 0x04, 0x12, 0x02, 0xc3, 0x28})},
        {"message field sent as varint", bytes({0x0a, 0x02, 0x32, 0x01})},
        {"key past 32 bits", bytes({0x80, 0x80, 0x80, 0x80, 0x10, 0x00})},
        {"wire type 6", bytes({0x0e})},
        {"wire type 7", bytes({0x0f})},
        {"field number 0", bytes({0x00, 0x00})},
        {"length past the end", bytes({0x0a, 0x05, 0x08})},
        {"nested message past its own length", bytes({0x0a, 0x02, 0x32, 0x05, 0x08, 0x01, 0x08})},
        {"truncated varint", bytes({0x22, 0x02, 0x08, 0x80})},
        {"stray end group", bytes({0xfc, 0x01})},
        {"unclosed group", bytes({0xfb, 0x01, 0x08, 0x01})},
        {"groups past 100 levels", nested_groups},
    };
    for (const Case& c : bad) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(binary(c.data).kind, ReadOutcome::Kind::Nothing);
        EXPECT_FALSE(decode<AgentDown>(c.data));
    }
    // What the stricter check adds: libprotobuf alone keeps the mistyped field as unknown.
    AgentDown lenient;
    // Relies on the first table entry being a mistyped field; an entry with broken framing put in
    // its place would fail this parse.
    EXPECT_TRUE(lenient.ParseFromString(bad[0].data));
    // Unknown fields of every wire type are skipped, also nested groups within the limit.
    std::string skipped = shallow_groups + bytes({0xd0, 0x01, 0x05, 0xd1, 0x01, 1, 2, 3,    4,    5,    6,   7,
                                                  8,    0xd5, 0x01, 1,    2,    3, 4, 0x2a, 0x02, 0x08, 0x01});
    // The skipped bytes end with a valid role frame (0x2a), so the bye appended here must also
    // replace it as the last member of the oneof.
    ReadOutcome bye = binary(skipped + bytes({0x32, 0x02, 0x08, 0x01}));
    EXPECT_EQ(bye.frame.frame_case(), AgentDown::kBye);
    EXPECT_EQ(bye.frame.bye().reason(), 1u);
}

TEST(ClaudeLinkFrames, ZephynStepsDecode) {
    // ask 1, call 2, chunk {offset 0, data "ab", size 2}
    ReadOutcome step =
        binary(bytes({0xca, 0x01, 0x0c, 0x08, 0x01, 0x10, 0x02, 0x1a, 0x06, 0x12, 0x02, 'a', 'b', 0x18, 0x02}));
    ASSERT_EQ(step.kind, ReadOutcome::Kind::Frame);
    // The chunk leaves its offset out, which reads as the default 0; the member itself is still
    // present.
    ASSERT_TRUE(step.frame.zephyn().has_chunk());
    EXPECT_EQ(step.frame.zephyn().chunk().data(), "ab");
    EXPECT_EQ(step.frame.zephyn().call_id(), 2u);
    // Raw bytes are not text: invalid UTF-8 in a bytes field is fine.
    ReadOutcome raw = binary(bytes({0xca, 0x01, 0x06, 0x1a, 0x04, 0x12, 0x02, 0xff, 0xfe}));
    EXPECT_EQ(raw.kind, ReadOutcome::Kind::Frame);
}

// A socket whose receive() yields queued messages, as the link's socket does.
struct QueueSocket {
    std::vector<std::expected<Incoming, std::string>> queued;
    // Call it only while a message is queued, since front() needs one. The message is copied out
    // before the erase, which would otherwise destroy what the name refers to.
    boost::asio::awaitable<std::expected<Incoming, std::string>> receive() {
        auto next = queued.front();
        queued.erase(queued.begin());
        co_return next;
    }
};

TEST(ClaudeLinkFrames, ReadFrameAwaitsTheSocket) {
    QueueSocket socket;
    socket.queued.push_back(Incoming{MessageKind::Binary, bytes({0x2a, 0x02, 0x08, 0x01})});
    socket.queued.push_back(Incoming{MessageKind::Close, ""});
    boost::asio::io_context io;
    auto first = boost::asio::co_spawn(io, claude_link_frames::read_frame(socket), boost::asio::use_future);
    // run() returns once the coroutine has finished and no work is left, so get() below does not
    // wait.
    io.run();
    ReadOutcome role = first.get();
    EXPECT_EQ(role.kind, ReadOutcome::Kind::Frame);
    EXPECT_TRUE(role.frame.role().primary());
    // A context whose run() ended for lack of work stays stopped. Without the restart the second
    // run() would return at once, and get() would wait forever.
    io.restart();
    auto second = boost::asio::co_spawn(io, claude_link_frames::read_frame(socket), boost::asio::use_future);
    io.run();
    EXPECT_EQ(second.get().kind, ReadOutcome::Kind::End);
}

}  // namespace
