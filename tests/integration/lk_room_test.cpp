// The media room client against the loopback room: a real signal server and a second webrtcbin that
// receives, decodes and counts the published H.264 video. Everything stays on 127.0.0.1.

#include "lk-client/room_client.hpp"
#include "lk-client/publish.hpp"

#include "support/h264_source.hpp"
#include "support/media_room.hpp"
#include "support/sockets.hpp"
#include "support/temp_home.hpp"
#include "support/told_failures.hpp"
#include "support/waits.hpp"
#include "support/ws_server.hpp"

#include <atomic>
#include <future>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::MediaRoom;

// Drives the room client through connecting, publishing, receiving, failing and closing, against a
// loopback media room or a bare scripted WebSocket server. Client calls are coroutines that run()
// starts on the shared runtime while the test thread blocks for the result. Callbacks arrive on
// other threads, so tests collect what they saw under a mutex and poll with a time limit instead
// of expecting it at once. The room records each request it receives, and most checks on order and
// content read that record.
template <typename T>
T run(asio::awaitable<T> body) {
    // The future carries the result, or an exception thrown by the coroutine, back to the calling
    // thread. That thread blocks here, so run() must not be called from the thread that drives
    // runtime::io().
    auto result = asio::co_spawn(runtime::io(), std::move(body), asio::use_future);
    EXPECT_EQ(result.wait_for(test_support::wait_limit), std::future_status::ready) << "the task did not finish";
    return result.get();
}

// What the room handlers saw.
struct RoomSeen {
    // Guards both lists: the handlers fill them from the client's threads while the test thread
    // reads.
    std::mutex mutex;
    // One entry per call, in order of arrival, so a test can tell the list sent with the join
    // (index 0) from a later update (index 1).
    std::vector<std::vector<lk_client::ParticipantEntry>> participant_lists;
    std::vector<std::pair<bool, std::string>> data;

    // Starts from the defaults and replaces just the two handlers that record. Both capture this
    // object, so it has to outlive the client that holds them; the tests declare it before they
    // connect.
    lk_client::RoomHandlers handlers() {
        lk_client::RoomHandlers handlers = lk_client::RoomHandlers::defaults();
        handlers.on_participants = std::make_shared<const lk_client::RoomHandlers::OnParticipants>(
            [this](std::vector<lk_client::ParticipantEntry> list) {
                std::lock_guard lock(mutex);
                participant_lists.push_back(std::move(list));
            });
        handlers.on_data =
            std::make_shared<const lk_client::RoomHandlers::OnData>([this](bool reliable, std::string payload) {
                std::lock_guard lock(mutex);
                data.emplace_back(reliable, std::move(payload));
            });
        return handlers;
    }
};

// Lists the requests by kind in the order the room got them. Trickled candidates are left out
// because they turn up whenever gathering finds them and would make the order differ from run to
// run.
std::vector<livekit::SignalRequest::MessageCase> kinds(const std::vector<livekit::SignalRequest>& requests) {
    std::vector<livekit::SignalRequest::MessageCase> out;
    for (const auto& request : requests)
        if (request.message_case() != livekit::SignalRequest::kTrickle) out.push_back(request.message_case());
    return out;
}

bool has(const std::vector<livekit::SignalRequest>& requests, livekit::SignalRequest::MessageCase kind) {
    for (const auto& request : requests)
        if (request.message_case() == kind) return true;
    return false;
}

// Per audio or video section of an SDP text, in order: its "a=msid:" values, and the msid of its "a=ssrc:"
// lines.
struct SectionIds {
    std::vector<std::string> msid;
    std::vector<std::string> ssrc_msid;
};

