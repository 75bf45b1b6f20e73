#pragma once
// A CaptureSource double: the test hands it frames (a solid colour or idle) and they reach the callback
// on the test's thread, as the real source's thread would deliver them. Any thread.

#include "platform/capture.hpp"

#include <mutex>
#include <vector>

namespace platform::capture {

class FakeCapture final : public CaptureSource {
public:
    std::expected<void, std::string> start(OnFrame on_frame, OnStopped on_stopped) override;
    std::expected<void, std::string> switch_display(uint32_t display_id) override;
    void stop() override;

    // Delivers one complete frame of one BGRA colour (blue, green, red); false when not started or stopped.
    bool deliver(uint32_t width, uint32_t height, uint8_t blue, uint8_t green, uint8_t red,
                 std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    bool deliver_idle(uint32_t width, uint32_t height,
                      std::chrono::steady_clock::time_point at = std::chrono::steady_clock::now());
    // The source ends by itself, as when its display goes away.
    void end(const std::string& why);

    bool refuse_switch = false;
    std::vector<uint32_t> switches() const;

private:
    bool deliver(const Frame& frame);
    mutable std::mutex m_lock;
    OnFrame m_on_frame;
    OnStopped m_on_stopped;
    bool m_running = false;
    std::vector<uint32_t> m_switches;
    std::vector<uint8_t> m_pixels;
};

}  // namespace platform::capture
