// The files list over a generated folder of 100,000 files, as a plain folder (the walk) and as a git
// repository: the whole answer and a filtered query, median and p95 over repeated runs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "claude/workspace/claude_files.hpp"
#include "support/temp_folder.hpp"

namespace {

namespace fs = std::filesystem;

// Spreads the files over 50 × 200 = 10,000 folders, ten in each for 100,000 files: file 10,000
// lands in pkg00/mod000 again, beside file 0.
void make_tree(const fs::path& root, int files) {
    for (int i = 0; i < files; ++i) {
        fs::path folder = root / fmt::format("pkg{:02}", i % 50) / fmt::format("mod{:03}", (i / 50) % 200);
        // The first 10,000 indexes each name a different folder, so later files find theirs
        // already made.
        if (i < 10'000) fs::create_directories(folder);
        std::ofstream(folder / fmt::format("File{:06}.txt", i));
    }
}

// Each run gathers the candidates afresh and picks from them, both inside the timed span, with a
// new git deadline; the path count printed is the last run's.
void measure(const char* label, const fs::path& folder, const std::string& query, int runs) {
    std::vector<double> ms;
    size_t paths = 0;
    for (int i = 0; i < runs; ++i) {
        auto start = std::chrono::steady_clock::now();
        auto listing = claude_files::pick(
            claude_files::folder_candidates(folder, std::chrono::steady_clock::now() + claude_files::git_deadline),
            query);
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        paths = listing.paths.size();
    }
    std::sort(ms.begin(), ms.end());
    // With 20 sorted times the median is index 10, the upper of the middle two, and p95 is index
    // 19, the slowest run.
    fmt::print("{:<28} paths {:>5}  median {:8.1f} ms  p95 {:8.1f} ms\n", label, paths, ms[ms.size() / 2],
               ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = argc > 1 ? std::atoi(argv[1]) : 20;
    const test_support::TempFolder folder("files-bench");
    const fs::path& root = folder.path();
    fs::path plain = root / "plain";
    fs::path repo = root / "repo";
    make_tree(plain, 100'000);
    make_tree(repo, 100'000);
    // Adding without a commit is enough to put every file in git's index.
    std::string init =
        fmt::format("git -C '{}' init -q && git -C '{}' add -A >/dev/null", repo.string(), repo.string());
    if (std::system(init.c_str()) != 0) return 1;
    measure("walk, whole list", plain, "", runs);
    // Among the generated names, 0421 follows "File" in File042100 to File042199, 100 files.
    measure("walk, query \"file0421\"", plain, "FILE0421", runs);
    measure("git, whole list", repo, "", runs);
    measure("git, query \"file0421\"", repo, "FILE0421", runs);
}
