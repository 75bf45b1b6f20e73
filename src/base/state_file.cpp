#include "base/state_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace state_file {
namespace {

// The temporary file, created afresh: whatever stands at its name (a crash's leftover, or a pipe, a device
// or a link that someone put there) is unlinked, never opened, so that the write neither waits on a pipe's
// reader nor goes anywhere but into a new file of its own. A folder there is a failure.
int create_fresh(const std::filesystem::path& temporary) {
    for (int attempt = 0; attempt < 4; ++attempt) {
        int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
        if (::unlink(temporary.c_str()) != 0 && errno != ENOENT) return -1;
    }
    // Something keeps putting a file back at the name: another writer, which callers were to prevent.
    errno = EEXIST;
    return -1;
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path, std::string_view temporary_extension) {
    std::filesystem::path temporary = path;
    temporary.replace_extension(std::string(temporary_extension));
    return temporary;
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes,
                                             std::string_view temporary_extension) {
    std::filesystem::path temporary = temporary_sibling(path, temporary_extension);
    int fd = create_fresh(temporary);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    auto fail = [&](int error) -> std::expected<void, std::string> {
        ::close(fd);
        ::unlink(temporary.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    };
    // The state is private whatever the umask.
    if (::fchmod(fd, 0600) != 0) return fail(errno);
    for (size_t written = 0; written < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return fail(n < 0 ? errno : EIO);
        written += static_cast<size_t>(n);
    }
    if (::fsync(fd) != 0) return fail(errno);
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    }
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temporary.c_str());
        return std::unexpected(std::string(std::strerror(error)));
    }
    return {};
}

}  // namespace state_file
