// Feeds arbitrary bytes to the room client's two readers of outside input: the signal response decoder
// and the candidate JSON reader. Neither may crash; what decodes must encode again and decode the same.

#include "lk-client/signaling.hpp"
#include "lk-protocol/lk_protocol.hpp"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto response = lk_protocol::decode_response(bytes);
    if (response) {
        std::string again;
        if (!response->SerializeToString(&again)) std::abort();
        auto back = lk_protocol::decode_response(again);
        if (!back || back->message_case() != response->message_case()) std::abort();
        if (response->has_trickle())
            (void)lk_client::signaling::read_candidate_json(response->trickle().candidate_init());
    }
    auto candidate = lk_client::signaling::read_candidate_json(bytes);
    if (candidate) {
        auto written = lk_client::signaling::candidate_json(*candidate);
        if (written) {
            auto reread = lk_client::signaling::read_candidate_json(*written);
            if (!reread || reread->candidate != candidate->candidate) std::abort();
        }
    }
    return 0;
}
