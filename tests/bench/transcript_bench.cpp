// Reading and folding CLI transcripts from offset 0, as the sessions list does, over a generated corpus.
// MURMURLY_BENCH_MB chooses the corpus size (default 500). One core: the benchmark runs on one thread.
// Two floors come with it on the same bytes, since a shared machine's speed varies from run to run: reading
// and splitting the lines, and parsing every line whole with simdjson's DOM. One more row times one stage of
// the fold alone: the substring tests on every line.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <simdjson.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string_view>
#include <string>
#include <vector>

#include "claude/sessions/claude_sessions_events_line.hpp"
#include "claude/sessions/claude_sessions_read.hpp"
#include "support/temp_folder.hpp"
#include "support/transcript_corpus.hpp"

namespace {

namespace fs = std::filesystem;

struct Corpus {
    test_support::TempFolder made{"murmurly-corpus"};
    fs::path folder = made.path();
    std::vector<test_support::CorpusFile> files;
    uint64_t bytes = 0;

    Corpus() {
        uint64_t megabytes = 500;
        if (const char* value = std::getenv("MURMURLY_BENCH_MB"); value != nullptr && *value != '\0')
            megabytes = std::strtoull(value, nullptr, 10);
        test_support::CorpusOptions options;
        options.total_bytes = megabytes * 1024 * 1024;
        options.session_bytes = 16 * 1024 * 1024;
        files = test_support::write_corpus(folder / ".claude" / "projects", options);
        for (const auto& file : files) bytes += file.bytes;
    }
};

Corpus& corpus() {
    static Corpus instance;
    return instance;
}

void read_all(benchmark::State& state, bool collect) {
    Corpus& c = corpus();
    uint64_t events_seen = 0;
    for (auto _ : state) {
        for (const auto& file : c.files) {
            claude_sessions_records::SessionSummary summary;
            std::vector<claude_sessions_records::TranscriptEvent> events;
            auto progress = claude_sessions_read::read_transcript_tail(file.path, 0, c.folder.string(), summary,
                                                                       collect ? &events : nullptr);
            if (!progress || progress->offset != file.bytes) state.SkipWithError("read failed");
            events_seen += events.size() + summary.message_count;
            benchmark::DoNotOptimize(summary);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    state.counters["corpus_MB"] = static_cast<double>(c.bytes) / (1024.0 * 1024.0);
    state.counters["files"] = static_cast<double>(c.files.size());
    benchmark::DoNotOptimize(events_seen);
}

// Hands every line of the file to `line`, read in blocks as the fold reads it.
bool for_each_line(const fs::path& path, const std::function<void(std::string_view)>& line) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::vector<char> block(256 * 1024);
    std::string partial;
    for (;;) {
        ssize_t n = ::read(fd, block.data(), block.size());
        if (n <= 0) break;
        std::string_view rest(block.data(), static_cast<size_t>(n));
        for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
            if (partial.empty()) {
                line(rest.substr(0, end));
            } else {
                partial.append(rest.substr(0, end));
                line(partial);
                partial.clear();
            }
        }
        partial.append(rest);
    }
    ::close(fd);
    return true;
}

void floor_of(benchmark::State& state, const std::function<void(std::string_view)>& line) {
    Corpus& c = corpus();
    for (auto _ : state)
        for (const auto& file : c.files)
            if (!for_each_line(file.path, line)) state.SkipWithError("read failed");
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
}

void BM_FloorReadAndSplitLines(benchmark::State& state) {
    uint64_t lines = 0;
    floor_of(state, [&](std::string_view) { ++lines; });
    benchmark::DoNotOptimize(lines);
}

void BM_FloorParseEveryLineDom(benchmark::State& state) {
    simdjson::dom::parser parser;
    simdjson::padded_string padded;
    uint64_t objects = 0;
    floor_of(state, [&](std::string_view text) {
        padded = simdjson::padded_string(text);
        simdjson::dom::element element;
        if (parser.parse(padded).get(element) == simdjson::SUCCESS && element.is_object()) ++objects;
    });
    benchmark::DoNotOptimize(objects);
}

// The lines of every file, gathered into pieces of at most a read buffer, as the fold meets them after a read:
// each piece is copied into one buffer untimed, then its lines are scanned.
void BM_FindNeedlesInEveryLine(benchmark::State& state) {
    Corpus& c = corpus();
    std::vector<std::string> pieces(1);
    for (const auto& file : c.files)
        for_each_line(file.path, [&](std::string_view line) {
            if (!pieces.back().empty() &&
                pieces.back().size() + line.size() + 1 > claude_sessions_read::read_buffer_bytes)
                pieces.emplace_back();
            pieces.back().append(line).push_back('\n');
        });
    std::string buffer;
    uint64_t found = 0;
    for (auto _ : state) {
        for (const std::string& piece : pieces) {
            state.PauseTiming();
            buffer.assign(piece);
            state.ResumeTiming();
            std::string_view rest(buffer);
            for (size_t end; (end = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(end + 1)) {
                claude_sessions_events_line::LineDoc doc(rest.substr(0, end));
                found += doc.has(claude_sessions_events_line::Needle::type_user);
            }
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * c.bytes));
    benchmark::DoNotOptimize(found);
}

void BM_ReadAndFoldSummary(benchmark::State& state) { read_all(state, false); }
void BM_ReadAndFoldWithEvents(benchmark::State& state) { read_all(state, true); }

BENCHMARK(BM_FloorReadAndSplitLines)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FloorParseEveryLineDom)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadAndFoldSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadAndFoldWithEvents)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_FindNeedlesInEveryLine)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
