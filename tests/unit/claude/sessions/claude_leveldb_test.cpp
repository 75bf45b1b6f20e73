/*
 * Exercises the reader of a desktop app's LevelDB folder from single bytes up to finished session
 * rows. The lower tests feed hand-built varints, blocks and log records to the parsing functions,
 * which allows damage that LevelDB itself would not write. The fixture tests let the real library
 * write a database in a temporary home, then read it back without the library. The last ones add
 * session metadata files and check how these are joined with the unread list. A Db object has to
 * be destroyed before the folder is read or altered, hence the inner braces around each one.
 */
#include "claude/sessions/claude_leveldb.hpp"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <sys/stat.h>

#include <fstream>
#include <memory>

#include <gtest/gtest.h>

#include "claude/sessions/claude_leveldb_snappy.hpp"
#include "claude/sessions/claude_sessions_list_desktop.hpp"
#include "support/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using claude_leveldb::BlockHandle;
using claude_leveldb::UnreadCandidate;
using Ids = std::set<std::string>;

// The zero byte inside the key needs the explicit length 2; without it the literal would convert
// to an empty string and the 0x01 would be lost too.
const std::string unread_key = std::string("_https://claude.ai") + std::string("\0\x01", 2) + "epitaxy-unread-v1";

std::string byte_string(std::initializer_list<int> values) {
    std::string out;
    for (int v : values) out.push_back(static_cast<char>(v));
    return out;
}

// Emits the low byte first and drops whatever does not fit the width, so le(200, 2) gives C8 00.
// Width must not exceed 8, since a shift by 64 or more is undefined.
std::string le(uint64_t value, size_t width) {
    std::string out;
    for (size_t i = 0; i < width; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
    return out;
}

// Seven bits per byte, low group first, with the top bit set while more follow: 200 becomes C8 01.
// The do-while makes zero yield one byte instead of none.
std::string varint(uint64_t value) {
    std::string out;
    do {
        out.push_back(static_cast<char>((value & 0x7f) | (value >= 0x80 ? 0x80 : 0)));
        value >>= 7;
    } while (value != 0);
    return out;
}

// The trailing 7 and null are there to be ignored, as the expected sets hold just the strings. Ids
// are inserted unescaped, and at least one is required: an empty vector would leave a leading
// comma and so invalid JSON, which is why empty lists are written out literally in the tests.
std::string unread_json(const std::vector<std::string>& ids) {
    std::string out = R"({"state":{"unreadIds":[)";
    for (size_t i = 0; i < ids.size(); ++i) out += (i ? ",\"" : "\"") + ids[i] + "\"";
    return out + R"(,7,null]},"version":0})";
}

// Lead byte 1 marks one byte per character; utf16_value puts 0 there instead.
std::string latin1_value(const std::string& text) { return "\x01" + text; }

// UTF-8 text as the page's UTF-16 little-endian form (characters of the basic plane only).
std::string utf16_value(const std::string& text) {
    std::string out(1, '\0');
    for (size_t i = 0; i < text.size();) {
        const auto byte = static_cast<uint8_t>(text[i]);
        char32_t code = byte;
        size_t length = 1;
        // The lead byte tells the sequence length, and each continuation byte adds six bits. For
        // C3 A9 the two-byte branch gives 3 << 6 | 0x29 = 0xE9, written as E9 00.
        if (byte >= 0xE0) code = (byte & 0x0f) << 12 | (text[i + 1] & 0x3f) << 6 | (text[i + 2] & 0x3f), length = 3;
        else if (byte >= 0xC0) code = (byte & 0x1f) << 6 | (text[i + 1] & 0x3f), length = 2;
        out += le(code, 2);
        i += length;
    }
    return out;
}

// A real database written by LevelDB itself; closed (and so unlocked) when the object goes.
class Db {
public:
    explicit Db(const fs::path& folder) {
        // Just the parents are made here; the database folder itself is left to LevelDB through
        // create_if_missing.
        fs::create_directories(folder.parent_path());
        leveldb::Options options;
        options.create_if_missing = true;
        leveldb::DB* raw = nullptr;
        const leveldb::Status status = leveldb::DB::Open(options, folder.string(), &raw);
        EXPECT_TRUE(status.ok()) << status.ToString();
        // Open hands back an owned raw pointer. Holding it in the unique_ptr means the database
        // closes and gives up its lock at the end of the caller's scope.
        m_db.reset(raw);
    }
    void put(const std::string& key, const std::string& value) {
        EXPECT_TRUE(m_db->Put(leveldb::WriteOptions(), key, value).ok());
    }
    // A delete is a new record with its own sequence number, not a removal, so the older value can
    // still be present in a table file.
    void erase(const std::string& key) { EXPECT_TRUE(m_db->Delete(leveldb::WriteOptions(), key).ok()); }
    // Moves everything written so far into table files.
    void compact() { m_db->CompactRange(nullptr, nullptr); }
    // Keys and values a page's localStorage holds beside the unread list; compressible, like real ones.
    void put_page_noise(int count) {
        for (int i = 0; i < count; ++i)
            put("_https://claude.ai" + std::string("\0\x01", 2) + "pref-" + std::to_string(i),
                latin1_value(R"({"open":true,"width":320,"theme":"system","collapsed":[]})"));
    }

private:
    std::unique_ptr<leveldb::DB> m_db;
};

// Directory order is unspecified, so callers may test for emptiness, look at every entry, or index
// the result after checking that it has one element.
std::vector<fs::path> files_ending(const fs::path& folder, const std::string& suffix) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().string().ends_with(suffix)) found.push_back(entry.path());
    return found;
}

