/*
 * Converts signal envelopes to and from the raw bytes of single messages, and builds session
 * descriptions; the functions share no state.
 */
#include "lk-protocol/lk_protocol.hpp"

namespace lk_client {

WsMessage encode_request(livekit::SignalRequest request) {
    WsMessage message;
    message.bytes.resize(request.ByteSizeLong());
    // This call checks no bounds and relies on the sizes cached by ByteSizeLong, so the buffer
    // must be sized first, with the envelope unchanged in between.
    request.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(message.bytes.data()));
    return message;
}

livekit::SessionDescription session_description(std::string_view type, std::string sdp) {
    livekit::SessionDescription description;
    description.set_type(std::string(type));
    description.set_sdp(std::move(sdp));
    return description;
}

}  // namespace lk_client

namespace lk_protocol {

std::expected<livekit::SignalResponse, std::string> decode_response(std::string_view payload) {
    livekit::SignalResponse response;
    if (!response.ParseFromArray(payload.data(), static_cast<int>(payload.size())))
        return std::unexpected(std::string("undecodable"));
    return response;
}

}  // namespace lk_protocol
