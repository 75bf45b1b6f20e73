#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace files {
namespace {

// The first read of a file that reports no size, and the least a buffer grows by.
constexpr size_t read_step_bytes = 65'536;

std::string error_text(const char* what, int error) { return fmt::format("{}: {}", what, std::strerror(error)); }

// Reads to the end of the file or until `limit` bytes are in; more than `max_bytes` of a whole read is refused.
std::expected<std::string, std::string> read_open(const Fd& file, uint64_t reported_size, uint64_t max_bytes,
                                                  bool prefix) {
    // A whole read takes one byte past the cap: it tells a file of exactly the cap from a larger one.
    const uint64_t limit = prefix || max_bytes == UINT64_MAX ? max_bytes : max_bytes + 1;
    std::string bytes;
    // The reported size plus one, so that a file that keeps its size ends with the next read.
    uint64_t first = reported_size == 0 ? read_step_bytes : reported_size + 1;
    bytes.resize(static_cast<size_t>(std::min(first, limit)));
    size_t got = 0;
    while (true) {
        if (got == bytes.size()) {
            if (got >= limit) break;
            uint64_t grown = std::max<uint64_t>(bytes.size() * 2, bytes.size() + read_step_bytes);
            bytes.resize(static_cast<size_t>(std::min(grown, limit)));
        }
        ssize_t count = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(error_text("read", errno));
        if (count == 0) break;
        got += static_cast<size_t>(count);
    }
    bytes.resize(got);
    if (!prefix && got > max_bytes) return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
    return bytes;
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes, FinalLink link,
                                                  bool prefix) {
    auto file = open_regular(path, link);
    if (!file) return std::unexpected(file.error());
    struct stat status {};
    if (::fstat(file->get(), &status) != 0) return std::unexpected(error_text("open", errno));
    const uint64_t reported = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    if (!prefix && reported > max_bytes) return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
    return read_open(*file, reported, max_bytes, prefix);
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        m_fd = std::exchange(other.m_fd, -1);
    }
    return *this;
}

Fd::~Fd() { reset(); }

void Fd::reset() {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = -1;
}

std::expected<Fd, std::string> open_regular(const std::filesystem::path& path, FinalLink link) {
    // Non-blocking: opening a pipe would otherwise wait for a writer, and some devices wait on open too.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
    Fd file(::open(path.c_str(), flags));
    if (!file) return std::unexpected(error_text("open", errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(error_text("open", errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
}

std::expected<Fd, std::string> open_append(const std::filesystem::path& path, mode_t mode) {
    // Without a reader a pipe refuses a non-blocking open for writing at once; with one it is refused below.
    Fd file(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, mode));
    if (!file) return std::unexpected(error_text("open", errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(error_text("open", errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
}

std::expected<std::string, std::string> read_regular(const std::filesystem::path& path, uint64_t max_bytes,
                                                     FinalLink link) {
    return read_file(path, max_bytes, link, false);
}

std::expected<std::string, std::string> read_regular_prefix(const std::filesystem::path& path, uint64_t max_bytes,
                                                            FinalLink link) {
    return read_file(path, max_bytes, link, true);
}

}  // namespace files