// True when the table holds at least one Snappy-compressed data block.
bool has_snappy_block(const std::string& table) {
    std::string_view footer(table);
    // The footer is the last 48 bytes: handles of the metaindex and index blocks, padding, and an
    // 8-byte magic number. The table must be complete, because neither this subtraction nor the
    // varint lambda checks bounds.
    footer.remove_prefix(table.size() - 48);
    auto read = [&](size_t& at) {
        uint64_t value = 0;
        for (int shift = 0;; shift += 7) {
            const auto byte = static_cast<uint8_t>(footer[at++]);
            value |= uint64_t(byte & 0x7f) << shift;
            if (!(byte & 0x80)) return value;
        }
    };
    size_t at = 0;
    // Steps over the metaindex handle's offset and size, leaving the position at the index handle.
    read(at), read(at);
    // Declarators are initialised from left to right, so the offset is read before the size, as
    // stored.
    const uint64_t offset = read(at), size = read(at);
    const auto index = claude_leveldb_snappy::block_contents(table, offset, size);
    std::vector<BlockHandle> handles;
    // Each index entry's value is the handle of a data block, so the index leads to every type
    // byte tested below.
    if (!index || !claude_leveldb::read_block_entries(*index, handles)) return false;
    for (const BlockHandle& handle : handles)
        if (table[handle.offset + handle.size] == 1) return true;
    return false;
}

// One physical log record (checksum left zero: the reader does not check it).
std::string log_record(uint8_t type, const std::string& payload) {
    // The header is 7 bytes: 4 of checksum, 2 of length, 1 of type. Type 1 is a whole record,
    // while 2, 3 and 4 are the first, middle and last fragments of one. The two-byte length limits
    // the payload to 65535.
    return std::string(4, '\0') + le(payload.size(), 2) + std::string(1, static_cast<char>(type)) + payload;
}

struct BatchEntry {
    // 1 stores a value and 0 is a deletion, for which the value field is ignored.
    uint8_t tag;
    std::string key;
    std::string value;
};

std::string batch(uint64_t sequence, const std::vector<BatchEntry>& entries) {
    // The batch header takes 12 bytes, sequence then count. Entries carry no number of their own:
    // the one at index i has sequence + i.
    std::string out = le(sequence, 8) + le(entries.size(), 4);
    for (const BatchEntry& entry : entries) {
        out += static_cast<char>(entry.tag);
        out += varint(entry.key.size()) + entry.key;
        if (entry.tag == 1) out += varint(entry.value.size()) + entry.value;
    }
    return out;
}

