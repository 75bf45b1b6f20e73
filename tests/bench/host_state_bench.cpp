// The agent host's kept record at its largest: a valid claude.json as large as the loader takes, written
// as the program writes it (the bounded tables full, with the rest in titles of kept sessions), then
// loaded as at the program's start and changed as its life changes it (a setting, turns' ends, a title, a
// change of nothing). It prints the file's size and, for the load and for each change, the time (wall and
// processor) and the growth of the process's peak resident memory (the high-water mark is set back before
// each step), beside the same for reading the bytes into a whole document first (as a
// general JSON reader does), and the record from it. The first argument sets the file's size in MiB (8,
// the loader's cap; a larger file is refused by the load, and only the whole document is measured then); a
// second, the path of a claude.json to measure in place of the generated one.
//
// Then rows for files of many more entries than the program keeps (100,000 and 800,000 sessions, then as many
// seen times, in short ids written in one line, as another program might leave them; 800,000 come near the
// cap): the load, and the first change after it (a turn's end, a session shown), each with its processor
// time and the growth of the peak resident memory.

#include "base/json_strict.hpp"
#include "claude/state/claude_host_state.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <malloc.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <span>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;
using claude_host_state::Kept;

double status_mib(const std::string& name) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.starts_with(name + ":")) return std::strtod(line.c_str() + name.size() + 1, nullptr) / 1024;
    return 0;
}

// Sets the peak back to what is resident now.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

std::string session_id(int n) { return fmt::format("0b8f5a52-7c1e-4d43-9d6a-{:012d}", n); }

// The bounded tables at their limits, with long paths and ids.
Kept full_tables() {
    Kept kept;
    kept.device_id = 1;
    kept.mode = "default";
    kept.model = "opus";
    for (int n = 0; n < 100; ++n) kept.folders.push_back(fmt::format("/home/someone/{}/{}", std::string(200, 'p'), n));
    for (int n = 0; n < 1000; ++n) {
        kept.seen[session_id(n)] = 1'700'000'000'000 + n;
        kept.side.push_back(session_id(n));
        kept.ultra_runs.push_back(session_id(n));
        kept.runs[session_id(n)] = {"claude-opus-4-1", "high"};
    }
    for (int n = 0; n < 500; ++n) {
        claude_host_state::Session session{true, 1'700'000'000'000 + n, {}};
        for (int own = 0; own < 200; ++own) session.own.push_back(9'000'000'000'000'000'000ull + own);
        kept.sessions[session_id(n)] = std::move(session);
    }
    return kept;
}

// Adds titled sessions until the file is nearly `bytes` long.
std::string fill_to(Kept& kept, uint64_t bytes) {
    int n = 0;
    auto add = [&](size_t count) {
        for (size_t i = 0; i < count; ++i, ++n)
            kept.metas.edit()[session_id(100000 + n)] = {fmt::format("The plan for the week {:06d}", n), n % 7 == 0, n};
    };
    std::string text = claude_host_state::render_kept(kept);
    const size_t without = text.size();
    add(1000);
    text = claude_host_state::render_kept(kept);
    const size_t per_meta = (text.size() - without) / 1000 + 1;
    while (text.size() + per_meta * 100 < bytes) {
        add((bytes - text.size()) / per_meta * 9 / 10 + 1);
        text = claude_host_state::render_kept(kept);
    }
    return text;
}

double cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// A short id in base 36, as short as ids can be (four letters for up to 1,679,616 entries).
std::string short_id(int n) {
    std::string id(4, '0');
    for (int at = 3; at >= 0; --at, n /= 36) id[static_cast<size_t>(at)] = "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36];
    return id;
}

// Times one step: wall and processor seconds, and the growth of the peak resident memory.
template <typename Step>
void measure(const char* what, Step&& step) {
    ::malloc_trim(0);
    reset_peak();
    double before = status_mib("VmRSS");
    double cpu = cpu_seconds();
    auto began = std::chrono::steady_clock::now();
    step();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    cpu = cpu_seconds() - cpu;
    std::printf("  %-30s %7.3f s, processor %7.3f s, peak growth %7.1f MiB\n", what, seconds, cpu,
                status_mib("VmHWM") - before);
}

