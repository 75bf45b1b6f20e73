/*
 * Connects to a room over a WebSocket and keeps three loops going on one strand: a reader that
 * applies the room's messages, a writer that drains the outgoing queue, and a pinger. Whatever the
 * client sends, from ICE candidates to the final leave, goes through that queue, so the writer
 * alone writes messages to the socket. The subscriber connection is made here and answers the
 * room's offers, while the publisher slot starts empty and is filled when tracks are published.
 * When the socket ends, the reader drops its handles and sets the closed watch, which stops the
 * pinger. Codec set-up and the small conversions used on the way are here too.
 */
#include "lk-client/room_client.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/parse.hpp>

#include "lk-client/signaling.hpp"
#include "net/websocket.hpp"
#include "platform/failures.hpp"

namespace lk_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Marks whose ICE candidates a trickle message carries, in both directions: 1 for the subscriber
// connection, 0 for the publisher.
constexpr int32_t target_subscriber = 1;
const std::string offer_word = "offer";
const std::string answer_word = "answer";
constexpr int32_t target_publisher = 0;
// The caller's deadline bounds connect; this one only keeps a caller without one from waiting forever.
constexpr auto open_timeout = 30s;
// A write that takes this long means the room is gone; the writer ends as on any write failure.
constexpr auto write_timeout = 30s;
// How long the writer lets the Close go out before it stops waiting for it.
constexpr auto close_timeout = 5s;
// The client's default message limit; the room's messages are far smaller.
constexpr size_t max_message_bytes = 16 * 1024 * 1024;

// Changes ASCII letters only, whatever the locale; other bytes pass through as they are.
std::string lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The feedback a video codec starts with; new_api appends more to it afterwards.
std::vector<RtcpFeedback> video_set() { return {{"goog-remb", ""}, {"ccm", "fir"}, {"nack", ""}, {"nack", "pli"}}; }

// The leave is queued first so that it goes out before the Close. Failed sends are ignored, since
// a queue that no longer accepts messages has no room left to tell.
void queue_leave_and_close(const Outgoing::Sender& outgoing) {
    (void)outgoing.send(encode_request(leave_request()));
    (void)outgoing.send(WsMessage{WsMessage::Kind::Close, {}});
}

}  // namespace

// ---- API set-up

void ApiConfig::register_codec(CodecEntry entry) { codecs.push_back(std::move(entry)); }

// Reaches only the codecs registered so far and doesn't look for duplicates, so codecs have to be
// registered before their feedback.
void ApiConfig::add_feedback(MediaKind kind, const RtcpFeedback& feedback) {
    for (CodecEntry& codec : codecs)
        if (codec.kind == kind) codec.capability.rtcp_feedback.push_back(feedback);
}

// Keeps one entry per URI: a second call for the same URI with the other media kind sets that
// kind's flag on the existing entry instead of adding another.
void ApiConfig::register_header_extension(const std::string& uri, MediaKind kind) {
    for (HeaderExtension& extension : header_extensions) {
        if (extension.uri != uri) continue;
        (kind == MediaKind::Audio ? extension.audio : extension.video) = true;
        return;
    }
    header_extensions.push_back({uri, kind == MediaKind::Audio, kind == MediaKind::Video});
}

// MIME types are compared without regard to case, the fmtp line exactly; clock rate, channels and
// feedback play no part. The first match wins, and null means none. The pointer goes into the
// codecs vector, so registering another codec can invalidate it.
const CodecEntry* ApiConfig::find(const RtpCodecCapability& codec) const {
    for (const CodecEntry& entry : codecs)
        if (lower(entry.capability.mime_type) == lower(codec.mime_type) &&
            entry.capability.sdp_fmtp_line == codec.sdp_fmtp_line)
            return &entry;
    return nullptr;
}