// Both folders sit under one parent, and this layout matters: desktop_session_rows is given just
// the sessions folder, yet has to find the unread list in the database beside it. GoogleTest
// builds a new fixture for each test, so no files carry over.
class LocalStorage : public ::testing::Test {
protected:
    fs::path database() const { return m_home.path() / "Claude" / "Local Storage" / "leveldb"; }
    fs::path sessions() const { return m_home.path() / "Claude" / "claude-code-sessions"; }
    void write_meta(const std::string& relative, const std::string& json) {
        m_home.write(fs::path("Claude") / "claude-code-sessions" / relative, json);
    }
    test_support::TempHome m_home;
};

TEST(LeveldbVarint, SliceNeedsItsWholeLengthInside) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t start;
        std::optional<std::string> expected;
        // Expected position after a successful read, such as 2 + 200 = 202 for the two-byte
        // length. It is ignored for refused input, where the position must stay at start.
        size_t next;
    } cases[] = {
        {"short slice", byte_string({3}) + "abcd", 0, "abc", 4},
        {"empty slice", byte_string({0}), 0, "", 1},
        {"from a later position", "xx" + byte_string({2}) + "hi", 2, "hi", 5},
        {"two-byte length", varint(200) + std::string(200, 'q'), 0, std::string(200, 'q'), 202},
        {"bytes run past the end", byte_string({5}) + "abc", 0, std::nullopt, 0},
        {"varint runs past the end", byte_string({0x80}), 0, std::nullopt, 0},
        {"varint of eleven bytes", std::string(10, '\x80') + byte_string({0}), 0, std::nullopt, 0},
        {"huge length", varint(UINT64_MAX) + "abc", 0, std::nullopt, 0},
        {"position at the end", "ab", 2, std::nullopt, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        size_t position = c.start;
        const auto got = claude_leveldb::read_varint_slice(c.bytes, position);
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, c.expected);
        EXPECT_EQ(position, c.expected ? c.next : c.start);
    }
}

