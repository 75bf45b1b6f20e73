// The desktop application's LevelDB files and Snappy blocks come from another program and may be damaged
// or half written: every reader must stay in bounds and end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "claude/sessions/claude_leveldb.hpp"
#include "claude/sessions/claude_leveldb_snappy.hpp"

// The first input byte modulo five picks one reader and the bytes after it are that reader's
// input, so changes to the tail keep testing the same reader. Most results are dropped; the checks
// here are the size limit of a decompressed block and the position after each slice.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    claude_leveldb::UnreadCandidate candidate;
    switch (data[0] % 5) {
        case 0: claude_leveldb::scan_log_file(input, candidate); break;
        case 1: claude_leveldb::scan_table_file(input, candidate); break;
        case 2: {
            if (input.size() < 4) return 0;
            // Two 16-bit numbers, low byte first: bytes 0x34 0x12 give 0x1234. Offset and length
            // each reach 65535, so they can point far past the bytes left as the file.
            const uint64_t offset = static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8;
            const uint64_t length = static_cast<uint8_t>(input[2]) | static_cast<uint8_t>(input[3]) << 8;
            (void)claude_leveldb_snappy::block_contents(input.substr(4), offset, length);
            break;
        }
        case 3: {
            const auto out = claude_leveldb_snappy::decompress(input);
            if (out && out->size() > claude_leveldb_snappy::max_block_bytes) std::abort();
            break;
        }
        case 4: {
            std::vector<claude_leveldb::BlockHandle> handles;
            (void)claude_leveldb::read_block_entries(input, handles);
            size_t position = 0;
            // The loop ends when the reader refuses, so one that succeeded without moving the
            // position would hang here.
            while (claude_leveldb::read_varint_slice(input, position)) {
                if (position > input.size()) std::abort();
            }
            break;
        }
    }
    return 0;
}