// The load and the first change of a file holding `entries` of one table.
void many_entries(const fs::path& data, int entries, bool sessions) {
    std::string text = sessions ? R"({"device_id":1001,"sessions":{)" : R"({"device_id":1001,"seen":{)";
    for (int n = 0; n < entries; ++n) {
        if (n) text += ',';
        text += '"' + short_id(n) + (sessions ? "\":{}" : "\":0");
    }
    text += "}}";
    std::ofstream(data / "claude.json", std::ios::binary | std::ios::trunc) << text;
    *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    std::printf("%d %s (%.1f MiB in one line):\n", entries, sessions ? "sessions" : "seen times",
                static_cast<double>(text.size()) / (1024 * 1024));
    text = std::string();
    measure("load", [&] { claude_host_state::load_host_state(data); });
    if (claude_host_state::host_state_lock()->kept.device_id != 1001) std::printf("  (the file was refused)\n");
    measure(sessions ? "first change (a turn's end)" : "first change (a session seen)", [&] {
        claude_host_state::change_kept([&](Kept& kept) {
            if (sessions) claude_host_state::put_session(kept, "zzzz", {true, 1, {1}});
            else claude_host_state::set_seen(kept, "zzzz", 1);
        });
    });
    const auto saved = fs::file_size(data / "claude.json");
    std::printf("  saved: %.1f KiB\n", static_cast<double>(saved) / 1024);
}

}  // namespace

int main(int argc, char** argv) {
    const uint64_t cap_mib = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
    test_support::TempHome home;
    fs::path data = home.path() / "data";
    fs::create_directories(data);
    if (argc > 2) {
        fs::copy_file(argv[2], data / "claude.json");
    } else {
        Kept kept = full_tables();
        std::string text = fill_to(kept, cap_mib * 1024 * 1024 - 1);
        std::ofstream(data / "claude.json", std::ios::binary) << text;
        std::printf("claude.json: %.1f MiB (%zu titled sessions, the bounded tables full)\n",
                    static_cast<double>(text.size()) / (1024 * 1024), kept.metas->size());
    }
    const double file_mib = static_cast<double>(fs::file_size(data / "claude.json")) / (1024 * 1024);
    // What writing the file took goes back to the system, so that the load's growth shows in full.
    ::malloc_trim(0);

    {
        reset_peak();
        double before = status_mib("VmRSS");
        auto began = std::chrono::steady_clock::now();
        std::ifstream in(data / "claude.json", std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        auto document = json_strict::parse_with_maps(bytes, [](std::span<const std::string> path) {
            return path.size() == 1 &&
                   (path[0] == "metas" || path[0] == "seen" || path[0] == "sessions" || path[0] == "runs");
        });
        auto kept = claude_host_state::read_kept(bytes);
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        double peak = status_mib("VmHWM");
        std::printf("whole document, then the record: %.2f s, peak growth %7.1f MiB (%.1f times the file)%s\n",
                    seconds, peak - before, (peak - before) / file_mib, document && kept ? "" : " (not read)");
    }
    ::malloc_trim(0);

    reset_peak();
    double before = status_mib("VmRSS");
    auto began = std::chrono::steady_clock::now();
    claude_host_state::load_host_state(data);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    size_t metas = claude_host_state::host_state_lock()->kept.metas->size();
    double peak = status_mib("VmHWM");
    std::printf("load:   %.2f s, peak growth %7.1f MiB (%.1f times the file), %zu titled sessions read\n", seconds,
                peak - before, (peak - before) / file_mib, metas);

    // The changes of the record's life, each written: the first renders the tables that later ones reuse.
    std::printf("changes of the loaded record:\n");
    measure("a setting (the first save)", [] { claude_host_state::change_kept([](Kept& kept) { kept.off = !kept.off; }); });
    measure("a setting", [] { claude_host_state::change_kept([](Kept& kept) { kept.off = !kept.off; }); });
    for (int turn = 0; turn < 2; ++turn)
        measure("a turn's end", [&] {
            claude_host_state::change_kept([&](Kept& kept) {
                claude_host_state::put_session(kept, session_id(turn), {true, 1'800'000'000'000 + turn, {1}});
            });
        });
    measure("a session's title", [] {
        claude_host_state::change_kept(
            [](Kept& kept) { claude_host_state::set_meta(kept, session_id(7), {"A new plan", true, 5}); });
    });
    measure("a change that changes nothing", [] { claude_host_state::change_kept([](Kept&) {}); });

    for (bool sessions : {true, false})
        for (int entries : {100'000, 800'000}) many_entries(data, entries, sessions);
    return 0;
}