// Reads the text line by line and files each id under the section opened by the last "m=" line.
// Lines before the first section belong to the whole session and are skipped. For example,
// "a=msid:stream-screen screen" under "m=video" adds "stream-screen screen" to that section's msid
// list.
std::vector<SectionIds> section_ids(const std::string& sdp) {
    std::vector<SectionIds> sections;
    bool in_media = false;
    std::istringstream lines(sdp);
    for (std::string line; std::getline(lines, line);) {
        // SDP lines end in CRLF and getline strips only the line feed, so without this each id
        // would keep a trailing carriage return and match nothing.
        if (line.ends_with('\r')) line.pop_back();
        if (line.starts_with("m=")) {
            // Another kind of section, such as the data channel's "m=application", turns
            // collecting off until the next audio or video one. The result therefore has one entry
            // per media track section.
            in_media = line.starts_with("m=audio ") || line.starts_with("m=video ");
            if (in_media) sections.emplace_back();
            continue;
        }
        if (!in_media) continue;
        // The attribute sits after the ssrc number, as in "a=ssrc:1 msid:s t". The search text is
        // six characters with its leading space, so adding 6 to the position leaves "s t".
        const size_t ssrc_msid = line.find(" msid:");
        if (line.starts_with("a=msid:")) sections.back().msid.push_back(line.substr(7));
        else if (line.starts_with("a=ssrc:") && ssrc_msid != std::string::npos)
            sections.back().ssrc_msid.push_back(line.substr(ssrc_msid + 6));
    }
    return sections;
}

// The SDP of the first offer the room got.
std::string offer_sdp(const MediaRoom& room) {
    for (const auto& request : room.requests())
        if (request.message_case() == livekit::SignalRequest::kOffer) return request.offer().sdp();
    // Empty when no offer has arrived, so a test waits for the offer, or for something that
    // depends on it, before it looks inside.
    return {};
}

constexpr uint16_t upnp_port = 1900;

// A HOME of the test's own, for what the room's and the client's GStreamer and GLib keep there; the plugin
// registry is the one the tests share in the build folder (GST_REGISTRY_1_0, tests/CMakeLists.txt).
class LkRoom : public ::testing::Test {
protected:
    test_support::TempHome m_home;
};

