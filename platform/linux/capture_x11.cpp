/*
 * Captures one monitor of an X11 screen into a shared-memory image and hands frames to a callback
 * from its own thread, at a limited rate. open connects and prepares the extensions and must
 * succeed before start launches the thread, which alone talks to X while it runs. Damage, cursor
 * and layout changes decide whether a turn grabs pixels or reports an idle frame. Stops and
 * display switches reach the thread through fields under one mutex, and a switching caller waits
 * for the thread's answer.
 */
#include "platform/capture.hpp"
#include "platform/linux/x_server_end.hpp"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <pthread.h>
#include <sys/ipc.h>
#include <sys/shm.h>

// Xlib names a type "Status" by a macro, which would hide the frame status.
#undef Status

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

namespace platform::capture {

namespace {

struct Rect {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool operator==(const Rect&) const = default;
};

// The monitor whose first output is `id`, as RandR lists it now.
std::optional<Rect> monitor_rect(Display* display, uint32_t id) {
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(display, DefaultRootWindow(display), True, &count);
    if (monitors == nullptr) return std::nullopt;
    std::optional<Rect> found;
    for (int at = 0; at < count; ++at) {
        const XRRMonitorInfo& monitor = monitors[at];
        if (monitor.noutput < 1 || static_cast<uint32_t>(monitor.outputs[0]) != id) continue;
        // A monitor reaching past the screen would make the grab an X error, which ends the process.
        const int screen_width = DisplayWidth(display, DefaultScreen(display));
        const int screen_height = DisplayHeight(display, DefaultScreen(display));
        if (monitor.width > 0 && monitor.height > 0 && monitor.x >= 0 && monitor.y >= 0 &&
            monitor.x + monitor.width <= screen_width && monitor.y + monitor.height <= screen_height)
            found = Rect{monitor.x, monitor.y, monitor.width, monitor.height};
        break;
    }
    XRRFreeMonitors(monitors);
    return found;
}

// A shared-memory image of one size, attached to the server for the life of the object.
class ShmImage {
public:
    // Gives null when a step fails; the destructor then undoes just the steps that were taken,
    // judging by m_attached, m_image and shmaddr.
    static std::unique_ptr<ShmImage> make(Display* display, int width, int height) {
        auto image = std::unique_ptr<ShmImage>(new ShmImage(display));
        const int screen = DefaultScreen(display);
        image->m_image = XShmCreateImage(display, DefaultVisual(display, screen), DefaultDepth(display, screen),
                                         ZPixmap, nullptr, &image->m_info, width, height);
        // draw_cursor steps four bytes per pixel, so an image with another pixel size is refused.
        if (image->m_image == nullptr || image->m_image->bits_per_pixel != 32) return nullptr;
        const size_t bytes = static_cast<size_t>(image->m_image->bytes_per_line) * height;
        image->m_info.shmid = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
        if (image->m_info.shmid < 0) return nullptr;
        image->m_info.shmaddr = static_cast<char*>(shmat(image->m_info.shmid, nullptr, 0));
        // Marked for removal at once: the segment goes when both sides have detached, even after a crash.
        shmctl(image->m_info.shmid, IPC_RMID, nullptr);
        if (image->m_info.shmaddr == reinterpret_cast<char*>(-1)) {
            image->m_info.shmaddr = nullptr;
            return nullptr;
        }
        image->m_image->data = image->m_info.shmaddr;
        image->m_info.readOnly = False;
        // Linux lets the server attach to a segment marked for removal while this process is still
        // attached to it.
        if (!XShmAttach(display, &image->m_info)) return nullptr;
        XSync(display, False);
        image->m_attached = true;
        return image;
    }
    ~ShmImage() {
        if (m_attached) XShmDetach(m_display, &m_info);
        if (m_image != nullptr) {
            // The image lets go of the segment first, so that only shmdt releases it.
            m_image->data = nullptr;
            XDestroyImage(m_image);
        }
        if (m_info.shmaddr != nullptr) shmdt(m_info.shmaddr);
    }
    XImage* image() const { return m_image; }

private:
    explicit ShmImage(Display* display) : m_display(display) { m_info.shmid = -1; }
    Display* m_display;
    XShmSegmentInfo m_info{};
    XImage* m_image = nullptr;
    bool m_attached = false;
};

// Draws the cursor's premultiplied ARGB image over the frame.
void draw_cursor(const XFixesCursorImage& cursor, const Rect& area, uint8_t* bgra, uint32_t stride) {
    // The reported position is the hotspot's: at x 1930 with hotspot 4, in an area starting at
    // 1920, the image begins at 6.
    const int left = cursor.x - cursor.xhot - area.x;
    const int top = cursor.y - cursor.yhot - area.y;
    for (int row = 0; row < cursor.height; ++row) {
        const int y = top + row;
        // A cursor partly outside the area is clipped, so no write leaves the image.
        if (y < 0 || y >= area.height) continue;
        for (int column = 0; column < cursor.width; ++column) {
            const int x = left + column;
            if (x < 0 || x >= area.width) continue;
            // XFixes hands each pixel in an unsigned long, whatever its width.
            const auto argb = static_cast<uint32_t>(cursor.pixels[row * cursor.width + column]);
            const uint32_t alpha = argb >> 24;
            if (alpha == 0) continue;
            uint8_t* pixel = bgra + static_cast<size_t>(y) * stride + static_cast<size_t>(x) * 4;
            for (int channel = 0; channel < 3; ++channel) {
                const uint32_t source = (argb >> (8 * channel)) & 0xff;
                // The source is already scaled by alpha, so only the pixel beneath is: alpha 128
                // and source 100 over 200 give 100 + 200 * 127 / 255 = 199.
                pixel[channel] = static_cast<uint8_t>(source + pixel[channel] * (255 - alpha) / 255);
            }
        }
    }
}

class X11Capture final : public CaptureSource {
public:
    explicit X11Capture(Options options) : m_options(options) {}

