#pragma once
// Publishing local tracks on a connected room client: the publisher peer connection, its "_reliable"
// data channel, one track and RTCP watcher per spec, the offer. Tasks of the async run time.

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "lk-client/room_client.hpp"

namespace lk_client::publish {

struct PublishedTrack {
    std::shared_ptr<webrtc::LocalTrack> track;
    // One pending message at most: the room asked for a key frame. Ends with the track's RTCP watcher.
    std::shared_ptr<sync::Signal::Receiver> key_frames;
};

// Publishes one track per spec and queues the offer; yields as soon as the offer is queued.
boost::asio::awaitable<std::expected<std::vector<PublishedTrack>, std::string>> publish(SignalClient& client,
                                                                                        std::vector<TrackSpec> specs);

// True once the publisher connection is seen connected (after a 200 ms pause held under the slot's
// lock), false when `rounds` checks 50 ms apart ran out.
boost::asio::awaitable<bool> wait_connected(SignalClient& client, uint32_t rounds);

// The add-track request for one spec.
livekit::SignalRequest add_track_request(const TrackSpec& spec);

}  // namespace lk_client::publish
