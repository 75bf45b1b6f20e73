#pragma once
// A fresh HOME for one test: a private temporary folder, with the XDG variables and the language cleared,
// restored when the test ends.

#include "support/temp_folder.hpp"

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace test_support {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const { return m_folder.path(); }

    // Sets (or with nullopt unsets) an environment variable until the end of the test.
    void set_env(const std::string& name, const std::optional<std::string>& value);

    // Writes a file under HOME, creating its folders; returns its full path.
    std::filesystem::path write(const std::filesystem::path& relative, const std::string& content);

private:
    TempFolder m_folder;
    std::map<std::string, std::optional<std::string>> m_saved;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace test_support
