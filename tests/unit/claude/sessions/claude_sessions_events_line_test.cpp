/*
 * Checks how one transcript line is read at several depths: as a full record, as a short head, as
 * a map of tool inputs and as raw text searched for needles. The view tests build a LineDoc from a
 * line, ask one reader and compare the answer with the expected one, keeping the document in a
 * variable while the result is examined. Image sizes and base64 ranges are checked on encoded text
 * without a document. The needle tests keep no expected values but take a plain substring search
 * as their reference.
 */
#include "claude/sessions/claude_sessions_events_line.hpp"

#include <gtest/gtest.h>

#include <random>

#include "platform/base64.hpp"
#include "support/transcript_corpus.hpp"

namespace {

using namespace claude_sessions_events_line;
using Kind = MessageContent::Kind;

// Empty both when the text has no JSON root and when read_raw refuses the root; the tests do not
// tell the two apart.
std::optional<Raw> raw_of(LineDoc& doc) {
    auto root = doc.root();
    if (!root) return std::nullopt;
    return read_raw(*root);
}

// An object of `count` distinct keys k0, k1, ..., with `extra` members added at its end.
std::string many_keys(int count, const std::string& extra = {}) {
    // Each member carries its own trailing comma and the closing type member has none, so extra
    // must be empty or end in a comma.
    std::string line = "{";
    for (int i = 0; i < count; ++i) line += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    return line + extra + "\"type\":\"user\"}";
}

// A repeated key makes the line unreadable, known or not, at the top level, in message and in a
// content block; inside origin it is let through. Null counts as absent for a text, a flag and the
// message, but not for a token count. The long rows repeat a key early, late and just past the
// 24th member, so a check of the first members alone would fail here.
TEST(LineViews, RawReadingRules) {
    struct Case {
        const char* name;
        std::string line;
        bool readable;
    } cases[] = {
        {"plain record", R"({"type":"user","uuid":"u","message":{"content":"hi"}})", true},
        {"unknown keys of any kind", R"({"type":"user","x":{"y":[1,2,{"z":null}]},"n":1.5})", true},
        {"null is absent", R"({"type":null,"uuid":null,"message":null,"isMeta":null})", true},
        {"flag as a text", R"({"isMeta":"true"})", false},
        {"number for a text", R"({"uuid":5})", false},
        {"uuid twice", R"({"uuid":"a","uuid":"b"})", false},
        {"unknown key twice", R"({"x":1,"x":2})", false},
        {"duplicate inside message", R"({"message":{"model":"a","model":"b"}})", false},
        {"duplicate inside a block", R"({"message":{"content":[{"type":"text","type":"text"}]}})", false},
        {"duplicates inside origin are kept", R"({"origin":{"kind":"a","kind":"peer"}})", true},
        {"trailing text", R"({"type":"user"} x)", false},
        {"two documents", R"({"type":"user"}{})", false},
        {"not json", "hello", false},
        {"a string", R"("text")", false},
        {"positional record", R"(["user","u1"])", true},
        {"positional with too many elements",
         R"([null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,null,1])", false},
        {"content object", R"({"message":{"content":{"type":"text"}}})", false},
        {"content number", R"({"message":{"content":5}})", false},
        {"block not an object", R"({"message":{"content":["text"]}})", false},
        {"negative tokens", R"({"message":{"usage":{"input_tokens":-1}}})", false},
        {"fractional tokens", R"({"message":{"usage":{"input_tokens":1.5}}})", false},
        {"null tokens", R"({"message":{"usage":{"input_tokens":null}}})", false},
        {"image data of a wrong kind", R"({"message":{"content":[{"type":"image","source":{"data":5}}]}})", false},
        {"nested too deep", std::string(200, '[') + std::string(200, ']'), false},
        {"long keys alike in their first bytes", R"({"isVisibleInTranscriptOnly":true,"isVisibleInTranscript":1})",
         true},
        {"long key twice", R"({"isVisibleInTranscriptOnly":true,"isVisibleInTranscriptOnly":true})", false},
        {"many distinct keys", many_keys(40), true},
        {"a key repeated among the first of many", many_keys(40, R"("k3":0,)").replace(1, 0, R"("k39":0,)"), false},
        {"a key repeated far into many", many_keys(40, R"("k3":0,)"), false},
        {"a key repeated just past the first 24", many_keys(24, R"("k0":0,)"), false},
        {"known key repeated far into many", many_keys(30, R"("uuid":"a","uuid":"b",)"), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineDoc doc(c.line);
        EXPECT_EQ(raw_of(doc).has_value(), c.readable);
    }
    // Known keys are read wherever they stand in a long object.
    const std::string line = many_keys(30, R"("uuid":"u30","isMeta":true,)");
    // Behind 30 filler keys, uuid is the 31st member, isMeta the 32nd and type the 33rd.
    LineDoc doc(line);
    auto raw = raw_of(doc);
    ASSERT_TRUE(raw.has_value());
    EXPECT_EQ(raw->uuid, "u30");
    EXPECT_EQ(raw->type, "user");
    EXPECT_EQ(raw->is_meta, true);
}

// A string gives text, a list gives blocks even with no elements, and null or a missing key gives
// empty. A block of an unknown type is kept with its type and id.
TEST(LineViews, ContentAndUsageValues) {
    {
        LineDoc doc(R"({"message":{"content":"hello","usage":{"input_tokens":5}}})");
        auto raw = raw_of(doc);
        ASSERT_TRUE(raw && raw->message && raw->message->usage);
        EXPECT_EQ(raw->message->content.kind, Kind::text);
        EXPECT_EQ(raw->message->content.text, "hello");
        EXPECT_EQ(raw->message->usage->input_tokens, 5u);
        // A count left out reads as 0, whereas one written as null makes the whole line
        // unreadable.
        EXPECT_EQ(raw->message->usage->cache_read_input_tokens, 0u);
    }
    struct Case {
        const char* name;
        const char* line;
        Kind kind;
        size_t blocks;
    } cases[] = {
        {"empty list", R"({"message":{"content":[]}})", Kind::blocks, 0},
        {"null", R"({"message":{"content":null}})", Kind::empty, 0},
        {"absent", R"({"message":{"model":"m"}})", Kind::empty, 0},
        {"unknown block kind kept", R"({"message":{"content":[{"type":"server_tool_use","id":"x"}]}})", Kind::blocks,
         1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineDoc doc(c.line);
        auto raw = raw_of(doc);
        ASSERT_TRUE(raw && raw->message);
        EXPECT_EQ(raw->message->content.kind, c.kind);
        EXPECT_EQ(raw->message->content.blocks.size(), c.blocks);
    }
    LineDoc unknown(R"({"message":{"content":[{"type":"server_tool_use","id":"x"}]}})");
    auto raw = raw_of(unknown);
    EXPECT_EQ(raw->message->content.blocks[0].type, "server_tool_use");
    EXPECT_EQ(raw->message->content.blocks[0].id, "x");
    LineDoc null_usage(R"({"message":{"usage":null}})");
    EXPECT_FALSE(raw_of(null_usage)->message->usage.has_value());
    LineDoc origin(R"({"origin":{"kind":"a","kind":"peer"}})");
    EXPECT_EQ(string_member(*raw_of(origin)->origin, "kind"), "peer");
}

// The head parts from the full record on a null type: the record reads it as absent, the head
// refuses the line, though a missing type is fine and reads as empty. Written as an array, the
// head has its type first and its message third, and a fourth element is refused.
TEST(LineViews, HeadView) {
    struct Case {
        const char* name;
        const char* line;
        bool readable;
        const char* type;
        // Empty when the message or its stop reason is missing. For unreadable rows the loop ends
        // before this and type are compared.
        std::optional<std::string_view> stop;
    } cases[] = {
        {"assistant", R"({"type":"assistant","message":{"stop_reason":"end_turn","content":[]}})", true, "assistant",
         "end_turn"},
        {"absent type", R"({"subtype":"x"})", true, "", std::nullopt},
        {"null type fails", R"({"type":null})", false, "", std::nullopt},
        {"message text fails", R"({"type":"user","message":"x"})", false, "", std::nullopt},
        {"duplicate in message fails", R"({"message":{"a":1,"a":2}})", false, "", std::nullopt},
        {"duplicate type fails", R"({"type":"user","type":"assistant"})", false, "", std::nullopt},
        {"duplicate elsewhere fails", R"({"type":"user","x":1,"x":1})", false, "", std::nullopt},
        {"duplicate stop reason fails", R"({"message":{"stop_reason":"a","stop_reason":"b"}})", false, "",
         std::nullopt},
        {"positional", R"(["assistant","",{"stop_reason":"tool_use"}])", true, "assistant", "tool_use"},
        {"positional with a further element fails", R"(["user","u","t",1])", false, "", std::nullopt},
        {"stop reason of a wrong kind fails", R"({"type":"assistant","message":{"stop_reason":1}})", false, "",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LineDoc doc(c.line);
        auto head = read_head(*doc.root());
        ASSERT_EQ(head.has_value(), c.readable);
        // The line's own head says the same, asked before or after its record view was read.
        LineDoc fresh(c.line);
        EXPECT_EQ(fresh.head().has_value(), c.readable);
        LineDoc after_raw(c.line);
        // Called only for its effect on the document. In the null type row the record can be read,
        // and the head must still be refused afterwards.
        after_raw.raw();
        auto again = after_raw.head();
        ASSERT_EQ(again.has_value(), c.readable);
        if (!head) continue;
        EXPECT_EQ(head->type, c.type);
        EXPECT_EQ(head->message ? head->message->stop_reason : std::nullopt, c.stop);
        EXPECT_EQ(again->type, c.type);
        EXPECT_EQ(again->message ? again->message->stop_reason : std::nullopt, c.stop);
    }
}

// Each block's id maps to the first member of its input that is a string, in written order: in the
// first row the number z is skipped and /x is taken, where sorted keys would have given y. Of two
// blocks with one id the later wins. An input that is itself a string empties the whole map, even
// of the good block before it.
TEST(LineViews, ParseLineKeepsTheFirstStringInputAsWritten) {
    using Map = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        const char* line;
        Map expected;
    } cases[] = {
        {"document order",
         R"({"message":{"content":[{"type":"tool_use","id":"a","input":{"z":1,"path":"/x","b":"y"}}]}})",
         {{"a", "/x"}}},
        {"no string member", R"({"message":{"content":[{"id":"a","input":{"n":1}}]}})", {}},
        {"string input spoils the line",
         R"({"message":{"content":[{"id":"a","input":{"p":"x"}},{"id":"b","input":"text"}]}})",
         {}},
        {"later block wins",
         R"({"message":{"content":[{"id":"a","input":{"p":"1"}},{"id":"a","input":{"p":"2"}}]}})",
         {{"a", "2"}}},
        {"content is a string", R"({"message":{"content":"hi"}})", {}},
        {"no message", R"({"type":"user"})", {}},
        {"null message", R"({"message":null})", {}},
        {"not json", "{", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_line(c.line), c.expected);
    }
}

// Low byte first: le16(320) is the bytes 40 01. The braces build the string from two chars, so a
// zero byte is kept and does not end it.
std::string le16(uint32_t v) { return {char(v & 0xFF), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }
std::string be16(uint32_t v) { return {char(v >> 8), char(v & 0xFF)}; }
std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }

TEST(LineViews, ImageInfoReadsRealHeads) {
    // 16 bytes stand before the width: 8 of signature, 4 of length and the letters IHDR. The last
    // row cuts the head there and adds its own width and height.
    std::string png =
        std::string("\x89PNG\r\n\x1A\n", 8) + be32(13) + "IHDR" + be32(1) + be32(1) + std::string("\x08\x06\0\0\0", 5);
    std::string gif = "GIF89a" + le16(320) + le16(200) + std::string("\xF7\0\0", 3);
    // The height is written as -2, the mark of rows stored from the top down, and must be reported
    // as 2.
    std::string bmp =
        "BM" + le32(70) + le32(0) + le32(54) + le32(40) + le32(3) + le32(uint32_t(-2)) + le16(1) + le16(24);
    std::string webp_lossy = "RIFF" + le32(100) + "WEBP" + "VP8 " + le32(80) +
                             std::string("\x10\x02\0\x9d\x01\x2a", 6) + le16(400) + le16(300) + std::string(8, '\0');
    // Both sizes share one number, each stored less one in 14 bits: 99 in the low bits is a width
    // of 100, 49 shifted by 14 a height of 50.
    uint32_t bits = (99u) | (49u << 14);
    std::string webp_lossless =
        "RIFF" + le32(100) + "WEBP" + "VP8L" + le32(80) + std::string("\x2f", 1) + le32(bits) + std::string(8, '\0');
    std::string vp8x_head = "RIFF" + le32(100) + "WEBP" + "VP8X" + le32(10) + le32(0);
    // Three little-endian bytes each, stored less one: 1F 03 00 is 799, DF 01 00 is 479. The head
    // before them is 24 bytes, so the row cut to 27 keeps the width and loses the height, which
    // then counts as 0 plus 1.
    std::string webp_extended = vp8x_head + std::string("\x1F\x03\0", 3) + std::string("\xDF\x01\0", 3);  // 800 x 480
    // The APP0 length of 16 includes its own two bytes, so the FF C0 marker stands at offset 2 + 2
    // + 16 = 20. A cut at 22 keeps that marker and loses the sizes, of which the height comes
    // first.
    std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + be16(16) + "JFIF" + std::string(10, '\0') +
                       std::string("\xFF\xC0", 2) + be16(17) + std::string("\x08", 1) + be16(600) + be16(800) +
                       std::string(12, '\0');
    struct Case {
        const char* name;
        std::string text;
        // Zero means not known. Each is judged alone: a width of 0x80000000, negative as a signed
        // number, becomes 0 while the height of 7 beside it is kept.
        uint32_t width, height;
    } cases[] = {
        {"png 1x1", base64::encode(png), 1, 1},
        {"gif", base64::encode(gif), 320, 200},
        {"gif too short to say", base64::encode("GIF89"), 0, 0},
        {"bmp top-down", base64::encode(bmp), 3, 2},
        {"webp lossy", base64::encode(webp_lossy), 400, 300},
        {"webp lossless", base64::encode(webp_lossless), 100, 50},
        {"webp extended", base64::encode(webp_extended), 800, 480},
        {"webp extended of 27 bytes", base64::encode(webp_extended.substr(0, 27)), 800, 1},
        {"riff that is not webp", base64::encode("RIFF" + le32(4) + "WAVEfmt "), 0, 0},
        {"jpeg past an APP0 segment", base64::encode(jpeg), 800, 600},
        {"jpeg cut before its frame", base64::encode(jpeg.substr(0, 22)), 0, 0},
        {"empty", "", 0, 0},
        {"not base64", "%%%%%%%%", 0, 0},
        {"png with a negative width", base64::encode(png.substr(0, 16) + be32(0x80000000u) + be32(7)), 0, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ImageInfo info = image_info(c.text);
        EXPECT_EQ(info.width, c.width);
        EXPECT_EQ(info.height, c.height);
    }
    EXPECT_EQ(image_info("").size, 0u);
    // The size follows from the length of the text, whatever it holds: 8 characters make 8 / 4 * 3
    // = 6 bytes. Each closing = takes one off.
    EXPECT_EQ(image_info("%%%%%%%%").size, 6u);
    EXPECT_EQ(image_info("QUJD").size, 3u);
    EXPECT_EQ(image_info("QUI=").size, 2u);
    EXPECT_EQ(image_info("QQ==").size, 1u);
}

TEST(LineViews, Base64Ranges) {
    std::string text = base64::encode("0123456789abcdef");
    struct Case {
        const char* name;
        // Both count decoded bytes, not characters. Four characters hold three bytes, so a start
        // of 4 falls inside the second group and the answer must still begin exactly there.
        uint64_t start, count;
        std::string expected;
    } cases[] = {
        {"from the start", 0, 4, "0123"},          {"unaligned start", 4, 5, "45678"},   {"past the end", 14, 10, "ef"},
        {"all of it", 0, 100, "0123456789abcdef"}, {"start beyond the text", 30, 4, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(decode_base64_range(text, c.start, c.count), c.expected);
    }
    // The good first group is not handed out alone, although QUJD by itself decodes to ABC.
    EXPECT_EQ(decode_base64_range("QUJD!!!!", 0, 6), "");    // that stretch does not decode
    EXPECT_EQ(decode_base64_range("QUJDRA", 0, 4), "ABCD");  // padding may be absent
}

// Keys are sorted at each depth, as m shows with b ahead of y, while array elements keep their
// order. The key named in the call, description, is left out.
TEST(LineViews, CompactJsonSortsKeysAndKeepsTheLastOfARepeatedKey) {
    LineDoc doc(R"({"input":{"z":[1,2.5,true,null],"a":"q\"\n","a":"last","description":"d","m":{"y":1,"b":{}}}})");
    auto input = member(*doc.root(), "input");
    EXPECT_EQ(compact_json(*input, "description"), R"({"a":"last","m":{"b":{},"y":1},"z":[1,2.5,true,null]})");
}

// A caller can tell by length whether text was cut: a part within the budget is the whole, and a
// cut part is longer than the budget.
TEST(LineViews, CompactJsonWithinABudgetIsTheWholeTextsBeginning) {
    LineDoc doc(R"({"input":{"k":"abcdefghij","list":[1,{"x":"yy"},[]],"n":null,"s":"tab\there"}})");
    auto input = member(*doc.root(), "input");
    const std::string whole = compact_json(*input);
    for (size_t budget = 0; budget <= whole.size() + 1; ++budget) {
        SCOPED_TRACE(budget);
        std::string part = compact_json(*input, {}, budget);
        EXPECT_TRUE(whole.starts_with(part));
        if (whole.size() > budget) EXPECT_GT(part.size(), budget);
        else EXPECT_EQ(part, whole);
    }
}

// The line's needle tests must say exactly what a plain substring search says, wherever a needle stands:
// at either end, across the scan's 16- and 32-byte steps, cut off by the line's end, overlapping another.
void expect_needles_as_searched(std::string_view line) {
    LineDoc doc(line);
    for (size_t n = 0; n < static_cast<size_t>(Needle::count_); ++n) {
        const Needle needle = static_cast<Needle>(n);
        // All needles are compared, not just the planted one, since a damaged needle may still
        // contain another. A failed assertion returns from this helper alone, and the caller goes
        // on to its next line.
        ASSERT_EQ(doc.has(needle), contains(line, needle_text(needle)))
            << "needle " << needle_text(needle) << " in " << line;
    }
}

TEST(LineNeedles, EveryNeedleAnywhereIsFoundAsASubstringSearchFindsIt) {
    // One filler is full of the needles' first bytes; the other, like base64, holds no quote, "-" or "[", so
    // whole blocks of it are passed over before the needle.
    for (const std::string filler : {"{\"a\":\"xk-[ eTitle q\\\"", "QUJDk0Rl+/e9Title"}) {
        for (size_t n = 0; n < static_cast<size_t>(Needle::count_); ++n) {
            const std::string needle(needle_text(static_cast<Needle>(n)));
            // Offsets 0 to 99 place the needle at each position within a 32-byte step, over more
            // than three steps.
            for (size_t before = 0; before < 100; ++before) {
                std::string head;
                while (head.size() < before) head += filler;
                head.resize(before);
                for (size_t after : {size_t{0}, size_t{1}, size_t{31}, size_t{40}}) {
                    std::string tail;
                    while (tail.size() < after) tail += filler;
                    tail.resize(after);
                    expect_needles_as_searched(head + needle + tail);
                    // Cut short by the end of the line: no longer there.
                    expect_needles_as_searched(head + needle.substr(0, needle.size() - 1));
                    // One byte changed anywhere: only what remains is there.
                    for (size_t at = 0; at < needle.size(); ++at) {
                        std::string changed = needle;
                        changed[at] = changed[at] == 'x' ? 'y' : 'x';
                        expect_needles_as_searched(head + changed + tail);
                    }
                }
            }
        }
    }
}

TEST(LineNeedles, MixedPiecesOfNeedlesAndTranscriptLinesAreJudgedAsASearchJudgesThem) {
    // The fixed seed and plain modulo give the same lines on each run, so a failing line can be
    // met again.
    std::mt19937 random(5);
    std::vector<std::string> pieces = {"\"", "k", "-", "[", "R", "e", "Title", ":", "\"\"", "true", "<", ">", "x"};
    for (size_t n = 0; n < static_cast<size_t>(Needle::count_); ++n) {
        const std::string_view text = needle_text(static_cast<Needle>(n));
        pieces.emplace_back(text);
        // Two halves of one needle drawn in a row rebuild it; halves of different needles make
        // near misses.
        pieces.emplace_back(text.substr(0, text.size() / 2));
        pieces.emplace_back(text.substr(text.size() / 2));
    }
    for (int round = 0; round < 20'000; ++round) {
        std::string line;
        const size_t count = random() % 12;
        for (size_t i = 0; i < count; ++i) line += pieces[random() % pieces.size()];
        expect_needles_as_searched(line);
    }
    const std::string corpus = test_support::make_transcript(1024 * 1024, 3, "s", "/w");
    for (size_t at = 0; at < corpus.size();) {
        // The slice leaves the newline out. The last line must end in one too, since only then
        // does at land on corpus.size() and stop the loop.
        const size_t end = corpus.find('\n', at);
        expect_needles_as_searched(std::string_view(corpus).substr(at, end - at));
        at = end + 1;
    }
}

}  // namespace
