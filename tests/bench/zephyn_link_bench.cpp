// The assistant's asks over a loopback link to the fake agent service: a 16 MiB ask sent in its 342
// pieces, each sent when the Mac asks for the next, and an 8 MiB answer pulled back in its 171 pieces.
// Prints the time of each whole transfer and the median and 95th percentile of one piece's round trip.
//
//   cmake --build build-release --target zephyn_link_bench && build-release/tests/zephyn_link_bench [runs]

#include "base/runtime.hpp"
#include "claude/link/claude_link_conn.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/zephyn/claude_proto_zephyn.hpp"
#include "claude/zephyn/zephyn_link.hpp"
#include "lib/log.hpp"
#include "support/app_log.hpp"
#include "support/fake_agent_service.hpp"
#include "support/link_env.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using claude_proto::AgentDown;
using claude_proto::AgentUp;

// A 16 MiB ask makes 341 full pieces and a last one of 16,384 bytes.
constexpr size_t piece = 49152;
constexpr size_t ask_bytes = 16 * 1024 * 1024;

// The two times are sums over all runs, which `main` divides by their number. The trips of both
// directions are kept one by one for the percentiles.
struct Figures {
    double send_ms = 0;
    double pull_ms = 0;
    std::vector<double> trips_us;
};

double ms_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Skips frames of other kinds, and returns nothing once the peer has no more frames to read.
std::optional<claude_proto_zephyn::ZephynUp> next_up(test_support::AgentPeer& peer) {
    while (auto frame = peer.read())
        if (frame->has_zephyn()) return frame->zephyn();
    return std::nullopt;
}

// One ask sent in pieces and its answer pulled whole, timed piece by piece.
void transfer(test_support::AgentPeer& peer, uint64_t call, Figures& figures) {
    // A `tools` ask padded with a field the Mac skips, to the largest size an ask may have.
    claude_proto_zephyn::ZephynAsk ask;
    // The 10 bytes held back leave room for the wrapping: field 15 takes one tag byte and a
    // four-byte length, and the rest goes to the `tools` field around it.
    ask.mutable_tools()
        ->GetReflection()
        ->MutableUnknownFields(ask.mutable_tools())
        ->AddLengthDelimited(15, std::string(ask_bytes - 10, 'p'));
    std::string bytes = ask.SerializeAsString();
    bytes.resize(std::min(bytes.size(), ask_bytes));
    // Every piece repeats the ask's full size beside its own offset. `substr` shortens the last
    // piece by itself.
    auto send_piece = [&](uint64_t offset) {
        AgentDown down;
        down.mutable_zephyn()->set_ask_id(call);
        down.mutable_zephyn()->set_call_id(call);
        down.mutable_zephyn()->mutable_chunk()->set_offset(offset);
        down.mutable_zephyn()->mutable_chunk()->set_data(bytes.substr(offset, piece));
        down.mutable_zephyn()->mutable_chunk()->set_size(bytes.size());
        peer.send(down);
    };
    auto start = Clock::now();
    uint64_t offset = 0;
    std::optional<claude_proto_zephyn::ZephynUp> up;
    // Strictly one piece in flight: the reply names the next offset. The first reply without one
    // ends the loop, and it should be the first piece of the answer.
    for (;;) {
        auto trip = Clock::now();
        send_piece(offset);
        up = next_up(peer);
        // The last trip also covers the making of the answer, since its reply already carries
        // answer data.
        figures.trips_us.push_back(ms_since(trip) * 1000);
        if (!up || !up->has_next_offset()) break;
        offset = up->next_offset();
    }
    figures.send_ms += ms_since(start);
    if (!up || !up->has_chunk()) {
        fmt::print(stderr, "no answer: {}\n", up ? up->DebugString() : "closed");
        std::exit(1);
    }
    start = Clock::now();
    // The first piece came with the last send, so an answer of 171 pieces takes 170 pulls.
    std::string answer = up->chunk().data();
    // The chunk's `size` is the length of the whole answer, while its `data` is one piece.
    while (answer.size() < up->chunk().size()) {
        AgentDown pull;
        pull.mutable_zephyn()->set_ask_id(call);
        pull.mutable_zephyn()->set_call_id(call);
        // The bytes held so far are the offset of the next piece.
        pull.mutable_zephyn()->set_pull(answer.size());
        auto trip = Clock::now();
        peer.send(pull);
        auto next = next_up(peer);
        figures.trips_us.push_back(ms_since(trip) * 1000);
        if (!next || !next->has_chunk()) std::exit(1);
        answer += next->chunk().data();
    }
    figures.pull_ms += ms_since(start);
    // Sent after the clock is read, so it isn't part of the pull time.
    AgentDown cancel;
    cancel.mutable_zephyn()->set_call_id(call);
    cancel.mutable_zephyn()->set_cancel(true);
    peer.send(cancel);
    // Takes the reply to the cancel off the link; left there, the next transfer would read it as
    // the reply to its first piece.
    next_up(peer);
}

double percentile(std::vector<double> values, double at) {
    std::sort(values.begin(), values.end());
    return values.empty() ? 0 : values[static_cast<size_t>(at * (values.size() - 1))];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    test_support::TempHome home;
    (void)test_support::open_app_log(home.path());
    claude_link_state::reset_link_state();
    zephyn_link::setup({std::chrono::seconds(1),
                        [](std::function<void()> job) { runtime::post_blocking(std::move(job)); },
                        [] { return true; }});
    // The answer: a catalogue of 8 MiB.
    claude_proto_zephyn::Operations operations;
    // The description alone fills 170 full pieces and 32,768 bytes of another.
    operations.tools = [] {
        claude_proto_zephyn::ZephynToolList list;
        list.add_tools()->set_description(std::string(8 * 1024 * 1024, 'd'));
        return list;
    };
    claude_proto_zephyn::set_operations(operations);

    // Declared before the service, whose script holds a reference to it, so it is destroyed after
    // it.
    Figures figures;
    test_support::FakeAgentService service([&](test_support::AgentPeer& peer) {
        if (!peer.read_until(AgentUp::kHello)) return;
        peer.send(test_support::FakeAgentService::welcome());
        // Each run has its own call id, starting at 1.
        for (int run = 0; run < runs; ++run) transfer(peer, static_cast<uint64_t>(run + 1), figures);
        claude_link::link_kick().notify();
        peer.serve();
    });
    test_support::run_link_to_end(service.origin(), service.url(), 1);

    // Three transfers summing to 600 ms print as 200 ms each and 80 MiB/s.
    fmt::print("16 MiB ask in pieces: {:.0f} ms a transfer ({:.1f} MiB/s)\n", figures.send_ms / runs,
               16.0 * runs * 1000 / figures.send_ms);
    fmt::print("8 MiB answer pulled:  {:.0f} ms a transfer ({:.1f} MiB/s)\n", figures.pull_ms / runs,
               8.0 * runs * 1000 / figures.pull_ms);
    fmt::print("one piece's round trip: median {:.0f} us, p95 {:.0f} us over {} trips\n",
               percentile(figures.trips_us, 0.5), percentile(figures.trips_us, 0.95), figures.trips_us.size());
    return 0;
}