// Each peer connection gets its configuration from here, the subscriber in connect and the
// publisher in publish, so both offer the same codecs, extensions and stages.
ApiConfig new_api() {
    ApiConfig api;
    // The stack's standard codec set, in its order (payload type 127 appears twice on purpose).
    auto audio = [&](uint8_t pt, const char* mime, uint32_t rate, uint16_t channels, const char* fmtp) {
        api.register_codec({{mime, rate, channels, fmtp, {}}, pt, MediaKind::Audio});
    };
    auto video = [&](uint8_t pt, const char* mime, const char* fmtp, bool feedback = true) {
        // 90000 is the clock rate RTP uses for video; the channel count has no meaning there and
        // stays 0.
        api.register_codec(
            {{mime, 90000, 0, fmtp, feedback ? video_set() : std::vector<RtcpFeedback>{}}, pt, MediaKind::Video});
    };
    audio(111, "audio/opus", 48000, 2, "minptime=10;useinbandfec=1");
    audio(9, "audio/G722", 8000, 0, "");
    audio(0, "audio/PCMU", 8000, 0, "");
    audio(8, "audio/PCMA", 8000, 0, "");
    video(96, "video/VP8", "");
    video(98, "video/VP9", "profile-id=0");
    video(100, "video/VP9", "profile-id=1");
    video(102, "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42001f");
    video(127, "video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f");
    video(125, "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f");
    video(108, "video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42e01f");
    video(127, "video/H264", "level-asymmetry-allowed=1;packetization-mode=0;profile-level-id=42001f");
    video(123, "video/H264", "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=640032");
    video(41, "video/AV1", "profile-id=0");
    video(116, "video/ulpfec", "", false);

    api.register_header_extension(std::string(audio_level_uri), MediaKind::Audio);

    // This appends to what video_set already gave. VP8, for example, ends with seven entries: the
    // four from video_set, nack and nack pli again, then transport-cc. ulpfec starts with none and
    // ends with three.
    api.add_feedback(MediaKind::Video, {"nack", ""});
    api.add_feedback(MediaKind::Video, {"nack", "pli"});
    api.stages.push_back(Stage::NackResponder);
    api.stages.push_back(Stage::NackGenerator);

    api.stages.push_back(Stage::ReceiverReports);
    api.stages.push_back(Stage::SenderReports);

    api.add_feedback(MediaKind::Video, {"transport-cc", ""});
    api.register_header_extension(std::string(transport_cc_uri), MediaKind::Video);
    api.add_feedback(MediaKind::Audio, {"transport-cc", ""});
    // The URI is already there from the video call above, so this only turns on its audio flag.
    api.register_header_extension(std::string(transport_cc_uri), MediaKind::Audio);
    api.stages.push_back(Stage::TransportCcReceiver);
    return api;
}

// ---- Handlers, track spec, participants

RoomHandlers RoomHandlers::defaults() {
    // Handlers that do nothing, so that the code calling them can dereference the pointers without
    // a null check. A caller who replaces one must put a callable in its place.
    RoomHandlers handlers;
    handlers.on_track = std::make_shared<const OnTrack>(
        [](std::shared_ptr<webrtc::RemoteTrack>, std::shared_ptr<webrtc::RtpReceiver>) -> asio::awaitable<void> {
            co_return;
        });
    handlers.on_data = std::make_shared<const OnData>([](bool, std::string) {});
    handlers.on_participants = std::make_shared<const OnParticipants>([](std::vector<ParticipantEntry>) {});
    return handlers;
}

TrackSpec screen_track_spec() {
    TrackSpec spec;
    spec.track_id = "screen";
    spec.name = "screen";
    // This is the H264 entry new_api registers under payload type 125. The fmtp line has to stay
    // identical to that one, because ApiConfig::find compares it character by character.
    spec.codec = {"video/H264", 90000, 0, "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f", {}};
    spec.track_type = 1;  // video
    spec.source = 3;      // screen share
    return spec;
}

std::string stream_id_of(const std::string& track_id) { return "stream-" + track_id; }

// Takes the list by value so that each info can be moved into its entry instead of copied.
std::vector<ParticipantEntry> participant_entries(std::vector<livekit::ParticipantInfo> participants) {
    std::vector<ParticipantEntry> entries;
    entries.reserve(participants.size());
    for (livekit::ParticipantInfo& info : participants) {
        ParticipantEntry entry;
        entry.sid = info.sid();
        entry.identity = info.identity();
        for (const livekit::TrackInfo& track : info.tracks()) entry.tracks.emplace_back(track.sid(), track.type());
        // Moved last: the sid, the identity and the tracks above are read from info first.
        entry.info = std::move(info);
        entries.push_back(std::move(entry));
    }
    return entries;
}