    ~X11Capture() override {
        // The thread must be gone before its X objects are released. After a run it has released
        // them itself; release has work here when the capture was never started or open failed
        // halfway.
        stop();
        release();
    }

    std::expected<void, std::string> open() {
        m_display = XOpenDisplay(nullptr);
        platform::x_server_end::survive(m_display);
        if (m_display == nullptr || !XShmQueryExtension(m_display)) return std::unexpected(not_capturable);
        int event = 0, error = 0;
        // Extension event numbers are assigned by the server, so run needs these bases to
        // recognise its events.
        if (!XDamageQueryExtension(m_display, &m_damage_event, &error) ||
            !XFixesQueryExtension(m_display, &event, &error) || !XRRQueryExtension(m_display, &m_randr_event, &error))
            return std::unexpected(not_capturable);
        const std::optional<Rect> area = monitor_rect(m_display, m_options.display_id);
        if (!area) return std::unexpected(not_capturable);
        m_area = *area;
        m_image = ShmImage::make(m_display, m_area.width, m_area.height);
        if (!m_image) return std::unexpected(not_capturable);
        const Window root = DefaultRootWindow(m_display);
        // The server reports once when damage appears, then keeps silent until the damage is
        // subtracted, as run does at each notice.
        m_damage = XDamageCreate(m_display, root, XDamageReportNonEmpty);
        XRRSelectInput(m_display, root, RRScreenChangeNotifyMask);
        XFixesSelectCursorInput(m_display, root, XFixesDisplayCursorNotifyMask);
        XSync(m_display, False);
        return {};
    }

    std::expected<void, std::string> start(OnFrame on_frame, OnStopped on_stopped) override {
        std::lock_guard hold(m_lock);
        // A capture runs at most once: m_stopping is never reset, and a thread that ended by
        // itself stays joinable until it is joined.
        if (m_thread.joinable() || m_stopping) return std::unexpected(std::string("capture did not start"));
        m_on_frame = std::move(on_frame);
        m_on_stopped = std::move(on_stopped);
        m_thread = std::thread([this] { run(); });
        return {};
    }

