// The assistant's walking tools over a generated grant of 5,000 text files (the search walk's limit) of
// 16 KiB each, Latin and Cyrillic lines: `search` for a word on a few lines and for one that is nowhere
// (every file read and lower-cased), and `tree`; median and p95 of repeated runs. The argument sets the runs.
#include "claude/zephyn/zephyn_files.hpp"
#include "support/temp_folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <vector>

namespace {

namespace fs = std::filesystem;

void make_grant(const fs::path& root, int files) {
    std::string text;
    for (int line = 0; text.size() < 16 * 1024; ++line) {
        text += fmt::format("  line {} Съешь же ещё этих мягких французских булок, да выпей чаю {}\n", line,
                            line % 97 == 0 ? "Needle" : "hay");
    }
    for (int at = 0; at < files; ++at) {
        fs::path folder = root / fmt::format("pkg{:02}", at % 50) / fmt::format("mod{:02}", (at / 50) % 20);
        fs::create_directories(folder);
        std::ofstream(folder / fmt::format("file{:05}.txt", at)) << text;
    }
}

void measure(const char* label, int runs, const std::function<size_t()>& run) {
    std::vector<double> ms;
    size_t size = 0;
    for (int at = 0; at < runs; ++at) {
        auto start = std::chrono::steady_clock::now();
        size = run();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("{:<32} answer {:>8} B  median {:8.1f} ms  p95 {:8.1f} ms\n", label, size, ms[ms.size() / 2],
               ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    const test_support::TempFolder folder("zephyn-bench");
    const fs::path root = fs::canonical(folder.path());
    make_grant(root, 5000);
    const zephyn_files::Grants grants = {{"grt_0000000000000001", root.string(), "bench", false, 0}};
    auto answer_size = [](const zephyn_files::Result<std::string>& result) { return result ? result->size() : 0; };
    measure("search, 50 matches", runs, [&] {
        return answer_size(zephyn_files::search(grants, "grt_0000000000000001", "needle", std::nullopt, {}));
    });
    measure("search, no match (all read)", runs, [&] {
        return answer_size(zephyn_files::search(grants, "grt_0000000000000001", "nowhere", std::nullopt, {}));
    });
    measure("tree, 5,000 entries", runs,
            [&] { return answer_size(zephyn_files::list_entries(grants, "grt_0000000000000001", ".", 32, 5000, {})); });
    return 0;
}
