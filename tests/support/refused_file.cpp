/*
 * Puts files that a reader must turn down in place and recognises them after they were moved. The
 * functions share one convention: an empty text stands for a folder holding a file "x" with the
 * content "x".
 */
#include "support/refused_file.hpp"

#include "support/temp_home.hpp"

#include <fstream>

namespace test_support {

namespace fs = std::filesystem;

std::vector<RefusedFile> refused_files(uint64_t max_bytes, std::vector<RefusedFile> broken) {
    // One byte past the cap is enough: a cap of 10 gives eleven characters.
    broken.insert(broken.begin(), {{"past its cap", std::string(max_bytes + 1, '1')}, {"a folder", ""}});
    return broken;
}

void put_refused(const fs::path& path, const std::string& text) {
    // Clears a folder left at the path too, which a file stream could not open for writing.
    fs::remove_all(path);
    fs::create_directories(text.empty() ? path : path.parent_path());
    std::ofstream(text.empty() ? path / "x" : path, std::ios::binary) << (text.empty() ? "x" : text);
}

fs::path aside_name(const fs::path& path, int n) {
    return fs::path(path).concat(n == 1 ? ".bad" : ".bad." + std::to_string(n));
}

void put_refused_beside(const fs::path& path, const std::string& text, int taken) {
    constexpr int names_aside = 99;
    for (int n = 1; n <= names_aside; ++n) fs::remove_all(aside_name(path, n));
    put_refused(path, text);
    // With `taken` 2, ".bad" and ".bad.2" exist, so the first free name is ".bad.3".
    for (int n = 1; n <= taken; ++n) std::ofstream(aside_name(path, n), std::ios::binary) << "earlier";
}

bool refused_stands_at(const fs::path& at, const std::string& text) {
    return text.empty() ? read_file(at / "x") == "x" : fs::is_regular_file(at) && read_file(at) == text;
}

}  // namespace test_support
