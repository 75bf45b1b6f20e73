/*
 * Exercises the step between a captured BGRA screen frame and the planar picture an encoder takes.
 * One group checks how a display size becomes the size to send; the others build synthetic frames
 * in memory, run them through a Converter and compare single luma and chroma samples. Where a test
 * needs scaling, the target size is the one send_size gives, or the same numbers written out.
 */
#include "screen/remote_control_convert.hpp"

#include "platform/fake/capture_fake.hpp"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using remote_control_convert::Size;

// Widths above 2560 are scaled down with the height in proportion, then each side is cut to an
// even number and kept at 2 or more. 3024x1964 gives 1964 * 2560 / 3024 = 1662.6, hence 1662;
// 1365x767 loses one pixel each way. 2560x1600 passes unchanged because height has no limit of its
// own.
TEST(SendSize, OnlyTheWidthLimitsAndBothSidesAreEven) {
    struct Case {
        Size display;
        Size sent;
    };
    const Case cases[] = {
        {{3024, 1964}, {2560, 1662}},
        {{2560, 1440}, {2560, 1440}},
        {{1366, 768}, {1366, 768}},
        {{1365, 767}, {1364, 766}},
        {{1, 1}, {2, 2}},
        {{0, 0}, {2, 2}},
        {{1920, 1080}, {1920, 1080}},
        {{5120, 2880}, {2560, 1440}},
        {{2560, 1600}, {2560, 1600}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(remote_control_convert::send_size(c.display.width, c.display.height), c.sent)
            << c.display.width << "x" << c.display.height;
    }
}

// The frame points into this object's own pixels, so the object must outlive every use of the
// frame, and a copy's frame would still point at the original's buffer.
struct Bgra {
    std::vector<uint8_t> pixels;
    platform::capture::Frame frame;
    // Left half one colour, right half another.
    Bgra(uint32_t width, uint32_t height, std::array<uint8_t, 3> left, std::array<uint8_t, 3> right)
        : pixels(static_cast<size_t>(width) * height * 4) {
        for (uint32_t y = 0; y < height; ++y)
            for (uint32_t x = 0; x < width; ++x) {
                const auto& colour = x < width / 2 ? left : right;
                // Widened before multiplying so the index is computed in size_t; rows are packed
                // without padding, which is what the stride of width * 4 set below relies on.
                uint8_t* at = &pixels[(static_cast<size_t>(y) * width + x) * 4];
                at[0] = colour[0];
                at[1] = colour[1];
                at[2] = colour[2];
                at[3] = 0xff;
            }
        frame.bgra = pixels.data();
        frame.width = width;
        frame.height = height;
        frame.stride = width * 4;
    }
};

// BT.601 studio range, as H.264 decoders take it by default.
TEST(Converter, ColoursBecomeTheirStudioRangeValuesAtTheFrameSizeAndScaled) {
    struct Case {
        std::array<uint8_t, 3> bgr;
        int y, u, v;
    };
    const Case colours[] = {
        {{0, 0, 255}, 82, 90, 240},   // red
        {{255, 0, 0}, 41, 240, 110},  // blue
        {{255, 255, 255}, 235, 128, 128},
        {{0, 0, 0}, 16, 128, 128},
    };
    remote_control_convert::Converter converter;
    // The first size is sent as it is, the second is scaled to 2560x1662. One converter serves
    // both, so it has to cope with the size changing between calls.
    for (const Size size : {Size{64, 32}, Size{3024, 1964}}) {
        for (const Case& c : colours) {
            Bgra input(size.width, size.height, c.bgr, c.bgr);
            remote_control_convert::I420 out;
            const Size sent = remote_control_convert::send_size(size.width, size.height);
            ASSERT_TRUE(converter.to_i420(input.frame, sent, out));
            ASSERT_EQ(out.width, sent.width);
            ASSERT_EQ(out.height, sent.height);
            ASSERT_EQ(out.y.size(), static_cast<size_t>(sent.width) * sent.height);
            ASSERT_EQ(out.u.size(), static_cast<size_t>(out.chroma_width()) * out.chroma_height());
            // Half the plane is the start of the middle row because the sent height is even; half
            // a width more reaches its centre. For 64x32 that is 1024 + 32 = 1056, row 16, column
            // 32.
            const size_t middle = out.y.size() / 2 + out.width / 2;
            EXPECT_NEAR(out.y[middle], c.y, 2) << size.width;
            EXPECT_NEAR(out.u[out.u.size() / 2], c.u, 2) << size.width;
            EXPECT_NEAR(out.v[out.v.size() / 2], c.v, 2) << size.width;
        }
    }
}

TEST(Converter, ScalingKeepsWhereThingsAre) {
    Bgra input(3024, 1964, {0, 0, 0}, {255, 255, 255});
    remote_control_convert::Converter converter;
    remote_control_convert::I420 out;
    ASSERT_TRUE(converter.to_i420(input.frame, {2560, 1662}, out));
    // The edge at column 1512 of 3024 lands at 1280 of 2560. Sampling ten pixels to either side
    // keeps clear of values blended at the edge.
    const size_t row = static_cast<size_t>(out.width) * 800;
    EXPECT_NEAR(out.y[row + 1270], 16, 2);
    EXPECT_NEAR(out.y[row + 1290], 235, 2);

    remote_control_convert::NV12 nv12;
    // Both formats must agree for the same frame: identical luma, and chroma interleaved with U
    // first, so uv is twice as long as one I420 chroma plane.
    ASSERT_TRUE(converter.to_nv12(input.frame, {2560, 1662}, nv12));
    EXPECT_EQ(nv12.y, out.y);
    ASSERT_EQ(nv12.uv.size(), out.u.size() * 2);
    EXPECT_EQ(nv12.uv[0], out.u[0]);
    EXPECT_EQ(nv12.uv[1], out.v[0]);
}

// The frame's size matches the requested one, so a size mismatch cannot be the reason for the
// refusal.
TEST(Converter, AnIdleFrameHasNothingToConvert) {
    platform::capture::Frame idle;
    idle.status = platform::capture::Status::idle;
    idle.width = 64;
    idle.height = 64;
    remote_control_convert::Converter converter;
    remote_control_convert::I420 out;
    EXPECT_FALSE(converter.to_i420(idle, {64, 64}, out));
}

}  // namespace
