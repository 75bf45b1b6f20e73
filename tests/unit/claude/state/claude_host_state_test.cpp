/*
 * Checks how the host's kept record is parsed, cut to its limits, rendered and saved, and what
 * becomes of it when the file is bad, full or cannot be written. Most tests follow the program's
 * order: load_host_state() sets the path and fills the record, change_kept() edits it in memory
 * and saves it if it differs, and read_kept() parses the file to compare it with memory. The state
 * is one object for the whole process behind host_state_lock(), so the fixture replaces it around
 * each test. Two small groups at the end cover the shortening of home paths and the list of hosted
 * runs.
 */
#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/state/claude_run_host.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "lib/log.hpp"
#include "base/files.hpp"

#include "support/app_log.hpp"
#include "support/temp_home.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using claude_host_state::Kept;

// Each test starts from a fresh HostState in a fresh HOME.
class HostStateTest : public ::testing::Test {
protected:
    // Replaces the whole state, file path included, so that the next load acts as the first one of
    // a process. The lock is a temporary and is released at the end of the statement.
    void SetUp() override { *claude_host_state::host_state_lock() = claude_host_state::HostState{}; }
    // The state outlives the fixture, so a path into this test's home must not stay behind for a
    // later save.
    void TearDown() override { *claude_host_state::host_state_lock() = claude_host_state::HostState{}; }

    // Only a name: the folder is not made here, and tests that put a file in it beforehand create
    // it themselves.
    fs::path data() const { return m_home.path() / "data"; }
    fs::path file() const { return data() / "claude.json"; }

    test_support::TempHome m_home;
};

TEST_F(HostStateTest, MissingFileGivesDefaultsAndTheFirstChangeWritesAllItsKeys) {
    claude_host_state::load_host_state(data());
    EXPECT_EQ(claude_host_state::host_state_lock()->kept, Kept{});
    // Loading alone must leave the disk as it was; the file comes with the first real change.
    EXPECT_FALSE(fs::exists(file()));

    claude_host_state::change_kept([](Kept& kept) { kept.off = true; });
    std::string text = test_support::read_file(file());
    // Compares the exact text, so the order of the keys, the indent and the writing of default
    // values are all fixed here. A field added to the record needs a line in this text as well.
    EXPECT_EQ(text, R"({
  "device_id": 0,
  "org_id": 0,
  "user_id": 0,
  "off": true,
  "local_tools": false,
  "mode": "",
  "model": "",
  "effort": "",
  "ultracode": null,
  "folders": [],
  "limits": null,
  "metas": {},
  "seen": {},
  "awake": [],
  "chosen": [],
  "side": [],
  "sign_in": 0,
  "sessions": {},
  "runs": {},
  "ultra_runs": []
})");
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    // The mask drops the file type bits. Nobody but the owner may read or write the file.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The save goes through this temporary file and renames it, so none is left once the save
    // succeeded.
    EXPECT_FALSE(fs::exists(data() / "claude.json.tmp"));
}

TEST_F(HostStateTest, FullRecordRoundTripsInKeyAndMapOrder) {
    Kept kept;
    kept.device_id = UINT64_MAX;  // ids are unsigned 64-bit as on the wire
    kept.org_id = 2;
    kept.user_id = 3;
    kept.local_tools = true;
    kept.mode = "plan";
    kept.model = "opus";
    kept.effort = "high";
    kept.ultracode = false;
    // Deliberately out of alphabetical order: lists have to keep the order they were given, while
    // maps are written by key.
    kept.folders = {"/b", "/a"};
    kept.limits = claude_host_state::UsageLimits{-1, 1700000000000, 40, 1700000600000};
    // The table is changed through edit() and read through * or ->. The quotes in the title make
    // the round trip depend on correct escaping.
    kept.metas.edit() = {{"s2", {"Title \"q\"", true, 5}}, {"s1", {"", false, 0}}};
    kept.seen = {{"z", 9}, {"a", 1}};
    kept.awake.edit() = {"s1"};
    kept.chosen.edit() = {"s1", "s2"};
    kept.side = {"s3"};
    kept.sign_in = 2;
    // 2^63 is one more than a signed 64-bit integer holds, so an id that passed through a signed
    // type would not come back equal.
    kept.sessions = {{"s1", {true, 77, {1, uint64_t(1) << 63}}}};
    kept.runs = {{"s1", {"sonnet", "low"}}};
    kept.ultra_runs = {"s1"};

    std::string text = claude_host_state::render_kept(kept);
    EXPECT_LT(text.find("\"a\": 1"), text.find("\"z\": 9")) << "maps by key";
    EXPECT_LT(text.find("\"s1\": ["), text.find("\"s2\": ["));
    // A meta is written as a bare array without field names, so the order of its three values is
    // part of the format.
    EXPECT_NE(text.find("  \"metas\": {\n    \"s1\": [\n      \"\",\n      false,\n      0\n    ],"),
              std::string::npos);
    auto back = claude_host_state::read_kept(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, kept);
}

