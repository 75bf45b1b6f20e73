#pragma once
// The media room's wire unit: one protobuf envelope per binary WebSocket message, no header or length
// prefix. The generated messages are livekit_rtc.pb.h. Any thread.

#include <expected>
#include <string>
#include <string_view>

#include "livekit_rtc.pb.h"

namespace lk_client {

// One message for the signal socket: a binary payload, or the socket's Close.
struct WsMessage {
    enum class Kind { Binary, Close };
    Kind kind = Kind::Binary;
    std::string bytes;

    bool operator==(const WsMessage&) const = default;
};

// The envelope's protobuf encoding as one binary message; an envelope with no kind set gives an empty
// payload.
WsMessage encode_request(livekit::SignalRequest request);

// A description with `type` copied and `sdp` taken over; id 0 and no track map, so neither is written.
livekit::SessionDescription session_description(std::string_view type, std::string sdp);

}  // namespace lk_client

namespace lk_protocol {

// The whole payload as one response envelope (its kind may be unset), or "undecodable".
std::expected<livekit::SignalResponse, std::string> decode_response(std::string_view payload);

}  // namespace lk_protocol