// The comparison is exact, so a channel with another label has its messages reported as not
// reliable.
bool is_reliable_label(std::string_view label) { return label == "_reliable"; }

void on_data_channel(const std::shared_ptr<webrtc::DataChannel>& channel,
                     std::shared_ptr<const RoomHandlers::OnData> on_data) {
    // The label is read once here, and the message handler keeps only the result, so it needn't
    // hold the channel. The payload is a view and is copied into a string that the handler owns.
    bool reliable = is_reliable_label(channel->label());
    channel->on_message([reliable, on_data = std::move(on_data)](std::string_view payload) {
        (*on_data)(reliable, std::string(payload));
    });
}

void on_ice_candidate(webrtc::PeerConnection& connection, Outgoing::Sender sender, int32_t target) {
    // The closure holds its own queue sender. An event without a candidate is passed on as well,
    // leaving signaling::send_trickle to deal with it.
    connection.on_ice_candidate([sender = std::move(sender), target](std::optional<webrtc::LocalCandidate> event) {
        signaling::send_trickle(event, sender, target);
    });
}

// ---- The signal connection

livekit::SignalRequest leave_request() {
    livekit::SignalRequest request;
    auto* leave = request.mutable_leave();
    leave->set_can_reconnect(false);
    leave->set_reason(1);  // the client itself leaves
    leave->set_action(0);  // disconnect: no resume, no reconnect
    return request;
}

// The data channel slot is created here but holds nothing until tracks are published. The
// publisher slot comes from outside because the reader shares it.
SignalClient::SignalClient(Outgoing::Sender outgoing_, std::shared_ptr<webrtc::PeerConnection> subscriber_,
                           sync::Watch<std::vector<std::string>>::Receiver speakers_,
                           sync::Watch<bool>::Receiver closed_,
                           std::shared_ptr<sync::Slot<std::shared_ptr<webrtc::PeerConnection>>> publisher_,
                           webrtc::Configuration configuration_)
    : outgoing(std::move(outgoing_)),
      publisher(std::move(publisher_)),
      data_channel(std::make_shared<sync::Slot<std::shared_ptr<webrtc::DataChannel>>>()),
      subscriber(std::move(subscriber_)),
      speakers(std::move(speakers_)),
      closed(std::move(closed_)),
      configuration(configuration_) {}

// A destructor can't await, so it only queues the goodbye and leaves the sending to the write
// loop. After an explicit close this queues the pair a second time.
SignalClient::~SignalClient() { queue_leave_and_close(outgoing); }

bool is_loopback_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return false;
    std::string host = lower(parsed->host_address());
    if (host == "localhost" || host == "::1") return true;
    return parsed->host_type() == boost::urls::host_type::ipv4 && host.starts_with("127.");
}

namespace {

using Socket = std::shared_ptr<net::WebSocket>;
using PublisherSlot = std::shared_ptr<sync::Slot<std::shared_ptr<webrtc::PeerConnection>>>;

// Sends one message at a time, in queue order. It ends when the queue does or at the first failed
// write, and then lets go of its share of the socket.
asio::awaitable<void> write_loop(Socket socket, Outgoing::Receiver queue) {
    while (auto message = co_await queue.receive()) {
        if (message->kind == WsMessage::Kind::Close) {
            // The room's Close carries no code and no reason.
            co_await socket->close_without_code(close_timeout);
            // A Close doesn't end the loop by itself: it goes on taking messages until the queue
            // ends or a send fails.
            continue;
        }
        auto written = co_await socket->send(message->bytes, write_timeout);
        if (!written) break;
    }
}

// What the reading side holds while the socket lives. run handles one message after another and
// gives these handles up at the end, so the members may not be used after that.
struct Reader {
    Socket socket;
    Outgoing::Sender outgoing;
    std::shared_ptr<webrtc::PeerConnection> subscriber;
    PublisherSlot publisher;
    std::shared_ptr<const RoomHandlers::OnParticipants> on_participants;
    // Optional so that run can destroy the sender with reset while the Reader itself still exists.
    std::optional<sync::Watch<std::vector<std::string>>::Sender> speakers;
    sync::Watch<bool>::Sender closed;

