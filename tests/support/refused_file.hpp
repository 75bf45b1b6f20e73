#pragma once
// A kept file that its reader refuses, put where the program looks for it, and found again where the program
// set it aside.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace test_support {

struct RefusedFile {
    std::string what;
    std::string text;  // empty: a folder
};

// What every reader with a cap of `max_bytes` refuses (a file past the cap, a folder), and then `broken`: the
// texts that this reader takes for broken.
std::vector<RefusedFile> refused_files(uint64_t max_bytes, std::vector<RefusedFile> broken = {});

// Puts at `path`, making its folder and replacing what was there, `text` in a file (a text past the reader's
// cap, or one it takes for broken), or, when `text` is empty, a folder that holds a file.
void put_refused(const std::filesystem::path& path, const std::string& text);

// put_refused after every name that a refused file at `path` goes aside as is cleared, and the first `taken` of
// them are taken again by a file of an earlier run ("earlier").
void put_refused_beside(const std::filesystem::path& path, const std::string& text, int taken);

// The `n`-th name that a refused file at `path` goes aside as: "<name>.bad", then "<name>.bad.2" up to 99.
std::filesystem::path aside_name(const std::filesystem::path& path, int n);

// Whether what put_refused put with `text` stands whole at `at`.
bool refused_stands_at(const std::filesystem::path& at, const std::string& text);

}  // namespace test_support