TEST_F(HostStateTest, StrictReading) {
    // Unknown keys are passed over, yet their content is still checked: a repeated key or too deep
    // a nesting inside them refuses the file. A key repeated in the record itself or in a session
    // is refused too, while in the seen map the last one wins.
    struct Case {
        const char* name;
        // Null in the two rows about depth, whose texts are built below.
        const char* text;
        // Numbers are judged at the edge of their types: 2^64-1 is a good device id, while 2^31
        // for sign_in and 2^63 for a seen time are each one too large. A whole number written as
        // 1.0 is refused as well.
        bool readable;
    } cases[] = {
        {"unknown key ignored", R"({"device_id": 4, "extra": [1, {"x": 2}]})", true},
        {"empty object", "{}", true},
        {"white space after", "{}\n \t", true},
        {"null ultracode and limits", R"({"ultracode": null, "limits": null})", true},
        {"later duplicate in a map wins", R"({"seen": {"a": 1, "a": 2}})", true},
        {"device id of 2^63 and more", R"({"device_id": 18446744073709551615})", true},
        {"duplicate top-level key", R"({"device_id": 1, "device_id": 2})", false},
        {"duplicate key in a session", R"({"sessions": {"s": {"started": true, "started": false}}})", false},
        {"limits of three", R"({"limits": [1, 2, 3]})", false},
        {"metas value of two", R"({"metas": {"s": ["t", true]}})", false},
        {"runs value of three", R"({"runs": {"s": ["a", "b", "c"]}})", false},
        {"fractional id", R"({"device_id": 1.5})", false},
        {"integral float", R"({"device_id": 1.0})", false},
        {"negative id", R"({"device_id": -1})", false},
        {"sign_in out of i32", R"({"sign_in": 2147483648})", false},
        {"seen time out of i64", R"({"seen": {"a": 9223372036854775808}})", false},
        {"wrong type", R"({"off": "yes"})", false},
        {"chosen of numbers", R"({"chosen": [1]})", false},
        {"null where a bool goes", R"({"off": null})", false},
        {"trailing text", "{} x", false},
        {"top-level string", R"("x")", false},
        {"top-level null", "null", false},
        {"top-level array", "[]", false},
        {"not json", "{", false},
        {"duplicate key in an unknown member", R"({"extra": [{"x": 1, "x": 2}]})", false},
        {"duplicate key in a map entry", R"({"sessions": {"s": {"own": [], "x": {"y": 1, "y": 2}}}})", false},
        {"too deep in an unknown member", nullptr, false},
        {"deep but within the limit", nullptr, true},
    };
    // 128 open containers are allowed, the 129th is too deep.
    auto nested = [](int depth) {
        // The outer object is a container too, so `depth - 1` arrays go inside it: nested(128) has
        // one object and 127 arrays.
        return "{\"extra\": " + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
    };
    const std::string too_deep = nested(129);
    const std::string deep = nested(128);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A row without a text takes the deep one if it should be readable, otherwise the one that
        // is a level deeper.
        std::string text = c.text ? c.text : c.readable ? deep : too_deep;
        auto kept = claude_host_state::read_kept(text);
        EXPECT_EQ(kept.has_value(), c.readable) << (kept ? "" : kept.error());
    }
    EXPECT_EQ(claude_host_state::read_kept(R"({"seen": {"a": 1, "a": 2}})")->seen.at("a"), 2);
    EXPECT_EQ(claude_host_state::read_kept(R"({"device_id": 18446744073709551615})")->device_id, UINT64_MAX);
    // Each chosen session once, at its last place, and only while it keeps a title, a pin or keep-awake.
    EXPECT_EQ(*claude_host_state::read_kept(R"({"metas": {"s": ["t", false, 0]}, "awake": ["a"],
                                                "chosen": ["s", "gone", "a", "s"]})")->chosen,
              (std::vector<std::string>{"a", "s"}));
}

// A record as large as the program keeps: the bounded tables full, and the titles of many sessions.
Kept large_record() {
    // Fills the tables up to their limits but not beyond. One entry more would be cut on reading,
    // and the record would no longer equal what was rendered.
    Kept kept;
    kept.device_id = 11;
    kept.ultracode = true;
    kept.limits = claude_host_state::UsageLimits{10, 20, 30, 40};
    for (int n = 0; n < 100; ++n) kept.folders.push_back(fmt::format("/home/p/{}/{}", std::string(300, 'x'), n));
    for (int n = 0; n < 1000; ++n) {
        std::string id = fmt::format("0b8f5a52-7c1e-4d43-9d6a-{:012d}", n);
        kept.seen[id] = 1000 + n;
        kept.side.push_back(id);
        kept.ultra_runs.push_back(id);
        // The values vary with n, here and below, so that an entry read back under the wrong id
        // would show up as a difference.
        kept.runs[id] = {"opus", n % 2 ? "high" : ""};
        if (n < 500) {
            claude_host_state::Session session{n % 3 == 0, n, {}};
            // Ids from 2^63 upwards, beyond the signed range, 200 for each of the 500 sessions.
            for (uint64_t own = 0; own < 200; ++own) session.own.push_back((uint64_t(1) << 63) + own);
            kept.sessions[id] = std::move(session);
        }
    }
    for (int n = 0; n < 30000; ++n) {
        std::string id = fmt::format("1c8f5a52-7c1e-4d43-9d6a-{:012d}", n);
        // The titles contain quotes and a letter outside ASCII, so escaping and UTF-8 are tried
        // 30000 times, not just once.
        kept.metas.edit()[id] = {fmt::format("Title \"{}\" \u00e9", n), n % 2 == 0, n};
        if (n % 10 == 0) kept.awake.edit().push_back(id);
    }
    return kept;
}

TEST_F(HostStateTest, LargeRecordIsReadBackWhole) {
    const Kept kept = large_record();
    std::string text = claude_host_state::render_kept(kept);
    // Makes sure that the record is really large. It must also stay under the file cap, or the
    // load below would refuse it.
    EXPECT_GT(text.size(), 4u * 1024 * 1024);
    auto back = claude_host_state::read_kept(text);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, kept);

    // The same text goes through the file as well, because the size cap applies to the load and
    // not to parsing a string.
    fs::create_directories(data());
    m_home.write("data/claude.json", text);
    claude_host_state::load_host_state(data());
    EXPECT_EQ(claude_host_state::host_state_lock()->kept, kept);
}

