#pragma once
// Capturing one display as BGRA frames, on a thread of the source's own, at up to 30 frames a second.
// A frame whose screen has not changed since the last one (no damage, no cursor move) comes as idle and
// carries no pixels, so the encoder spends nothing on a still screen. Callbacks run on the source's thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>

namespace platform::capture {

enum class Status { complete, idle };

// One captured frame; the pixels are valid only during the callback.
struct Frame {
    Status status = Status::complete;
    const uint8_t* bgra = nullptr;  // 4 bytes a pixel, blue first; null when idle
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t stride = 0;  // bytes a row
    std::chrono::steady_clock::time_point captured_at;
};

class CaptureSource {
public:
    using OnFrame = std::function<void(const Frame&)>;
    // The source ended by itself (its display went away); called once, on the source's thread.
    using OnStopped = std::function<void(const std::string& why)>;

    // Stops and joins the thread.
    virtual ~CaptureSource() = default;
    // Starts delivering frames; "capture did not start" when it cannot.
    virtual std::expected<void, std::string> start(OnFrame on_frame, OnStopped on_stopped) = 0;
    // Captures another display from the next frame on; "display switch refused" when it is not there.
    virtual std::expected<void, std::string> switch_display(uint32_t display_id) = 0;
    // No frame is delivered once this returns. Idempotent; never from the source's own callback.
    virtual void stop() = 0;
};

struct Options {
    uint32_t display_id = 0;  // the display's id from the display list
    uint32_t max_fps = 30;
    bool show_cursor = true;
};

// A source for a display of the X server at $DISPLAY: "display not capturable" when there is no server,
// no such display or no shared-memory capture.
std::expected<std::unique_ptr<CaptureSource>, std::string> system_capture(const Options& options);

}  // namespace platform::capture
