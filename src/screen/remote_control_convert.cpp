/*
 * Picks the size a picture is sent at and brings captured pixels to it. Colour conversion comes
 * first and scaling second, so the scaler works on the three smaller planes instead of four-byte
 * pixels. NV12 is made from a finished I420 picture by interleaving its chroma.
 */
#include "screen/remote_control_convert.hpp"

#include <libyuv/convert.h>
#include <libyuv/convert_from.h>
#include <libyuv/convert_from_argb.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale.h>

#include <algorithm>
#include <cmath>

namespace remote_control_convert {

namespace {

constexpr double max_send_width = 2560;

// Rounds to the nearest integer, then clears the lowest bit to make it even. At scale 1 a side of
// 767 becomes 766; a 3440x1440 display has scale 0.744, so 1440 gives 1071.6, then 1072.
uint32_t scaled_side(uint32_t side, double scale) {
    const auto rounded = static_cast<uint64_t>(std::llround(scale * side));
    return static_cast<uint32_t>(std::max<uint64_t>(rounded & ~uint64_t{1}, 2));
}

}  // namespace

Size send_size(uint32_t width, uint32_t height) {
    const uint32_t w = std::max<uint32_t>(width, 2);
    const uint32_t h = std::max<uint32_t>(height, 2);
    // Capped at 1, so a small display is not enlarged.
    const double scale = std::min(max_send_width / w, 1.0);
    return {scaled_side(w, scale), scaled_side(h, scale)};
}

void I420::resize(Size size) {
    width = size.width;
    height = size.height;
    y.resize(static_cast<size_t>(width) * height);
    // A 5x3 picture has 15 luma bytes and 3x2 chroma planes.
    u.resize(static_cast<size_t>(chroma_width()) * chroma_height());
    v.resize(u.size());
}

bool Converter::to_i420(const platform::capture::Frame& frame, Size size, I420& out) {
    // Tested before any write, so a false result leaves the output untouched.
    if (frame.bgra == nullptr || frame.width == 0 || frame.height == 0) return false;
    const bool same = frame.width == size.width && frame.height == size.height;
    // At equal sizes the conversion writes straight into the output; otherwise the member buffer
    // takes the full frame and keeps its memory for the next one.
    I420& full = same ? out : m_full;
    full.resize({frame.width, frame.height});
    // libyuv's "ARGB" is the byte order B, G, R, A: X11's 32-bit pixels on a little-endian machine.
    libyuv::ARGBToI420(frame.bgra, static_cast<int>(frame.stride), full.y.data(), static_cast<int>(full.width),
                       full.u.data(), static_cast<int>(full.chroma_width()), full.v.data(),
                       static_cast<int>(full.chroma_width()), static_cast<int>(frame.width),
                       static_cast<int>(frame.height));
    if (same) return true;
    out.resize(size);
    libyuv::I420Scale(full.y.data(), static_cast<int>(full.width), full.u.data(), static_cast<int>(full.chroma_width()),
                      full.v.data(), static_cast<int>(full.chroma_width()), static_cast<int>(full.width),
                      static_cast<int>(full.height), out.y.data(), static_cast<int>(out.width), out.u.data(),
                      static_cast<int>(out.chroma_width()), out.v.data(), static_cast<int>(out.chroma_width()),
                      static_cast<int>(out.width), static_cast<int>(out.height), libyuv::kFilterBilinear);
    return true;
}

bool Converter::to_nv12(const platform::capture::Frame& frame, Size size, NV12& out) {
    I420 planar;
    if (!to_i420(frame, size, planar)) return false;
    out.width = planar.width;
    out.height = planar.height;
    out.y = std::move(planar.y);
    // A row holds one U and V pair per chroma column: 6 bytes for a width of 5, not 5.
    out.uv.resize(static_cast<size_t>(planar.chroma_width()) * 2 * planar.chroma_height());
    libyuv::MergeUVPlane(planar.u.data(), static_cast<int>(planar.chroma_width()), planar.v.data(),
                         static_cast<int>(planar.chroma_width()), out.uv.data(),
                         static_cast<int>(planar.chroma_width() * 2), static_cast<int>(planar.chroma_width()),
                         static_cast<int>(planar.chroma_height()));
    return true;
}

}  // namespace remote_control_convert