// The program's start hands the load to a thread of its own and goes on; the state's readers wait for it.
TEST_F(HostStateTest, TheStartDoesNotWaitForTheLoad) {
    fs::create_directories(data());
    m_home.write("data/claude.json", R"({"device_id": 42})");
    // Declared outside the block on purpose: the future of std::async waits for its task when
    // destroyed. If the ASSERT below fails, `held` is released first and the task can still
    // finish.
    std::future<void> started;
    {
        // A reader holds the state: a load on the starting thread could not finish now.
        auto held = claude_host_state::host_state_lock();
        started = std::async(std::launch::async, [this] { claude_host_state::start_loading_host_state(data()); });
        // The minute only ends a hang. A start that loaded on its own thread would be stuck behind
        // `held` and never become ready.
        ASSERT_EQ(started.wait_for(std::chrono::minutes(1)), std::future_status::ready)
            << "the start waited for the load";
        // Still the default, since the load cannot touch the state while this reader holds it.
        EXPECT_EQ(held->kept.device_id, 0u);
    }
    // Without that wait the reader could take the lock before the loading thread does and see 0.
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 42u) << "a reader waits for the load";
    EXPECT_EQ(claude_host_state::host_state_lock()->file_path, file());
}

// A file the load refuses may hold the pairing: it is moved aside under a name that says so, never over an
// earlier one, and logged; the next change writes a fresh file beside it.
TEST_F(HostStateTest, ARefusedFileIsMovedAsideAndNeverOverwritten) {
    fs::path log = test_support::app_log(m_home.path());
    (void)test_support::open_app_log(m_home.path());
    // Valid JSON apart from its size: the spaces stand between the number and the closing brace,
    // so the cap can be the only reason for the refusal.
    const std::string past_cap = R"({"device_id": 1001)" +
                                 std::string(claude_host_state::kept_file_max_bytes, ' ') + "}";
    struct Case {
        const char* name;
        std::string text;
        const char* why;
        bool earlier_aside;  // a claude.json.bad of an earlier start is there already
    } cases[] = {
        {"duplicate key", R"({"device_id": 1, "device_id": 2, "off": true})", "duplicate key", false},
        {"past the cap", past_cap, "larger than 8388608 bytes", false},
        {"beside an earlier one", "{", "not json", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *claude_host_state::host_state_lock() = claude_host_state::HostState{};
        // Clears what the last case left, files moved aside included; one of those would change
        // the name the next case expects.
        fs::remove_all(data());
        fs::create_directories(data());
        m_home.write("data/claude.json", c.text);
        if (c.earlier_aside) m_home.write("data/claude.json.bad", "earlier");
        // With claude.json.bad already taken, the refused file has to go to claude.json.bad.2.
        const fs::path aside = data() / (c.earlier_aside ? "claude.json.bad.2" : "claude.json.bad");

        claude_host_state::load_host_state(data());
        EXPECT_EQ(claude_host_state::host_state_lock()->kept, Kept{});
        // The log grows over the cases, but each case has its own reason in the message, so an
        // earlier line cannot satisfy the search.
        EXPECT_NE(test_support::read_file(log).find(fmt::format("claude: claude.json refused ({}): moved aside as {}",
                                                                c.why, aside.filename().string())),
                  std::string::npos)
            << test_support::read_file(log);
        // The refusal must leave the path in place, as a state without one would not save this
        // change at all.
        claude_host_state::change_kept([](Kept& kept) { kept.user_id = 8; });
        EXPECT_EQ(claude_host_state::read_kept(test_support::read_file(file()))->user_id, 8u);
        // Compared inside EXPECT_TRUE, so that a failure does not print a text of more than eight
        // million bytes.
        EXPECT_TRUE(test_support::read_file(aside) == c.text) << "the refused file was not kept as it was";
        if (c.earlier_aside) {
            EXPECT_EQ(test_support::read_file(data() / "claude.json.bad"), "earlier");
        }
    }
}

// More entries than the program keeps (a file of someone else's making, or of an earlier version): the
// load cuts each table to its limit at once, and what the first turn writes a later start reads back whole,
// the pairing among it.
TEST_F(HostStateTest, MoreEntriesThanKeptAreCutOnReadAndTheRestSavedWhole) {
    constexpr int entries = 100'000;
    // Put together by hand, because the functions that fill a record would cut the tables on the
    // way.
    std::string text = R"({"device_id":1001,"org_id":7,"local_tools":true,"sessions":{)";
    // The six digits make the ids sort like their numbers. The marks repeat every 1000 entries, so
    // 100 sessions share each one.
    for (int n = 0; n < entries; ++n) text += fmt::format(R"({}"s{:06}":{{"mark_ms":{}}})", n ? "," : "", n, n % 1000);
    text += R"(},"seen":{)";
    for (int n = 0; n < entries; ++n) text += fmt::format(R"({}"s{:06}":{})", n ? "," : "", n, n);
    text += "}}";
    fs::create_directories(data());
    m_home.write("data/claude.json", text);

    claude_host_state::load_host_state(data());
    {
        auto state = claude_host_state::host_state_lock();
        // The cut has to be there right after the load, before any change: had it waited for the
        // first save, this would be 100000.
        ASSERT_EQ(state->kept.sessions.size(), 500u) << "the sessions were not cut to their limit at the load";
        EXPECT_EQ(state->kept.seen.size(), 1000u);
        EXPECT_EQ(state->kept.device_id, 1001u);
    }
    // One turn's end, as the fresh-turn runner keeps it.
    ASSERT_TRUE(claude_host_state::change_kept([](Kept& kept) {
        // The 500 sessions left have the marks 995 to 999, as 100 share each one. The new session
        // with mark 5 is thus the oldest, and it stays only because it was just written.
        claude_host_state::put_session(kept, "turn", {true, 5, {1}});
    }));
    // Reads with the cap the load uses, so a file that the next start would refuse fails here.
    auto bytes = files::read_regular(file(), claude_host_state::kept_file_max_bytes);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = claude_host_state::read_kept(*bytes);
    ASSERT_TRUE(back) << back.error();
    // The file and the memory agree entry for entry, so nothing was cut in one of them alone.
    EXPECT_EQ(*back, claude_host_state::host_state_lock()->kept);
    EXPECT_EQ(back->device_id, 1001u);
    EXPECT_TRUE(back->sessions.contains("turn"));
}

// Titles of so many sessions that the pretty text would pass the cap: the save writes the record in one line
// instead, and a start reads it back whole; a record that no form fits even without its titles is not
// written at all, and the file keeps the last record that fits.
TEST_F(HostStateTest, NoSaveWritesWhatTheLoadWouldRefuse) {
    fs::path log = test_support::app_log(m_home.path());
    (void)test_support::open_app_log(m_home.path());
    std::string compact = R"({"device_id":1001,"metas":{)";
    // Such an entry takes 22 bytes in one line and 54 when indented. For 170000 of them that is
    // about 3.7 million bytes against 9.2 million, on either side of the cap of 8388608.
    for (int n = 0; n < 170'000; ++n) compact += fmt::format(R"({}"s{:06}":["",true,0])", n ? "," : "", n);
    compact += "}}";
    auto kept = claude_host_state::read_kept(compact);
    ASSERT_TRUE(kept);
    // These two checks hold the test to its purpose: if the limit or the format changed, both
    // forms might fit and the choice between them would go untested.
    ASSERT_LT(compact.size(), claude_host_state::kept_file_max_bytes);
    ASSERT_GT(claude_host_state::render_kept(*kept).size(), claude_host_state::kept_file_max_bytes);
    fs::create_directories(data());
    m_home.write("data/claude.json", compact);
    claude_host_state::load_host_state(data());

    claude_host_state::change_kept([](Kept& kept) { kept.sign_in = 1; });
    auto bytes = files::read_regular(file(), claude_host_state::kept_file_max_bytes);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = claude_host_state::read_kept(*bytes);
    ASSERT_TRUE(back) << back.error();
    // Choosing the shorter form must not cost a title, so the file still equals the record in
    // memory.
    EXPECT_EQ(*back, claude_host_state::host_state_lock()->kept);

    // A setting past anything the load takes, which no title giving way makes room for: the change stays in
    // memory only, and the file as it was.
    const std::string long_mode(claude_host_state::kept_file_max_bytes, 't');
    // The false result is how a caller learns that the change did not reach the disk.
    EXPECT_FALSE(claude_host_state::change_kept([&](Kept& kept) { kept.mode = long_mode; }));
    // Compares with the bytes of the save before, so a file that was emptied or half written would
    // show.
    EXPECT_EQ(test_support::read_file(file()), *bytes);
    EXPECT_NE(test_support::read_file(log).find("claude: claude.json not written: "), std::string::npos);
}

// A record of titles in one line up to a few bytes under the cap, as a long life of the program leaves it, from
// before the program noted when the person set them: the sessions seen latest are the last ones.
struct FullRecord {
    std::string text;
    // The number of titles in `text`. It follows from the cap and is not fixed, so the tests take
    // it from here.
    int titles = 0;
    static constexpr int seen = 1000;
    // The padded number gives all ids the same length and makes them sort by n.
    static std::string id(int n) { return fmt::format("0b8f5a52-7c1e-4d43-9d6a-{:012d}", n); }
};

FullRecord full_of_titles() {
    constexpr size_t cap = claude_host_state::kept_file_max_bytes;
    auto id = FullRecord::id;
    // The padding is empty for all titles but the last, which uses it to fill the file to the
    // exact size.
    auto entry = [&](int n, std::string_view pad) {
        return fmt::format(R"({}"{}":["The plan for the week {}{}",false,0])", n ? "," : "", id(n), n, pad);
    };
    std::string tail = "}}";
    FullRecord record;
    std::string& text = record.text;
    int& titles = record.titles;
    // Keep-awake is given to the sessions 0 and 1, which get no seen time and so count among the
    // oldest.
    text = R"({"device_id":0,"org_id":0,"user_id":0,"awake":[")" + id(0) + R"(",")" + id(1) + R"("],"metas":{)";
    // Stops 64 KiB short of the cap to leave room for the seen times. An entry there takes 53
    // bytes, so 1000 of them need about 53000 of the 65536.
    for (; text.size() + entry(titles, "").size() + tail.size() + 64 * 1024 < cap; ++titles) text += entry(titles, "");
    std::string seen_part = R"(},"seen":{)";
    // The times rise with n, so among these sessions a higher number means seen later.
    for (int n = titles - FullRecord::seen; n < titles; ++n)
        seen_part += fmt::format(R"({}"{}":{})", n == titles - FullRecord::seen ? "" : ",", id(n), 1'700'000'000'000 + n);
    tail = seen_part + "}}";
    // What is left after the text so far, the tail and the last title without padding. Filling
    // exactly this much ends the record five bytes under the cap.
    const size_t room = cap - 5 - text.size() - tail.size() - entry(titles, "").size();
    text += entry(titles, std::string(room, 'x'));
    ++titles;
    text += tail;
    return record;
}

// The pairing and every later change are written all the same, the titles and keep-awake ids of the sessions
// seen the longest ago giving way, and the next start reads the pairing back.
TEST_F(HostStateTest, ARecordFullOfTitlesStillKeepsThePairing) {
    fs::path log = test_support::app_log(m_home.path());
    (void)test_support::open_app_log(m_home.path());
    constexpr size_t cap = claude_host_state::kept_file_max_bytes;
    const FullRecord record = full_of_titles();
    const std::string& text = record.text;
    const int titles = record.titles, seen = FullRecord::seen;
    auto id = FullRecord::id;
    // Confirms the sum made while building: a record with more space to spare would let the change
    // below fit without anything giving way.
    ASSERT_EQ(text.size(), cap - 5);
    fs::create_directories(data());
    m_home.write("data/claude.json", text);
    claude_host_state::load_host_state(data());
    // The load takes a file this close to the cap whole. Titles give way when saving, not when
    // reading.
    ASSERT_EQ(claude_host_state::host_state_lock()->kept.metas->size(), static_cast<size_t>(titles));

    // The pairing, as the pairing's end keeps it.
    EXPECT_TRUE(claude_host_state::change_kept([](Kept& kept) {
        // The longer number needs three bytes, which would still fit in the five. The rest of the
        // excess comes from what a save writes and this file left out, such as "off" and "mode".
        kept.device_id = 4242;
        kept.org_id = 5;
        kept.user_id = 6;
    }));
    auto bytes = files::read_regular(file(), cap);
    ASSERT_TRUE(bytes) << bytes.error();
    auto back = claude_host_state::read_kept(*bytes);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->device_id, 4242u);
    // The titles that gave way are gone from memory too. Otherwise the running program would show
    // titles that the next start no longer has.
    EXPECT_EQ(*back, claude_host_state::host_state_lock()->kept);
    EXPECT_LT(back->metas->size(), static_cast<size_t>(titles));
    // Session 0 has no seen time and the smallest id, so nothing in the record is older.
    EXPECT_FALSE(back->metas->contains(id(0))) << "the oldest title stayed";
    for (int n = titles - seen; n < titles; ++n) EXPECT_TRUE(back->metas->contains(id(n))) << "a title seen lately went";
    EXPECT_TRUE(back->awake->empty()) << "the keep-awake ids of the oldest sessions stayed";
    // Dropping titles is not silent: the log says that the record was past its cap.
    EXPECT_NE(test_support::read_file(log).find("claude: claude.json past its cap by "), std::string::npos);

    // A later change is written too, and the next start has the pairing.
    EXPECT_TRUE(claude_host_state::change_kept([](Kept& kept) { kept.sign_in = 1; }));
    *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    // The state was just reset, so this load reads the file as a new process would.
    claude_host_state::load_host_state(data());
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 4242u);
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.sign_in, 1);
}

