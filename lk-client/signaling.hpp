#pragma once
// ICE trickle: the candidate JSON both directions use, and the task that sends one local candidate to
// the room. Any thread.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "lk-client/sync.hpp"
#include "lk-client/webrtc.hpp"
#include "lk-protocol/lk_protocol.hpp"

namespace lk_client::signaling {

// {"candidate":…,"sdpMid":…,"sdpMLineIndex":…,"usernameFragment":…}, compact, in that key order.
std::expected<std::string, std::string> candidate_json(const webrtc::IceCandidateInit& candidate);

// A received candidate JSON: "candidate" required, the other three optional or null, unknown keys
// skipped; a duplicate key, a missing "candidate" or a wrong kind is "invalid candidate".
std::expected<webrtc::IceCandidateInit, std::string> read_candidate_json(std::string_view text);

// The trickle request for one gathered local candidate, or nothing (end of gathering, or a candidate
// that has no ICE form).
std::optional<livekit::SignalRequest> trickle_request(const std::optional<webrtc::LocalCandidate>& event,
                                                      int32_t target);

// Queues the trickle request for `event` on `sender` without waiting; a closed queue drops it.
void send_trickle(const std::optional<webrtc::LocalCandidate>& event, const sync::Queue<WsMessage>::Sender& sender,
                  int32_t target);

}  // namespace lk_client::signaling