TEST_F(LkRoom, PublishesH264ThatTheRoomDecodesAndLeavesCleanly) {
    // The count covers the whole process, so the end of the test compares with this starting value
    // and not with zero.
    const int open_at_start = lk_client::webrtc::open_peer_connections();
    MediaRoom room;
    RoomSeen seen;
    auto connected = run(lk_client::connect(room.url(), seen.handlers()));
    ASSERT_TRUE(connected) << connected.error();
    std::shared_ptr<lk_client::SignalClient> client = *connected;

    // The token travels in the query only.
    ASSERT_TRUE(room.wait_until([&] { return !room.upgrades().empty(); }));
    EXPECT_EQ(room.upgrades()[0].target, "/rtc?access_token=tok&auto_subscribe=0");
    EXPECT_EQ(room.upgrades()[0].headers.count("authorization"), 0u);

    // The subscriber answers the room's offer and gets the room's data channel.
    ASSERT_TRUE(room.wait_until([&] { return has(room.requests(), livekit::SignalRequest::kAnswer); }));
    // Sent only after the answer is in, since the data channel exists only once the room and the
    // subscriber have negotiated it.
    ASSERT_TRUE(room.send_data("hello"));
    ASSERT_TRUE(room.wait_until([&] {
        std::lock_guard lock(seen.mutex);
        return !seen.data.empty();
    }));
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.data[0], std::make_pair(true, std::string("hello")));
        ASSERT_FALSE(seen.participant_lists.empty());
        ASSERT_EQ(seen.participant_lists[0].size(), 1u);
        EXPECT_EQ(seen.participant_lists[0][0].identity, "viewer");
    }

    lk_client::TrackSpec spec = lk_client::screen_track_spec();
    // The size announced for the track matches the 320 by 240 pictures that the source below
    // produces.
    spec.width = 320;
    spec.height = 240;
    std::vector<lk_client::TrackSpec> specs{spec};
    auto published = run(lk_client::publish::publish(*client, specs));
    ASSERT_TRUE(published) << published.error();
    ASSERT_EQ(published->size(), 1u);
    lk_client::publish::PublishedTrack track = (*published)[0];
    EXPECT_EQ(track.track->stream_id(), "stream-screen");
    // Media starts only after the publisher is connected; packets written earlier would have no
    // connection to travel on.
    ASSERT_TRUE(run(lk_client::publish::wait_connected(*client, 300)));

    // The callback holds the track by reference and runs while the source does, so the track is
    // declared first and the source is stopped before the client closes.
    test_support::H264Source source(
        320, 240, 30, [&](std::span<const uint8_t> packet, bool) { (void)track.track->write_rtp(packet); });
    source.start();
    ASSERT_TRUE(room.wait_until([&] { return room.decoded_frames() >= 30; })) << room.rtp_packets() << " packets";

    // The room decoded the track of an offer that names it as its add-track request does.
    EXPECT_NE(offer_sdp(room).find("\r\na=msid:stream-screen screen\r\n"), std::string::npos) << offer_sdp(room);
    // Both connections gathered, and media flows: no port mapping was asked of the router, so nothing of
    // this process holds the UPnP port.
    EXPECT_EQ(test_support::udp_sockets_on_port(::getpid(), upnp_port), 0);

    // A key-frame request from the room reaches the track's channel.
    ASSERT_TRUE(room.wait_until([&] {
        // The request is repeated on each poll, so one that arrives too early or is lost does not
        // fail the test. A single one reaching the channel ends the wait.
        room.request_key_frame();
        return track.key_frames->try_receive();
    }));

    // Participant update and speakers after the track was announced.
    ASSERT_TRUE(room.wait_until([&] { return client->speakers.borrow() == std::vector<std::string>{"PA_other"}; }));
    {
        std::lock_guard lock(seen.mutex);
        // The first list came with the join and the second with the update that followed the
        // announcement. Only the second can name the published track.
        ASSERT_GE(seen.participant_lists.size(), 2u);
        ASSERT_EQ(seen.participant_lists[1].size(), 1u);
        EXPECT_EQ(seen.participant_lists[1][0].tracks,
                  (std::vector<std::pair<std::string, int32_t>>{{"TR_screen", 1}}));
    }
    // The track is announced before the offer that carries it.
    auto sent = kinds(room.requests());
    auto add = std::find(sent.begin(), sent.end(), livekit::SignalRequest::kAddTrack);
    auto offer = std::find(sent.begin(), sent.end(), livekit::SignalRequest::kOffer);
    ASSERT_NE(add, sent.end());
    EXPECT_LT(add, offer);

    // A loopback room's connections offer 127.0.0.1 host candidates only.
    int candidates = 0;
    for (const auto& request : room.requests()) {
        if (request.message_case() != livekit::SignalRequest::kTrickle) continue;
        ++candidates;
        EXPECT_NE(request.trickle().candidate_init().find(" 127.0.0.1 "), std::string::npos)
            << request.trickle().candidate_init();
        EXPECT_NE(request.trickle().candidate_init().find("typ host"), std::string::npos);
    }
    EXPECT_GT(candidates, 0);

    source.stop();
    run(lk_client::close(*client));
    EXPECT_TRUE(room.wait_until([&] { return room.left() && room.socket_ended(); }));
    // The client's Close carries no code and no reason.
    const std::optional<test_support::WsClose> client_close = room.client_close();
    ASSERT_TRUE(client_close.has_value()) << "the socket ended without a Close";
    EXPECT_EQ(client_close->code, 0);
    EXPECT_EQ(client_close->reason, "");
    EXPECT_EQ(client->subscriber->connection_state(), lk_client::webrtc::ConnectionState::Closed);
    EXPECT_EQ(lk_client::webrtc::open_peer_connections(), open_at_start) << "close closes both connections";
    EXPECT_FALSE(run(track.key_frames->receive())) << "the watcher ended with the publisher";
    auto closed = client->closed;
    // The flag may already be set when close returns. Looking at it first avoids waiting for a
    // change that has already happened; the wait is needed only when the reader is still
    // finishing.
    EXPECT_TRUE(closed.borrow() || run(closed.changed()));
    EXPECT_TRUE(closed.borrow());
    // A second close still returns.
    run(lk_client::close(*client));
}

