#include "base/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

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

std::expected<std::string, std::string> read_sized(const Fd& file, uint64_t max_bytes, bool prefix) {
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(error_text("open", errno));
    const uint64_t reported = status.st_size > 0 ? static_cast<uint64_t>(status.st_size) : 0;
    if (!prefix && reported > max_bytes) return std::unexpected(fmt::format("larger than {} bytes", max_bytes));
    return read_open(file, reported, max_bytes, prefix);
}

std::expected<std::string, std::string> read_opened(std::expected<Fd, std::string> file, uint64_t max_bytes,
                                                    bool prefix) {
    if (!file) return std::unexpected(file.error());
    return read_sized(*file, max_bytes, prefix);
}

std::expected<std::string, std::string> read_file(const std::filesystem::path& path, uint64_t max_bytes, FinalLink link,
                                                  bool prefix) {
    return read_opened(open_regular(path, link), max_bytes, prefix);
}

std::expected<Fd, std::string> regular_only(Fd file) {
    if (!file) return std::unexpected(error_text("open", errno));
    struct stat status {};
    if (::fstat(file.get(), &status) != 0) return std::unexpected(error_text("open", errno));
    if (!S_ISREG(status.st_mode)) return std::unexpected(std::string("not a regular file"));
    return file;
}

// Why a folder did not open without following a link: a link and a non-folder are named as such.
std::string folder_failure(int parent, const std::string& name, int error) {
    if (error == ELOOP || error == ENOTDIR) {
        struct stat status {};
        if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0) {
            if (S_ISLNK(status.st_mode)) return fmt::format("«{}» is a link", name);
            if (!S_ISDIR(status.st_mode)) return fmt::format("«{}» is not a folder", name);
        }
    }
    return fmt::format("«{}»: {}", name, std::strerror(error));
}

// A directory descriptor read-only: it lists, takes fchmod and serves as the base of the *at calls.
constexpr int folder_flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Removes everything the open folder holds.
std::expected<void, std::string> remove_inside(int folder) {
    auto names = names_in(folder);
    if (!names) return std::unexpected(names.error());
    for (const std::string& name : *names)
        if (auto removed = remove_tree_at(folder, name); !removed) return removed;
    return {};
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

std::expected<Fd, std::string> open_folder_at(int parent, const std::string& name, std::optional<mode_t> make) {
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return std::unexpected(fmt::format("«{}» is no folder's name", name));
    for (bool made = false;; made = true) {
        Fd folder(::openat(parent, name.c_str(), folder_flags));
        if (folder) return folder;
        int error = errno;
        if (error != ENOENT || !make || made) return std::unexpected(folder_failure(parent, name, error));
        // Another maker may come first: its folder serves as well, checked by the open above.
        if (::mkdirat(parent, name.c_str(), *make) != 0 && errno != EEXIST)
            return std::unexpected(fmt::format("«{}»: {}", name, std::strerror(errno)));
    }
}

std::expected<Fd, std::string> open_folders_at(int parent, const std::filesystem::path& relative,
                                               std::optional<mode_t> make) {
    Fd current(::fcntl(parent, F_DUPFD_CLOEXEC, 0));
    if (!current) return std::unexpected(error_text("open", errno));
    for (const auto& part : relative) {
        std::string name = part.string();
        if (name.empty() || name == ".") continue;
        auto next = open_folder_at(current.get(), name, make);
        if (!next) return std::unexpected(next.error());
        current = std::move(*next);
    }
    return current;
}

std::expected<Fd, std::string> open_folder(const std::filesystem::path& path) {
    Fd folder(::open(path.c_str(), folder_flags));
    if (folder) return folder;
    int error = errno;
    Fd above(::open(path.parent_path().empty() ? "." : path.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!above) return std::unexpected(fmt::format("«{}»: {}", path.string(), std::strerror(error)));
    return std::unexpected(folder_failure(above.get(), path.filename().string(), error));
}

std::expected<Fd, std::string> open_regular_at(int parent, const std::string& name) {
    return regular_only(Fd(::openat(parent, name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW)));
}

std::expected<std::string, std::string> read_regular_at(int parent, const std::string& name, uint64_t max_bytes) {
    return read_opened(open_regular_at(parent, name), max_bytes, false);
}

std::expected<std::vector<std::string>, std::string> names_in(int folder) {
    std::vector<std::string> names;
    int listed = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0) return std::unexpected(error_text("open", errno));
    DIR* dir = ::fdopendir(listed);
    if (dir == nullptr) {
        int error = errno;
        ::close(listed);
        return std::unexpected(error_text("open", error));
    }
    errno = 0;
    while (dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(std::move(name));
    }
    int error = errno;
    ::closedir(dir);
    if (error != 0) return std::unexpected(error_text("read", error));
    return names;
}

std::expected<void, std::string> remove_tree_at(int parent, const std::string& name) {
    struct stat status {};
    if (::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0)
        return errno == ENOENT ? std::expected<void, std::string>() : std::unexpected(error_text("remove", errno));
    if (S_ISDIR(status.st_mode)) {
        // Without the owner's read and search nothing in it can be listed, without write nothing removed.
        // The change never follows a link: one that took the folder's place since is refused.
        if ((status.st_mode & S_IRWXU) != S_IRWXU)
            (void)::fchmodat(parent, name.c_str(), (status.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
        Fd folder(::openat(parent, name.c_str(), folder_flags));
        if (folder) {
            auto emptied = remove_inside(folder.get());
            folder.reset();
            if (!emptied) return emptied;
        }
        if (::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return {};
        // Something else than a folder took its name meanwhile: it goes as itself.
        if (errno != ENOTDIR) return std::unexpected(fmt::format("«{}»: {}", name, std::strerror(errno)));
    }
    if (::unlinkat(parent, name.c_str(), 0) == 0 || errno == ENOENT) return {};
    return std::unexpected(fmt::format("«{}»: {}", name, std::strerror(errno)));
}

std::expected<void, std::string> remove_tree(const std::filesystem::path& path) {
    std::filesystem::path above = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    Fd folder(::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!folder) return errno == ENOENT ? std::expected<void, std::string>() : std::unexpected(error_text("open", errno));
    return remove_tree_at(folder.get(), path.filename().string());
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
    if (status.st_nlink > 1) return std::unexpected(std::string("not a file of its own"));
    return file;
}

std::expected<std::string, std::string> read_regular(const std::filesystem::path& path, uint64_t max_bytes,
                                                     FinalLink link) {
    return read_file(path, max_bytes, link, false);
}

std::expected<std::string, std::string> read_whole(const Fd& file, uint64_t max_bytes) {
    return read_sized(file, max_bytes, false);
}

std::expected<std::string, std::string> read_regular_prefix(const std::filesystem::path& path, uint64_t max_bytes,
                                                            FinalLink link) {
    return read_file(path, max_bytes, link, true);
}

}  // namespace files
