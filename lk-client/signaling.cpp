/*
 * Turns ICE candidates into the signal protocol's JSON and back. On the way out, send_trickle has
 * trickle_request normalise a gathered candidate and wrap its candidate_json text in a request,
 * then queues the encoded result. The way in is read_candidate_json alone, which accepts or
 * rejects a text as a whole. No state is kept between calls, so their order does not matter.
 */
#include "lk-client/signaling.hpp"

#include <limits>

#include <nlohmann/json.hpp>

#include "base/json_strict.hpp"

namespace lk_client::signaling {
namespace {

constexpr std::string_view candidate_prefix = "candidate:";

}  // namespace

std::expected<std::string, std::string> candidate_json(const webrtc::IceCandidateInit& candidate) {
    nlohmann::ordered_json json;
    json["candidate"] = candidate.candidate;
    // An unset optional becomes an explicit null, so all four keys are present in the output.
    json["sdpMid"] = candidate.sdp_mid ? nlohmann::ordered_json(*candidate.sdp_mid) : nullptr;
    json["sdpMLineIndex"] = candidate.sdp_mline_index ? nlohmann::ordered_json(*candidate.sdp_mline_index) : nullptr;
    json["usernameFragment"] =
        candidate.username_fragment ? nlohmann::ordered_json(*candidate.username_fragment) : nullptr;
    try {
        return json.dump();
    } catch (const nlohmann::json::exception& error) {
        // Text that is not UTF-8 cannot be written.
        return std::unexpected(std::string(error.what()));
    }
}

std::expected<webrtc::IceCandidateInit, std::string> read_candidate_json(std::string_view text) {
    const auto invalid = std::unexpected(std::string("invalid candidate"));
    auto json = json_strict::parse(text);
    if (!json || !json->is_object()) return invalid;
    webrtc::IceCandidateInit candidate;
    // The result has two layers: an outer error rejects the text, while an inner nullopt means no
    // value. Only "candidate" rejects both; the other keys pass nullopt on.
    auto string = json_strict::get_string(*json, "candidate");
    if (!string || !*string) return invalid;
    candidate.candidate = **string;
    auto mid = json_strict::get_string(*json, "sdpMid");
    if (!mid) return invalid;
    candidate.sdp_mid = *mid;
    auto index = json_strict::get_u64(*json, "sdpMLineIndex");
    if (!index) return invalid;
    if (*index) {
        // Checked before the cast, which would wrap: 65535 passes, but 65536 would become 0 and
        // name the first media section.
        if (**index > std::numeric_limits<uint16_t>::max()) return invalid;
        candidate.sdp_mline_index = static_cast<uint16_t>(**index);
    }
    auto fragment = json_strict::get_string(*json, "usernameFragment");
    if (!fragment) return invalid;
    candidate.username_fragment = *fragment;
    return candidate;
}

std::optional<livekit::SignalRequest> trickle_request(const std::optional<webrtc::LocalCandidate>& event,
                                                      int32_t target) {
    if (!event || event->attribute.empty()) return std::nullopt;
    // The ICE layer may write the attribute with or without its name; the JSON carries it with.
    std::string_view value = event->attribute;
    // Stripped here and put back below, so "candidate:X" and "X" both end up as "candidate:X"; a
    // bare prefix leaves nothing and is dropped.
    if (value.starts_with(candidate_prefix)) value.remove_prefix(candidate_prefix.size());
    if (value.empty()) return std::nullopt;
    webrtc::IceCandidateInit init;
    init.candidate = std::string(candidate_prefix) + std::string(value);
    // Every candidate names the first media section: the room tells the connections apart by the target.
    init.sdp_mid = "";
    // The event's own mline_index is not carried over, and username_fragment stays unset, so it
    // goes out as null.
    init.sdp_mline_index = 0;
    auto json = candidate_json(init);
    if (!json) return std::nullopt;
    livekit::SignalRequest request;
    auto* trickle = request.mutable_trickle();
    trickle->set_candidate_init(std::move(*json));
    trickle->set_target(target);
    trickle->set_final(false);
    return request;
}

void send_trickle(const std::optional<webrtc::LocalCandidate>& event, const sync::Queue<WsMessage>::Sender& sender,
                  int32_t target) {
    auto request = trickle_request(event, target);
    // End of gathering, an empty attribute and text that is not UTF-8 look alike here: nothing is
    // queued and the caller is not told.
    if (!request) return;
    (void)sender.send(encode_request(std::move(*request)));
}

}  // namespace lk_client::signaling
