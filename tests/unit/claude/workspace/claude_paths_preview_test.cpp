// File pieces and previews from a temporary HOME, and the two file workers with their bounded queue.
#include "claude/workspace/claude_paths_preview.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include "support/temp_home.hpp"
#include "support/threads.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;
using claude_proto::AgentFileAsk;
using namespace std::chrono_literals;

// Counts its previews and answers a fixed JPEG-like text; optionally waits on a gate first.
class CountingPreviewer : public platform::image_preview::Previewer {
public:
    // The call is counted and announced before the gate wait, so a test can learn that a worker is
    // inside jpeg while that worker is still held there. A .gif counts as a call too, because the
    // refusal comes after the counting.
    std::optional<std::string> jpeg(const fs::path& source, int longest_side) override {
        {
            std::unique_lock lock(m_mutex);
            ++m_calls;
            m_changed.notify_all();
            // Waiting releases m_mutex, which lets calls(), wait_calls() and open_gate() run while
            // a worker is held here.
            m_changed.wait(lock, [this] { return m_open; });
        }
        if (source.extension() == ".gif") return std::nullopt;
        // The text names its inputs, so a test can tell which file and size were asked for:
        // photo.png at 640 gives "jpeg:photo.png:640", 18 bytes.
        return "jpeg:" + source.filename().string() + ":" + std::to_string(longest_side);
    }
    int calls() {
        std::lock_guard lock(m_mutex);
        return m_calls;
    }
    void close_gate() {
        std::lock_guard lock(m_mutex);
        m_open = false;
    }
    void open_gate() {
        std::lock_guard lock(m_mutex);
        m_open = true;
        // One condition variable serves both held workers and a test in wait_calls(), so everyone
        // is woken and each rechecks its own predicate.
        m_changed.notify_all();
    }
    // Returns false once wait_limit has passed, so a worker that never arrives fails the test
    // instead of hanging it.
    bool wait_calls(int count) {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, test_support::wait_limit, [&] { return m_calls >= count; });
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    int m_calls = 0;
    // Open from the start: the tests that ask on their own thread would otherwise block in jpeg
    // with nobody left to open the gate.
    bool m_open = true;
};

