// Reading and folding CLI transcripts from offset 0, as the sessions list does, over a generated corpus.
// MURMURLY_BENCH_MB chooses the corpus size (default 500). One core: the benchmark runs on one thread.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "claude/sessions/claude_sessions_read.hpp"
#include "support/transcript_corpus.hpp"

namespace {

namespace fs = std::filesystem;

struct Corpus {
    fs::path folder;
    std::vector<test_support::CorpusFile> files;
    uint64_t bytes = 0;

    Corpus() {
        uint64_t megabytes = 500;
        if (const char* value = std::getenv("MURMURLY_BENCH_MB"); value != nullptr && *value != '\0')
            megabytes = std::strtoull(value, nullptr, 10);
        std::string pattern = (fs::temp_directory_path() / "murmurly-corpus-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        test_support::CorpusOptions options;
        options.total_bytes = megabytes * 1024 * 1024;
        options.session_bytes = 16 * 1024 * 1024;
        files = test_support::write_corpus(folder / ".claude" / "projects", options);
        for (const auto& file : files) bytes += file.bytes;
    }
    ~Corpus() {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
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

void BM_ReadAndFoldSummary(benchmark::State& state) { read_all(state, false); }
void BM_ReadAndFoldWithEvents(benchmark::State& state) { read_all(state, true); }

BENCHMARK(BM_ReadAndFoldSummary)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_ReadAndFoldWithEvents)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