    // The slot's mutex stays held while the description is applied, so close can't take the
    // connection out and close it halfway through. An answer that doesn't parse, or that finds the
    // slot empty, is dropped.
    asio::awaitable<void> apply_answer(std::string sdp) {
        co_await publisher->mutex.lock();
        std::shared_ptr<webrtc::PeerConnection> connection = publisher->value;
        if (connection && webrtc::sdp_parses(sdp)) {
            [[maybe_unused]] auto ignored = co_await connection->set_remote_description(answer_word, std::move(sdp));
        }
        publisher->mutex.unlock();
    }

    // The room makes the offers for the subscriber connection. If the offer doesn't parse, can't
    // be applied or yields no answer, nothing is sent back.
    asio::awaitable<void> answer_offer(std::string sdp) {
        if (!webrtc::sdp_parses(sdp)) co_return;
        auto remote = co_await subscriber->set_remote_description(offer_word, std::move(sdp));
        if (!remote) co_return;
        auto answer = co_await subscriber->create_answer();
        if (!answer) co_return;
        // The answer is passed without a move because the same text is needed for the reply below.
        auto local = co_await subscriber->set_local_description(answer_word, *answer);
        (void)local;  // the answer goes out all the same
        livekit::SignalRequest request;
        *request.mutable_answer() = session_description("answer", std::move(*answer));
        (void)outgoing.send(encode_request(std::move(request)));
    }

    // Target 0 goes to the publisher under its slot's lock, any other target to the subscriber. A
    // publisher candidate that arrives while the slot is empty is dropped, not kept for later.
    asio::awaitable<void> apply_trickle(const livekit::TrickleRequest& trickle) {
        auto candidate = signaling::read_candidate_json(trickle.candidate_init());
        if (!candidate) co_return;
        if (trickle.target() == target_publisher) {
            co_await publisher->mutex.lock();
            std::shared_ptr<webrtc::PeerConnection> connection = publisher->value;
            if (connection) {
                [[maybe_unused]] auto ignored = co_await connection->add_ice_candidate(std::move(*candidate));
            }
            publisher->mutex.unlock();
            co_return;
        }
        [[maybe_unused]] auto ignored = co_await subscriber->add_ice_candidate(std::move(*candidate));
    }

    void apply_speakers(const livekit::SpeakersChanged& changed) {
        speakers->modify([&](std::vector<std::string>& list) {
            for (const livekit::SpeakerInfo& speaker : changed.speakers()) {
                // Erasing first keeps a sid from appearing twice and moves a speaker who is still
                // active to the end. From [A, B], a change with A active and C active gives [B, A,
                // C]; one with B inactive then leaves [A, C].
                std::erase(list, speaker.sid());
                if (speaker.active()) list.push_back(speaker.sid());
            }
        });
    }

    // A payload that doesn't decode and a message kind without a case below are both ignored
    // without a report.
    asio::awaitable<void> handle(std::string_view payload) {
        auto decoded = lk_protocol::decode_response(payload);
        if (!decoded) co_return;
        livekit::SignalResponse& response = *decoded;
        using Kind = livekit::SignalResponse::MessageCase;
        switch (response.message_case()) {
            case Kind::kJoin: {
                // A join passes on only the other participants, whereas an update passes on the
                // whole list it carries.
                std::vector<livekit::ParticipantInfo> others(response.join().other_participants().begin(),
                                                             response.join().other_participants().end());
                (*on_participants)(participant_entries(std::move(others)));
                break;
            }
            case Kind::kUpdate: {
                std::vector<livekit::ParticipantInfo> all(response.update().participants().begin(),
                                                          response.update().participants().end());
                (*on_participants)(participant_entries(std::move(all)));
                break;
            }
            // The SDP can be moved out because the decoded response belongs to this call and isn't
            // read again.
            case Kind::kAnswer: co_await apply_answer(std::move(*response.mutable_answer()->mutable_sdp())); break;
            case Kind::kOffer: co_await answer_offer(std::move(*response.mutable_offer()->mutable_sdp())); break;
            // apply_trickle takes a reference into the response; that holds because the response
            // lives in this coroutine until the await is over.
            case Kind::kTrickle: co_await apply_trickle(response.trickle()); break;
            case Kind::kSpeakersChanged: apply_speakers(response.speakers_changed()); break;
            default: break;
        }
    }

