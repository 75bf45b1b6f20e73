#include "claude/sessions/claude_leveldb_snappy.hpp"

#include <snappy.h>

namespace claude_leveldb_snappy {
namespace {

struct Declared {
    uint64_t length = 0;
    size_t bytes = 0;  // how long its varint is
};

// The declared length: base-128, low group first, at most 10 bytes.
std::expected<Declared, std::string> declared_length(std::string_view block) {
    uint64_t value = 0;
    for (size_t i = 0; i < block.size() && i < 10; ++i) {
        const auto byte = static_cast<uint8_t>(block[i]);
        value |= static_cast<uint64_t>(byte & 0x7f) << (7 * i);
        if ((byte & 0x80) == 0) return Declared{value, i + 1};
    }
    return std::unexpected("bad length");
}

// libsnappy reads the length as a 32-bit varint of at most 5 bytes; a longer (padded) form of an
// allowed length is written again in its shortest form.
std::string shortest_length_form(const Declared& declared, std::string_view block) {
    std::string out;
    uint64_t value = declared.length;
    do {
        out.push_back(static_cast<char>((value & 0x7f) | (value >= 0x80 ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    out.append(block.substr(declared.bytes));
    return out;
}

}  // namespace

std::expected<std::string, std::string> decompress(std::string_view block) {
    const auto declared = declared_length(block);
    if (!declared) return std::unexpected(declared.error());
    if (declared->length > max_block_bytes) return std::unexpected("too large");
    std::string rewritten;
    if (declared->bytes > 5) {
        rewritten = shortest_length_form(*declared, block);
        block = rewritten;
    }
    // Validating first keeps a tiny damaged block from costing an allocation of its declared size.
    if (!snappy::IsValidCompressedBuffer(block.data(), block.size())) return std::unexpected("bad snappy");
    std::string out;
    try {
        if (!snappy::Uncompress(block.data(), block.size(), &out)) return std::unexpected("bad snappy");
    } catch (const std::bad_alloc&) {
        return std::unexpected("too large");
    }
    if (out.size() != declared->length) return std::unexpected("bad snappy");
    return out;
}

std::expected<std::string, std::string> block_contents(std::string_view file, uint64_t offset, uint64_t size) {
    // The type byte right after the block must lie inside the file; the checksum after it need not.
    if (offset > file.size() || size >= file.size() - offset) return std::unexpected("block past end");
    const std::string_view block = file.substr(offset, size);
    switch (static_cast<uint8_t>(file[offset + size])) {
        case 0: return std::string(block);
        case 1: return decompress(block);
        default: return std::unexpected("unknown block type");
    }
}

}  // namespace claude_leveldb_snappy
