/*
 * Checks the parts around a room client that need no server: the WebRTC set-up (codecs, feedback,
 * header extensions, stages), the screen track's description, the default room handlers, the URL
 * and label checks, and the channels that tasks talk over. Most checks compare whole lists, so
 * order and duplicates count as much as content. Coroutines run on the shared runtime::io() while
 * the test thread blocks on a future, so a test body reads as plain sequential code.
 */
#include "lk-client/room_client.hpp"

#include "support/waits.hpp"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

namespace {

using lk_client::MediaKind;
using lk_client::RtcpFeedback;
using namespace std::chrono_literals;

// Must be called from a thread that does not itself run runtime::io(), since it blocks until the
// coroutine's result is there. An exception thrown in the body comes out of get().
template <typename T>
T run_to_end(boost::asio::awaitable<T> body) {
    auto result = boost::asio::co_spawn(runtime::io(), std::move(body), boost::asio::use_future);
    EXPECT_EQ(result.wait_for(test_support::wait_limit), std::future_status::ready) << "the task did not finish";
    return result.get();
}

TEST(LkApi, CodecsFeedbackAndExtensionsAfterSetUp) {
    lk_client::ApiConfig api = lk_client::new_api();
    ASSERT_EQ(api.codecs.size(), 15u);
    // The payload types are compared as a list in registration order. 127 stands in it twice,
    // which a set or a sorted comparison would hide.
    std::vector<int> payload_types;
    for (const auto& codec : api.codecs) payload_types.push_back(codec.payload_type);
    EXPECT_EQ(payload_types, (std::vector<int>{111, 9, 0, 8, 96, 98, 100, 102, 127, 125, 108, 127, 123, 41, 116}));

    // The lookup goes by capability and not by payload type: what the screen track asks for, with
    // its empty feedback list, has to lead to the entry with payload type 125.
    const lk_client::CodecEntry* h264 = api.find(lk_client::screen_track_spec().codec);
    ASSERT_NE(h264, nullptr);
    EXPECT_EQ(h264->payload_type, 125);
    // The nack pair appears twice because feedback is appended without removing duplicates. The
    // last three entries are the same ones that make up the whole list of the last codec below.
    EXPECT_EQ(h264->capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"goog-remb", ""},
                                                                         {"ccm", "fir"},
                                                                         {"nack", ""},
                                                                         {"nack", "pli"},
                                                                         {"nack", ""},
                                                                         {"nack", "pli"},
                                                                         {"transport-cc", ""}}));
    // The first codec gets transport-cc alone; the nack entries do not reach it.
    EXPECT_EQ(api.codecs[0].capability.rtcp_feedback, (std::vector<RtcpFeedback>{{"transport-cc", ""}}));
    EXPECT_EQ(api.codecs.back().capability.rtcp_feedback,
              (std::vector<RtcpFeedback>{{"nack", ""}, {"nack", "pli"}, {"transport-cc", ""}}));

    ASSERT_EQ(api.header_extensions.size(), 2u);
    EXPECT_EQ(api.header_extensions[0].uri, lk_client::audio_level_uri);
    // The two extensions differ in reach: audio level is for audio only, transport-cc for both
    // kinds.
    EXPECT_TRUE(api.header_extensions[0].audio);
    EXPECT_FALSE(api.header_extensions[0].video);
    EXPECT_EQ(api.header_extensions[1].uri, lk_client::transport_cc_uri);
    EXPECT_TRUE(api.header_extensions[1].audio && api.header_extensions[1].video);

    using lk_client::Stage;
    EXPECT_EQ(api.stages, (std::vector<Stage>{Stage::NackResponder, Stage::NackGenerator, Stage::ReceiverReports,
                                              Stage::SenderReports, Stage::TransportCcReceiver}));
}

TEST(LkApi, TwoApisAreIndependent) {
    lk_client::ApiConfig first = lk_client::new_api();
    lk_client::ApiConfig second = lk_client::new_api();
    // Both changes go to the first configuration after the second was made, so a table shared
    // between them would show up in the second one's counts.
    first.add_feedback(MediaKind::Video, {"extra", ""});
    first.register_codec({{"video/X", 90000, 0, "", {}}, 99, MediaKind::Video});
    EXPECT_EQ(second.codecs.size(), 15u);
    // Index 4 is payload type 96, a codec whose feedback list has seven entries from the start;
    // the extra entry must not make it eight.
    EXPECT_EQ(second.codecs[4].capability.rtcp_feedback.size(), 7u);
}

