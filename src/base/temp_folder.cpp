/*
 * Finds the temporary root anew on each call and makes uniquely named folders under it.
 */
#include "base/temp_folder.hpp"

#include <stdlib.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace temp_folder {

std::filesystem::path root() {
    const char* tmpdir = std::getenv("TMPDIR");
    return tmpdir != nullptr && *tmpdir != '\0' ? std::filesystem::path(tmpdir) : std::filesystem::path("/tmp");
}

std::expected<std::filesystem::path, std::string> make_private(std::string_view prefix) {
    std::string pattern = (root() / (std::string(prefix) + "-XXXXXX")).string();
    // mkdtemp overwrites the six X's in place, so the string must be writable and afterwards holds
    // the real name.
    if (::mkdtemp(pattern.data()) == nullptr) return std::unexpected(std::string(std::strerror(errno)));
    return std::filesystem::path(pattern);
}

}  // namespace temp_folder