// At the cap, what the person has just set on a session that was never opened here (no seen time, no run), and
// whose id sorts before every other, is the newest of the record: the save it causes keeps it, and so does the
// next start.
TEST_F(HostStateTest, TheChoiceJustMadeStaysThroughTheSaveAtTheCap) {
    // Sorts before the ids in the record, which begin with 0b8f. A rule that went by id, or by
    // seen time alone, would drop this session first.
    const std::string session = "00000000-0000-4000-8000-000000000001";
    fs::create_directories(data());
    m_home.write("data/claude.json", full_of_titles().text);
    claude_host_state::load_host_state(data());
    // A copy with the file path in it, so putting it back gives the next case a loaded state
    // without parsing eight million bytes again.
    const claude_host_state::HostState loaded = *claude_host_state::host_state_lock();
    struct Case {
        const char* name;
        std::function<void(Kept&)> choose;
        // Asked twice in each case, of the memory and of the file, because a choice could be lost
        // from either.
        std::function<bool(const Kept&)> kept_it;
    } cases[] = {
        {"a title", [&](Kept& kept) { claude_host_state::set_meta(kept, session, {"Ship it", false, 0}); },
         [&](const Kept& kept) { return kept.metas->contains(session) && kept.metas->at(session).title == "Ship it"; }},
        {"keep-awake", [&](Kept& kept) { claude_host_state::set_awake(kept, session, true); },
         [&](const Kept& kept) { return std::ranges::find(*kept.awake, session) != kept.awake->end(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        *claude_host_state::host_state_lock() = loaded;
        EXPECT_TRUE(claude_host_state::change_kept(c.choose)) << "the save did not say done";
        EXPECT_TRUE(c.kept_it(claude_host_state::host_state_lock()->kept)) << "gone from the record it was saved in";
        auto back = claude_host_state::read_kept(test_support::read_file(file()));
        ASSERT_TRUE(back) << back.error();
        EXPECT_TRUE(c.kept_it(*back)) << "gone from the file";
        // For the title case this means at least two titles went, as one was added; for keep-awake
        // at least one.
        EXPECT_LT(back->metas->size(), loaded.kept.metas->size()) << "nothing gave way";
    }
}

// What gives way goes by the person's choices, the one set longest ago first, whenever the session was seen or
// whatever its id; titles of a record that did not say when they were set go before any of those. One session
// at a time gives way here; the one chosen last never does.
TEST_F(HostStateTest, TheChoicesSetLongestAgoGiveWayFirst) {
    Kept kept;
    // From an earlier record: titles without a time of their setting.
    kept.metas.edit() = {{"old-seen-late", {"a", false, 0}}, {"old-seen-early", {"b", false, 0}}};
    // Without a time of setting the seen time decides, so old-seen-early with 10 goes before
    // old-seen-late with 50.
    claude_host_state::set_seen(kept, "old-seen-late", 50);
    claude_host_state::set_seen(kept, "old-seen-early", 10);
    // The latest seen time of all belongs to a session that still has to go before b-never-opened:
    // once a choice has its own time, being seen no longer counts.
    claude_host_state::set_seen(kept, "z-seen-latest", 900);
    claude_host_state::set_meta(kept, "z-seen-latest", {"first", false, 0});
    claude_host_state::set_meta(kept, "b-never-opened", {"second", false, 0});
    claude_host_state::set_awake(kept, "a-awake", true);
    claude_host_state::set_meta(kept, "z-seen-latest", {"again", true, 7});  // now the newest
    claude_host_state::set_awake(kept, "b-never-opened", true);              // newer still
    // By the last choice made on each: z-seen-latest was set first but again after a-awake, so it
    // goes later. b-never-opened is not listed, as its keep-awake came last.
    const std::vector<std::string> order = {"old-seen-early", "old-seen-late", "a-awake", "z-seen-latest"};
    // A session counts as present while it has either a title or keep-awake, so giving way has to
    // take both.
    auto has = [](const Kept& record, const std::string& session) {
        return record.metas->contains(session) || std::ranges::find(*record.awake, session) != record.awake->end();
    };
    // One round more than there are names. In the last one only the newest choice is left, and the
    // call must report that nothing went.
    for (size_t step = 0; step <= order.size(); ++step) {
        SCOPED_TRACE(step);
        // Asking for the smallest amount takes a single session per call, which makes the order
        // visible step by step.
        const size_t gone = claude_host_state::give_way(kept, 1);
        EXPECT_EQ(gone > 0, step < order.size());
        // After step 1, for example, the names 0 and 1 are gone and 2 and 3 are still there.
        for (size_t i = 0; i < order.size(); ++i)
            EXPECT_EQ(has(kept, order[i]), i > step) << order[i];
        EXPECT_TRUE(has(kept, "b-never-opened")) << "the choice made last went";
    }
}

TEST_F(HostStateTest, UnknownKeyGoesAtTheNextSave) {
    fs::create_directories(data());
    m_home.write("data/claude.json", R"({"device_id": 4, "extra": 1})");
    claude_host_state::load_host_state(data());
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 4u);
    claude_host_state::change_kept([](Kept& kept) { kept.sign_in = 1; });
    // A save renders the record and does not patch the old file, so a key the record has no place
    // for disappears.
    EXPECT_EQ(test_support::read_file(file()).find("extra"), std::string::npos);
}

TEST_F(HostStateTest, SavesOnlyRealChangesAndOnlyWithAPath) {
    // Before the load nothing is saved.
    claude_host_state::change_kept([](Kept& kept) { kept.off = true; });
    claude_host_state::load_host_state(data());  // the loaded defaults replace the unsaved change
    EXPECT_FALSE(claude_host_state::host_state_lock()->kept.off);
    // `off` is already false after the load, so the record does not change.
    claude_host_state::change_kept([](Kept& kept) { kept.off = false; });
    EXPECT_FALSE(fs::exists(file())) << "an equal record writes nothing";
    claude_host_state::change_kept([](Kept& kept) { kept.off = true; });
    ASSERT_TRUE(fs::exists(file()));
    // A second load in the same process leaves the state alone.
    m_home.write("data/claude.json", R"({"device_id": 99})");
    claude_host_state::load_host_state(data());
    // Had the second load read the file, the id would be 99. A load that did so could overwrite
    // changes made since the first one.
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 0u);

    // Without an app data folder nothing is ever saved.
    *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    claude_host_state::load_host_state(std::nullopt);
    claude_host_state::change_kept([](Kept& kept) { kept.user_id = 1; });
    // The empty path is what keeps a change in memory only.
    EXPECT_TRUE(claude_host_state::host_state_lock()->file_path.empty());
}

TEST_F(HostStateTest, FailedSaveIsLoggedAndRetriedWhole) {
    fs::path log = test_support::app_log(m_home.path());
    (void)test_support::open_app_log(m_home.path());
    fs::create_directories(file());  // a folder where the file should be: the rename fails
    // Set directly instead of by a load, which would find a folder in the place of its file.
    claude_host_state::host_state_lock()->file_path = file();
    claude_host_state::change_kept([](Kept& kept) { kept.user_id = 5; });
    EXPECT_NE(test_support::read_file(log).find("claude: claude.json not written: "), std::string::npos);
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.user_id, 5u) << "memory keeps the change";
    // Works because the folder is empty, and clears the way for the next rename.
    fs::remove(file());
    claude_host_state::change_kept([](Kept& kept) { kept.org_id = 6; });
    auto saved = claude_host_state::read_kept(test_support::read_file(file()));
    // The second change touched org_id alone. That user_id is on disk as well shows that a save
    // writes the whole record and so makes up for the failed one.
    EXPECT_EQ(saved->user_id, 5u);
    EXPECT_EQ(saved->org_id, 6u);
}

