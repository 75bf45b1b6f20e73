/*
 * Checks how ICE candidates cross the signaling channel in both directions. Local candidates are
 * turned into compact JSON, wrapped in a trickle request and queued as WebSocket messages;
 * received JSON is read back under strict rules. No event loop runs here: sending puts the message
 * in the queue before it returns, so the tests can look at the queue right away.
 */
#include "lk-client/signaling.hpp"

#include <gtest/gtest.h>

namespace {

using lk_client::webrtc::LocalCandidate;

// The attribute without its "candidate:" prefix. The tests add the prefix where they need it.
const std::string host = "1 1 UDP 2122260223 127.0.0.1 50000 typ host";

// Uses EXPECT and not ASSERT, because gtest's fatal checks need a function that returns void.
// After a failed parse the caller compares against what was left in the request.
livekit::TrickleRequest decode_trickle(const lk_client::WsMessage& message) {
    livekit::SignalRequest request;
    EXPECT_TRUE(request.ParseFromString(message.bytes));
    EXPECT_EQ(request.message_case(), livekit::SignalRequest::kTrickle);
    return request.trickle();
}

TEST(LkTrickle, CandidateJsonIsCompactInKeyOrder) {
    // The quotes inside the candidate have to come out escaped. An empty sdpMid stays an empty
    // string and is not turned into null.
    lk_client::webrtc::IceCandidateInit init{"candidate:" + host + " \"q\"", "", 0, std::nullopt};
    EXPECT_EQ(*lk_client::signaling::candidate_json(init),
              R"({"candidate":"candidate:1 1 UDP 2122260223 127.0.0.1 50000 typ host \"q\"","sdpMid":"",)"
              R"("sdpMLineIndex":0,"usernameFragment":null})");
    // Absent fields are written as null and not left out, so the four keys are there in both
    // results.
    lk_client::webrtc::IceCandidateInit nulls{"candidate:x", std::nullopt, std::nullopt, "frag"};
    EXPECT_EQ(*lk_client::signaling::candidate_json(nulls),
              R"({"candidate":"candidate:x","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":"frag"})");
}

TEST(LkTrickle, EachLocalCandidateBecomesOneRequestForItsTarget) {
    for (int32_t target : {0, 1}) {
        SCOPED_TRACE(target);
        auto [sender, receiver] = lk_client::sync::Queue<lk_client::WsMessage>::make();
        // With or without the prefix, the JSON must hold it exactly once. The 3 passed beside the
        // attribute does not reach the message either: sdpMLineIndex is 0 in both.
        for (const std::string& attribute : {host, "candidate:" + host})
            lk_client::signaling::send_trickle(LocalCandidate{attribute, 3}, sender, target);
        // Neither the end of gathering nor an empty attribute may put a message in the queue; the
        // two candidates above stay the only ones.
        lk_client::signaling::send_trickle(std::nullopt, sender, target);
        lk_client::signaling::send_trickle(LocalCandidate{"", 0}, sender, target);
        for (int i = 0; i < 2; ++i) {
            auto message = receiver.try_receive();
            ASSERT_TRUE(message);
            auto trickle = decode_trickle(*message);
            EXPECT_EQ(trickle.target(), target);
            EXPECT_FALSE(trickle.final());
            EXPECT_EQ(trickle.candidate_init(), R"({"candidate":"candidate:)" + host +
                                                    R"(","sdpMid":"","sdpMLineIndex":0,"usernameFragment":null})");
            // The publisher's target is 0, so it is not on the wire.
            EXPECT_EQ(message->bytes.ends_with(std::string("\x10\x01", 2)), target == 1);
        }
        EXPECT_FALSE(receiver.try_receive()) << "end of gathering and empty candidates send nothing";
    }
}

TEST(LkTrickle, ASendAfterTheClientIsGoneIsDropped) {
    auto [sender, receiver] = lk_client::sync::Queue<lk_client::WsMessage>::make();
    { auto gone = std::move(receiver); }
    // The receiver was moved into a scope that has ended, so the queue has no reader. The call
    // returns nothing to check; it only must not throw.
    lk_client::signaling::send_trickle(LocalCandidate{host, 0}, sender, 1);
    // Shows that the queue really was closed when the candidate was sent.
    EXPECT_FALSE(sender.send({}));
}

TEST(LkTrickle, ReceivedCandidatesAreReadStrictly) {
    struct Case {
        const char* name;
        const char* text;
        bool valid;
        // Both expectations matter only in valid rows; the invalid ones leave them empty.
        std::optional<std::string> mid;
        std::optional<uint16_t> index;
    } cases[] = {
        {"full", R"({"candidate":"candidate:a","sdpMid":"0","sdpMLineIndex":2,"usernameFragment":"u"})", true, "0", 2},
        {"nulls", R"({"candidate":"candidate:a","sdpMid":null,"sdpMLineIndex":null,"usernameFragment":null})", true,
         std::nullopt, std::nullopt},
        {"only candidate", R"({"candidate":"candidate:a"})", true, std::nullopt, std::nullopt},
        {"extra key", R"({"candidate":"candidate:a","future":{"x":[1]},"sdpMid":"1"})", true, "1", std::nullopt},
        {"missing candidate", R"({"sdpMid":"0"})", false, {}, {}},
        {"null candidate", R"({"candidate":null})", false, {}, {}},
        {"duplicate key", R"({"candidate":"candidate:a","candidate":"candidate:b"})", false, {}, {}},
        {"duplicate optional key", R"({"candidate":"candidate:a","sdpMid":"0","sdpMid":"1"})", false, {}, {}},
        {"wrong kind of candidate", R"({"candidate":5})", false, {}, {}},
        {"wrong kind of index", R"({"candidate":"candidate:a","sdpMLineIndex":"0"})", false, {}, {}},
        {"negative index", R"({"candidate":"candidate:a","sdpMLineIndex":-1})", false, {}, {}},
        {"index past 16 bits", R"({"candidate":"candidate:a","sdpMLineIndex":65536})", false, {}, {}},
        {"fraction index", R"({"candidate":"candidate:a","sdpMLineIndex":1.5})", false, {}, {}},
        {"wrong kind of fragment", R"({"candidate":"candidate:a","usernameFragment":true})", false, {}, {}},
        {"not an object", R"(["candidate:a"])", false, {}, {}},
        {"not json", R"({"candidate":)", false, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Unknown keys are skipped, whatever they nest, while a repeated known key is an error and
        // not a case of the last one winning. The index has to be a whole number that fits 16
        // bits, so 65535 would be the largest and 65536 is refused.
        auto read = lk_client::signaling::read_candidate_json(c.text);
        ASSERT_EQ(read.has_value(), c.valid);
        // That the refusal was expected is settled by the check above, and there are no fields to
        // compare.
        if (!read) continue;
        // The valid rows all use this same candidate text, so it needs no column of its own.
        EXPECT_EQ(read->candidate, "candidate:a");
        EXPECT_EQ(read->sdp_mid, c.mid);
        EXPECT_EQ(read->sdp_mline_index, c.index);
    }
}

}  // namespace
