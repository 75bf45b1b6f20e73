/*
 * Sorts each socket read into end, frame or nothing, so the connection loop need not look at
 * message kinds or decoding errors itself; only a Frame outcome carries a decoded envelope.
 */
#include "claude/link/claude_link_frames.hpp"

namespace claude_link_frames {

ReadOutcome outcome_of(const std::expected<Incoming, std::string>& received) {
    ReadOutcome outcome;
    if (!received || received->kind == MessageKind::Close) {
        outcome.kind = ReadOutcome::Kind::End;
        return outcome;
    }
    if (received->kind != MessageKind::Binary) return outcome;
    auto decoded = claude_proto::decode<claude_proto::AgentDown>(received->bytes);
    if (!decoded || decoded->frame_case() == claude_proto::AgentDown::FRAME_NOT_SET) return outcome;
    outcome.kind = ReadOutcome::Kind::Frame;
    outcome.frame = std::move(*decoded);
    return outcome;
}

}  // namespace claude_link_frames
