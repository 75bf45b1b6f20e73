/*
 * Pins the signaling messages to their exact bytes on the wire. Requests are built with the
 * client's own helpers, encoded, and compared as spaced hex; responses go the other way, from
 * spaced hex through the decoder to the kind of message they hold. The two hex helpers are each
 * other's inverse, so expected and actual bytes read alike in a failure.
 */
#include "lk-protocol/lk_protocol.hpp"

#include "lk-client/room_client.hpp"
#include "lk-client/publish.hpp"

#include <gtest/gtest.h>

namespace {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because a plain char may be negative from 0x80 up, and the
    // shift would then give a negative index. 0x90 becomes the digits 9 and 0.
    for (unsigned char c : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

std::string bytes_of(std::string_view spaced_hex) {
    std::string out;
    // Each step covers two digits and the space after them: "42 00" is read at 0 and 3 and ends at
    // 6. Empty text gives no bytes.
    for (size_t at = 0; at + 1 < spaced_hex.size() + 1; at += 3)
        out += static_cast<char>(std::stoi(std::string(spaced_hex.substr(at, 2)), nullptr, 16));
    return out;
}

livekit::SignalRequest ping(int64_t ms) {
    livekit::SignalRequest request;
    request.set_ping(ms);
    return request;
}

livekit::SignalRequest add_track(uint32_t width, uint32_t height) {
    lk_client::TrackSpec spec = lk_client::screen_track_spec();
    spec.width = width;
    spec.height = height;
    // Goes through the client's own builder, so the golden bytes cover that as well as the
    // encoding.
    return lk_client::publish::add_track_request(spec);
}

TEST(LkProtocol, RequestsEncodeToTheirGoldenBytes) {
    const std::string screen = "73 63 72 65 65 6E";
    struct Case {
        const char* name;
        livekit::SignalRequest request;
        // A field starts with its number times 8 plus the wire type: 42 is field 8 with a length,
        // 70 is field 14 as a varint. Varints put the low seven bits first, so 90 4E is 16 + 78 *
        // 128 = 10000. Ping 0 is still written because a oneof member records that it was set,
        // while a plain width or height of 0 is left out.
        std::string expected;
    } cases[] = {
        {"leave", lk_client::leave_request(), "42 02 10 01"},
        {"ping 0", ping(0), "70 00"},
        {"ping 10000", ping(10000), "70 90 4E"},
        {"add_track 2560x1662", add_track(2560, 1662),
         "22 1A 0A 06 " + screen + " 12 06 " + screen + " 18 01 20 80 14 28 FE 0C 40 03"},
        {"add_track 0x0", add_track(0, 0), "22 14 0A 06 " + screen + " 12 06 " + screen + " 18 01 40 03"},
        {"unset", livekit::SignalRequest{}, ""},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.name);
        lk_client::WsMessage message = lk_client::encode_request(std::move(c.request));
        EXPECT_EQ(message.kind, lk_client::WsMessage::Kind::Binary);
        EXPECT_EQ(hex(message.bytes), c.expected);
    }
    // Two bytes of tag and length plus 26 of content. Without a size the content is 20 bytes,
    // because width and height take three bytes each.
    EXPECT_EQ(lk_client::encode_request(add_track(2560, 1662)).bytes.size(), 28u);
    EXPECT_EQ(lk_client::encode_request(add_track(0, 0)).bytes.size(), 22u);
}

TEST(LkProtocol, DescriptionsAndTrickleCarryOnlyWhatIsSet) {
    livekit::SignalRequest answer;
    *answer.mutable_answer() = lk_client::session_description("answer", "v=0");
    // The length 0D is 13: two bytes of tag and length plus six for the type, and two plus three
    // for the text.
    EXPECT_EQ(hex(lk_client::encode_request(answer).bytes), "12 0D 0A 06 " + hex("answer") + " 12 03 " + hex("v=0"));

    livekit::SignalRequest offer;
    *offer.mutable_offer() = lk_client::session_description("offer", "sdp");
    EXPECT_EQ(hex(lk_client::encode_request(offer).bytes), "0A 0C 0A 05 " + hex("offer") + " 12 03 " + hex("sdp"));

    for (int target : {0, 1}) {
        SCOPED_TRACE(target);
        livekit::SignalRequest trickle;
        trickle.mutable_trickle()->set_candidate_init("{}");
        trickle.mutable_trickle()->set_target(target);
        // Target 0 is the default and takes no bytes, so the inner length is 4 instead of 6.
        std::string expected = target ? "1A 06 0A 02 7B 7D 10 01" : "1A 04 0A 02 7B 7D";
        EXPECT_EQ(hex(lk_client::encode_request(trickle).bytes), expected);
    }
}

TEST(LkProtocol, ResponsesDecodeByTheRuntimesRules) {
    struct Case {
        const char* name;
        std::string payload;
        bool decodes;
        // Rows that do not decode hold MESSAGE_NOT_SET only to fill the column. An empty payload
        // and one with only unknown fields do decode, and then no kind is set.
        livekit::SignalResponse::MessageCase kind;
    } cases[] = {
        {"empty payload", "", true, livekit::SignalResponse::MESSAGE_NOT_SET},
        {"answer", bytes_of("12 05 12 03 61 62 63"), true, livekit::SignalResponse::kAnswer},
        {"unknown field 7 beside a known kind", bytes_of("38 01 12 05 12 03 61 62 63"), true,
         livekit::SignalResponse::kAnswer},
        {"field 32 only", bytes_of("80 02 01"), true, livekit::SignalResponse::MESSAGE_NOT_SET},
        {"server leave", bytes_of("42 00"), true, livekit::SignalResponse::kLeave},
        {"pong", bytes_of("90 01 05"), true, livekit::SignalResponse::kPong},
        {"last kind wins", bytes_of("12 00 1A 00"), true, livekit::SignalResponse::kOffer},
        {"truncated", bytes_of("12 05 12 03 61"), false, livekit::SignalResponse::MESSAGE_NOT_SET},
        {"field number 0", bytes_of("00 01"), false, livekit::SignalResponse::MESSAGE_NOT_SET},
        {"bad varint", bytes_of("70 FF FF FF FF FF FF FF FF FF FF FF"), false,
         livekit::SignalResponse::MESSAGE_NOT_SET},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The failing rows break the wire format itself: a length of 5 with three bytes behind it,
        // a field number of 0, and a varint whose bytes all say that more follow.
        auto decoded = lk_protocol::decode_response(c.payload);
        ASSERT_EQ(decoded.has_value(), c.decodes);
        if (decoded) {
            EXPECT_EQ(decoded->message_case(), c.kind);
        }
    }
}

TEST(LkProtocol, SpeakerWithoutActiveIsNotActive) {
    // speakers_changed { speakers { sid "a" level 0.5 } }
    auto decoded = lk_protocol::decode_response(bytes_of("52 0A 0A 08 0A 01 61 15 00 00 00 3F"));
    // Reading from outside in, 52 0A is field 10 with ten bytes, 0A 08 one speaker with eight, 0A
    // 01 61 the sid, and 15 a little-endian float, 3F000000, which is 0.5. No byte stands for
    // active, so it has to read as false.
    ASSERT_TRUE(decoded);
    ASSERT_EQ(decoded->speakers_changed().speakers_size(), 1);
    EXPECT_EQ(decoded->speakers_changed().speakers(0).sid(), "a");
    EXPECT_FALSE(decoded->speakers_changed().speakers(0).active());
}

}  // namespace
