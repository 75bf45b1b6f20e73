#pragma once
// From captured BGRA to the encoder's I420 at the send size: the size rule, and the colour conversion and
// scaling, which libyuv does (its SIMD paths keep a 1440p frame within a few milliseconds). Any thread;
// a Converter belongs to one thread at a time.

#include "platform/capture.hpp"

#include <cstdint>
#include <vector>

namespace remote_control_convert {

struct Size {
    uint32_t width = 0;
    uint32_t height = 0;
    bool operator==(const Size&) const = default;
};

// The size a display of (w, h) pixels is sent at: only the width limits it, to 2560, keeping the aspect
// ratio; both sides even and at least 2.
Size send_size(uint32_t width, uint32_t height);

// One planar 4:2:0 picture; the chroma planes are half the size, rounded up.
struct I420 {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> y;
    std::vector<uint8_t> u;
    std::vector<uint8_t> v;
    uint32_t chroma_width() const { return (width + 1) / 2; }
    uint32_t chroma_height() const { return (height + 1) / 2; }
    void resize(Size size);
};

// NV12, as some encoders take it: the luma plane, then one plane of interleaved U and V.
struct NV12 {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<uint8_t> y;
    std::vector<uint8_t> uv;
};

class Converter {
public:
    // The frame's pixels into `out` at `size`, scaled when the frame's size differs. False for a frame
    // without pixels.
    bool to_i420(const platform::capture::Frame& frame, Size size, I420& out);
    bool to_nv12(const platform::capture::Frame& frame, Size size, NV12& out);

private:
    I420 m_full;  // the frame at its own size, before scaling
};

}  // namespace remote_control_convert