TEST_F(HostStateTest, ChangesFromManyThreadsLeaveTheNewestRecordOnDisk) {
    claude_host_state::load_host_state(data());
    std::vector<std::thread> threads;
    // Eight threads with 40 ids of their own give 320 entries, well under the limit of 1000, so a
    // missing one can only be a lost change.
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int n = 0; n < 40; ++n)
                EXPECT_TRUE(claude_host_state::change_kept(
                    [&](Kept& kept) { claude_host_state::set_seen(kept, fmt::format("s{}-{}", t, n), 1000 + n); }));
        });
    // All threads must be done before the file is read, or a later save could make it differ from
    // the memory it is compared with.
    for (auto& thread : threads) thread.join();
    auto saved = claude_host_state::read_kept(test_support::read_file(file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->seen.size(), 320u);
    // Were an older record written after a newer one, the count in memory would be right and the
    // file would lack entries.
    EXPECT_EQ(*saved, claude_host_state::host_state_lock()->kept);
}

TEST_F(HostStateTest, JsonTmpPath) {
    EXPECT_EQ(claude_host_state::json_tmp_path("/d/claude.json"), fs::path("/d/claude.json.tmp"));
    // A name without the .json ending gets it added, and one that has it does not get it twice.
    EXPECT_EQ(claude_host_state::json_tmp_path("/d/zoom"), fs::path("/d/zoom.json.tmp"));
}

