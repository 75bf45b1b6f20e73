/*
 * Points HOME at a temporary folder for as long as a TempHome lives. Every change to the
 * environment goes through set_env, which notes the old value that the destructor puts back. The
 * variables belong to the whole process, so two TempHomes must end in the reverse order of their
 * making.
 */
#include "support/temp_home.hpp"

#include "base/files.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>

namespace test_support {

TempHome::TempHome() : m_folder("murmurly-home") {
    set_env("HOME", path().string());
    for (const char* name : {"XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"})
        set_env(name, std::nullopt);
}

TempHome::~TempHome() {
    for (const auto& [name, value] : m_saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void TempHome::set_env(const std::string& name, const std::optional<std::string>& value) {
    // Only the first change saves the old value; a second one would otherwise save the test's own.
    // nullopt records that the variable was not set, so the destructor unsets it.
    if (!m_saved.contains(name)) {
        const char* old = std::getenv(name.c_str());
        m_saved[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

std::filesystem::path TempHome::write(const std::filesystem::path& relative, const std::string& content) {
    std::filesystem::path full = path() / relative;
    std::filesystem::create_directories(full.parent_path());
    std::ofstream(full, std::ios::binary) << content;
    return full;
}

// An empty string stands both for an empty file and for one that could not be read.
std::string read_file(const std::filesystem::path& path) {
    // Tests put pipes and devices where the program's files go: a test's own look never waits on them.
    auto text = files::read_regular(path, uint64_t{1} << 30);
    return text ? std::move(*text) : std::string();
}

}  // namespace test_support