TEST(LkHandlers, ScreenSpecAndStreamId) {
    lk_client::TrackSpec spec = lk_client::screen_track_spec();
    EXPECT_EQ(spec.track_id, "screen");
    EXPECT_EQ(spec.name, "screen");
    EXPECT_EQ(spec.codec.mime_type, "video/H264");
    EXPECT_EQ(spec.codec.clock_rate, 90000u);
    EXPECT_EQ(spec.codec.channels, 0);
    EXPECT_EQ(spec.codec.sdp_fmtp_line, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    EXPECT_TRUE(spec.codec.rtcp_feedback.empty());
    // Type and source are plain numbers here and go on the wire as such: the golden add_track
    // bytes in the protocol test carry them as 18 01 and 40 03.
    EXPECT_EQ(spec.track_type, 1);
    EXPECT_EQ(spec.source, 3);
    // The description starts without a size. Whoever publishes fills in width and height on its
    // copy, and a size left at zero is not sent at all.
    EXPECT_EQ(spec.width, 0u);
    EXPECT_EQ(spec.height, 0u);
    EXPECT_EQ(lk_client::stream_id_of(spec.track_id), "stream-screen");
    // The track has to report back exactly the ids it was made with, since both are derived from
    // the one track id.
    auto track = lk_client::webrtc::make_local_track(spec.codec, spec.track_id, lk_client::stream_id_of(spec.track_id));
    EXPECT_EQ(track->id(), "screen");
    EXPECT_EQ(track->stream_id(), "stream-screen");
}

TEST(LkHandlers, ReliableLabel) {
    struct Case {
        const char* label;
        // Only the exact label counts. The false rows each miss it in one way: other case, last
        // letter cut off, something appended, or the leading underscore gone.
        bool reliable;
    } cases[] = {{"_reliable", true}, {"_Reliable", false}, {"_reliabl", false}, {"_reliable_", false},
                 {"_lossy", false},   {"", false},          {"reliable", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(lk_client::is_reliable_label(c.label), c.reliable);
    }
}

TEST(LkHandlers, ParticipantEntriesKeepOrderAndTracks) {
    EXPECT_TRUE(lk_client::participant_entries({}).empty());
    std::vector<livekit::ParticipantInfo> list(2);
    list[0].set_sid("PA");
    list[0].set_identity("alice");
    list[1].set_sid("PB");
    list[1].set_identity("bob");
    // add_tracks returns a pointer into the message, which keeps ownership, so the same variable
    // can be pointed at the second track afterwards.
    auto* track = list[1].add_tracks();
    track->set_sid("TR1");
    track->set_type(1);
    track = list[1].add_tracks();
    track->set_sid("TR2");
    // Zero is the proto3 default and cannot be told from an unset type; the entry still has to
    // list the track, as TR2 with 0.
    track->set_type(0);
    auto entries = lk_client::participant_entries(list);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].sid, "PA");
    EXPECT_EQ(entries[0].identity, "alice");
    EXPECT_TRUE(entries[0].tracks.empty());
    EXPECT_EQ(entries[1].sid, "PB");
    EXPECT_EQ(entries[1].tracks, (std::vector<std::pair<std::string, int32_t>>{{"TR1", 1}, {"TR2", 0}}));
    // Besides the extracted fields the entry carries the participant's full message.
    EXPECT_EQ(entries[1].info.identity(), "bob");
}

