/*
 * Checks how an H.264 access unit becomes RTP packets. The helpers build NAL units with known
 * bytes and join them with start codes; the tests compare what a Packetizer returns for them, by
 * first byte and size or byte for byte. A Packetizer keeps parameter sets from one call to the
 * next until a slice follows, so the order of calls on one object matters. frame_packets adds the
 * RTP header and advances the caller's sequence number.
 */
#include "screen/remote_control_publish.hpp"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;
using remote_control_publish::Packetizer;

// A NAL unit of `size` bytes with header byte `header`; its body counts up.
Bytes nal(uint8_t header, size_t size) {
    // The size must be at least 1, because the header is written without a check. The body wraps
    // after 255 to 0, 1, 2, so two zeros never meet and no start code can appear inside a unit.
    Bytes unit(size);
    unit[0] = header;
    for (size_t at = 1; at < size; ++at) unit[at] = static_cast<uint8_t>(at);
    return unit;
}

Bytes annex_b(const std::vector<Bytes>& units, bool short_codes = false) {
    Bytes out;
    for (const Bytes& unit : units) {
        if (!short_codes) out.push_back(0);
        out.insert(out.end(), {0, 0, 1});
        out.insert(out.end(), unit.begin(), unit.end());
    }
    return out;
}

// What a payload is: its first byte, its size, and for FU-A its FU header.
struct Shape {
    uint8_t first;
    size_t size;
    bool operator==(const Shape&) const = default;
};
std::ostream& operator<<(std::ostream& out, const Shape& shape) {
    return out << "{0x" << std::hex << int(shape.first) << std::dec << ", " << shape.size << "}";
}

std::vector<Shape> shapes(const std::vector<Bytes>& payloads) {
    std::vector<Shape> out;
    for (const Bytes& payload : payloads) out.push_back({payload[0], payload.size()});
    return out;
}

TEST(Packetizer, CutsAccessUnitsByRfc6184ModeOne) {
    const Bytes sps = nal(0x67, 12);
    const Bytes pps = nal(0x68, 4);
    struct Case {
        const char* name;
        std::vector<Bytes> units;
        std::vector<Shape> payloads;
        std::vector<uint8_t> fu_headers;  // the second byte of each FU-A, in order
    };
    // The rows pin a limit of 1188 bytes a payload. A fragment spends two of them on FU indicator
    // and FU header, so the 3000-byte slice, 2999 bytes without its header, is cut into 1186, 1186
    // and 627, and the last payload is 629. The indicator joins the top bits of the unit's header
    // to type 28: 0x65 gives 0x7c. The FU header holds type 5, plus 0x80 on the first fragment and
    // 0x40 on the last.
    const Case cases[] = {
        {"a key frame: STAP-A, then the slice in three fragments",
         {sps, pps, nal(0x65, 3000)},
         {{0x78, 1 + 2 + 12 + 2 + 4}, {0x7c, 1188}, {0x7c, 1188}, {0x7c, 629}},
         {0x85, 0x05, 0x45}},
        {"a unit of exactly 1188 bytes goes whole", {nal(0x41, 1188)}, {{0x41, 1188}}, {}},
        {"one byte more is fragmented", {nal(0x41, 1189)}, {{0x5c, 1188}, {0x5c, 4}}, {0x81, 0x41}},
        {"delimiters and filler are dropped", {nal(0x09, 2), nal(0x41, 10), nal(0x0c, 30)}, {{0x41, 10}}, {}},
        {"SPS and PPS too large for one STAP-A each go alone",
         {nal(0x67, 700), nal(0x68, 600), nal(0x65, 20)},
         {{0x67, 700}, {0x68, 600}, {0x65, 20}},
         {}},
        {"an SPS too large for a packet is fragmented, not dropped",
         {nal(0x67, 1300), pps, nal(0x65, 20)},
         {{0x7c, 1188}, {0x7c, 115}, {0x68, 4}, {0x65, 20}},
         {0x87, 0x47}},
        {"parameter sets without a slice wait", {sps, pps}, {}, {}},
    };
    for (const Case& c : cases) {
        // A new packetizer for each case keeps sets held by one row out of the next.
        Packetizer packetizer;
        const std::vector<Bytes> payloads = packetizer.payloads(annex_b(c.units));
        EXPECT_EQ(shapes(payloads), c.payloads) << c.name;
        std::vector<uint8_t> fu_headers;
        // The low five bits of the first byte are the type, and 28 is FU-A.
        for (const Bytes& payload : payloads)
            if ((payload[0] & 0x1f) == 28) fu_headers.push_back(payload[1]);
        EXPECT_EQ(fu_headers, c.fu_headers) << c.name;
    }
}

