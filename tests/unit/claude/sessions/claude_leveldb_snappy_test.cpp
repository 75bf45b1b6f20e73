/*
 * Checks how a LevelDB table block is cut out of a file and how its Snappy payload is decoded.
 * Valid input comes from the real Snappy library, so the decoder is measured against an
 * independent encoder, while damaged input is spelled out byte by byte. Refusals carry an error
 * string, and its text is compared just for the size cap.
 */
#include "claude/sessions/claude_leveldb_snappy.hpp"

#include <snappy.h>

#include <gtest/gtest.h>

namespace {

using claude_leveldb_snappy::block_contents;
using claude_leveldb_snappy::decompress;

// Takes ints so that zero bytes and values above 0x7f can be listed; a plain string literal would
// end at its first zero.
std::string bytes(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

std::string compressed(const std::string& raw) {
    std::string out;
    snappy::Compress(raw.data(), raw.size(), &out);
    return out;
}

TEST(LeveldbSnappy, BlockContentsNeedsItsTypeByteInsideTheFile) {
    const std::string raw = std::string(300, 'x') + "tail";
    const std::string packed = compressed(raw);
    struct Case {
        const char* name;
        std::string file;
        uint64_t offset;
        // The type byte sits at offset + size, outside the size itself: 2 + 3 = 5 is the last byte
        // of the six-byte first file. With UINT64_MAX and 2 the sum wraps to 1, so a bounds check
        // on the bare sum would let it through.
        uint64_t size;
        std::optional<std::string> expected;  // none: refused
    } cases[] = {
        {"stored block, checksum absent", "..abc" + bytes({0}), 2, 3, "abc"},
        {"stored block with checksum", "abc" + bytes({0, 1, 2, 3, 4}), 0, 3, "abc"},
        {"snappy block", "#" + packed + bytes({1}), 1, packed.size(), raw},
        {"type byte at end of file is missing", "abc", 0, 3, std::nullopt},
        {"block runs past the end", "abc" + bytes({0}), 1, 9, std::nullopt},
        {"offset past the end", "abc" + bytes({0}), 9, 0, std::nullopt},
        {"offset plus size overflows", "abc" + bytes({0}), UINT64_MAX, 2, std::nullopt},
        {"size overflows", "abc" + bytes({0}), 1, UINT64_MAX, std::nullopt},
        {"unknown type", "abc" + bytes({2}), 0, 3, std::nullopt},
        {"snappy type over bytes that are not snappy", bytes({0x05, 0xff, 0xff}) + bytes({1}), 0, 3, std::nullopt},
        {"empty stored block", bytes({0}), 0, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = block_contents(c.file, c.offset, c.size);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(LeveldbSnappy, DecoderRefusesDamagedBlocks) {
    struct Case {
        const char* name;
        // A block is a varint length followed by tagged elements. In the first case 8 is declared,
        // 0x00 is a one-byte literal, and 0x0d 0x01 copies 7 bytes from 1 back, so the copy reads
        // bytes it has just written.
        std::string block;
        std::optional<std::string> expected;
    } cases[] = {
        {"literal and overlapping copy", bytes({8, 0x00, 'a', 0x0d, 0x01}), "aaaaaaaa"},
        {"copy with offset 0", bytes({5, 0x00, 'a', 0x01, 0x00}), std::nullopt},
        {"copy reaching before the output", bytes({5, 0x00, 'a', 0x01, 0x02}), std::nullopt},
        {"copy past the declared length", bytes({3, 0x00, 'a', 0x01, 0x01}), std::nullopt},
        {"output shorter than declared", bytes({6, 0x04, 'a', 'b'}), std::nullopt},
        {"literal past the block", bytes({4, 0x0c, 'a'}), std::nullopt},
        {"two-byte copy offset cut off", bytes({5, 0x00, 'a', 0x0e, 0x01}), std::nullopt},
        {"empty block", "", std::nullopt},
        {"declared length never ends", std::string(11, '\x80'), std::nullopt},
        {"declared 0, nothing follows", bytes({0}), ""},
        {"declared length padded to ten bytes",
         bytes({0x82, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00, 0x04, 'h', 'i'}), "hi"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = decompress(c.block);
        if (c.expected) {
            ASSERT_TRUE(got.has_value()) << got.error();
            EXPECT_EQ(*got, *c.expected);
        } else {
            EXPECT_FALSE(got.has_value());
        }
    }
}

TEST(LeveldbSnappy, DeclaredLengthIsCappedAtSixtyFourMebibytes) {
    const std::string limit(claude_leveldb_snappy::max_block_bytes, 'z');
    const auto exact = decompress(compressed(limit));
    ASSERT_TRUE(exact.has_value()) << exact.error();
    EXPECT_EQ(exact->size(), claude_leveldb_snappy::max_block_bytes);

    // One byte over the cap must fail, while the exact cap above passes, so the limit is
    // inclusive.
    const auto over = decompress(compressed(limit + "z"));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error(), "too large");

    // Only a declared length, no body: refused before anything of that size is allocated.
    EXPECT_EQ(decompress(bytes({0x80, 0x80, 0x80, 0x80, 0x0f})).error(), "too large");
}

}  // namespace