TEST_F(HostStateTest, TableLimits) {
    Kept kept;
    // Fills the table exactly, with the times 100 to 1099, so the next entry is the first that
    // forces one out.
    for (int i = 0; i < 1000; ++i) claude_host_state::set_seen(kept, fmt::format("s{:04}", i), 100 + i);
    // Unlike put_session() further down, this table does not spare the entry just written: the
    // newcomer is itself the one to go.
    claude_host_state::set_seen(kept, "a-early", 100);  // ties the oldest time and sorts first
    ASSERT_EQ(kept.seen.size(), 1000u);
    EXPECT_FALSE(kept.seen.contains("a-early"));
    EXPECT_TRUE(kept.seen.contains("s0000"));
    claude_host_state::set_seen(kept, "new", 5000);
    EXPECT_FALSE(kept.seen.contains("s0000"));

    // The ids are added from r1000 down to r0000, so the smallest one is also the newest, and the
    // rule by id can be told from a rule by age.
    for (int i = 0; i < 1001; ++i)
        claude_host_state::set_run_settings(kept, fmt::format("r{:04}", 1000 - i), {"m", "e"});
    EXPECT_EQ(kept.runs.size(), 1000u);
    EXPECT_FALSE(kept.runs.contains("r0000")) << "the smallest id goes, not the oldest entry";
    EXPECT_TRUE(kept.runs.contains("r1000"));

    // A plain list loses its front: f0 was added first and goes when f1000 comes.
    for (int i = 0; i < 1001; ++i) claude_host_state::add_side(kept, fmt::format("f{}", i));
    EXPECT_EQ(kept.side.size(), 1000u);
    EXPECT_EQ(kept.side.front(), "f1");
    for (int i = 0; i < 1001; ++i) claude_host_state::set_ultra_run(kept, fmt::format("u{}", i), true);
    EXPECT_EQ(kept.ultra_runs.front(), "u1");
    // Turning the setting off removes the id itself, and the next one moves up.
    claude_host_state::set_ultra_run(kept, "u1", false);
    EXPECT_EQ(kept.ultra_runs.front(), "u2");

    // Picks go to the front, so after 101 of them /p0 has dropped off the end. Picking /p50 again
    // has to move it, not add a second one.
    for (int i = 0; i < 101; ++i) claude_host_state::pick_folder(kept, fmt::format("/p{}", i));
    claude_host_state::pick_folder(kept, "/p50");
    EXPECT_EQ(kept.folders.size(), 100u);
    EXPECT_EQ(kept.folders.front(), "/p50");
    EXPECT_EQ(std::count(kept.folders.begin(), kept.folders.end(), "/p50"), 1);

    // Equal marks of 10 in all 500 sessions leave the choice between them to the id.
    for (int i = 0; i < 500; ++i) claude_host_state::put_session(kept, fmt::format("x{:03}", i), {false, 10, {}});
    claude_host_state::put_session(kept, "zz-new", {false, 1, {}});  // oldest itself, but just written: stays
    EXPECT_EQ(kept.sessions.size(), 500u);
    EXPECT_TRUE(kept.sessions.contains("zz-new"));
    EXPECT_FALSE(kept.sessions.contains("x000")) << "equal times: the first id goes";

    claude_host_state::Session session;
    // Adds the ids 0 to 200, one more than the limit, so 0 is the one to go.
    for (uint64_t id = 0; id < 201; ++id) claude_host_state::add_own(session, id);
    claude_host_state::add_own(session, 100);
    EXPECT_EQ(session.own.size(), 200u);
    EXPECT_EQ(session.own.front(), 1u) << "the oldest id goes";
    EXPECT_EQ(session.own.back(), 200u) << "an id already there is not added again";

}

