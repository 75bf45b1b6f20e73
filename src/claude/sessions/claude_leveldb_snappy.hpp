#pragma once
// One block of a LevelDB table file, as stored or Snappy-compressed. Any thread; no state.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace claude_leveldb_snappy {

// A compressed block may claim at most this many bytes once decompressed (exactly this is allowed).
inline constexpr uint64_t max_block_bytes = 64ull * 1024 * 1024;

// The block at (offset, size) of a table file, followed in the file by its one-byte type (0 stored,
// 1 Snappy). Refusals: "block past end", "unknown block type", "bad length", "too large", "bad snappy".
std::expected<std::string, std::string> block_contents(std::string_view file, uint64_t offset, uint64_t size);

// A Snappy raw block: its declared length (a varint of at most 10 bytes, at most max_block_bytes) is
// checked before anything is decoded or allocated.
std::expected<std::string, std::string> decompress(std::string_view block);

}  // namespace claude_leveldb_snappy
