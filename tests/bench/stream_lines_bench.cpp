// Reading a CLI's standard output into lines, as a turn does: 64 MiB written by the stand-in CLI as one
// line (dropped whole past the cap) and as short lines. Figures in seconds and MB/s; nothing is checked.

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "claude/runs/claude_run_child.hpp"
#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"

namespace {

using namespace std::chrono_literals;

// 64 MiB is 67,108,864 bytes, a multiple of the 128-byte short line, so both cases can be credited
// with the same byte count.
constexpr size_t total_bytes = 64 * 1024 * 1024;

// The home folder and the script are set up once, before the timed loop. Each iteration then
// starts a child of its own, so process start and exit count in its time.
void read_output(benchmark::State& state, bool one_line) {
    test_support::TempHome home;
    test_support::FakeClaude fake(home.path());
    if (one_line) {
        fake.script("print", "flood " + std::to_string(total_bytes) + "\nout\n");
    } else {
        // With its newline a line is 128 bytes, so the loop stops at exactly 67,108,864 / 128 =
        // 524,288 lines and the reserved space is never outgrown.
        std::string line(127, 'x');
        line += '\n';
        std::string text;
        text.reserve(total_bytes);
        while (text.size() < total_bytes) text += line;
        fake.file("short.txt", text);
        fake.script("print", "cat short.txt\n");
    }
    for (auto _ : state) {
        claude_shell::Command command;
        command.program = fake.installed();
        command.args = {"-p"};
        command.stdin_stream = command.stdout_stream = command.stderr_stream = claude_shell::Stream::Pipe;
        command.new_group = true;
        command.kill_on_drop = true;
        // Starts from zero for each child, so the counter set below shows the last run's lines,
        // not a sum over the iterations.
        size_t lines = 0;
        kick::Kick stop;
        auto ran = claude_run_child::run_child(command, "", stop, std::chrono::steady_clock::now() + 10min, 10min,
                                               [&](std::string_view) {
                                                   ++lines;
                                                   return false;
                                               });
        benchmark::DoNotOptimize(lines);
        state.counters["lines"] = static_cast<double>(lines);
    }
    // Three iterations give 3 * 67,108,864 = 201,326,592 bytes, newlines included for the short
    // lines.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total_bytes));
}

void BM_OneLongLine(benchmark::State& state) { read_output(state, true); }
void BM_ShortLines(benchmark::State& state) { read_output(state, false); }

BENCHMARK(BM_OneLongLine)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ShortLines)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
