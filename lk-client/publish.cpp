/*
 * Sets up the sending side of a room client: a second peer connection, a data channel and the
 * local tracks, all announced through the client's outgoing signal queue. Publishing ends once the
 * offer is queued; the room's answer arrives later through the client's reader, which looks for
 * the connection in the shared publisher slot. The connection therefore has to be in that slot
 * before the offer goes out. Waiting for the connected state is a separate step that polls the
 * same slot under its mutex.
 */
#include "lk-client/publish.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "lk-client/publish_screen.hpp"

namespace lk_client::publish {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr int32_t target_publisher = 0;
constexpr auto round_pause = 50ms;
// Lets the first media settle before the caller starts sending.
constexpr auto connected_pause = 200ms;

// as_tuple hands back a timer error as a value instead of throwing, so a cancelled wait simply
// ends the pause early.
asio::awaitable<void> pause(std::chrono::milliseconds duration) {
    asio::steady_timer timer(co_await asio::this_coro::executor, duration);
    co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
}

}  // namespace

// The cid is the same track_id that publish gives the local track, which lets the room match this
// request to the media in the offer.
livekit::SignalRequest add_track_request(const TrackSpec& spec) {
    livekit::SignalRequest request;
    auto* add = request.mutable_add_track();
    add->set_cid(spec.track_id);
    add->set_name(spec.name);
    add->set_type(spec.track_type);
    add->set_width(spec.width);
    add->set_height(spec.height);
    add->set_source(spec.source);
    return request;
}

asio::awaitable<std::expected<std::vector<PublishedTrack>, std::string>> publish(SignalClient& client,
                                                                                 std::vector<TrackSpec> specs) {
    using Result = std::expected<std::vector<PublishedTrack>, std::string>;
    ApiConfig api = new_api();
    auto created = webrtc::new_peer_connection(api, client.configuration);
    if (!created) co_return std::unexpected(created.error());
    std::shared_ptr<webrtc::PeerConnection> connection = std::move(*created);

    // A failure before the connection is in its slot closes it: nothing else would, and its watchers
    // would otherwise wait on a pipeline nobody owns.
    auto fail = [&](std::string error) -> asio::awaitable<Result> {
        // The result of closing is dropped because the caller needs the first error, the one that
        // led here.
        [[maybe_unused]] auto ignored = co_await connection->close();
        co_return std::unexpected(std::move(error));
    };

    // Registered before the local description is set, since that is what starts candidate
    // gathering; a later handler could miss the first candidates.
    on_ice_candidate(*connection, client.outgoing, target_publisher);
    // The channel and the tracks below are added before create_offer, so that this single offer
    // describes them all.
    auto channel = connection->create_data_channel("_reliable");
    if (!channel) co_return co_await fail(channel.error());
    co_await client.data_channel->mutex.lock();
    client.data_channel->value = std::move(*channel);
    client.data_channel->mutex.unlock();

    std::vector<PublishedTrack> published;
    for (const TrackSpec& spec : specs) {
        auto track = webrtc::make_local_track(spec.codec, spec.track_id, stream_id_of(spec.track_id));
        auto sender = connection->add_track(track);
        if (!sender) co_return co_await fail(sender.error());
        auto [key_sender, key_receiver] = sync::Signal::make();
        // The watcher runs detached and owns the RTP sender and the signal's sending end; the
        // caller gets the receiving end with the track.
        asio::co_spawn(runtime::io(), publish_screen::watch_rtcp(std::move(*sender), std::move(key_sender)),
                       asio::detached);
        // The request enters the same queue as the offer and ahead of it, so the room hears of a
        // track before the offer that carries it.
        auto queued = client.outgoing.send(encode_request(add_track_request(spec)));
        if (!queued) co_return co_await fail(queued.error());
        published.push_back({track, std::make_shared<sync::Signal::Receiver>(std::move(key_receiver))});
    }

    co_await client.publisher->mutex.lock();
    client.publisher->value = connection;
    client.publisher->mutex.unlock();

    // From here on the connection is in its slot, where close finds and closes it.
    auto offer = co_await connection->create_offer();
    if (!offer) co_return std::unexpected(offer.error());
    auto local = co_await connection->set_local_description("offer", *offer);
    if (!local) co_return std::unexpected(local.error());
    livekit::SignalRequest request;
    *request.mutable_offer() = session_description("offer", std::move(*offer));
    auto queued = client.outgoing.send(encode_request(std::move(request)));
    if (!queued) co_return std::unexpected(queued.error());
    co_return Result(std::move(published));
}

// With rounds = 100 the pauses add up to about 5 s before false is returned; with rounds = 0 the
// state isn't looked at.
asio::awaitable<bool> wait_connected(SignalClient& client, uint32_t rounds) {
    for (uint32_t round = 0; round < rounds; ++round) {
        co_await client.publisher->mutex.lock();
        const auto& connection = client.publisher->value;
        if (connection && connection->connection_state() == webrtc::ConnectionState::Connected) {
            co_await pause(connected_pause);
            client.publisher->mutex.unlock();
            co_return true;
        }
        // The lock is released before the pause, so the reader can apply the room's answer between
        // two checks; holding it would keep the connection from getting that far.
        client.publisher->mutex.unlock();
        co_await pause(round_pause);
    }
    co_return false;
}

}  // namespace lk_client::publish
