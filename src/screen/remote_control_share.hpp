#pragma once
// One share of the screen into the call's room: the room's address, and the share's start and stop. A
// share is the capture source, the frame side (convert, encode, ticker) and the room with its publishing
// tasks; stopping it never waits in the caller. Any thread; the start is a task of the async run time.

#include "platform/capture.hpp"
#include "screen/remote_control_capture.hpp"
#include "screen/remote_control_publish.hpp"

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace remote_control_share {

// The room's WebSocket address from the page's "url" and "token" and the call page's host, or none when
// refused: ws only to a loopback host, wss only within the page's site (never a public suffix as the
// shared parent), an authority of host characters only, a token of letters, digits, "-", "_" and ".".
std::optional<std::string> signal_url(std::string_view url, std::string_view token, std::string_view page_host);

// Where a share's capture and encoder come from, and who hears that it ended; tests hand in doubles.
using CaptureFactory = std::function<std::expected<std::unique_ptr<platform::capture::CaptureSource>, std::string>(
    const platform::capture::Options&)>;
struct Makers {
    CaptureFactory capture = platform::capture::system_capture;
    remote_control_h264::EncoderFactory encoder = remote_control_h264::openh264;
    // Told once a share that ended from below (its room or its capture) has ended control. The program
    // tells no one more than the control state's refresh does; tests count the ends here.
    std::function<void(uint64_t share_id)> ended;
};

struct ScreenShare {
    std::shared_ptr<platform::capture::CaptureSource> capture;
    std::shared_ptr<remote_control_capture::CaptureState> state;
    remote_control_publish::ScreenPublish publish;
    std::shared_ptr<std::atomic<bool>> ticker_aborted = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::mutex> switch_lock = std::make_shared<std::mutex>();
    // The capture and the frame side stop once, whoever comes first: a stop or the program's end.
    std::shared_ptr<std::once_flag> frames_stopped = std::make_shared<std::once_flag>();
};

// Joins the room, publishes, then starts capture of the display and the ticker. A capture that does not
// start closes the room and gives its text.
boost::asio::awaitable<std::expected<std::shared_ptr<ScreenShare>, std::string>> start_share(
    std::string url, uint32_t display_id, remote_control_convert::Size send_size, std::function<void()> on_ended,
    std::shared_ptr<remote_control_capture::FrameChannel> frames, std::shared_ptr<std::atomic<bool>> key_frame_wanted,
    Makers makers);

// Stops a share in the background and returns at once: the ticker, then the capture, the frame side and
// the room. `done`, when given, runs once the room is left.
void stop_share(std::shared_ptr<ScreenShare> share, std::function<void()> done = {});

// The program's end: stops every share here and now (its ticker, its capture's thread, its frame side) and
// every room connection's media pipeline, so that none works on into the process's exit; a share that is
// still starting starts no capture and fails. Returns once they are down, which takes no longer than a
// frame's encoding. The main thread, from the exit on.
void shut_down();

}  // namespace remote_control_share