// A file past the limits reads as the writers would have kept it: the same entries go.
TEST_F(HostStateTest, ReadingKeepsWhatTheWritersWouldKeep) {
    // Joins the entries as given, unsorted and unescaped, so a test decides their order in the
    // file. A text longer than the opening brace means that an entry is already in, and a comma is
    // due.
    auto object = [](const std::vector<std::pair<std::string, std::string>>& entries) {
        std::string text = "{";
        for (const auto& [key, value] : entries) text += (text.size() > 1 ? "," : "") + fmt::format(R"("{}":{})", key, value);
        return text + "}";
    };
    auto array = [](const std::vector<std::string>& items) {
        std::string text = "[";
        for (const auto& item : items) text += (text.size() > 1 ? "," : "") + item;
        return text + "]";
    };
    // With the 1000 below this makes 1002 seen times, three of them 100: a-early, s0000 and zz.
    // Two must go, and by id those are a-early and s0000.
    std::vector<std::pair<std::string, std::string>> seen{{"a-early", "100"}, {"zz", "100"}}, sessions, runs;
    std::vector<std::string> side, folders, own;
    for (int i = 0; i < 1000; ++i) seen.emplace_back(fmt::format("s{:04}", i), std::to_string(100 + i));
    // With "a" and "b" there are 502 sessions. The first to go is "b" with mark 9, then x000, the
    // first id among those with mark 10.
    for (int i = 0; i < 500; ++i) sessions.emplace_back(fmt::format("x{:03}", i), R"({"mark_ms":10})");
    // The ids 0 to 249 are 50 too many, and the front ones count as the oldest, so the list should
    // begin with 50.
    for (int i = 0; i < 250; ++i) own.push_back(std::to_string(i));
    sessions.emplace_back("a", fmt::format(R"({{"mark_ms":11,"own":{}}})", array(own)));
    sessions.emplace_back("b", R"({"mark_ms":9})");
    for (int i = 0; i < 1002; ++i) {
        // Written from r1001 down to r0000, so the entries that go, r0000 and r0001, are the last
        // in the file: position plays no part.
        runs.emplace_back(fmt::format("r{:04}", 1001 - i), R"(["m","e"])");
        side.push_back(fmt::format(R"("f{}")", i));
    }
    // Folders have the latest pick in front, so they are cut at the end and /p99 becomes the last.
    // The side list is cut at its front instead.
    for (int i = 0; i < 102; ++i) folders.push_back(fmt::format(R"("/p{}")", i));
    const std::string text = object({{"seen", object(seen)},
                                     {"sessions", object(sessions)},
                                     {"runs", object(runs)},
                                     {"side", array(side)},
                                     {"ultra_runs", array(side)},
                                     {"folders", array(folders)}});
    auto kept = claude_host_state::read_kept(text);
    ASSERT_TRUE(kept) << kept.error();

    EXPECT_EQ(kept->seen.size(), 1000u);
    EXPECT_FALSE(kept->seen.contains("a-early")) << "the oldest time, its id first";
    EXPECT_FALSE(kept->seen.contains("s0000")) << "the oldest time, its id next";
    EXPECT_TRUE(kept->seen.contains("zz"));
    EXPECT_EQ(kept->sessions.size(), 500u);
    EXPECT_FALSE(kept->sessions.contains("b"));
    EXPECT_FALSE(kept->sessions.contains("x000"));
    EXPECT_TRUE(kept->sessions.contains("x001"));
    ASSERT_TRUE(kept->sessions.contains("a"));
    ASSERT_EQ(kept->sessions.at("a").own.size(), 200u);
    EXPECT_EQ(kept->sessions.at("a").own.front(), 50u) << "the most recent ids stay";
    EXPECT_EQ(kept->runs.size(), 1000u);
    EXPECT_FALSE(kept->runs.contains("r0001")) << "the smallest ids go";
    EXPECT_TRUE(kept->runs.contains("r0002"));
    EXPECT_EQ(kept->side.size(), 1000u);
    EXPECT_EQ(kept->side.front(), "f2");
    EXPECT_EQ(kept->ultra_runs.front(), "f2");
    EXPECT_EQ(kept->folders.size(), 100u);
    EXPECT_EQ(kept->folders.back(), "/p99");
}

