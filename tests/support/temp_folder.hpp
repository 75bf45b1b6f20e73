#pragma once
// A fresh folder for one test or benchmark, made private under TMPDIR (else /tmp) so that runs side by side
// never meet, and removed with all it holds when it goes. Needs nothing beyond the standard library: the fuzz
// build compiles it too.

#include <filesystem>
#include <string_view>

namespace test_support {

// Makes `<TMPDIR>/<prefix>-XXXXXX`, readable by this user alone; throws when it cannot. The caller removes it.
std::filesystem::path make_temp_folder(std::string_view prefix);

class TempFolder {
public:
    explicit TempFolder(std::string_view prefix);
    ~TempFolder();
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return m_path; }

private:
    std::filesystem::path m_path;
};

}  // namespace test_support
