#include "claude_leveldb_snappy.hpp"

#include <snappy.h>

namespace claude_leveldb_snappy {
namespace {

// The declared length: base-128, low group first, at most 10 bytes.
std::expected<uint64_t, std::string> declared_length(std::string_view block) {
    uint64_t value = 0;
    for (size_t i = 0; i < block.size() && i < 10; ++i) {
        const auto byte = static_cast<uint8_t>(block[i]);
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) return value;
    }
    return std::unexpected("bad length");
}

}  // namespace

std::expected<std::string, std::string> decompress(std::string_view block) {
    auto length = declared_length(block);
    if (!length) return std::unexpected(length.error());
    if (*length > max_block_bytes) return std::unexpected("too large");
    // Validating first keeps a tiny damaged block from costing an allocation of its declared size.
    if (!snappy::IsValidCompressedBuffer(block.data(), block.size())) return std::unexpected("bad snappy");
    std::string out;
    try {
        if (!snappy::Uncompress(block.data(), block.size(), &out)) return std::unexpected("bad snappy");
    } catch (const std::bad_alloc&) {
        return std::unexpected("too large");
    }
    if (out.size() != *length) return std::unexpected("bad snappy");
    return out;
}

std::expected<std::string, std::string> block_contents(std::string_view file, uint64_t offset, uint64_t size) {
    // The type byte right after the block must lie inside the file; the checksum after it need not.
    if (offset > file.size() || size >= file.size() - offset) return std::unexpected("block past end");
    const std::string_view block = file.substr(offset, size);
    switch (static_cast<uint8_t>(file[offset + size])) {
        case 0:
            return std::string(block);
        case 1:
            return decompress(block);
        default:
            return std::unexpected("unknown block type");
    }
}

}  // namespace claude_leveldb_snappy
