/*
 * Sends ringtone copies through the call_sound_keep command and checks what is left in the sounds
 * folder of a throwaway home: one file named after its id, holding the bytes that were sent. An
 * answer may come after dispatch has returned, so it is waited for before the folder is read.
 * Refused calls are checked for their exact wording and for having written nothing, and a failing
 * disk operation for the system's own error text.
 */
#include "calls/call_sound.hpp"

#include "lib/invoke.hpp"
#include "support/invoke_capture.hpp"
#include "support/temp_home.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::make_invoke;
using test_support::make_raw_invoke;

using test_support::frontend;

class CallSoundKeep : public ::testing::Test {
protected:
    CallSoundKeep() {
        ctx.frontend_url = frontend;
        // As the notification plugin's setup does in the program.
        call_sound::register_page_commands();
    }

    // Members are made in the order they are declared, so the throwaway home is in place before
    // the context is built, and it outlives the context.
    test_support::TempHome home;
    lib::AppContext ctx = lib::build_app_context();

    std::shared_ptr<test_support::Answer> keep(std::optional<std::string> id, std::string bytes,
                                               const std::string& label = "main", const std::string& url = frontend) {
        std::map<std::string, std::string> headers;
        // No id means no sound-id header at all, which is a different case from a header that is
        // empty.
        if (id) headers["sound-id"] = *id;
        auto [invoke, answer] = make_raw_invoke("call_sound_keep", std::move(bytes), headers, label, url);
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        // The copy is written off the main thread: the answer may come later.
        answer->wait();
        return answer;
    }

    // Spelled out here and not asked of the module, so a change of the folder's place makes these
    // tests fail.
    fs::path sounds() const { return home.path() / ".cache/app.murmurly.mac/call-sounds"; }

    std::vector<std::string> sound_files() const {
        std::vector<std::string> names;
        std::error_code error;
        // Errors go into a code instead of being thrown, so a missing folder gives an empty list.
        // Folders are listed along with files, which is how a leftover folder would show.
        for (fs::directory_iterator entry(sounds(), error), end; !error && entry != end; entry.increment(error))
            names.push_back(entry->path().filename().string());
        // A directory is read in no particular order, so the names are sorted before they are
        // compared.
        std::sort(names.begin(), names.end());
        return names;
    }
};

TEST_F(CallSoundKeep, KeepsOneRingtone) {
    EXPECT_TRUE(keep("123", "first")->ok);
    EXPECT_EQ(sound_files(), std::vector<std::string>{"123.m4a"});
    // Leftovers of any kind go once a copy is kept.
    fs::create_directories(sounds() / "stale-folder");
    std::ofstream(sounds() / "9.part") << "half";

    auto second = keep("456", "second");
    EXPECT_TRUE(second->ok);
    EXPECT_EQ(second->payload, "null");
    // The ringtone kept before, 123.m4a, is gone along with the stale folder and the half-written
    // file.
    EXPECT_EQ(sound_files(), std::vector<std::string>{"456.m4a"});
    EXPECT_EQ(test_support::read_file(sounds() / "456.m4a"), "second");

    // The same id again replaces the file.
    EXPECT_TRUE(keep("456", "third")->ok);
    EXPECT_EQ(test_support::read_file(sounds() / "456.m4a"), "third");

    // The array form, at its largest.
    auto [invoke, answer] = make_invoke("call_sound_keep", json::array({0, 255, 7}));
    invoke.json_headers["sound-id"] = "77";
    EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
    EXPECT_TRUE(answer->wait().ok);
    // Each number of the array became one byte. The length is passed because the first byte is a
    // nul, where a plain literal would end.
    EXPECT_EQ(test_support::read_file(sounds() / "77.m4a"), std::string("\x00\xff\x07", 3));

    // Both limits are met exactly, 20 digits and max_bytes; one more of either is refused in the
    // next test but one.
    EXPECT_TRUE(keep("12345678901234567890", std::string(call_sound::max_bytes, 'x'))->ok);
    EXPECT_EQ(fs::file_size(sounds() / "12345678901234567890.m4a"), call_sound::max_bytes);
}

