#pragma once
// Reading files that other programs write (transcripts, the desktop application's data, task and output
// files, process records). Their paths come from outside, so an open never blocks on a pipe or a device
// and never follows a path into one, and a read that fails is a failure, never a shorter file. Any thread.

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace files {

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(Fd&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();

    int get() const { return m_fd; }
    int release() { return std::exchange(m_fd, -1); }
    explicit operator bool() const { return m_fd >= 0; }
    void reset();

private:
    int m_fd = -1;
};

// Whether a symbolic link at the path's last component is followed. Links in the folders above it are
// always followed.
enum class FinalLink { follow, refuse };

// Opens the file read-only, close-on-exec, never as a controlling terminal, and without waiting on a
// pipe's writer or a device; anything but a regular file is refused once open. The error says why, as
// "open: <reason>", "not a regular file".
std::expected<Fd, std::string> open_regular(const std::filesystem::path& path, FinalLink link = FinalLink::follow);

// Opens the file for appending (every write lands at its end), made with `mode` when it is missing,
// close-on-exec: never through a link at its last component and without waiting on a pipe's reader or a
// device; anything but a regular file is refused once open, as open_regular says, and so is a file with a
// second name (a hard link), which is another file as well ("not a file of its own").
std::expected<Fd, std::string> open_append(const std::filesystem::path& path, mode_t mode);

// The whole file. One larger than `max_bytes` is refused ("larger than <n> bytes"); a failed read is
// "read: <reason>". The file is read to its end whatever size it reports, so files that report none
// (those of /proc) are read too.
std::expected<std::string, std::string> read_regular(const std::filesystem::path& path, uint64_t max_bytes,
                                                     FinalLink link = FinalLink::follow);

// The whole of a file opened here, from where it stands to its end, as read_regular says.
std::expected<std::string, std::string> read_whole(const Fd& file, uint64_t max_bytes);

// The first `max_bytes` of the file, all of it when it is shorter; otherwise as read_regular.
std::expected<std::string, std::string> read_regular_prefix(const std::filesystem::path& path, uint64_t max_bytes,
                                                            FinalLink link = FinalLink::follow);

// Opens the folder `name` (one name, no slash) inside the open folder `parent`, never through a symbolic
// link: a link there is refused ("«<name>» is a link") and so is anything but a folder ("«<name>» is not a
// folder"). A missing one is made with `make` (then the umask applies) when given, else "«<name>»: <reason>".
std::expected<Fd, std::string> open_folder_at(int parent, const std::string& name, std::optional<mode_t> make);

// The folders of `relative` below `parent`, each opened from the one above it as open_folder_at does, so
// that no link anywhere below `parent` is ever followed.
std::expected<Fd, std::string> open_folders_at(int parent, const std::filesystem::path& relative,
                                               std::optional<mode_t> make);

// Opens the folder at `path`; a link at its last name is refused as open_folder_at says, links in the
// folders above it are followed.
std::expected<Fd, std::string> open_folder(const std::filesystem::path& path);

// Opens the regular file `name` of the open folder `parent` read-only, never through a link and without
// waiting on a pipe or a device, as open_regular does with FinalLink::refuse.
std::expected<Fd, std::string> open_regular_at(int parent, const std::string& name);

// The whole file `name` of the open folder `parent`, as read_regular says, never through a link.
std::expected<std::string, std::string> read_regular_at(int parent, const std::string& name, uint64_t max_bytes);

// The names of what the open folder holds ("." and ".." left out), in the order the system lists them; a
// failed listing is "open: <reason>" or "read: <reason>".
std::expected<std::vector<std::string>, std::string> names_in(int folder);

// Removes the entry `name` of the open folder `parent` with everything it holds, never following a link (a
// link goes itself). Each folder is first given its owner's read, write and search, so that a folder left
// unreadable or unwritable (mode 0000, 0111) goes too. A missing entry is no failure.
std::expected<void, std::string> remove_tree_at(int parent, const std::string& name);

// remove_tree_at for a path: links in the folders above its last name are followed, a link at it is removed
// itself.
std::expected<void, std::string> remove_tree(const std::filesystem::path& path);

}  // namespace files