TEST(Packetizer, TheStapCarriesBothSetsAndTheFragmentsTheWholeBody) {
    const Bytes sps = nal(0x67, 12);
    const Bytes pps = nal(0x68, 4);
    const Bytes slice = nal(0x65, 3000);
    Packetizer packetizer;
    const std::vector<Bytes> payloads = packetizer.payloads(annex_b({sps, pps, slice}, true));
    ASSERT_EQ(payloads.size(), 4u);
    Bytes stap = {0x78, 0, 12};
    stap.insert(stap.end(), sps.begin(), sps.end());
    stap.insert(stap.end(), {0, 4});
    stap.insert(stap.end(), pps.begin(), pps.end());
    EXPECT_EQ(payloads[0], stap);
    // The slice's header byte is not repeated in the fragments: with two bytes taken off each,
    // 1186 + 1186 + 627 give the 2999 bytes after it.
    Bytes body;
    for (size_t at = 1; at < 4; ++at) body.insert(body.end(), payloads[at].begin() + 2, payloads[at].end());
    EXPECT_EQ(body, Bytes(slice.begin() + 1, slice.end()));
}

TEST(Packetizer, HeldSetsGoBeforeTheNextSliceAndANewerSetReplacesTheHeldOne) {
    Packetizer packetizer;
    EXPECT_TRUE(packetizer.payloads(annex_b({nal(0x67, 10), nal(0x68, 4)})).empty());
    // The 20-byte SPS replaces the held 10-byte one while the held PPS stays, so the STAP-A has 29
    // bytes.
    const std::vector<Bytes> payloads = packetizer.payloads(annex_b({nal(0x67, 20), nal(0x65, 30)}));
    EXPECT_EQ(shapes(payloads), (std::vector<Shape>{{0x78, 1 + 2 + 20 + 2 + 4}, {0x65, 30}}));
    // Both were used: the next slice goes alone.
    EXPECT_EQ(shapes(packetizer.payloads(annex_b({nal(0x41, 5)}))), (std::vector<Shape>{{0x41, 5}}));
}

TEST(NalUnits, StartCodesOfThreeAndFourBytesAndNone) {
    // The first zero of a four-byte start code must not be counted to the unit before it: the
    // second unit is 0x68, 3 and not 0x68, 3, 0.
    const Bytes mixed = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3, 0, 0, 0, 1, 0x65, 4, 5};
    const auto units = remote_control_publish::nal_units(mixed);
    ASSERT_EQ(units.size(), 3u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x67, 1, 2}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x68, 3}));
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x65, 4, 5}));
    // Without a start code the whole buffer is one unit, but an empty buffer has none.
    const Bytes bare = {0x41, 9, 9};
    ASSERT_EQ(remote_control_publish::nal_units(bare).size(), 1u);
    EXPECT_TRUE(remote_control_publish::nal_units(Bytes{}).empty());
}

// Consecutive numbers wrapping after 65,535, one timestamp a frame, the marker on its last packet only.
TEST(FramePackets, NumbersTimestampsAndMarkers) {
    Packetizer packetizer;
    // Two below the wrap, so the four packets cross it and leave 2 as the next number.
    uint16_t sequence = 65534;
    remote_control_capture::EncodedFrame key{annex_b({nal(0x67, 12), nal(0x68, 4), nal(0x65, 3000)}), 0x01020304};
    const std::vector<Bytes> packets = remote_control_publish::frame_packets(packetizer, sequence, key);
    ASSERT_EQ(packets.size(), 4u);
    const uint16_t numbers[] = {65534, 65535, 0, 1};
    for (size_t at = 0; at < packets.size(); ++at) {
        const Bytes& packet = packets[at];
        EXPECT_EQ(packet[0], 0x80) << at;                   // version 2, no padding, extension or CSRC
        EXPECT_EQ(packet[1], at == 3 ? 0x80 : 0x00) << at;  // marker on the last, payload type 0
        EXPECT_EQ((packet[2] << 8) | packet[3], numbers[at]) << at;
        EXPECT_EQ((Bytes(packet.begin() + 4, packet.begin() + 12)), (Bytes{1, 2, 3, 4, 0, 0, 0, 0})) << at;
    }
    EXPECT_EQ(sequence, 2);
    remote_control_capture::EncodedFrame empty{{}, 7};
    EXPECT_TRUE(remote_control_publish::frame_packets(packetizer, sequence, empty).empty());
    EXPECT_EQ(sequence, 2);
}

}  // namespace
