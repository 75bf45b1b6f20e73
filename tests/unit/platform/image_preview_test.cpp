// The system previewer on real image files: scaled to 640 at most, written as JPEG; other files give none.
#include "platform/image_preview.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;

// Appends the value low byte first, the order BMP headers use, whatever the host's own order is:
// 1280 becomes 00 05 00 00.
void put32(std::string& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) out += static_cast<char>(value >> (8 * i));
}

// A 24-bit BMP of one colour: the simplest image format every loader reads.
std::string bmp(uint32_t width, uint32_t height) {
    // BMP rows are padded to a multiple of four bytes: 10 pixels take 30 bytes and are stored in
    // 32.
    uint32_t row = (width * 3 + 3) / 4 * 4;
    std::string out = "BM";
    put32(out, 54 + row * height);
    put32(out, 0);
    // The pixels start after a 14-byte file header and a 40-byte info header.
    put32(out, 54);
    put32(out, 40);
    put32(out, width);
    put32(out, height);
    // One plane and 24 bits per pixel, as two 16-bit values; the length is given because the zero
    // bytes would otherwise end the string early.
    out += std::string("\x01\x00\x18\x00", 4);
    for (int i = 0; i < 6; ++i) put32(out, 0);
    out.append(static_cast<size_t>(row) * height, '\x80');
    return out;
}

// The width and height in a JPEG's first start-of-frame segment.
std::pair<int, int> jpeg_size(const std::string& jpeg) {
    // Starts behind the two-byte start marker; the bound keeps the furthest byte read, at + 8,
    // inside the data.
    for (size_t at = 2; at + 9 < jpeg.size();) {
        auto byte = [&](size_t i) { return static_cast<unsigned char>(jpeg[i]); };
        if (byte(at) != 0xFF) return {0, 0};
        unsigned marker = byte(at + 1);
        size_t length = byte(at + 2) << 8 | byte(at + 3);
        if (marker == 0xC0 || marker == 0xC2)
            return {byte(at + 7) << 8 | byte(at + 8), byte(at + 5) << 8 | byte(at + 6)};
        // A segment's length counts its own two bytes but not the two of the marker.
        at += 2 + length;
    }
    return {0, 0};
}

TEST(SystemPreviewer, ScalesDownToJpegAndRefusesWhatIsNoImage) {
    test_support::TempHome home;
    auto previewer = platform::image_preview::system_previewer();
    struct Case {
        std::string name;
        std::string file;
        std::string bytes;
        std::pair<int, int> size;
    };
    // A size of 0 by 0 means that no preview is expected; 100 by 1000 shrinks by 0.64 to 64 by
    // 640.
    const std::vector<Case> cases = {
        {"wide image", "wide.bmp", bmp(1'280, 320), {640, 160}},
        {"tall image", "tall.bmp", bmp(100, 1'000), {64, 640}},
        {"small image is not enlarged", "small.bmp", bmp(20, 10), {20, 10}},
        {"text named as an image", "fake.png", "not an image", {0, 0}},
        {"empty file", "empty.jpg", "", {0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto jpeg = previewer->jpeg(home.write(c.file, c.bytes), 640);
        if (c.size.first == 0) {
            EXPECT_FALSE(jpeg.has_value());
            continue;
        }
        ASSERT_TRUE(jpeg.has_value());
        ASSERT_GE(jpeg->size(), 4u);
        EXPECT_EQ(jpeg->substr(0, 2), "\xff\xd8");
        EXPECT_EQ(jpeg_size(*jpeg), c.size);
    }
}

}  // namespace
