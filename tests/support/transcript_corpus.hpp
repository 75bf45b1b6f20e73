#pragma once
// Realistic Claude Code CLI transcripts of any size, for tests and benchmarks: prompts, replies,
// thinking, tool calls and results, base64 images, background tasks and their notifications, titles,
// turn-closing system records and the occasional very long tool output. Deterministic for a seed.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

struct CorpusOptions {
    uint64_t total_bytes = 8 * 1024 * 1024;    // about this much in all
    uint64_t session_bytes = 8 * 1024 * 1024;  // about this much per transcript
    uint32_t seed = 1;
};

struct CorpusFile {
    std::string session_id;
    std::filesystem::path path;
    uint64_t bytes = 0;
};

// The lines (each ending in LF) of one session's transcript of about `bytes` bytes.
std::string make_transcript(uint64_t bytes, uint32_t seed, const std::string& session_id, const std::string& cwd);

// Writes transcripts into project folders below `projects_root` (the CLI's ".claude/projects").
std::vector<CorpusFile> write_corpus(const std::filesystem::path& projects_root, const CorpusOptions& options);

// A random version-4 style session id from a seed.
std::string corpus_session_id(uint64_t seed);

}  // namespace test_support