// A scripted server: runs `script` on the connection, then waits for the client to go.
test_support::WsServer scripted(std::function<void(test_support::WsConnection&)> script, int status = 101) {
    // The first callback picks the HTTP status that answers the upgrade: 101 accepts it, and a
    // test passes another one, such as 403, to turn the client away. The script is copied into the
    // server, but whatever it captures by reference must outlive that server.
    return test_support::WsServer(
        [status](const test_support::WsUpgrade&) { return status; },
        [script](const test_support::WsUpgrade&, test_support::WsConnection& socket) { script(socket); });
}

std::string encoded(const livekit::SignalResponse& response) {
    std::string bytes;
    response.SerializeToString(&bytes);
    return bytes;
}

// Keeps the order and any repeated ids of the list, so a test can send several changes for one
// speaker in a single message.
livekit::SignalResponse speakers(std::vector<std::pair<std::string, bool>> list) {
    livekit::SignalResponse response;
    for (auto& [sid, active] : list) {
        auto* speaker = response.mutable_speakers_changed()->add_speakers();
        speaker->set_sid(sid);
        speaker->set_active(active);
    }
    return response;
}

using test_support::eventually;

// Polls until the client's closed flag is set, and gives false if the time limit passes first.
bool wait_closed(lk_client::SignalClient& client) {
    return eventually([&] { return client.closed.borrow(); });
}

