/*
 * A capture source with no thread or screen: `start` stores the callbacks, and frames reach them
 * only when a caller asks, on that caller's thread. A lock guards the callbacks, the running flag
 * and the recorded switches, but is released before a callback runs.
 */
#include "platform/fake/capture_fake.hpp"

namespace platform::capture {

std::expected<void, std::string> FakeCapture::start(OnFrame on_frame, OnStopped on_stopped) {
    std::lock_guard hold(m_lock);
    m_on_frame = std::move(on_frame);
    m_on_stopped = std::move(on_stopped);
    m_running = true;
    return {};
}

std::expected<void, std::string> FakeCapture::switch_display(uint32_t display_id) {
    std::lock_guard hold(m_lock);
    // A refused switch is not recorded, so `switches` lists accepted ones only.
    if (refuse_switch || !m_running) return std::unexpected(std::string("display switch refused"));
    m_switches.push_back(display_id);
    return {};
}

void FakeCapture::stop() {
    std::lock_guard hold(m_lock);
    m_running = false;
}

bool FakeCapture::deliver(uint32_t width, uint32_t height, uint8_t blue, uint8_t green, uint8_t red,
                          std::chrono::steady_clock::time_point at) {
    // Widening before multiplying keeps the product out of 32-bit arithmetic. The buffer lives
    // until the callback returns.
    std::vector<uint8_t> pixels(static_cast<size_t>(width) * height * 4);
    for (size_t at_byte = 0; at_byte < pixels.size(); at_byte += 4) {
        pixels[at_byte] = blue;
        pixels[at_byte + 1] = green;
        pixels[at_byte + 2] = red;
        pixels[at_byte + 3] = 0xff;
    }
    Frame frame;
    frame.bgra = pixels.data();
    frame.width = width;
    frame.height = height;
    // Rows are packed without padding: a width of 1920 gives 7680 bytes.
    frame.stride = width * 4;
    frame.captured_at = at;
    return deliver(frame);
}

bool FakeCapture::deliver_idle(uint32_t width, uint32_t height, std::chrono::steady_clock::time_point at) {
    Frame frame;
    frame.status = Status::idle;
    frame.width = width;
    frame.height = height;
    frame.captured_at = at;
    return deliver(frame);
}

bool FakeCapture::deliver(const Frame& frame) {
    // Copied under the lock and called outside it, so the callback may call `stop` or
    // `switch_display` on this object.
    OnFrame on_frame;
    {
        std::lock_guard hold(m_lock);
        if (!m_running) return false;
        on_frame = m_on_frame;
    }
    on_frame(frame);
    return true;
}

void FakeCapture::end(const std::string& why) {
    OnStopped on_stopped;
    {
        std::lock_guard hold(m_lock);
        // The running flag is neither checked nor cleared here; before `start` the callback is
        // empty and nothing is called.
        on_stopped = m_on_stopped;
    }
    if (on_stopped) on_stopped(why);
}

std::vector<uint32_t> FakeCapture::switches() const {
    std::lock_guard hold(m_lock);
    return m_switches;
}

}  // namespace platform::capture