// A room without handlers of its own answers from the media threads and the io_context at once: every call
// of every default handler, from several threads started together, returns (a track's task finishes) and
// throws nothing.
TEST(LkHandlers, DefaultsTakeAnyNumberOfCallsConcurrently) {
    const auto handlers = lk_client::RoomHandlers::defaults();
    // The handlers are dereferenced without a check in the threads below, so all three have to be
    // present before any thread starts.
    ASSERT_TRUE(handlers.on_track && handlers.on_data && handlers.on_participants);
    constexpr int thread_count = 4;
    constexpr int calls = 100;
    struct Answers {
        std::atomic<int> data{0};
        std::atomic<int> participants{0};
        std::atomic<int> tracks{0};
        std::atomic<int> failures{0};
    } answers;
    // Without the latch the first thread could be through its calls before the last one is
    // created, and nothing would overlap.
    std::latch together(thread_count);
    std::vector<std::thread> threads;
    for (int i = 0; i < thread_count; ++i)
        threads.emplace_back([&] {
            together.arrive_and_wait();
            for (int n = 0; n < calls; ++n) {
                try {
                    (*handlers.on_data)(n % 2 == 0, "payload");
                    // Counted only after the call has returned, so a call that throws leaves its
                    // counter short and raises the failures instead.
                    ++answers.data;
                    (*handlers.on_participants)(std::vector<lk_client::ParticipantEntry>(1));
                    ++answers.participants;
                    // The track handler returns a coroutine. Spawning it on runtime::io() puts
                    // load on the io_context while the other two handlers are called straight from
                    // these threads.
                    auto track =
                        boost::asio::co_spawn(runtime::io(),
                                              (*handlers.on_track)(std::make_shared<lk_client::webrtc::RemoteTrack>(),
                                                                   std::make_shared<lk_client::webrtc::RtpReceiver>()),
                                              boost::asio::use_future);
                    // A task that hangs is counted and left behind; get() would block the thread,
                    // and the join below with it.
                    if (track.wait_for(test_support::wait_limit) != std::future_status::ready) {
                        ++answers.failures;
                        continue;
                    }
                    // Rethrows what the task threw, so that it lands in the catch below.
                    track.get();
                    ++answers.tracks;
                } catch (...) {
                    ++answers.failures;
                }
            }
        });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(answers.failures.load(), 0);
    // Four threads with 100 calls each make 400 for each counter.
    EXPECT_EQ(answers.data.load(), thread_count * calls);
    EXPECT_EQ(answers.participants.load(), thread_count * calls);
    EXPECT_EQ(answers.tracks.load(), thread_count * calls);
}

TEST(LkHandlers, LoopbackUrls) {
    struct Case {
        const char* url;
        bool loopback;
    } cases[] = {{"ws://127.0.0.1:7880/rtc?access_token=t", true},
                 {"ws://localhost/rtc", true},
                 {"ws://[::1]:80/rtc", true},
                 {"wss://room.example.com/rtc", false},
                 {"wss://10.0.0.1/rtc", false},
                 {"not a url", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(lk_client::is_loopback_url(c.url), c.loopback);
    }
}

TEST(LkSync, QueueEndsWhenTheLastSenderGoes) {
    auto [sender, receiver] = lk_client::Outgoing::make();
    // A copy is a sender of its own: the queue stays open until both have been released.
    auto copy = sender;
    ASSERT_TRUE(sender.send({lk_client::WsMessage::Kind::Binary, "a"}));
    ASSERT_TRUE(copy.send({lk_client::WsMessage::Kind::Close, {}}));
    sender.release();
    copy.release();
    // The lambda is called at once, but its coroutine goes on using the captures. That holds
    // because the temporary closure lives until the end of the full statement, and run_to_end
    // blocks within it.
    auto drained = run_to_end([&]() -> boost::asio::awaitable<int> {
        // The loop stops only at an empty result, so coming to an end at all shows that the queue
        // ended, and the count shows that messages sent before the release were not lost.
        int count = 0;
        while (co_await receiver.receive()) ++count;
        co_return count;
    }());
    EXPECT_EQ(drained, 2);
}

TEST(LkSync, WatchWakesEveryReceiverOncePerChange) {
    auto [sender, first] = lk_client::sync::Watch<bool>::make(false);
    // Subscribed before the change, so that one modify has two receivers to wake.
    auto second = sender.subscribe();
    sender.modify([](bool& value) { value = true; });
    EXPECT_TRUE(run_to_end(first.changed()));
    EXPECT_TRUE(run_to_end(second.changed()));
    EXPECT_TRUE(first.borrow());
    sender.release();
    // The change to true was already seen by the first wait. With no new change and no sender
    // left, the wait ends with false instead of hanging.
    EXPECT_FALSE(run_to_end(first.changed()));
    EXPECT_FALSE(first.has_sender());
}

TEST(LkSync, SignalKeepsOnePending) {
    auto [sender, receiver] = lk_client::sync::Signal::make();
    EXPECT_TRUE(sender.try_send());
    // Refused because one signal is already pending. The receiver still gets that one, so a caller
    // may ignore the result.
    EXPECT_FALSE(sender.try_send());
    EXPECT_TRUE(receiver.try_receive());
    EXPECT_FALSE(receiver.try_receive());
}

}  // namespace
