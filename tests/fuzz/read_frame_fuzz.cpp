// Feeds arbitrary bytes to the link's frame reader: whatever arrives, it must answer without a crash,
// and a frame it accepts must decode the same way libprotobuf reads it.

#include "claude/link/claude_link_frames.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    claude_link_frames::Incoming message{claude_link_frames::MessageKind::Binary,
                                         std::string(reinterpret_cast<const char*>(data), size)};
    auto outcome = claude_link_frames::outcome_of(message);
    if (outcome.kind == claude_link_frames::ReadOutcome::Kind::Frame) {
        claude_proto::AgentDown plain;
        if (!plain.ParseFromString(message.bytes)) std::abort();
        if (plain.frame_case() != outcome.frame.frame_case()) std::abort();
        std::string again;
        outcome.frame.SerializeToString(&again);
    }
    auto token = claude_proto::decode<claude_proto::AgentToken>(message.bytes);
    (void)token;
    return 0;
}