TEST_F(LkRoom, TheSubscriberReportsTheRoomsVideoTrack) {
    MediaRoom::Options options;
    options.video_to_subscriber = true;
    MediaRoom room(options);
    std::mutex mutex;
    std::vector<lk_client::webrtc::RemoteTrack> tracks;
    lk_client::RoomHandlers handlers = lk_client::RoomHandlers::defaults();
    handlers.on_track = std::make_shared<const lk_client::RoomHandlers::OnTrack>(
        [&](std::shared_ptr<lk_client::webrtc::RemoteTrack> track,
            std::shared_ptr<lk_client::webrtc::RtpReceiver>) -> asio::awaitable<void> {
            // The lock is taken in a coroutine body that never suspends, so it is released on the
            // thread that took it.
            std::lock_guard lock(mutex);
            tracks.push_back(*track);
            co_return;
        });
    auto connected = run(lk_client::connect(room.url(), handlers));
    ASSERT_TRUE(connected) << connected.error();
    ASSERT_TRUE(room.wait_until([&] { return has(room.requests(), livekit::SignalRequest::kAnswer); }));
    ASSERT_TRUE(room.wait_until([&] {
        std::lock_guard lock(mutex);
        return !tracks.empty();
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(tracks[0].kind, "video");
        EXPECT_EQ(tracks[0].codec, "H264");
    }
    // The answer takes the API's feedback for the offered codec.
    std::string answer;
    // A later answer replaces an earlier one here, so the checks below look at the last answer the
    // client sent.
    for (const auto& request : room.requests())
        if (request.message_case() == livekit::SignalRequest::kAnswer) answer = request.answer().sdp();
    EXPECT_NE(answer.find("m=video"), std::string::npos);
    EXPECT_NE(answer.find("H264/90000"), std::string::npos) << answer;
    run(lk_client::close(**connected));
}

TEST_F(LkRoom, ConnectPassesOnTheSocketsError) {
    auto refusing = scripted([](test_support::WsConnection&) {}, 403);
    auto refused = run(lk_client::connect(refusing.url("/rtc?access_token=t"), lk_client::RoomHandlers::defaults()));
    EXPECT_FALSE(refused);
    std::string gone_url;
    {
        // The server lives only inside this block. Its address is kept, so the attempt below goes
        // to a port where nobody listens any more, which is a different failure from the refused
        // upgrade above.
        auto gone = scripted([](test_support::WsConnection&) {});
        gone_url = gone.url("/rtc");
    }
    auto unanswered = run(lk_client::connect(gone_url, lk_client::RoomHandlers::defaults()));
    EXPECT_FALSE(unanswered);
}

TEST_F(LkRoom, BadInputIsDroppedAndTheReaderGoesOn) {
    // Set by the test thread and read by the server's script, hence atomic. It is declared before
    // the server because the script captures it by reference.
    std::atomic<bool> finish{false};
    auto server = scripted([&](test_support::WsConnection& socket) {
        livekit::SignalResponse answer;  // no publisher yet: dropped
        answer.mutable_answer()->set_sdp("v=0\r\n");
        livekit::SignalResponse unknown_target;
        unknown_target.mutable_trickle()->set_candidate_init(
            R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})");
        // The signal protocol has two targets, 0 for the publisher and 1 for the subscriber, so 7
        // names neither of them.
        unknown_target.mutable_trickle()->set_target(7);
        livekit::SignalResponse duplicate;
        // The same key appears twice in one JSON object. The target is the subscriber, which does
        // exist, so the doubled key is what is wrong with this message.
        duplicate.mutable_trickle()->set_candidate_init(R"({"candidate":"candidate:a","candidate":"candidate:b"})");
        duplicate.mutable_trickle()->set_target(1);
        // The target is left unset and so reads as 0, the publisher, which does not exist before
        // anything is published.
        livekit::SignalResponse publisher_trickle;
        publisher_trickle.mutable_trickle()->set_candidate_init(
            R"({"candidate":"candidate:1 1 UDP 1 127.0.0.1 9 typ host"})");
        livekit::SignalResponse bad_offer;
        bad_offer.mutable_offer()->set_sdp("not sdp");
        livekit::SignalResponse server_leave;
        server_leave.mutable_leave()->set_reason(2);
        livekit::SignalResponse join;
        join.mutable_join()->add_other_participants()->set_identity("viewer");
        // The order matters: the join comes last, so the participant list it produces shows that
        // the reader got through everything before it. The speakers message follows the bad input
        // and shows that later messages still take effect.
        for (const std::string& bytes :
             {std::string("\xff\xff\xff"), std::string("\x80\x02\x01", 3), encoded(answer), encoded(unknown_target),
              encoded(duplicate), encoded(publisher_trickle), encoded(bad_offer), encoded(server_leave),
              encoded(speakers({{"A", true}, {"B", true}, {"A", false}, {"B", true}})), encoded(join)})
            socket.write(bytes);
        // Keeps the connection open, discarding what the client sends. If the script returned at
        // once, the check that the client is still open could meet a closed socket.
        while (!finish && socket.read()) {
        }
    });
    RoomSeen seen;
    auto connected = run(lk_client::connect(server.url("/rtc"), seen.handlers()));
    ASSERT_TRUE(connected) << connected.error();
    auto client = *connected;
    ASSERT_TRUE(eventually([&] {
        std::lock_guard lock(seen.mutex);
        return !seen.participant_lists.empty();
    }));
    // One message turns A on, B on, A off and B on again. A is removed, and the repeated B is not
    // listed twice, which leaves only B.
    EXPECT_EQ(client->speakers.borrow(), (std::vector<std::string>{"B"}));
    EXPECT_FALSE(client->closed.borrow()) << "a server leave does not end the reader";
    std::lock_guard lock(seen.mutex);
    ASSERT_EQ(seen.participant_lists.size(), 1u);
    EXPECT_EQ(seen.participant_lists[0][0].identity, "viewer");
    finish = true;
}

TEST_F(LkRoom, AServerThatClosesMidJoinEndsTheClient) {
    auto server = scripted([](test_support::WsConnection& socket) {
        // The length is given because the literal contains a zero byte; without it the string
        // would stop after three bytes. The connection is then dropped in the middle of the
        // message.
        socket.write_raw(std::string("\x82\x7E\x01\x00partial", 11));
        socket.drop();
    });
    auto connected = run(lk_client::connect(server.url("/rtc"), lk_client::RoomHandlers::defaults()));
    ASSERT_TRUE(connected) << connected.error();
    EXPECT_TRUE(wait_closed(**connected));
    // The reader lets go of the watch just after it tells of the close.
    EXPECT_TRUE(eventually([&] { return !(*connected)->closed.has_sender(); }));
    run(lk_client::close(**connected));
}

TEST_F(LkRoom, AnUnansweredOfferNeverConnects) {
    MediaRoom::Options options;
    options.answer_publisher = false;
    MediaRoom room(options);
    auto connected = run(lk_client::connect(room.url(), lk_client::RoomHandlers::defaults()));
    ASSERT_TRUE(connected) << connected.error();
    auto client = *connected;
    EXPECT_FALSE(run(lk_client::publish::wait_connected(*client, 0)));
    EXPECT_FALSE(run(lk_client::publish::wait_connected(*client, 3))) << "nothing published yet";
    // An empty list of specs is not an error: publishing succeeds with no tracks and still sends
    // an offer. The checks below therefore expect an offer but no add-track request.
    auto published = run(lk_client::publish::publish(*client, {}));
    ASSERT_TRUE(published) << published.error();
    EXPECT_TRUE(published->empty());
    // There is a publisher now, but this room never answers its offer, so the wait has to run out
    // and give false.
    EXPECT_FALSE(run(lk_client::publish::wait_connected(*client, 10)));
    ASSERT_TRUE(room.wait_until([&] { return has(room.requests(), livekit::SignalRequest::kOffer); }));
    EXPECT_FALSE(has(room.requests(), livekit::SignalRequest::kAddTrack));

    // A codec the API does not know fails publishing.
    lk_client::TrackSpec odd = lk_client::screen_track_spec();
    odd.codec.mime_type = "video/H265";
    auto failed = run(lk_client::publish::publish(*client, {odd}));
    EXPECT_FALSE(failed);
    run(lk_client::close(*client));
}

TEST_F(LkRoom, TwoSpecsAreAnnouncedInOrderBeforeOneOffer) {
    MediaRoom::Options options;
    // The room neither answers nor offers, so the client stays at its first publisher offer and
    // sends no answer that would mix with the requests under test.
    options.answer_publisher = false;
    options.offer_to_subscriber = false;
    MediaRoom room(options);
    auto connected = run(lk_client::connect(room.url(), lk_client::RoomHandlers::defaults()));
    ASSERT_TRUE(connected) << connected.error();
    lk_client::TrackSpec first = lk_client::screen_track_spec();
    lk_client::TrackSpec second = lk_client::screen_track_spec();
    // Both specs start out equal. The second gets its own id and name, from which its cid and its
    // "stream-second" stream id follow.
    second.track_id = "second";
    second.name = "second";
    auto published = run(lk_client::publish::publish(**connected, {first, second}));
    ASSERT_TRUE(published) << published.error();
    ASSERT_EQ(published->size(), 2u);
    EXPECT_EQ((*published)[1].track->stream_id(), "stream-second");
    ASSERT_TRUE(room.wait_until([&] { return has(room.requests(), livekit::SignalRequest::kOffer); }));
    std::vector<std::string> announced;
    for (const auto& request : room.requests()) {
        if (request.message_case() == livekit::SignalRequest::kAddTrack) announced.push_back(request.add_track().cid());
        if (request.message_case() == livekit::SignalRequest::kOffer) announced.push_back("offer");
    }
    // The exact list shows three things at once: the tracks keep the order of the specs, both come
    // before the offer, and there is one offer for the two of them.
    EXPECT_EQ(announced, (std::vector<std::string>{"screen", "second", "offer"}));
    // The offer names each track in its own section by its stream and track ids, once, and any msid of
    // webrtcbin's own says the same.
    const std::vector<SectionIds> sections = section_ids(offer_sdp(room));
    ASSERT_EQ(sections.size(), 2u) << offer_sdp(room);
    const char* const names[] = {"stream-screen screen", "stream-second second"};
    for (size_t at = 0; at < sections.size(); ++at) {
        SCOPED_TRACE(names[at]);
        // Comparing the whole list also catches a second msid line in the section. The ssrc lines
        // may have no msid at all, so the loop below accepts an empty list but no differing value.
        EXPECT_EQ(sections[at].msid, std::vector<std::string>{names[at]});
        for (const std::string& ssrc_msid : sections[at].ssrc_msid) EXPECT_EQ(ssrc_msid, names[at]);
    }
    run(lk_client::close(**connected));
    // After close the watchers end, and so do the key-frame channels.
    for (auto& track : *published) EXPECT_FALSE(run(track.key_frames->receive()));
}

TEST_F(LkRoom, PublishingAfterTheWriterStoppedFailsAtTheFirstRequest) {
    MediaRoom::Options options;
    options.offer_to_subscriber = false;
    MediaRoom room(options);
    auto connected = run(lk_client::connect(room.url(), lk_client::RoomHandlers::defaults()));
    ASSERT_TRUE(connected) << connected.error();
    auto client = *connected;
    // The room must have taken the upgrade first, or there would be no socket for it to close.
    ASSERT_TRUE(room.wait_until([&] { return !room.upgrades().empty(); }));
    room.close_socket();
    ASSERT_TRUE(wait_closed(*client));
    // The next write fails and ends the writer; from then on queueing fails.
    ASSERT_TRUE(
        eventually([&] { return !client->outgoing.send(lk_client::encode_request(lk_client::leave_request())); }));
    // Taken while the subscriber is already counted, so that only a publisher left open can raise
    // it. The comparison allows a lower count because other connections may close in the meantime.
    int open_before = lk_client::webrtc::open_peer_connections();
    auto published = run(lk_client::publish::publish(*client, {lk_client::screen_track_spec()}));
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), "channel closed");
    EXPECT_LE(lk_client::webrtc::open_peer_connections(), open_before) << "the failed publisher was closed";
    // The channel's mutex is awaited, so it can only be taken inside a coroutine. The lambda
    // captures by reference, which holds because run() blocks until the coroutine is done.
    EXPECT_TRUE(run([&]() -> asio::awaitable<bool> {
        co_await client->data_channel->mutex.lock();
        bool stored = client->data_channel->value != nullptr;
        client->data_channel->mutex.unlock();
        co_return stored;
    }()))
        << "the data channel was stored before the failure";
    run(lk_client::close(*client));
}