TEST(LeveldbBlocks, IndexBlockEntriesAndMalformedBlocks) {
    // One restart point at offset 0, then the count 1. The reader finds this array from the
    // block's last four bytes, so a count of 9 asks for 40 bytes and is refused in an 8-byte
    // block.
    const std::string restarts_one = le(0, 4) + le(1, 4);
    // Two index entries, the second sharing 3 bytes of the first's key.
    const std::string good = byte_string({0, 4, 2}) + "key1" + varint(0) + varint(100) + byte_string({3, 1, 3}) + "2" +
                             varint(105) + varint(40) + restarts_one;
    struct Case {
        const char* name;
        // An entry is three varints (shared key bytes, new key bytes, value length), then the new
        // key bytes and the value. In the passed-over case, key "a" has the lone value byte 7,
        // which cannot hold both offset and size, so just {1, 2} from key "b" is returned.
        std::string block;
        bool ok;
        std::vector<BlockHandle> handles;
    } cases[] = {
        {"two entries", good, true, {{0, 100}, {105, 40}}},
        {"only the restart array", le(0, 4), true, {}},
        {"three bytes", byte_string({0, 0, 0}), false, {}},
        {"restart array larger than the block", byte_string({0, 1, 2}) + "k" + le(9, 4), false, {}},
        {"shared longer than the previous key",
         byte_string({2, 1, 2}) + "k" + varint(1) + varint(2) + restarts_one,
         false,
         {}},
        {"value past the block", byte_string({0, 1, 40}) + "k" + restarts_one, false, {}},
        {"value with one varint is passed over",
         byte_string({0, 1, 1}) + "a" + byte_string({7}) + byte_string({0, 1, 2}) + "b" + varint(1) + varint(2) + restarts_one,
         true,
         {{1, 2}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<BlockHandle> handles;
        EXPECT_EQ(claude_leveldb::read_block_entries(c.block, handles), c.ok);
        // After a refusal the vector's contents are not part of the contract, so they are compared
        // on success alone.
        if (c.ok) {
            EXPECT_EQ(handles, c.handles);
        }
    }
}

TEST(LeveldbLog, RecordsAndBatchesAsWritten) {
    const std::string set_a = latin1_value(unread_json({"a"}));
    const std::string set_b = latin1_value(unread_json({"b"}));
    const std::string put7 = log_record(1, batch(7, {{1, unread_key, set_a}}));
    struct Case {
        const char* name;
        // Scanned in this order into one candidate. In the entry index case the batch starts at 6,
        // so the deletion at index 1 gets 7, ties with the stored 7 and does not replace it. In
        // the fragments case the first cut, at byte 10, falls inside the 12-byte batch header, so
        // parsing has to wait for the whole batch.
        std::vector<std::string> files;
        bool found;
        uint64_t sequence;
        // With found true, no value means that the newest record is a deletion, which is different
        // from never having met the key.
        std::optional<std::string> value;
    } cases[] = {
        {"equal sequence in two files: the first file read stays",
         {put7, log_record(1, batch(7, {{1, unread_key, set_b}}))},
         true,
         7,
         set_a},
        {"greater sequence wins", {put7, log_record(1, batch(8, {{1, unread_key, set_b}}))}, true, 8, set_b},
        {"entry index adds to the batch sequence",
         {put7, log_record(1, batch(6, {{1, "other", "x"}, {0, unread_key, ""}, {1, "more", "y"}}))},
         true,
         7,
         set_a},
        {"deletion later in a batch",
         {log_record(1, batch(20, {{1, unread_key, set_a}, {0, unread_key, ""}}))},
         true,
         21,
         std::nullopt},
        {"record of unknown type is stepped over", {log_record(9, "garbage!!!!!!!") + put7}, true, 7, set_a},
        {"last record cut off",
         {put7 + log_record(1, batch(9, {{1, unread_key, set_b}})).substr(0, 30)},
         true,
         7,
         set_a},
        {"record claiming more than remains",
         {put7 + std::string(4, '\0') + le(60000, 2) + byte_string({1})},
         true,
         7,
         set_a},
        {"key running past the batch ends it",
         {log_record(1, le(5, 8) + le(2, 4) + byte_string({1, 90}) + "k")},
         false,
         0,
         std::nullopt},
        {"fragments assemble across records",
         {log_record(2, batch(3, {{1, unread_key, set_b}}).substr(0, 10)) +
          log_record(3, batch(3, {{1, unread_key, set_b}}).substr(10, 10)) +
          log_record(4, batch(3, {{1, unread_key, set_b}}).substr(20))},
         true,
         3,
         set_b},
        {"batch shorter than its header", {log_record(1, "short")}, false, 0, std::nullopt},
        {"file shorter than a header", {"abc"}, false, 0, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        UnreadCandidate candidate;
        for (const std::string& file : c.files) claude_leveldb::scan_log_file(file, candidate);
        EXPECT_EQ(candidate.found, c.found);
        if (!c.found) continue;
        EXPECT_EQ(candidate.sequence, c.sequence);
        EXPECT_EQ(candidate.value, c.value);
    }
}

TEST(LeveldbLog, HeaderThatWouldCrossABlockBoundaryMovesToTheNextBlock) {
    const std::string put = log_record(1, batch(4, {{1, unread_key, latin1_value(unread_json({"x"}))}}));
    // A filler record leaving 6 bytes in the first block; those 6 bytes are trailer, not a header.
    const std::string filler = log_record(1, std::string(32768 - 7 - 6, 'f'));
    // The filler ends at 32762 and the put starts at 32768, the next block. A reader that took the
    // six 0x01 bytes for a header would see a length of 257 and lose its place.
    const std::string file = filler + std::string(6, '\x01') + put;
    UnreadCandidate candidate;
    claude_leveldb::scan_log_file(file, candidate);
    ASSERT_TRUE(candidate.found);
    EXPECT_EQ(candidate.sequence, 4u);
}

TEST_F(LocalStorage, UnreadListFromLogFilesInBothEncodings) {
    struct Case {
        const char* name;
        std::string value;
        // No value means that no list could be read, which differs from an empty set. A stray odd
        // byte is dropped, but a lone surrogate makes the whole value unreadable. Results are
        // UTF-8, so Latin-1 E9 comes back as C3 A9.
        std::optional<Ids> expected;
    } cases[] = {
        {"Latin-1", latin1_value(unread_json({"s1", "s2"})), Ids{"s1", "s2"}},
        {"UTF-16 little-endian", utf16_value(unread_json({"s1", "s\xC3\xA9"})), Ids{"s1", "s\xC3\xA9"}},
        {"Latin-1 byte above 0x7f", latin1_value(unread_json({"s\xE9"})), Ids{"s\xC3\xA9"}},
        {"UTF-16 with an odd last byte", utf16_value(unread_json({"s1"})) + "!", Ids{"s1"}},
        {"unknown encoding", "\x02" + unread_json({"s1"}), std::nullopt},
        {"UTF-16 lone surrogate", utf16_value(unread_json({"s1"})) + le(0xD800, 2), std::nullopt},
        {"empty value", "", std::nullopt},
        {"not JSON", latin1_value("{\"state\":"), std::nullopt},
        {"no unreadIds array", latin1_value(R"({"state":{"unreadIds":{}}})"), std::nullopt},
        {"state not an object", latin1_value(R"({"state":[]})"), std::nullopt},
        {"empty list is a list", latin1_value(R"({"state":{"unreadIds":[]}})"), Ids{}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the previous case's records, which could otherwise supply the list.
        fs::remove_all(database());
        {
            Db db(database());
            db.put_page_noise(3);
            db.put(unread_key, c.value);
        }
        // Confirms that the case goes through the log reader.
        ASSERT_FALSE(files_ending(database(), ".log").empty());
        EXPECT_EQ(claude_leveldb::read_unread_ids(database()), c.expected);
    }
}

TEST_F(LocalStorage, CompactedSnappyTablesAndNewerLogRecords) {
    {
        Db db(database());
        // Repetitive entries give LevelDB something to compress; it stores a block raw when Snappy
        // saves too little.
        db.put_page_noise(400);
        db.put(unread_key, latin1_value(unread_json({"in-table"})));
        db.compact();
    }
    const auto tables = files_ending(database(), ".ldb");
    ASSERT_FALSE(tables.empty());
    bool snappy = false;
    for (const auto& table : tables) snappy = snappy || has_snappy_block(test_support::read_file(table));
    // Without this check, a LevelDB built without Snappy would let the test pass on stored blocks
    // alone.
    ASSERT_TRUE(snappy) << "the fixture must exercise compressed blocks";
    EXPECT_EQ(claude_leveldb::read_unread_ids(database()), (Ids{"in-table"}));

    {
        Db db(database());
        // The table still holds the old list, so the reader has to compare sequence numbers across
        // both file kinds and take the greater.
        db.put(unread_key, latin1_value(unread_json({"in-log"})));
    }
    EXPECT_EQ(claude_leveldb::read_unread_ids(database()), (Ids{"in-log"}));
}

TEST_F(LocalStorage, DeletionInTheLogHidesTheTablesValue) {
    {
        Db db(database());
        db.put_page_noise(50);
        db.put(unread_key, latin1_value(unread_json({"gone"})));
        db.compact();
        // Must come after compact(), or the deletion would be moved out of the log along with the
        // value it hides.
        db.erase(unread_key);
    }
    EXPECT_EQ(claude_leveldb::read_unread_ids(database()), std::nullopt);
}

TEST_F(LocalStorage, LargeValueSpreadOverLogBlocks) {
    std::vector<std::string> ids;
    // Each id is 36 characters, 39 with quotes and comma, so the value is about 117,000 bytes.
    // That exceeds three 32768-byte log blocks and forces LevelDB to split the record into
    // fragments.
    for (int i = 0; i < 3000; ++i) ids.push_back("00000000-0000-4000-8000-" + std::to_string(100000000000 + i));
    {
        Db db(database());
        db.put(unread_key, latin1_value(unread_json(ids)));
    }
    const auto got = claude_leveldb::read_unread_ids(database());
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, Ids(ids.begin(), ids.end()));
}

TEST_F(LocalStorage, DamagedFilesAreLeftOut) {
    {
        Db db(database());
        db.put(unread_key, latin1_value(unread_json({"first"})));
        db.put(unread_key, latin1_value(unread_json({"second"})));
    }
    const auto logs = files_ending(database(), ".log");
    ASSERT_EQ(logs.size(), 1u);
    // Cutting 5 bytes damages just the second put, at the end of the file, so the answer falls
    // back to the first.
    fs::resize_file(logs[0], fs::file_size(logs[0]) - 5);  // the writer was interrupted
    // A table file of garbage, one with the magic but a broken footer, and a truncated real-looking one.
    const std::string magic = le(0xdb4775248b80fb57ull, 8);
    std::ofstream(database() / "000100.ldb") << std::string(100, '\xff');
    // 40 + 8 bytes is exactly one footer, with a matching magic but varints that do not end.
    std::ofstream(database() / "000101.ldb") << std::string(40, '\xff') + magic;
    // The index handle decodes to offset 200 (C8 01) and size 0, which lies outside this 48-byte
    // file.
    std::ofstream(database() / "000102.sst") << byte_string({0, 0, 200, 1}) + std::string(36, '\0') + magic;
    std::ofstream(database() / "000103.ldb") << "";
    // Opening a pipe for reading normally waits for a writer, so a reader that does not check the
    // file type would hang here.
    ASSERT_EQ(::mkfifo((database() / "000104.log").c_str(), 0600), 0) << "a pipe must not block the reader";
    fs::create_directories(database() / "000105.sst");
    EXPECT_EQ(claude_leveldb::read_unread_ids(database()), (Ids{"first"}));
}

TEST_F(LocalStorage, NoDatabaseMeansNoList) {
    // Asked before the folder is created, so a missing folder and an empty one are both covered.
    EXPECT_EQ(claude_leveldb::read_unread_ids(database()), std::nullopt);
    fs::create_directories(database());
    EXPECT_EQ(claude_leveldb::read_unread_ids(database()), std::nullopt);
}

TEST_F(LocalStorage, FactsJoinMetasWithTheUnreadList) {
    // Covers the full set of fields: the title is trimmed and originCwd is preferred to cwd. Of
    // the prior ids, cli-old has no file of its own and becomes a placeholder row, while cli-b is
    // described by the next file.
    write_meta("g1/a/local_1.json", R"({
        "sessionId": "local_aaa", "cliSessionId": "cli-a", "title": "  Fix the build \n",
        "cwd": "/home/me/cwd", "originCwd": "/home/me/origin", "isArchived": true,
        "createdAt": 1700000000000, "scheduledTaskId": "task-9", "lastActivityAt": 1700000005000,
        "lastFocusedAt": 1700000004000, "model": "opus", "effort": "high",
        "sessionSettings": {"ultracode": true}, "permissionMode": "acceptEdits",
        "spawnedFrom": {"sideSession": true}, "error": "boom", "errorAt": 1700000006000,
        "priorCliSessionIds": ["cli-old", "cli-b"], "remoteMcpServersConfig": [], "enabledMcpTools": {"x": 1}})");
    // An empty originCwd falls back to cwd, "manual" is reported as "default", and an error of
    // false counts as no error.
    write_meta("g1/a/local_2.json", R"({"sessionId": "local_bbb", "cliSessionId": "cli-b", "cwd": "/w",
        "originCwd": "", "forkedFromSessionId": "local_aaa", "permissionMode": "manual", "error": false})");
    write_meta("g2/b/local_3.json", R"({"sessionId": "local_ccc", "cliSessionId": "cli-c",
        "forkedFromSessionId": "local_bbb", "error": {"code": 1}, "lastActivityAt": 55})");
    // Without a cliSessionId there is no key for a row, so this session is left out even though
    // the unread list names it.
    write_meta("g2/b/local_4.json", R"({"sessionId": "local_ddd", "title": "no cli id yet"})");
    write_meta("g2/b/local_5.json", R"({"sessionId": "local_eee", "cliSessionId": "cli-e", "error": true})");
    write_meta("g2/b/local_6.json", R"({"sessionId": "local_fff", "cliSessionId": "cli-f",
        "forkedFromSessionId": "local_fff", "error": "x", "errorAt": -5})");
    {
        Db db(database());
        // The list names sessions by sessionId, while rows are keyed by cliSessionId, so local_bbb
        // has to surface as cli-b.
        db.put(unread_key, latin1_value(unread_json({"local_bbb", "local_ddd"})));
    }

    const auto rows = claude_leveldb::desktop_session_rows(sessions());
    ASSERT_EQ(rows.size(), 6u) << "five CLI sessions and one placeholder";

    claude_leveldb::DesktopSessionFacts a;
    a.title = "Fix the build";
    a.folder = "/home/me/origin";
    a.scheduled_task_id = "task-9";
    a.model = "opus";
    a.effort = "high";
    a.permission_mode = "accept_edits";
    a.created_ms = 1700000000000;
    a.last_activity_ms = 1700000005000;
    a.last_focused_ms = 1700000004000;
    a.error_ms = 1700000006000;
    a.archived = true;
    a.side_session = true;
    a.ultracode = true;
    EXPECT_EQ(rows.at("cli-a"), a);

    claude_leveldb::DesktopSessionFacts b;
    b.folder = "/w";
    b.forked_from = "cli-a";
    b.fork_root = "cli-a";
    b.permission_mode = "default";
    b.unread = claude_leveldb::unread_yes;
    EXPECT_EQ(rows.at("cli-b"), b) << "a prior id that is a real session keeps the real entry";

    // The fork parent is the direct one, translated to its CLI id; the root follows the chain from
    // cli-c through cli-b to cli-a.
    EXPECT_EQ(rows.at("cli-c").forked_from, "cli-b");
    EXPECT_EQ(rows.at("cli-c").fork_root, "cli-a");
    // An error without errorAt takes the time of last activity, here 55. With no usable time, as
    // for cli-e or the negative errorAt of cli-f, it becomes 1, so the error still shows as
    // nonzero.
    EXPECT_EQ(rows.at("cli-c").error_ms, 55);
    EXPECT_EQ(rows.at("cli-e").error_ms, 1);
    EXPECT_EQ(rows.at("cli-f").fork_root, "cli-f") << "a self-named fork ends after 64 steps";
    EXPECT_EQ(rows.at("cli-f").error_ms, 1);

    claude_leveldb::DesktopSessionFacts placeholder;
    placeholder.superseded = true;
    // No metadata file gives a sessionId for cli-old, so it cannot be looked up in the list.
    placeholder.unread = claude_leveldb::unread_unknown;
    EXPECT_EQ(rows.at("cli-old"), placeholder);
}