    std::expected<void, std::string> switch_display(uint32_t display_id) override {
        std::unique_lock hold(m_lock);
        if (!m_thread.joinable() || m_stopping) return std::unexpected(refused);
        // Each caller waits until the done count reaches its own ticket. If tickets 3 and 4 wait
        // together, the thread moves to the display asked last, sets the count to 4 and wakes
        // both. The frame callback must not call this, as the thread would wait for itself.
        const uint64_t ticket = ++m_switch_asked;
        m_switch_to = display_id;
        m_wake.notify_all();
        m_wake.wait(hold, [&] { return m_switch_done >= ticket || m_stopping || m_ended; });
        // A stop or an end can finish the wait with the ticket unserved.
        if (m_switch_done < ticket || !m_switch_ok) return std::unexpected(refused);
        return {};
    }

    void stop() override {
        {
            std::lock_guard hold(m_lock);
            m_stopping = true;
            m_wake.notify_all();
        }
        // The join comes after the lock is released, because the thread needs it to see
        // m_stopping. Called from a callback, stop cannot join its own thread; the flag then ends
        // the loop at its next turn.
        if (m_thread.joinable() && m_thread.get_id() != std::this_thread::get_id()) m_thread.join();
    }

private:
    static inline const std::string not_capturable = "display not capturable";
    static inline const std::string refused = "display switch refused";

    // The X connection goes with the thread that uses it: a share that has ended holds no connection, so
    // nothing is left to talk to an X server that may be gone by the time the share's owner lets go of it.
    void release() {
        if (m_display == nullptr) return;
        // The damage object and the image need the connection, so it closes last.
        if (m_damage != 0) XDamageDestroy(m_display, m_damage);
        m_damage = 0;
        m_image.reset();
        XCloseDisplay(m_display);
        m_display = nullptr;
    }

    void run() {
        pthread_setname_np(pthread_self(), "screen-capture");
        struct Release {
            X11Capture& capture;
            ~Release() { capture.release(); }
        } release_at_end{*this};
        // At least 1, so that a max_fps of 0 does not divide by zero; 30 gives 33333 microseconds.
        const auto interval = std::chrono::microseconds(1'000'000 / std::max<uint32_t>(m_options.max_fps, 1));
        auto next = std::chrono::steady_clock::now();
        bool changed = true;  // the first frame is always whole
        bool area_dirty = false;
        std::optional<std::pair<int, int>> cursor_at;
        for (;;) {
            std::optional<std::pair<uint64_t, uint32_t>> switch_to;
            {
                std::unique_lock hold(m_lock);
                // A stop or a switch request cuts the sleep short.
                m_wake.wait_until(hold, next, [&] { return m_stopping || m_switch_asked > m_switch_done; });
                if (m_stopping) return;
                if (m_switch_asked > m_switch_done) switch_to = {m_switch_asked, m_switch_to};
            }
            if (switch_to) {
                // X is asked without the lock, so stop and switch_display are not held up
                // meanwhile.
                const bool ok = move_to(switch_to->second);
                if (ok) changed = true;
                std::lock_guard hold(m_lock);
                m_switch_ok = ok;
                // The ticket read before the move, not the current count: a request made during
                // the move stays pending for the next turn.
                m_switch_done = switch_to->first;
                m_wake.notify_all();
                continue;
            }
            next += interval;
            const auto now = std::chrono::steady_clock::now();
            // Ticks missed by a slow turn are dropped, not made up in a burst.
            if (next < now) next = now;
            while (XPending(m_display) > 0) {
                XEvent event;
                XNextEvent(m_display, &event);
                if (event.type == m_damage_event + XDamageNotify) {
                    // Subtracted before the grab, so that drawing after this point is reported
                    // anew and not lost.
                    XDamageSubtract(m_display, m_damage, None, None);
                    changed = true;
                } else if (event.type == m_randr_event + RRScreenChangeNotify) {
                    // Refreshes Xlib's stored screen size, which monitor_rect reads through
                    // DisplayWidth and DisplayHeight.
                    XRRUpdateConfiguration(&event);
                    area_dirty = true;
                } else {
                    changed = true;  // a cursor change
                }
            }
            if (area_dirty) {
                area_dirty = false;
                if (!move_to(m_options.display_id)) return end("display gone");
                changed = true;
            }
            XFixesCursorImage* cursor = m_options.show_cursor ? XFixesGetCursorImage(m_display) : nullptr;
            if (cursor != nullptr) {
                const std::pair<int, int> at{cursor->x, cursor->y};
                // Cursor events tell of a new shape, not of movement, so the position is compared
                // with the last turn's. The empty first value counts as a change.
                if (cursor_at != at) changed = true;
                cursor_at = at;
            }
            Frame frame;
            frame.captured_at = std::chrono::steady_clock::now();
            frame.width = static_cast<uint32_t>(m_area.width);
            frame.height = static_cast<uint32_t>(m_area.height);
            if (changed) {
                XImage* image = m_image->image();
                if (!XShmGetImage(m_display, DefaultRootWindow(m_display), image, m_area.x, m_area.y, AllPlanes)) {
                    if (cursor != nullptr) XFree(cursor);
                    // The area left the screen between the change and the grab: look again next time.
                    area_dirty = true;
                    // changed is still true, so the grab is tried again once the area has been
                    // read anew.
                    continue;
                }
                frame.bgra = reinterpret_cast<const uint8_t*>(image->data);
                frame.stride = static_cast<uint32_t>(image->bytes_per_line);
                // Drawn into the shared image itself; the next grab overwrites the whole area, so
                // no old cursor stays behind.
                if (cursor != nullptr)
                    draw_cursor(*cursor, m_area, reinterpret_cast<uint8_t*>(image->data), frame.stride);
                changed = false;
            } else {
                frame.status = Status::idle;
            }
            if (cursor != nullptr) XFree(cursor);
            // Runs without the lock, so the callback may call stop. The pixels lie in the shared
            // image, which the next grab overwrites, so the callback must copy what it wants to
            // keep.
            m_on_frame(frame);
        }
    }