    asio::awaitable<void> run() {
        for (;;) {
            // An empty result means the socket has ended or failed, and it is the way out of this
            // loop.
            auto message = co_await socket->receive(max_message_bytes);
            if (!message) break;
            // The signal messages are expected as binary frames, so text frames are skipped.
            if (socket->got_text()) continue;
            try {
                // Awaited before the next receive, so messages take effect in the order the room
                // sent them, and a slow one holds up those behind it.
                co_await handle(*message);
            } catch (...) {
                // A handler's failure drops that message only.
                platform::failures::report_current("room: a message from the room failed");
            }
        }
        // The handles are given up before closed turns true, so whoever wakes on that watch finds
        // that the reader has already let go of the connections, the queue and the participants
        // handler.
        speakers.reset();
        on_participants.reset();
        outgoing.release();
        publisher.reset();
        subscriber.reset();
        // This wakes the ping loop's watcher, which cancels the timer.
        closed.modify([](bool& value) { value = true; });
        socket.reset();
        closed.release();
    }
};

// Nothing waits for a pong and no time limit applies: the room's end shows as the end of its socket.
asio::awaitable<void> ping_loop(Outgoing::Sender outgoing, sync::Watch<bool>::Receiver closed,
                                std::chrono::milliseconds interval) {
    auto executor = co_await asio::this_coro::executor;
    auto start = std::chrono::steady_clock::now();
    auto timer = std::make_shared<asio::steady_timer>(executor);
    auto stopped = std::make_shared<bool>(false);
    // The closed watch ends the loop by cancelling its timer; both run on the connection's strand.
    asio::co_spawn(
        executor,
        [closed, timer, stopped]() mutable -> asio::awaitable<void> {
            (void)co_await closed.changed();
            *stopped = true;
            timer->cancel();
        },
        asio::detached);
    // The first tick completes at once and sends nothing.
    auto next = start + interval;
    // The flag is needed besides the cancel: cancelling affects only a wait already in progress,
    // so a stop that comes before the wait begins would otherwise go unnoticed for a whole
    // interval.
    while (!*stopped) {
        timer->expires_at(next);
        co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
        if (*stopped) break;
        // Counted from the last deadline and not from the current time, so delays don't add up.
        // With a 10 s interval the deadlines are 10, 20 and 30 s after the start, even if the ping
        // at 10 s goes out late.
        next += interval;
        auto elapsed = std::chrono::steady_clock::now() - start;
        livekit::SignalRequest ping;
        // The value is the number of milliseconds since this loop started, not a time of day: with
        // a 10 s interval the second ping carries about 20000.
        ping.set_ping(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
        // A refused send means the outgoing queue is gone, so there is nothing left to ping
        // through.
        if (!outgoing.send(encode_request(std::move(ping)))) break;
    }
}

}  // namespace

// The same connection with the default timing.
asio::awaitable<std::expected<std::shared_ptr<SignalClient>, std::string>> connect(std::string url,
                                                                                   RoomHandlers handlers) {
    co_return co_await connect(std::move(url), std::move(handlers), Timing{});
}

// Returns once the socket is open and the loops are started, without waiting for the room's join.
// Participants, tracks and data arrive through the handlers, which have to be ready before this is
// called.
asio::awaitable<std::expected<std::shared_ptr<SignalClient>, std::string>> connect(std::string url,
                                                                                   RoomHandlers handlers,
                                                                                   Timing timing) {
    using Result = std::expected<std::shared_ptr<SignalClient>, std::string>;
    // The stack is ready before the socket opens: once the room sees the socket, it hears from the client
    // at once, never after seconds of loading.
    co_await webrtc::loaded();
    ApiConfig api = new_api();
    webrtc::Configuration configuration;
    // The configuration is also stored in the client, so a publisher connection made later follows
    // the same loopback rule as the subscriber.
    configuration.loopback_only = is_loopback_url(url);

    // The socket's halves and the ping loop share one strand: Beast wants one reader and one writer on it.
    auto strand = asio::make_strand(runtime::io());
    // The connecting itself is run on the strand, while this coroutine waits for the result on its
    // own executor.
    auto opened = co_await asio::co_spawn(strand, net::WebSocket::connect(url, {}, open_timeout), asio::use_awaitable);
    if (!opened) co_return std::unexpected(opened.error().text);
    Socket socket(std::move(*opened));

    auto [outgoing, queue] = Outgoing::make();
    asio::co_spawn(strand, write_loop(socket, std::move(queue)), asio::detached);

    auto subscriber = webrtc::new_peer_connection(api, configuration);
    if (!subscriber) co_return std::unexpected(subscriber.error());
    // The subscriber's callbacks are all set before the reader is spawned, so the room's first
    // offer can't produce a candidate, a track or a channel that nobody listens for.
    on_ice_candidate(**subscriber, outgoing, target_subscriber);
    (*subscriber)
        ->on_track([on_track = handlers.on_track](std::shared_ptr<webrtc::RemoteTrack> track,
                                                  std::shared_ptr<webrtc::RtpReceiver> receiver) {
            // Spawned on the run time and not on the strand, so a track handler that runs for long
            // doesn't hold up reading, writing or pings.
            asio::co_spawn(runtime::io(), (*on_track)(std::move(track), std::move(receiver)), asio::detached);
        });
    (*subscriber)->on_data_channel([on_data = handlers.on_data](std::shared_ptr<webrtc::DataChannel> channel) {
        on_data_channel(channel, on_data);
    });

    auto [speakers_sender, speakers] = sync::Watch<std::vector<std::string>>::make({});
    auto [closed_sender, closed] = sync::Watch<bool>::make(false);
    // One slot shared by the client and the reader: what publish puts in through the client is
    // what the reader applies answers and candidates to.
    auto publisher = std::make_shared<sync::Slot<std::shared_ptr<webrtc::PeerConnection>>>();

    auto reader = std::make_shared<Reader>(Reader{socket, outgoing, *subscriber, publisher, handlers.on_participants,
                                                  std::move(speakers_sender), std::move(closed_sender)});
    // co_spawn keeps this closure for as long as its coroutine runs, and the captured pointer
    // keeps the Reader alive throughout run.
    asio::co_spawn(
        strand, [reader]() -> asio::awaitable<void> { co_await reader->run(); }, asio::detached);
    asio::co_spawn(strand, ping_loop(outgoing, closed, timing.ping_interval), asio::detached);

    co_return Result(std::make_shared<SignalClient>(std::move(outgoing), std::move(*subscriber), std::move(speakers),
                                                    std::move(closed), std::move(publisher), configuration));
}

// The goodbye is queued first, so the room can be told while the connections are still being
// closed. The signal socket isn't closed here but by the write loop, when it reaches the queued
// Close.
asio::awaitable<void> close(SignalClient& client) {
    queue_leave_and_close(client.outgoing);
    co_await client.publisher->mutex.lock();
    // The slot is emptied under its lock, so the reader finds no connection from then on and a
    // second close has no publisher left to close. Holding the lock through the close makes a late
    // answer or candidate wait and then be dropped.
    std::shared_ptr<webrtc::PeerConnection> publisher = std::exchange(client.publisher->value, nullptr);
    if (publisher) {
        [[maybe_unused]] auto ignored = co_await publisher->close();
    }
    client.publisher->mutex.unlock();
    [[maybe_unused]] auto ignored = co_await client.subscriber->close();
    co_await client.data_channel->mutex.lock();
    client.data_channel->value.reset();
    client.data_channel->mutex.unlock();
}

}  // namespace lk_client
