/*
 * Makes a uniquely named folder with mkdtemp and ties its removal to a TempFolder's lifetime.
 */
#include "support/temp_folder.hpp"

#include <stdlib.h>

#include <stdexcept>
#include <string>

namespace test_support {

std::filesystem::path make_temp_folder(std::string_view prefix) {
    // temp_directory_path reads TMPDIR and falls back on /tmp.
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp writes the chosen name over the X's in place, so pattern is the real path
    // afterwards.
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("no temporary folder for " + std::string(prefix));
    return pattern;
}

TempFolder::TempFolder(std::string_view prefix) : m_path(make_temp_folder(prefix)) {}

TempFolder::~TempFolder() {
    // Takes the removal's error, since a destructor must not throw.
    std::error_code ignored;
    std::filesystem::remove_all(m_path, ignored);
}

}  // namespace test_support