    // Points the capture at a display, remaking the image when its size changed.
    bool move_to(uint32_t display_id) {
        const std::optional<Rect> area = monitor_rect(m_display, display_id);
        // Nothing has changed yet, so after a switch to an unknown display the capture goes on
        // with the one it had.
        if (!area) return false;
        if (area->width != m_area.width || area->height != m_area.height) {
            m_image.reset();
            m_image = ShmImage::make(m_display, area->width, area->height);
            if (!m_image) return false;
        }
        m_area = *area;
        m_options.display_id = display_id;
        return true;
    }

    void end(const std::string& why) {
        {
            std::lock_guard hold(m_lock);
            // Frees callers waiting in switch_display before the callback runs. A stop asked by
            // the owner returns from run without coming here, so it gives no on_stopped call.
            m_ended = true;
            m_wake.notify_all();
        }
        if (m_on_stopped) m_on_stopped(why);
    }

    // display_id follows each successful switch, so a layout change looks for the current display.
    Options m_options;
    Display* m_display = nullptr;
    Damage m_damage = 0;
    int m_damage_event = 0;
    int m_randr_event = 0;
    Rect m_area;
    std::unique_ptr<ShmImage> m_image;
    OnFrame m_on_frame;
    OnStopped m_on_stopped;

    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_stopping = false;
    bool m_ended = false;
    // A switch is pending while more are asked than done.
    uint64_t m_switch_asked = 0;
    uint64_t m_switch_done = 0;
    uint32_t m_switch_to = 0;
    bool m_switch_ok = false;
    std::thread m_thread;
};

}  // namespace

std::expected<std::unique_ptr<CaptureSource>, std::string> system_capture(const Options& options) {
    auto capture = std::make_unique<X11Capture>(options);
    // On failure the capture is destroyed here, which releases whatever open had acquired.
    if (auto opened = capture->open(); !opened) return std::unexpected(opened.error());
    return capture;
}

}  // namespace platform::capture