// The previewer and the preview cache outlive a single test, so the fixture clears the cache and
// installs its own counting previewer on the way in, and undoes both on the way out. Without that,
// a preview kept by one test would spoil the call counts of the next.
class FileAsks : public ::testing::Test {
protected:
    FileAsks() {
        claude_paths_preview::clear_preview_cache();
        claude_paths_preview::setup(m_previewer);
        std::string bytes(100'000, 'a');
        // Byte i is the letter i % 26, so a piece's content shows where it was read: offset 27 is
        // 27 % 26 = 1, a "b".
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>('a' + i % 26);
        m_home.write("proj/data.txt", bytes);
        m_home.write("proj/photo.png", "png");
        m_home.write("proj/doc.pdf", "pdf");
        fs::create_directories(m_home.path() / "proj/sub");
        // A link that leaves the temporary home, for the link_out refusal.
        fs::create_symlink("/etc", m_home.path() / "proj/etc");
    }
    ~FileAsks() override {
        claude_paths_preview::setup(nullptr);
        claude_paths_preview::clear_preview_cache();
    }

    // The defaults ask for the first piece of the file itself. The session id stays unset, and
    // ask_id is always 8 so that the answers can be checked for echoing it.
    static AgentFileAsk ask(std::string path, uint64_t offset = 0, uint64_t length = 0, bool preview = false) {
        AgentFileAsk out;
        out.set_ask_id(8);
        out.set_path(std::move(path));
        out.set_offset(offset);
        out.set_length(length);
        out.set_preview(preview);
        return out;
    }

    test_support::TempHome m_home;
    std::shared_ptr<CountingPreviewer> m_previewer = std::make_shared<CountingPreviewer>();
};

TEST_F(FileAsks, PiecesOfAFile) {
    struct Case {
        std::string name;
        uint64_t offset;
        uint64_t length;
        uint64_t offset_answered;
        size_t bytes;
        bool end;
    };
    // A piece holds at most 49,152 bytes, so the third one starts at 98,304 and has 100,000 -
    // 98,304 = 1,696 left. An offset past the end is echoed unchanged with no bytes and end set,
    // while one with the top bit set is answered from 0, whatever its low bits say.
    const std::vector<Case> cases = {
        {"length 0 reads a whole piece", 0, 0, 0, 49'152, false},
        {"length above the piece", 0, 100'000, 0, 49'152, false},
        {"small length", 10, 5, 10, 5, false},
        {"last piece", 98'304, 0, 98'304, 1'696, true},
        {"at the end", 100'000, 0, 100'000, 0, true},
        {"beyond the end", 200'000, 7, 200'000, 0, true},
        {"top bit counts as 0", uint64_t{1} << 63 | 5, 3, 0, 3, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = claude_paths_preview::answer_file_ask(ask("proj/data.txt", c.offset, c.length)).file_answer();
        EXPECT_EQ(answer.error(), "");
        EXPECT_EQ(answer.ask_id(), 8u);
        EXPECT_EQ(answer.offset(), c.offset_answered);
        EXPECT_EQ(answer.data().size(), c.bytes);
        EXPECT_EQ(answer.end(), c.end);
        // The size is that of the whole file, not of the piece, even when the piece is empty.
        EXPECT_EQ(answer.size(), 100'000u);
        EXPECT_EQ(answer.mime(), "text/plain");
        EXPECT_EQ(answer.name(), "data.txt");
        EXPECT_GT(answer.modified_ms(), 0u);
    }
    EXPECT_EQ(claude_paths_preview::answer_file_ask(ask("proj/data.txt", 27, 3)).file_answer().data(), "bcd");
}

TEST_F(FileAsks, RefusalsAndLimits) {
    fs::path big = m_home.path() / "proj/big.bin";
    std::ofstream(big).close();
    // Growing an empty file sets its size without writing 20 MiB of data. The file has to exist
    // first, since resize_file does not create it.
    fs::resize_file(big, claude_paths_preview::max_file_bytes);
    fs::path bigger = m_home.path() / "proj/bigger.bin";
    std::ofstream(bigger).close();
    fs::resize_file(bigger, claude_paths_preview::max_file_bytes + 1);
    // Opening a pipe for reading normally blocks until a writer comes, and none ever does here.
    ASSERT_EQ(::mkfifo((m_home.path() / "proj/pipe").c_str(), 0600), 0);
    struct Case {
        std::string name;
        AgentFileAsk ask;
        std::string error;
    };
    // The path itself is valid, so the refusal can only come from the session id.
    AgentFileAsk unknown = ask("proj/data.txt");
    unknown.set_session_id("00000000-0000-4000-8000-000000000071");
    const std::vector<Case> cases = {
        {"20 MiB is served", ask("proj/big.bin"), ""},
        {"one byte more", ask("proj/bigger.bin"), "too_big"},
        {"folder", ask("proj/sub"), "is_dir"},
        {"link out", ask("proj/etc/hosts"), "link_out"},
        {"outside", ask("/etc/hosts"), "outside_home"},
        {"missing", ask("proj/none"), "not_found"},
        {"a pipe never holds a worker", ask("proj/pipe"), "unreadable"},
        {"unknown session", unknown, "unknown_session"},
        {"preview of a pdf", ask("proj/doc.pdf", 0, 0, true), "no_preview"},
        {"preview the helper cannot make", ask("proj/anim.gif", 0, 0, true), "not_found"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto answer = claude_paths_preview::answer_file_ask(c.ask).file_answer();
        EXPECT_EQ(answer.error(), c.error);
        // A refusal carries nothing but its code: no bytes, no size, and no name that would tell
        // what lies at the path.
        if (!c.error.empty()) {
            EXPECT_EQ(answer.data(), "");
            EXPECT_EQ(answer.size(), 0u);
            EXPECT_EQ(answer.name(), "");
        }
    }
    // In the table this file did not exist yet and the answer was not_found. Now it is there, the
    // fake makes nothing of a .gif, and the answer becomes no_preview.
    m_home.write("proj/anim.gif", "gif");
    EXPECT_EQ(claude_paths_preview::answer_file_ask(ask("proj/anim.gif", 0, 0, true)).file_answer().error(),
              "no_preview");
}

TEST_F(FileAsks, PreviewsAreKeptUntilTheFileChanges) {
    auto first = claude_paths_preview::answer_file_ask(ask("proj/photo.png", 0, 0, true)).file_answer();
    EXPECT_EQ(first.error(), "");
    EXPECT_EQ(first.data(), "jpeg:photo.png:640");
    EXPECT_EQ(first.mime(), "image/jpeg");
    EXPECT_EQ(first.name(), "photo.png");
    // For a preview the size is that of the JPEG, not of the three-byte source file.
    EXPECT_EQ(first.size(), first.data().size());
    EXPECT_TRUE(first.end());
    // Another piece of the same preview comes from the kept copy, so the count stays at 1.
    claude_paths_preview::answer_file_ask(ask("proj/photo.png", 5, 4, true));
    EXPECT_EQ(m_previewer->calls(), 1);
    // Only the file's times change, not its content or length, and that alone must make the kept
    // preview stale.
    timeval later[2] = {{2'000'000'000, 0}, {2'000'000'000, 0}};
    ASSERT_EQ(::utimes((m_home.path() / "proj/photo.png").c_str(), later), 0);
    auto again = claude_paths_preview::answer_file_ask(ask("proj/photo.png", 5, 4, true)).file_answer();
    // Bytes 5 to 8 of "jpeg:photo.png:640".
    EXPECT_EQ(again.data(), "phot");
    EXPECT_EQ(again.offset(), 5u);
    auto top =
        claude_paths_preview::answer_file_ask(ask("proj/photo.png", uint64_t{1} << 63 | 5, 4, true)).file_answer();
    EXPECT_EQ(top.offset(), 0u);
    EXPECT_EQ(top.data(), "jpeg");
    EXPECT_EQ(m_previewer->calls(), 2);
    // Four kept at most: the oldest goes first.
    for (int i = 0; i < 4; ++i) {
        m_home.write("proj/p" + std::to_string(i) + ".jpg", "x");
        claude_paths_preview::answer_file_ask(ask("proj/p" + std::to_string(i) + ".jpg", 0, 0, true));
    }
    // The two earlier calls plus four new files make 6. The fourth new file pushed out photo.png,
    // which is why p3.jpg costs nothing more and photo.png costs a seventh call.
    EXPECT_EQ(m_previewer->calls(), 6);
    claude_paths_preview::answer_file_ask(ask("proj/p3.jpg", 0, 0, true));
    EXPECT_EQ(m_previewer->calls(), 6);
    claude_paths_preview::answer_file_ask(ask("proj/photo.png", 0, 0, true));
    EXPECT_EQ(m_previewer->calls(), 7);
}

TEST_F(FileAsks, TwoWorkersAndAQueueOfThirtyTwo) {
    auto queue = std::make_shared<claude_link_conn::FrameQueue>();
    // A worker may still be inside the waker when the test has seen every answer: it holds what it wakes.
    struct Arrivals {
        std::mutex mutex;
        std::condition_variable arrived;
    };
    auto arrivals = std::make_shared<Arrivals>();
    // Taking the mutex before notifying keeps a wake from falling between the test's check of the
    // queue size and its going to sleep.
    queue->set_waker([arrivals] {
        std::lock_guard lock(arrivals->mutex);
        arrivals->arrived.notify_all();
    });
    claude_link_conn::Sender sender(queue);
    // Both workers wait inside a preview: one holds the cache, the other waits for it.
    m_previewer->close_gate();
    m_home.write("proj/a.png", "x");
    ASSERT_TRUE(claude_paths_preview::offer_file_job({ask("proj/a.png", 0, 0, true), sender}));
    // The first worker must be inside the previewer before the second job is offered. There is no
    // such wait for the second one, since a worker waiting for the cache has not reached jpeg.
    ASSERT_TRUE(m_previewer->wait_calls(1));
    ASSERT_TRUE(claude_paths_preview::offer_file_job({ask("proj/photo.png", 0, 0, true), sender}));
    // Both workers are held: 32 wait (31 when the second worker has not yet taken its job), the rest are
    // refused at once.
    int accepted = 0;
    for (int i = 0; i < 40; ++i) accepted += claude_paths_preview::offer_file_job({ask("proj/data.txt"), sender});
    EXPECT_GE(accepted, 31);
    EXPECT_LE(accepted, 32);
    m_previewer->open_gate();
    std::unique_lock lock(arrivals->mutex);
    // Each accepted job gives one answer, and the two previews add 2. A refused offer puts nothing
    // in the queue.
    ASSERT_TRUE(arrivals->arrived.wait_for(lock, test_support::wait_limit,
                                           [&] { return queue->size() == static_cast<size_t>(accepted) + 2; }));
    // A set, because the order of two workers' answers is not fixed and data.txt comes back once
    // for each accepted job.
    std::set<std::string> names;
    while (auto up = queue->pop()) names.insert(up->file_answer().name());
    EXPECT_EQ(names, (std::set<std::string>{"a.png", "photo.png", "data.txt"}));
    std::set<std::string> threads;
    for (const std::string& name : test_support::thread_names())
        if (name.starts_with("claude-files-")) threads.insert(name);
    EXPECT_EQ(threads, (std::set<std::string>{"claude-files-0", "claude-files-1"}));
}

}  // namespace
