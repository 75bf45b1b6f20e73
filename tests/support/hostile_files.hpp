#pragma once
// What someone may put at the name of a file the program reads or writes instead of the file itself: a pipe,
// links to devices, a folder, a huge sparse file, a dangling link and a link to a file outside HOME. The
// link targets outside HOME are kept in a folder of the test's own, whose files a test checks untouched.

#include <sys/types.h>

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/temp_folder.hpp"
#include "support/waits.hpp"

namespace test_support {

enum class Hostile { fifo, dev_zero, dev_urandom, folder, sparse_gib, dangling_link, outside_link };

inline constexpr std::array<Hostile, 7> all_hostile = {Hostile::fifo,         Hostile::dev_zero,
                                                       Hostile::dev_urandom,  Hostile::folder,
                                                       Hostile::sparse_gib,   Hostile::dangling_link,
                                                       Hostile::outside_link};

// "fifo", "dev_zero", ... (a test name's part).
std::string_view hostile_name(Hostile kind);

// A folder outside HOME for the targets of the links; removed at the end with what is in it.
class Outside {
public:
    Outside();

    const std::filesystem::path& path() const { return m_folder.path(); }

    // Puts `kind` at `at` (making its folder), replacing what was there. A link's target outside is named
    // after `label`: a file with known content and time for outside_link, a missing name for dangling_link.
    void put(Hostile kind, const std::filesystem::path& at, const std::string& label);

    // What differs outside since the kinds were put: a target whose content or time changed, a dangling
    // link's target that came to exist, a file that appeared. Empty when nothing was written outside.
    std::string changes() const;

private:
    struct Kept {
        std::string content;
        timespec modified{};
    };
    TempFolder m_folder;
    std::map<std::filesystem::path, Kept> m_files;
};

// Runs `body` on a thread of its own: one that waits on a pipe fails the test instead of hanging it, and
// the pipes at `pipes` are then opened from this end, so that the thread ends. Nothing when it did not end
// within the wait limit.
template <typename T>
std::optional<T> within_limit(const std::function<T()>& body, const std::vector<std::filesystem::path>& pipes) {
    std::packaged_task<T()> task(body);
    std::future<T> done = task.get_future();
    std::thread runner(std::move(task));
    if (done.wait_for(wait_limit) == std::future_status::ready) {
        runner.join();
        return done.get();
    }
    std::vector<int> opened;
    for (const auto& pipe : pipes) opened.push_back(::open(pipe.c_str(), O_RDWR | O_NONBLOCK));
    runner.join();
    for (int fd : opened)
        if (fd >= 0) ::close(fd);
    return std::nullopt;
}

}  // namespace test_support
