// What a shared screen costs on one core: capture (X shared memory, the cursor), conversion and scaling
// to I420, and openh264, per frame at 1920x1080 and 2560x1440, on an Xvfb of its own whose content keeps
// changing. Prints the median and 95th percentile milliseconds a frame and the frames a second sustained
// when capture is not held to 30 a second; per step, the wall time, the encoder's time for the pictures it
// did not skip ("coded") and the capture thread's processor time for conversion and encoding ("cpu"),
// which the other programs sharing the core do not inflate. Figures only; nothing here fails on time.

#include "screen/remote_control_convert.hpp"
#include "screen/remote_control_h264.hpp"

#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <sched.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// Last: Xlib's macros would clash with the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#undef Status

namespace {

using Clock = std::chrono::steady_clock;

// Changes part of the screen all the time, like a person scrolling a page of text and pictures.
void draw_until(const std::string& display_name, int width, int height, const std::atomic<bool>& done) {
    // The drawing stands for other programs: it runs on any core, not the measured one.
    cpu_set_t any;
    CPU_ZERO(&any);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &any);
    sched_setaffinity(0, sizeof any, &any);
    Display* x = XOpenDisplay(display_name.c_str());
    if (x == nullptr) return;
    const Window root = DefaultRootWindow(x);
    GC gc = XCreateGC(x, root, 0, nullptr);
    unsigned seed = 7;
    for (int step = 0; !done.load(); ++step) {
        for (int block = 0; block < 12; ++block) {
            const int bw = width / 6;
            const int bh = height / 10;
            XSetForeground(x, gc, static_cast<unsigned long>(rand_r(&seed)) & 0xffffff);
            XFillRectangle(x, root, gc, rand_r(&seed) % (width - bw), rand_r(&seed) % (height - bh), bw, bh);
        }
        XSetForeground(x, gc, 0x202020);
        for (int line = 0; line < 40; ++line) {
            const std::string text = "line " + std::to_string(step + line) + " of a page that scrolls by";
            XDrawString(x, root, gc, 20 + (line % 3) * width / 3, 20 + (line * 23 + step * 7) % (height - 20),
                        text.c_str(), static_cast<int>(text.size()));
        }
        XFlush(x);
        XSync(x, False);
    }
    XFreeGC(x, gc);
    XCloseDisplay(x);
}

// The calling thread's processor time: unlike the wall clock, other programs on the core do not count.
double thread_cpu_ms() {
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void measure(int width, int height) {
    test_support::TempHome home;
    test_support::Xvfb xvfb(home.path() / "xvfb.txt", std::to_string(width) + "x" + std::to_string(height) + "x24");
    if (xvfb.display().empty()) {
        std::printf("%dx%d: Xvfb did not start\n", width, height);
        return;
    }
    ::setenv("DISPLAY", xvfb.display().c_str(), 1);
    std::atomic<bool> done{false};
    std::thread drawer([&] { draw_until(xvfb.display(), width, height, done); });

    Display* x = XOpenDisplay(xvfb.display().c_str());
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(x, DefaultRootWindow(x), True, &count);
    const uint32_t id = count > 0 ? static_cast<uint32_t>(monitors[0].outputs[0]) : 0;
    if (monitors != nullptr) XRRFreeMonitors(monitors);
    XCloseDisplay(x);

    auto source = platform::capture::system_capture({.display_id = id, .max_fps = 1000});
    if (!source) {
        std::printf("%dx%d: %s\n", width, height, source.error().c_str());
        done = true;
        drawer.join();
        return;
    }
    // The share's own steps, timed one by one: the grab (with the cursor), the conversion, the encoder.
    remote_control_convert::Converter converter;
    remote_control_convert::I420 picture;
    std::unique_ptr<remote_control_h264::H264Encoder> encoder;
    std::mutex lock;
    std::vector<double> costs, grabs, converts, encodes, cpus, coded;
    size_t bytes = 0;
    const auto started = Clock::now();
    (void)(*source)->start(
        [&](const platform::capture::Frame& frame) {
            if (frame.status != platform::capture::Status::complete) return;
            const auto grabbed = Clock::now();
            const double cpu_before = thread_cpu_ms();
            const auto size = remote_control_convert::send_size(frame.width, frame.height);
            converter.to_i420(frame, size, picture);
            const auto converted = Clock::now();
            if (!encoder) encoder = std::move(*remote_control_h264::openh264(size.width, size.height));
            auto unit = encoder->encode(picture, false, frame.captured_at);
            const auto encoded = Clock::now();
            const double cpu = thread_cpu_ms() - cpu_before;
            auto ms = [](auto from, auto to) { return std::chrono::duration<double, std::milli>(to - from).count(); };
            std::lock_guard hold(lock);
            if (unit) bytes += unit->annex_b.size();
            costs.push_back(ms(frame.captured_at, encoded));
            grabs.push_back(ms(frame.captured_at, grabbed));
            converts.push_back(ms(grabbed, converted));
            encodes.push_back(ms(converted, encoded));
            cpus.push_back(cpu);
            if (unit && !unit->annex_b.empty()) coded.push_back(ms(converted, encoded));
        },
        [](const std::string&) {});
    // Short: the machine is shared, and a few seconds give a steady median.
    std::this_thread::sleep_for(std::chrono::seconds(4));
    (*source)->stop();
    const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
    done = true;
    drawer.join();
    if (costs.empty()) {
        std::printf("%dx%d: no frames\n", width, height);
        return;
    }
    auto figures = [](std::vector<double> values) {
        std::sort(values.begin(), values.end());
        return std::make_pair(values[values.size() / 2], values[std::min(values.size() - 1, values.size() * 95 / 100)]);
    };
    const auto [median, p95] = figures(costs);
    std::printf(
        "%dx%d on one core: %zu frames, capture+convert+encode median %.1f ms, p95 %.1f ms, %.1f fps "
        "sustained, %.0f kbit/s\n",
        width, height, costs.size(), median, p95, costs.size() / seconds, bytes * 8 / seconds / 1000);
    const char* names[] = {"grab", "convert", "encode", "coded", "cpu"};
    const std::vector<double>* steps[] = {&grabs, &converts, &encodes, &coded, &cpus};
    for (int at = 0; at < 5; ++at) {
        if (steps[at]->empty()) continue;
        const auto [step_median, step_p95] = figures(*steps[at]);
        std::printf("  %-8s median %.1f ms, p95 %.1f ms\n", names[at], step_median, step_p95);
    }
}

}  // namespace

int main() {
    // One core for the whole process: capture, conversion and encoder threads alike.
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
    measure(1920, 1080);
    measure(2560, 1440);
    return 0;
}