TEST_F(HostStateTest, Readers) {
    // No load came before, so the state has no path and the change stays in memory, which is all
    // these readers use.
    claude_host_state::change_kept([](Kept& kept) {
        kept.runs["s"] = {"opus", "max"};
        kept.ultra_runs = {"u"};
        claude_host_state::set_awake(kept, "s", true);
        claude_host_state::set_meta(kept, "s", {"T", true, 3});
        kept.local_tools = true;
        kept.off = true;
    });
    EXPECT_EQ(claude_host_state::session_run_settings("s").model, "opus");
    EXPECT_EQ(claude_host_state::session_run_settings("s").effort, "max");
    EXPECT_FALSE(claude_host_state::session_run_settings("s").ultra);
    // "u" has no run settings of its own; being in ultra_runs is enough.
    EXPECT_TRUE(claude_host_state::session_run_settings("u").ultra);
    claude_host_state::change_kept([](Kept& kept) { kept.effort = "ultracode"; });
    EXPECT_EQ(claude_host_state::session_run_settings("s").effort, "max");  // the host-wide effort is not the session's
    EXPECT_FALSE(claude_host_state::session_run_settings("s").ultra);
    // "ultracode" is stored as an effort but not handed out as one: the reader turns it into the
    // ultra flag and leaves the effort empty.
    claude_host_state::change_kept([](Kept& kept) { kept.runs["s"] = {"opus", "ultracode"}; });
    auto ultra = claude_host_state::session_run_settings("s");
    EXPECT_EQ(ultra.model, "opus");
    EXPECT_EQ(ultra.effort, "");
    EXPECT_TRUE(ultra.ultra);
    EXPECT_TRUE(claude_host_state::keeps_awake("s"));
    EXPECT_FALSE(claude_host_state::keeps_awake("u"));
    EXPECT_EQ(claude_host_state::session_meta("s")->title, "T");
    // An unknown session gives an empty result, not a meta with default values.
    EXPECT_FALSE(claude_host_state::session_meta("nope"));
    EXPECT_TRUE(claude_host_state::local_tools_allowed());
    claude_install_proc::clear_off();
    // clear_off() belongs to the install code but has to change this same record, or the setting
    // would still read as on here.
    EXPECT_FALSE(claude_host_state::host_state_lock()->kept.off);
}

TEST(TildePath, HomeRule) {
    // The home must match up to a path separator: /a/bc under /a/b stays as it is. Slashes at the
    // end of the home are ignored, so /a/b/ shortens /a/b/c to ~/c, and a home that is empty or
    // only slashes shortens nothing.
    struct Case {
        const char* path;
        const char* home;
        const char* expected;
    } cases[] = {
        {"/a/b", "/a", "~/b"}, {"/a", "/a", "~"},       {"/a/bc", "/a/b", "/a/bc"}, {"/a/b/c", "/a/b/", "~/c"},
        {"/a/b", "", "/a/b"},  {"/a/b", "///", "/a/b"}, {"/x/y", "/a", "/x/y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fmt::format("{} under {}", c.path, c.home));
        EXPECT_EQ(claude_sessions_list::tilde_path(c.path, c.home), c.expected);
    }
}

TEST(RunHosts, IsHostedMatchesExactly) {
    // The lock ends with this statement, so the checks that follow do not run while the test
    // itself holds the list.
    claude_run_host::lock_hosts()->hosts.push_back({"session-1", 4, nullptr});
    EXPECT_TRUE(claude_run_host::is_hosted("session-1"));
    // The beginning of a hosted id must not count as that id.
    EXPECT_FALSE(claude_run_host::is_hosted("session-"));
    // The list belongs to the whole process, so the entry has to be gone before another test looks
    // at it.
    claude_run_host::lock_hosts()->hosts.clear();
    EXPECT_FALSE(claude_run_host::is_hosted("session-1"));
}

}  // namespace
