/*
 * Checks the bit rate arithmetic and then drives a real OpenH264 encoder with flat grey pictures.
 * The encoder is given explicit time points, so three seconds of key frame timing are covered
 * without waiting. Its Annex B output is judged by the NAL unit types it holds and by the profile
 * bytes of the SPS.
 */
#include "screen/remote_control_h264.hpp"

#include <gtest/gtest.h>

namespace {

using remote_control_h264::bit_rate;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The rate is 1.6 bits per pixel, held between 1.5 and 6 million: 1920 * 1080 * 1.6 = 3,317,760,
// while 1280x720 would give 1,474,560 and is raised. 65535x65535 barely fits 32 bits as a pixel
// count, so scaling it needs a wider type. The data limit is 1.5 seconds' worth in bytes:
// 3,317,760 / 8 * 1.5 = 622,080.
TEST(BitRate, TiedToTheFrameSizeWithinItsClamp) {
    struct Case {
        uint32_t width, height, bits;
    };
    const Case cases[] = {
        {2560, 1600, 6'000'000}, {1280, 720, 1'500'000},  {1920, 1080, 3'317'760},
        {2, 2, 1'500'000},       {2560, 1440, 5'898'240}, {65535, 65535, 6'000'000},
    };
    for (const Case& c : cases) EXPECT_EQ(bit_rate(c.width, c.height), c.bits) << c.width << "x" << c.height;
    EXPECT_EQ(remote_control_h264::data_rate_limit(3'317'760), 622'080u);
}

// Chroma of 128 is neutral, so only the luma level tells one picture from another.
remote_control_convert::I420 grey(uint32_t width, uint32_t height, uint8_t level) {
    remote_control_convert::I420 picture;
    picture.resize({width, height});
    std::fill(picture.y.begin(), picture.y.end(), level);
    std::fill(picture.u.begin(), picture.u.end(), 128);
    std::fill(picture.v.begin(), picture.v.end(), 128);
    return picture;
}

// The SPS's bytes after its header: profile, constraint flags, level.
std::vector<uint8_t> sps_of(const std::vector<uint8_t>& annex_b) {
    // Matching three bytes also finds four-byte start codes, whose last three bytes are the same.
    // The low five bits of the NAL header are the type, 7 being an SPS; without one the result is
    // empty.
    for (size_t at = 0; at + 4 < annex_b.size(); ++at)
        if (annex_b[at] == 0 && annex_b[at + 1] == 0 && annex_b[at + 2] == 1 && (annex_b[at + 3] & 0x1f) == 7)
            return {annex_b.begin() + static_cast<long>(at) + 4, annex_b.begin() + static_cast<long>(at) + 7};
    return {};
}

// The first picture is an IDR led by SPS and PPS, in Constrained Baseline; then P slices, until a key
// frame is asked for or the last one is 3 s old.
TEST(OpenH264, KeyFramesCarryTheParameterSetsAndComeOnRequestAndEveryThreeSeconds) {
    auto encoder = remote_control_h264::openh264(320, 240);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    EXPECT_EQ((*encoder)->width(), 320u);
    const auto start = steady_clock::now();
    struct Step {
        milliseconds at;
        bool ask_key;
        bool key;
    };
    // The key frame asked for at 66 ms restarts the three seconds: 2999 is only 2933 ms after it,
    // while 3066 is exactly 3000 ms after it and so brings the next one.
    const Step steps[] = {
        {milliseconds(0), false, true},     {milliseconds(33), false, false},   {milliseconds(66), true, true},
        {milliseconds(100), false, false},  {milliseconds(2999), false, false}, {milliseconds(3066), false, true},
        {milliseconds(3100), false, false},
    };
    uint8_t level = 20;
    for (const Step& step : steps) {
        // The level rises from 30 to 90 over the seven steps, so no two pictures are alike.
        auto unit = (*encoder)->encode(grey(320, 240, level += 10), step.ask_key, start + step.at);
        ASSERT_TRUE(unit.has_value()) << unit.error();
        ASSERT_FALSE(unit->annex_b.empty()) << step.at.count();
        EXPECT_EQ(unit->key_frame, step.key) << step.at.count();
        // Every NAL unit after a four-byte start code.
        EXPECT_EQ((std::vector<uint8_t>(unit->annex_b.begin(), unit->annex_b.begin() + 4)),
                  (std::vector<uint8_t>{0, 0, 0, 1}));
        const std::vector<uint8_t> types = remote_control_h264::nal_types(unit->annex_b);
        if (step.key) {
            // At least three, since the picture itself may be split into further slices after the
            // SPS, PPS and first IDR slice.
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ(types[0], 7);
            EXPECT_EQ(types[1], 8);
            EXPECT_EQ(types[2], 5);
            const std::vector<uint8_t> sps = sps_of(unit->annex_b);
            ASSERT_EQ(sps.size(), 3u);
            EXPECT_EQ(sps[0], 66) << "Baseline";
            EXPECT_TRUE(sps[1] & 0x40) << "constraint_set1: Constrained Baseline";
        } else {
            // Exactly one non-IDR slice: parameter sets must not be repeated between key frames.
            EXPECT_EQ(types, std::vector<uint8_t>{1});
        }
    }
}

TEST(OpenH264, APictureOfAnotherSizeIsRefused) {
    auto encoder = remote_control_h264::openh264(64, 64);
    ASSERT_TRUE(encoder.has_value()) << encoder.error();
    EXPECT_FALSE((*encoder)->encode(grey(32, 32, 100), false, steady_clock::now()).has_value());
}

}  // namespace