TEST_F(LocalStorage, UnreadCodesWithoutAListAndWithAnEmptyOne) {
    write_meta("g/a/local_1.json", R"({"sessionId": "local_a", "cliSessionId": "cli-a"})");
    // With no database the state is unknown; once a list exists, even an empty one, a session
    // absent from it counts as read.
    EXPECT_EQ(claude_leveldb::desktop_session_rows(sessions()).at("cli-a").unread, claude_leveldb::unread_unknown);
    {
        Db db(database());
        db.put(unread_key, latin1_value(R"({"state":{"unreadIds":[]}})"));
    }
    EXPECT_EQ(claude_leveldb::desktop_session_rows(sessions()).at("cli-a").unread, claude_leveldb::unread_no);
    EXPECT_TRUE(claude_leveldb::desktop_session_rows(m_home.path() / "nothing-here").empty());
}

TEST_F(LocalStorage, LaterMetaOfTheSameCliSessionWins) {
    write_meta("g/a/local_1.json", R"({"sessionId": "local_1", "cliSessionId": "cli-same", "model": "one"})");
    write_meta("g/a/local_2.json", R"({"sessionId": "local_2", "cliSessionId": "cli-same", "model": "two"})");
    const auto files = claude_sessions_list_desktop::desktop_meta_files(sessions());
    ASSERT_EQ(files.size(), 2u);
    // The expected winner is taken from the listing's own order, so the test does not assume that
    // local_2.json is returned last.
    const std::string later = files[1].path.filename() == "local_1.json" ? "one" : "two";
    EXPECT_EQ(claude_leveldb::desktop_session_rows(sessions()).at("cli-same").model, later);
}

}  // namespace
