// Publishes 30 fps 1280x720 H.264 for 10 s to the loopback media room and prints what the room received
// and decoded, the delay from pushing a frame into the track to the room's decoder (median and p95), and
// the CPU time of this process (the client, its WebRTC stack and the test encoder; the room runs in a
// child process so that its decoding is not counted).

#include "lk-client/room_client.hpp"
#include "lk-client/publish.hpp"

#include "support/h264_source.hpp"
#include "support/media_room.hpp"

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int width = 1280;
constexpr int height = 720;
constexpr int fps = 30;
constexpr auto duration = 10s;
// A moving picture with detail, so that frames span several packets as a shared screen's do; the
// encoder runs at 2.5 Mbit/s.
const std::string pattern = "smpte horizontal-speed=8";

template <typename T>
T run(boost::asio::awaitable<T> body) {
    auto result = boost::asio::co_spawn(runtime::io(), std::move(body), boost::asio::use_future);
    if (result.wait_for(60s) != std::future_status::ready) {
        std::cerr << "a client task hung\n";
        std::exit(1);
    }
    return result.get();
}

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec + (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// CPU seconds of this process's threads whose name starts with `prefix` (the test source's streaming
// thread, which runs the encoder, is named after its videotestsrc).
double thread_cpu_seconds(std::string_view prefix) {
    double total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream in(task.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t open = stat.find('('), close = stat.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        if (!std::string_view(stat).substr(open + 1, close - open - 1).starts_with(prefix)) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string skip;
        for (int i = 0; i < 11; ++i) fields >> skip;  // state .. cmajflt
        long utime = 0, stime = 0;
        fields >> utime >> stime;
        total += static_cast<double>(utime + stime) / sysconf(_SC_CLK_TCK);
    }
    return total;
}

std::string read_line(int fd) {
    std::string line;
    char c;
    while (read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

// The child: runs the room, prints its URL, waits for the parent's word, then reports what it decoded.
int room_process(int to_parent, int from_parent) {
    test_support::MediaRoom room;
    std::string url = room.url() + "\n";
    (void)!write(to_parent, url.data(), url.size());
    read_line(from_parent);
    std::ostringstream report;
    report << room.rtp_packets() << ' ' << room.decoded_frames();
    for (auto time : room.decode_times()) report << ' ' << time.time_since_epoch().count();
    report << '\n';
    std::string text = report.str();
    (void)!write(to_parent, text.data(), text.size());
    return 0;
}

}  // namespace

int main() {
    int up[2], down[2];
    if (pipe(up) != 0 || pipe(down) != 0) return 1;
    pid_t child = fork();
    if (child == 0) _exit(room_process(up[1], down[0]));
    std::string url = read_line(up[0]);

    auto client = run(lk_client::connect(url, lk_client::RoomHandlers::defaults()));
    if (!client) {
        std::cerr << "connect: " << client.error() << '\n';
        return 1;
    }
    lk_client::TrackSpec spec = lk_client::screen_track_spec();
    spec.width = width;
    spec.height = height;
    auto published = run(lk_client::publish::publish(**client, {spec}));
    if (!published || !run(lk_client::publish::wait_connected(**client, 300))) {
        std::cerr << "publishing failed\n";
        return 1;
    }
    auto track = (*published)[0].track;

    std::mutex mutex;
    std::vector<Clock::time_point> pushed;
    bool frame_open = false;
    size_t packets_sent = 0;
    test_support::H264Source source(
        width, height, fps,
        [&](std::span<const uint8_t> packet, bool marker) {
            {
                std::lock_guard lock(mutex);
                if (!frame_open) pushed.push_back(Clock::now());
                frame_open = !marker;
                ++packets_sent;
            }
            (void)track->write_rtp(packet);
        },
        pattern);
    double cpu_before = cpu_seconds();
    source.start();
    std::this_thread::sleep_for(duration);
    // Read while the source's thread still runs.
    double cpu = cpu_seconds() - cpu_before;
    double encoder_cpu = thread_cpu_seconds("videotestsrc");
    source.stop();
    // Let the last frames through the room's decoder.
    std::this_thread::sleep_for(1s);

    (void)!write(down[1], "done\n", 5);
    std::istringstream report(read_line(up[0]));
    int packets = 0, decoded = 0;
    report >> packets >> decoded;
    std::vector<double> delays_ms;
    std::lock_guard lock(mutex);
    for (int i = 0; i < decoded && i < static_cast<int>(pushed.size()); ++i) {
        Clock::rep ticks = 0;
        report >> ticks;
        auto at = Clock::time_point(Clock::duration(ticks));
        delays_ms.push_back(std::chrono::duration<double, std::milli>(at - pushed[i]).count());
    }
    std::sort(delays_ms.begin(), delays_ms.end());
    auto at = [&](double q) {
        return delays_ms.empty() ? 0.0 : delays_ms[static_cast<size_t>(q * (delays_ms.size() - 1))];
    };
    std::printf("frames pushed %zu (%zu rtp packets), rtp packets received %d, frames decoded %d\n", pushed.size(),
                packets_sent, packets, decoded);
    std::printf("push-to-decode delay: median %.1f ms, p95 %.1f ms\n", at(0.5), at(0.95));
    std::printf(
        "process CPU over %lld s: %.2f s (%.0f%% of one core); the test source and encoder %.2f s, the "
        "client and its WebRTC stack %.2f s (%.0f%%)\n",
        static_cast<long long>(duration.count()), cpu, 100.0 * cpu / duration.count(), encoder_cpu, cpu - encoder_cpu,
        100.0 * (cpu - encoder_cpu) / duration.count());

    run(lk_client::close(**client));
    int status = 0;
    waitpid(child, &status, 0);
    return 0;
}