// The client pings at its own period whether or not the room answers, and nothing waits for a pong: a room
// that never answers keeps the client as long as its socket stays open.
TEST_F(LkRoom, PingsEveryIntervalAndNeverWaitsForAPong) {
    struct Case {
        const char* name;
        bool answer_pings;
    } cases[] = {{"answered", true}, {"unanswered", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        MediaRoom::Options options;
        options.answer_pings = c.answer_pings;
        options.offer_to_subscriber = false;
        MediaRoom room(options);
        auto connected = run(lk_client::connect(room.url(), lk_client::RoomHandlers::defaults(),
                                                lk_client::Timing{std::chrono::milliseconds(100)}));
        ASSERT_TRUE(connected) << connected.error();
        auto client = *connected;
        // Gives the values of the pings received so far, in order. It reads the room's record
        // afresh on each call, so it can serve as a polling condition.
        auto pings = [&] {
            std::vector<int64_t> values;
            for (const auto& request : room.requests())
                if (request.message_case() == livekit::SignalRequest::kPing) values.push_back(request.ping());
            return values;
        };
        // Five pings are two and a half times as many as the missed ones a pong timeout would allow.
        ASSERT_TRUE(room.wait_until([&] { return pings().size() >= 5 || client->closed.borrow(); }));
        EXPECT_FALSE(client->closed.borrow());
        auto values = pings();
        ASSERT_GE(values.size(), 5u);
        EXPECT_GE(values[0], 100) << "the first tick sends nothing";
        // Ticks that a busy machine held back come at once when it lets them, so two pings may carry one
        // millisecond; the time they carry never goes back.
        for (size_t i = 1; i < values.size(); ++i) EXPECT_GE(values[i], values[i - 1]);
        run(lk_client::close(*client));
    }
}

// A room handler that throws loses that message only, and what it said is told: the list of participants
// on the signal socket's reader, a data message on the engine's thread.
TEST_F(LkRoom, AHandlerThatThrowsIsToldAndTheRoomGoesOn) {
    // Listening starts before the connection, because the first failure comes with the join and
    // would otherwise be missed.
    test_support::told_failures::listen();
    MediaRoom room;
    RoomSeen seen;
    lk_client::RoomHandlers handlers = seen.handlers();
    auto first_list = std::make_shared<std::atomic<bool>>(true);
    handlers.on_participants = std::make_shared<const lk_client::RoomHandlers::OnParticipants>(
        [first_list](std::vector<lk_client::ParticipantEntry>) {
            // exchange returns the old value, so exactly one call sees true and throws. Later
            // lists pass, which keeps the expected lines below down to one for the list.
            if (first_list->exchange(false)) throw std::runtime_error("no list");
        });
    handlers.on_data = std::make_shared<const lk_client::RoomHandlers::OnData>([&seen](bool, std::string payload) {
        // Throws before anything is recorded, so a payload found in the list belongs to a message
        // that came after the failure.
        if (payload == "broken") throw std::runtime_error("no data");
        std::lock_guard lock(seen.mutex);
        seen.data.emplace_back(true, std::move(payload));
    });
    auto connected = run(lk_client::connect(room.url(), handlers));
    ASSERT_TRUE(connected) << connected.error();
    std::shared_ptr<lk_client::SignalClient> client = *connected;
    ASSERT_TRUE(room.wait_until([&] { return has(room.requests(), livekit::SignalRequest::kAnswer); }));
    ASSERT_TRUE(room.send_data("broken"));
    // This message follows the broken one on the same channel. Its arrival shows that the handler
    // is still called after it threw.
    ASSERT_TRUE(room.send_data("after"));
    ASSERT_TRUE(room.wait_until([&] {
        std::lock_guard lock(seen.mutex);
        return !seen.data.empty();
    }));
    // The client is closed before listening stops and the lines are compared, so a failure told
    // during the close would show up too.
    run(lk_client::close(*client));
    test_support::told_failures::stop();
    {
        std::lock_guard lock(seen.mutex);
        EXPECT_EQ(seen.data, (std::vector<std::pair<bool, std::string>>{{true, "after"}}));
    }
    // The list arrives with the join, before a data channel can exist, so its line comes first.
    EXPECT_EQ(test_support::told_failures::lines(),
              (std::vector<std::string>{"room: a message from the room failed: no list",
                                        "room: a data message's handler failed: no data"}));
}

TEST_F(LkRoom, DroppingTheHandleLeaves) {
    MediaRoom room;
    {
        // The test keeps no copy of the client, so the end of this block drops its handle without
        // a call to close.
        auto connected = run(lk_client::connect(room.url(), lk_client::RoomHandlers::defaults()));
        ASSERT_TRUE(connected) << connected.error();
    }
    EXPECT_TRUE(room.wait_until([&] { return room.left() && room.socket_ended(); }));
    auto requests = room.requests();
    ASSERT_FALSE(requests.empty());
    // The room stores requests in the order they came, so the last one is what the client sent
    // just before it went. It is compared in encoded form, which covers all of its fields.
    EXPECT_EQ(lk_client::encode_request(requests.back()).bytes, std::string("\x42\x02\x10\x01", 4));
}

}  // namespace