TEST_F(CallSoundKeep, SavesAtOnceNeverMixTheirBytes) {
    // Several pages' saves of one ringtone at once: each is written whole in turn, none fails, and the
    // kept file is one of them, byte for byte.
    constexpr int writers = 8;
    std::vector<std::string> copies;
    // The copies differ in letter and in length, 512 KiB plus i bytes, so a mixture or a cut-off
    // file equals none of them.
    for (int i = 0; i < writers; ++i) copies.push_back(std::string(512 * 1024 + i, static_cast<char>('a' + i)));
    for (int round = 0; round < 5; ++round) {
        std::vector<std::shared_ptr<test_support::Answer>> answers(writers);
        std::vector<std::thread> threads;
        // Each thread fills only its own slot of a vector that already has its full size, so the
        // answers need no lock. They are read after the join.
        for (int i = 0; i < writers; ++i) threads.emplace_back([&, i] { answers[i] = keep("5", copies[i]); });
        for (auto& thread : threads) thread.join();
        for (const auto& answer : answers) EXPECT_EQ(answer->payload, "null");
        std::string kept = test_support::read_file(sounds() / "5.m4a");
        EXPECT_TRUE(std::ranges::count(copies, kept) == 1) << "round " << round << ": " << kept.size() << " bytes";
        EXPECT_EQ(sound_files(), std::vector<std::string>{"5.m4a"});
    }
}

TEST_F(CallSoundKeep, RefusesAndWritesNothing) {
    struct Case {
        const char* name;
        std::optional<std::string> id;
        std::string bytes;
        std::string label;
        std::string url;
        const char* refusal;
    };
    const std::string one = "x";
    // Some rows are wrong in two ways and show which check comes first. A bad id from call-1 is
    // answered as a foreign caller, so the caller comes before the id; too many bytes with no id
    // is answered about the bytes, so the size comes before the id as well. An empty body is
    // refused in the words used for a bad id.
    const Case cases[] = {
        {"secondary window", "1", one, "call-1", frontend, "not this page's"},
        {"foreign page in main", "1", one, "main", "https://sso.example/login", "not this page's"},
        {"api page in main", "1", one, "main", "https://app.murmurly.chat/api/v1/x", "not this page's"},
        {"bad id from a secondary window", "12a", one, "call-1", frontend, "not this page's"},
        {"letters", "12a", one, "main", frontend, "not a call sound"},
        {"empty id", "", one, "main", frontend, "not a call sound"},
        {"no id", std::nullopt, one, "main", frontend, "not a call sound"},
        {"21 digits", "123456789012345678901", one, "main", frontend, "not a call sound"},
        {"path in id", "../1", one, "main", frontend, "not a call sound"},
        {"invisible byte in id", std::string("1\x01"), one, "main", frontend, "not a call sound"},
        {"empty body", "1", "", "main", frontend, "not a call sound"},
        {"one byte over", "1", std::string(call_sound::max_bytes + 1, 'x'), "main", frontend,
         "the copy's bytes, raw or an array of bytes"},
        {"too many bytes and no id", std::nullopt, std::string(call_sound::max_bytes + 1, 'x'), "main", frontend,
         "the copy's bytes, raw or an array of bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = keep(c.id, c.bytes, c.label, c.url);
        EXPECT_FALSE(answer->ok);
        EXPECT_EQ(answer->payload, c.refusal);
    }
    // 256 and -1 lie just outside a byte and 1.5 is not whole. An object is refused even with a
    // good array inside it, and so is a plain string.
    const json bad_arrays[] = {json::array({1, 256}),
                               json::array({-1}),
                               json::array({1.5}),
                               json::array({"a"}),
                               json::object({{"bytes", json::array({1})}}),
                               json("bytes")};
    for (const json& body : bad_arrays) {
        SCOPED_TRACE(body.dump());
        auto [invoke, answer] = make_invoke("call_sound_keep", body);
        // The id is a good one, so the refusal can only be about the body.
        invoke.json_headers["sound-id"] = "5";
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_EQ(answer->wait().payload, "the copy's bytes, raw or an array of bytes");
    }
    // A body larger than the shell takes arrives unread; the guard still answers first.
    for (const auto& [url, refusal] : {std::pair{frontend, "the copy's bytes, raw or an array of bytes"},
                                       std::pair{"https://sso.example/login", "not this page's"}}) {
        SCOPED_TRACE(url);
        auto [invoke, answer] = make_invoke("call_sound_keep", json::object(), "main", url);
        invoke.payload = shell::Unread{"the arguments are larger than the shell takes"};
        invoke.json_headers["sound-id"] = "5";
        EXPECT_TRUE(lib::dispatch(ctx, std::move(invoke)));
        EXPECT_EQ(answer->wait().payload, refusal);
    }
    // Not even the folder was made, so every refusal above came before anything was written.
    EXPECT_FALSE(fs::exists(sounds()));
}

TEST_F(CallSoundKeep, ReportsTheSystemsError) {
    // The cache folder is a file: the sounds folder cannot be made.
    home.write(".cache/app.murmurly.mac", "not a folder");
    auto answer = keep("1", "x");
    EXPECT_FALSE(answer->ok);
    // Error 20 is ENOTDIR: a part of the path that should be a folder is a file. The page gets the
    // system's text with its number.
    EXPECT_EQ(answer->payload, "Not a directory (os error 20)");
}

}  // namespace
