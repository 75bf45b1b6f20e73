/*
 * Carries out file operations inside granted folders: listing, reading, searching, writing,
 * copying, moving and deleting. A grant id and a relative path go first through grant_root, which
 * opens and checks the granted folder, then through resolve_existing for something that is there,
 * or resolve_for_create and resolve_entry for a Slot, meaning an open parent folder plus one name.
 * The operations then act on those descriptors with the *at calls, so a path renamed in between
 * does not redirect them. Results come back as JSON text or content items, failures as a
 * GrantError or a text code. Nothing is cached between calls: the root is opened and checked again
 * for each resolution.
 */
#include "claude/zephyn/zephyn_files.hpp"

#include "base/json_string.hpp"
#include "base/text_case.hpp"

#include "base/utf8.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace zephyn_files {
namespace {

namespace fs = std::filesystem;

// The upper bound for the depth a caller of list_entries may ask for, and the fixed depth of the
// walk in search.
constexpr int max_tree_depth = 32;
// Counts walked files and folders together, so a tree with many folders leaves room for fewer
// files.
constexpr size_t search_walk_entries = 5000;
constexpr int64_t default_search_results = 50;
constexpr int64_t max_search_results = 500;
// Counted in characters, not bytes, after the line has been trimmed.
constexpr size_t search_line_chars = 200;
// Only a name that is already taken uses up a try; another error ends write_at at once.
constexpr int temporary_name_tries = 16;
// The trash names "x", "x 2", "x 3", …; past this many taken names the trash counts as unusable.
constexpr int max_trash_tries = 10000;
// RESOLVE_BENEATH answers EAGAIN when a rename somewhere raced the lookup; it is safe to ask again.
constexpr int resolve_retries = 8;

// Matched against the bare name at every depth of a walk, for files and folders alike. Only
// walk_tree consults it: a folder named here can still be listed or read when the request gives
// its path.
constexpr std::array<std::string_view, 7> walk_skip_list = {".git",        "node_modules", "target", ".venv",
                                                            "__pycache__", ".DS_Store",    ".Trash"};
// A fixed code, a colon, then words for the reader. The other text codes in these operations are
// the bare word.
constexpr std::string_view not_utf8_text =
    "not_utf8: формат не читается как текст (PDF, Word, Excel и другие — пока нет)";
// The one answer for every way move_to_trash can fail; it points to the `permanent` argument of
// delete_path as the alternative.
constexpr std::string_view trash_failed_text =
    "trash: не удалось убрать в Корзину (другой диск?) — можно permanent=true";

// These two wrap text in a Failure: the first from an errno value, the second from a fixed code.
Failure sys_failure(int number) { return Failure(os_error(number)); }
Failure code(std::string_view text) { return Failure(std::string(text)); }

// openat2 beneath `dir`: the kernel refuses any step (a "..", an absolute link, a link's target) that
// would leave the folder, so the check and the open are one step.
int open_beneath(int dir, const std::string& path, uint64_t flags, uint64_t resolve) {
    // Zeroed first because openat2 refuses a non-zero mode when no file is to be created, and no
    // caller here creates one.
    open_how how{};
    how.flags = flags | O_CLOEXEC;
    how.resolve = resolve | RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    for (int attempt = 0;; ++attempt) {
        long fd = ::syscall(SYS_openat2, dir, path.c_str(), &how, sizeof how);
        if (fd >= 0) return static_cast<int>(fd);
        // With 8 retries the call is made at most 9 times. The last errno is left for the caller,
        // which tells EXDEV (the path leaves the folder) from the rest.
        if ((errno == EAGAIN || errno == EINTR) && attempt < resolve_retries) continue;
        return -1;
    }
}

// Where an open descriptor is, as the kernel names it.
std::optional<fs::path> fd_path(int fd) {
    // The link in /proc gives the path after all symlinks were followed, so it shows where a
    // lookup really ended, not what was asked for.
    std::error_code error;
    fs::path path = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd), error);
    if (error) return std::nullopt;
    return path;
}

// Component-wise: `inner` is `outer` or lies below it.
bool within(const fs::path& inner, const fs::path& outer) {
    // Comparing names instead of characters keeps "/a/bc" from counting as inside "/a/b": the
    // second names differ. Neither path is normalised, so both should already be canonical.
    auto a = inner.begin();
    for (auto b = outer.begin(); b != outer.end(); ++b, ++a) {
        if (b->empty() && std::next(b) == outer.end()) break;  // a trailing separator
        if (a == inner.end() || *a != *b) return false;
    }
    return true;
}

// The path's names without "." and empty components ("a/./b/" is a, b).
std::vector<std::string> names_of(std::string_view path) {
    std::vector<std::string> names;
    // A ".." is kept as a name and a leading slash disappears, so this is no substitute for
    // path_is_safe.
    for (std::string& part : utf8::split(path, '/')) {
        if (!part.empty() && part != ".") names.push_back(std::move(part));
    }
    return names;
}

// Joins the first `count` names; `count` must not exceed their number. Zero names give ".", which
// resolves to the granted folder itself, so the parent of a top-level name needs no special case.
std::string join(const std::vector<std::string>& names, size_t count) {
    if (count == 0) return ".";
    std::string out = names[0];
    for (size_t at = 1; at < count; ++at) out += "/" + names[at];
    return out;
}

std::string name_text(std::string_view name) { return utf8::lossy(name); }

// Pipes, sockets and devices are also called "file" here; operations that open contents test
// S_ISREG themselves.
std::string kind_of(mode_t mode) {
    if (S_ISDIR(mode)) return "dir";
    if (S_ISLNK(mode)) return "link";
    return "file";
}

// Looks at the name itself, so a link whose target is gone still counts as existing. A failed
// lookup of whatever kind counts as absent.
bool exists_at(int dir, const std::string& name) {
    struct stat status {};
    return ::fstatat(dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
}

// The names of an open folder, in the order the system gives; entries it cannot deliver are skipped.
std::expected<std::vector<std::string>, int> read_names(int dir_fd, size_t limit) {
    // Opening "." again gives a readable descriptor even when dir_fd is O_PATH, which cannot be
    // read from, and a reading position of its own.
    int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        // Saved before close, which may overwrite errno.
        int number = errno;
        ::close(fd);
        return std::unexpected(number);
    }
    std::vector<std::string> names;
    // The limit counts real entries only, since "." and ".." are skipped before being stored.
    // After a successful fdopendir the stream owns fd, so closedir alone releases it.
    while (names.size() < limit) {
        errno = 0;
        dirent* entry = ::readdir(dir);
        if (!entry) break;
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        names.emplace_back(name);
    }
    ::closedir(dir);
    return names;
}

// Reads the whole regular file behind an O_PATH descriptor. A FIFO, a device or a socket is never
// opened for reading: opening some of them blocks or has effects.
std::expected<std::string, int> read_all(int path_fd, uint64_t max_bytes) {
    // The type is checked on the O_PATH descriptor, which does not open the file's contents,
    // before the real open below.
    struct stat before {};
    if (::fstat(path_fd, &before) != 0) return std::unexpected(errno);
    if (!S_ISREG(before.st_mode)) return std::unexpected(EINVAL);
    // An O_PATH descriptor cannot be read, so the same file is opened again through /proc.
    // O_NONBLOCK keeps the open from waiting should it not be a regular file after all.
    files::Fd file(
        ::open(fmt::format("/proc/self/fd/{}", path_fd).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) return std::unexpected(errno);
    struct stat after {};
    if (::fstat(file.get(), &after) != 0) return std::unexpected(errno);
    // Device and inode together identify a file, so this confirms that the readable descriptor
    // refers to the object checked above.
    if (!S_ISREG(after.st_mode) || after.st_ino != before.st_ino || after.st_dev != before.st_dev) {
        return std::unexpected(EINVAL);
    }
    std::string bytes;
    // The extra byte does two jobs: a file of the expected size reaches its end without the buffer
    // growing, and one byte over the limit can be noticed. A 10-byte file gets 11 bytes: one read
    // returns 10, the next returns 0 and ends the loop.
    bytes.resize(static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(after.st_size), max_bytes) + 1));
    size_t got = 0;
    while (true) {
        // Reached when the file is larger than its reported size. The buffer grows but stops at
        // max_bytes + 1, so a file that keeps growing ends in EFBIG rather than in unbounded
        // memory: a 1-byte buffer becomes 4098 bytes if the limit allows.
        if (got == bytes.size()) {
            if (got > max_bytes) return std::unexpected(EFBIG);
            bytes.resize(std::min<size_t>(bytes.size() * 2 + 4096, max_bytes + 1));
        }
        ssize_t count = ::read(file.get(), bytes.data() + got, bytes.size() - got);
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(errno);
        if (count == 0) break;
        got += static_cast<size_t>(count);
    }
    if (got > max_bytes) return std::unexpected(EFBIG);
    bytes.resize(got);
    return bytes;
}

// Lines at line feeds, a carriage return before a line feed dropped, no empty line after a final feed.
std::vector<std::string_view> lines_of(std::string_view text) {
    // "a\r\nb\n" gives "a" and "b"; a lone "\n" gives one empty line, and empty text gives none.
    // The views point into `text`, which must outlive them.
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        // A carriage return at the very end of the text, with no line feed after it, stays part of
        // the line.
        if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        lines.push_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return lines;
}

// The first `count` characters.
std::string_view first_chars(std::string_view text, size_t count) {
    // Advances by whole decoded characters, so the cut does not fall inside a multi-byte one.
    // Shorter text comes back whole.
    size_t at = 0;
    for (size_t seen = 0; at < text.size() && seen < count; ++seen) at += utf8::decode_at(text, at).length;
    return text.substr(0, at);
}

size_t char_count(std::string_view text) {
    size_t count = 0;
    for (size_t at = 0; at < text.size(); at += utf8::decode_at(text, at).length) ++count;
    return count;
}

// The pointer refers into `grants` and is valid only as long as that container is unchanged; null
// means no grant has this id.
const zephyn_scope::KeptGrant* find_grant(const Grants& grants, std::string_view id) {
    for (const auto& grant : grants) {
        if (grant.id == id) return &grant;
    }
    return nullptr;
}

// The slot of an existing canonical path inside the grant: its folder opened beneath the root.
Result<Slot> slot_of(const Folder& root, const fs::path& target) {
    // For the granted folder itself the name is empty. That empty name is the mark by which the
    // operations recognise the root and refuse to overwrite, move or delete it.
    if (target == root.path) return Slot{files::Fd(::dup(root.fd.get())), "", root.path};
    // `target` must lie below the root. For "/g/a/b.txt" under "/g" the folder opened is "a" and
    // the name is "b.txt".
    fs::path parent = target.parent_path().lexically_relative(root.path);
    files::Fd dir(
        open_beneath(root.fd.get(), parent.empty() ? "." : parent.string(), O_PATH | O_DIRECTORY, RESOLVE_NO_SYMLINKS));
    // The path was canonical, so a link met on the way means the tree changed since it was
    // resolved; that is reported as link_out.
    if (!dir) return std::unexpected(errno == EXDEV || errno == ELOOP ? GrantError::link_out : GrantError::not_found);
    return Slot{std::move(dir), target.filename().string(), target};
}

uint64_t random_key() {
    uint64_t key = 0;
    // The fallback mixes the clock with a stack address. It is enough here because the key only
    // spreads temporary names; O_EXCL in write_at is what keeps an existing file from being taken.
    if (::getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) {
        key = static_cast<uint64_t>(std::time(nullptr)) ^ reinterpret_cast<uintptr_t>(&key);
    }
    return key;
}

// A keyed 64-bit mix (SplitMix64's finaliser over the key, the text's hash and the try).
uint64_t keyed_hash(uint64_t key, std::string_view text, uint64_t salt) {
    // Try 0 adds nothing to the key and text hash. The salt's multiplier is odd and the mixing
    // steps are reversible, so different tries for the same key and text give different values,
    // hence different names.
    uint64_t value = key ^ std::hash<std::string_view>{}(text) ^ (salt * 0x9e3779b97f4a7c15ULL);
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ULL;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebULL;
    return value ^ (value >> 31);
}

// A write may accept only part of the data, so the rest is offered again until nothing is left.
// Empty content succeeds without a call.
Result<void> write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        ssize_t count = ::write(fd, content.data(), content.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(sys_failure(errno));
        content.remove_prefix(static_cast<size_t>(count));
    }
    return {};
}

// Copies one regular file's bytes and permission bits into a new file.
Result<void> copy_file(int from_fd, int to_dir, const std::string& to_name) {
    struct stat status {};
    if (::fstat(from_fd, &status) != 0) return std::unexpected(sys_failure(errno));
    // O_EXCL makes this fail if the name exists, so a copy does not overwrite a file that appeared
    // after the destination was checked.
    files::Fd to(::openat(to_dir, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!to) return std::unexpected(sys_failure(errno));
    // Reading starts at from_fd's current position, so the descriptor should be freshly opened.
    std::array<char, 65536> buffer{};
    while (true) {
        ssize_t count = ::read(from_fd, buffer.data(), buffer.size());
        if (count < 0 && errno == EINTR) continue;
        if (count < 0) return std::unexpected(sys_failure(errno));
        if (count == 0) break;
        if (auto wrote = write_all(to.get(), std::string_view(buffer.data(), static_cast<size_t>(count))); !wrote) {
            return wrote;
        }
    }
    // Set explicitly because the mode given at creation is reduced by the umask. Doing it last
    // also lets a read-only source be copied, since the descriptor is already open for writing.
    if (::fchmod(to.get(), status.st_mode & 07777) != 0) return std::unexpected(sys_failure(errno));
    // Closed by hand because some file systems report a failed write only here; a destructor could
    // not return that error.
    if (::close(to.release()) != 0) return std::unexpected(sys_failure(errno));
    return {};
}

// Copies the entry `name` of `from_dir` (not following a link) into `to_dir` under `to_name`.
Result<void> copy_tree(int from_dir, const std::string& name, int to_dir, const std::string& to_name,
                       const KeepGoing& keep_going) {
    // Asked before each entry, so a cancelled copy stops between files, not in the middle of one.
    // What was copied up to then stays in place.
    if (keep_going && !keep_going()) return std::unexpected(code("stopped"));
    struct stat status {};
    if (::fstatat(from_dir, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return std::unexpected(sys_failure(errno));
    }
    if (S_ISDIR(status.st_mode)) {
        // O_DIRECTORY with O_NOFOLLOW fails if the folder was replaced by a link after the fstatat
        // above.
        files::Fd source(::openat(from_dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!source) return std::unexpected(sys_failure(errno));
        // Fails on an existing folder, so trees are not merged. The new folder gets the default
        // mode; only files carry over their permission bits.
        if (::mkdirat(to_dir, to_name.c_str(), 0777) != 0) return std::unexpected(sys_failure(errno));
        files::Fd made(::openat(to_dir, to_name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) return std::unexpected(sys_failure(errno));
        auto names = read_names(source.get(), SIZE_MAX);
        if (!names) return std::unexpected(sys_failure(names.error()));
        for (const std::string& child : *names) {
            struct stat child_status {};
            if (::fstatat(source.get(), child.c_str(), &child_status, AT_SYMLINK_NOFOLLOW) != 0) {
                return std::unexpected(sys_failure(errno));
            }
            // Links inside the tree are passed over, so the copy holds nothing that came from
            // outside the source folder through a link.
            if (S_ISLNK(child_status.st_mode)) continue;
            if (auto copied = copy_tree(source.get(), child, made.get(), child, keep_going); !copied) return copied;
        }
        return {};
    }
    if (!S_ISREG(status.st_mode)) return {};  // links, sockets, devices and pipes are left out
    // O_NONBLOCK prevents a wait if a pipe took the name after the check; the fstat below then
    // sorts it out.
    files::Fd file(::openat(from_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!file) return std::unexpected(sys_failure(errno));
    struct stat opened {};
    if (::fstat(file.get(), &opened) != 0) return std::unexpected(sys_failure(errno));
    if (!S_ISREG(opened.st_mode)) return {};  // swapped for something else since it was looked at
    return copy_file(file.get(), to_dir, to_name);
}

// Where a copy or a move lands: `to` itself, or inside it when it is an existing folder.
struct Destination {
    // The destination as a path below the root, including the source's name when `to` was a
    // folder. Callers put it into their answer.
    std::string relative;
    Slot slot;
};

// Works out and prepares the destination for copy_path and move_path, creating missing parent
// folders on the way. `source` and `root` must be canonical, because containment is judged by
// comparing path names.
Result<Destination> copy_move_target(const Grants& grants, std::string_view grant_id, std::string_view to,
                                     const fs::path& source, const fs::path& root) {
    std::string name = source.filename().string();
    if (name.empty() || source == root) return std::unexpected(code("the_folder"));
    std::string relative(to);
    if (auto folder = resolve_existing(grants, grant_id, to, true)) {
        struct stat status {};
        if (::fstat(folder->fd.get(), &status) == 0 && S_ISDIR(status.st_mode)) {
            // Copying "a.txt" to the existing folder "docs" or "docs/" gives "docs/a.txt" in both
            // cases. When `to` does not exist it is taken as the full new name.
            relative = relative.ends_with('/') ? relative + name : relative + "/" + name;
        }
    }
    std::vector<std::string> names = names_of(relative);
    if (!names.empty()) {
        size_t parent_count = names.size() - 1;
        fs::path ancestor = root;
        // Finds the deepest parent that already exists, before any folder is made. For source "a"
        // and destination "a/x/y", "a/x" is missing and "a" is found, so the request is refused
        // without leaving a new "x" inside the source.
        for (size_t count = parent_count; count > 0; --count) {
            auto found = resolve_existing(grants, grant_id, join(names, count), true);
            if (found) {
                ancestor = found->path;
                break;
            }
            // Only a missing parent lets the search go one level up; a link leading out or an
            // unsafe path ends the request with its own error.
            if (!std::holds_alternative<GrantError>(found.error()) ||
                std::get<GrantError>(found.error()) != GrantError::not_found) {
                return std::unexpected(found.error());
            }
        }
        if (within(ancestor, source)) return std::unexpected(code("into_itself"));
        // resolve_for_create below needs the parent folder to exist, so the missing ones are made
        // here.
        if (parent_count > 0) {
            if (auto made = create_dir(grants, grant_id, join(names, parent_count)); !made) {
                return std::unexpected(made.error());
            }
        }
    }
    auto slot = resolve_for_create(grants, grant_id, relative);
    if (!slot) return std::unexpected(slot.error());
    // Also catches a file copied or moved onto itself: the paths are equal, which within counts as
    // inside, so the answer is "into_itself" and not "exists".
    if (within(slot->path, source)) return std::unexpected(code("into_itself"));
    // An early answer for the usual case. An entry that appears after this check is still caught
    // by O_EXCL and mkdirat in a copy and by RENAME_NOREPLACE in a move.
    if (slot->name.empty() || exists_at(slot->dir.get(), slot->name)) return std::unexpected(code("exists"));
    return Destination{relative, std::move(*slot)};
}

// The Trash's own address form of a path: every byte but the unreserved ones and "/" as %XX.
std::string trash_path_text(const std::string& path) {
    std::string out;
    // The byte is unsigned because isalnum is undefined for negative values. Bytes are encoded one
    // at a time, so "/a b" becomes "/a%20b" and "é" becomes "%C3%A9".
    for (unsigned char byte : path) {
        if (std::isalnum(byte) || std::strchr("-_.~/", byte)) {
            out.push_back(static_cast<char>(byte));
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

std::string deletion_date() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    std::array<char, 32> text{};
    // Local time without a zone, as the trash record format expects; the 19 characters and the
    // terminator fit the buffer.
    std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%S", &local);
    return text.data();
}

// Moves the entry into the desktop's trash: files/<name> beside info/<name>.trashinfo. The record is made
// first (create-new), so two deletes never take one name; the move itself is the test of whether the name is
// free in files/ (RENAME_NOREPLACE), so nothing that lies there, or arrives there meanwhile, is replaced.
Result<void> move_to_trash(const Slot& slot, const fs::path& trash) {
    std::error_code error;
    // Errors are not looked at here, since folders that already exist are normal; the two opens
    // below decide whether the trash is usable.
    fs::create_directories(trash / "files", error);
    fs::create_directories(trash / "info", error);
    files::Fd files_dir(::open((trash / "files").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    files::Fd info_dir(::open((trash / "info").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!files_dir || !info_dir) return std::unexpected(code(trash_failed_text));
    // The name in the trash is made readable UTF-8, while the rename further down still uses the
    // entry's raw bytes to find it. The record keeps the full original path, which is what a
    // restore needs.
    const std::string name = name_text(slot.name);
    const std::string record =
        fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n", trash_path_text(slot.path.string()), deletion_date());
    for (int number = 1; number <= max_trash_tries; ++number) {
        // The number goes after the whole name: "a.txt", then "a.txt 2", then "a.txt 3".
        std::string candidate = number == 1 ? name : fmt::format("{} {}", name, number);
        std::string info_name = candidate + ".trashinfo";
        files::Fd info(
            ::openat(info_dir.get(), info_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        // A record of this name exists, so another deleted item holds the name; the next number is
        // tried.
        if (!info && errno == EEXIST) continue;
        if (!info) return std::unexpected(code(trash_failed_text));
        // The record must be complete on closing before the entry is moved, otherwise the item
        // would lie in the trash without a way back. A record that failed is removed.
        if (!write_all(info.get(), record) || ::close(info.release()) != 0) {
            ::unlinkat(info_dir.get(), info_name.c_str(), 0);
            return std::unexpected(code(trash_failed_text));
        }
        if (::renameat2(slot.dir.get(), slot.name.c_str(), files_dir.get(), candidate.c_str(), RENAME_NOREPLACE) == 0) {
            return {};
        }
        // Saved before unlinkat, which may change errno. The record just made has to go, as no
        // item in files/ belongs to it.
        int number_error = errno;
        ::unlinkat(info_dir.get(), info_name.c_str(), 0);
        // EEXIST means files/ holds something without a record, so the next number is tried. Other
        // errors end the attempt, such as EXDEV when the trash is on another file system.
        if (number_error != EEXIST) return std::unexpected(code(trash_failed_text));
    }
    return std::unexpected(code(trash_failed_text));
}

}  // namespace

// Turns the enum into the codes that callers see. The return after the switch covers a value
// outside the enum.
std::string_view grant_error_text(GrantError error) {
    switch (error) {
        case GrantError::unknown_grant: return "unknown_grant";
        case GrantError::unsafe: return "unsafe";
        case GrantError::not_found: return "not_found";
        case GrantError::outside: return "outside";
        case GrantError::link_out: return "link_out";
        case GrantError::read_only: return "read_only";
        case GrantError::not_a_folder: return "not_a_folder";
        case GrantError::full: return "full";
    }
    return "unsafe";
}

// A Failure holds either a GrantError or a ready text; both end up as one string.
std::string failure_text(const Failure& failure) {
    if (const auto* grant = std::get_if<GrantError>(&failure)) return std::string(grant_error_text(*grant));
    return std::get<std::string>(failure);
}

std::string os_error(int number) {
    // The untranslated description, safe from any thread.
    const char* description = ::strerrordesc_np(number);
    // For ENOENT on Linux this gives "No such file or directory (os error 2)". An unknown number
    // has a null description and gets the fixed words.
    return fmt::format("{} (os error {})", description ? description : "Unknown error", number);
}

std::string json_quote(std::string_view text) {
    return json_string::quoted(text, json_string::Form::json_without_short_bf);
}

// Shortens a path for display: with HOME at "/home/u", "/home/u/docs" becomes "~/docs". The result
// is not meant to be opened.
std::string display_path(const fs::path& path) {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return path.string();
    std::error_code error;
    // HOME itself may run through a link, while paths resolved here are canonical, so it is made
    // canonical before the comparison.
    fs::path canonical = fs::canonical(home, error);
    if (error) return path.string();
    if (path == canonical) return "~";
    if (within(path, canonical)) return "~/" + path.lexically_relative(canonical).string();
    return path.string();
}

// Decides by the extension alone, ignoring case; the contents are not looked at.
std::optional<std::string> image_media_type(std::string_view path) {
    size_t dot = path.rfind('.');
    size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a folder name: "a.png/readme" has no extension.
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return std::nullopt;
    std::string extension = utf8::ascii_lower(path.substr(dot + 1));
    if (extension == "png") return "image/png";
    if (extension == "jpg" || extension == "jpeg") return "image/jpeg";
    if (extension == "gif") return "image/gif";
    if (extension == "webp") return "image/webp";
    return std::nullopt;
}

fs::path home_trash() {
    const char* data = std::getenv("XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is ignored, as the base directory rules require.
    if (data && *data == '/') return fs::path(data) / "Trash";
    const char* home = std::getenv("HOME");
    return fs::path(home ? home : "") / ".local/share/Trash";
}

// Judges only the text of a path, without touching the disk; links are dealt with by open_beneath.
// Only a whole ".." component is refused, so "a..b" passes, and so does ".", the granted folder
// itself.
bool path_is_safe(std::string_view path) {
    // A zero byte would end the path early in the system calls, so the path opened would not be
    // the one checked.
    if (path.empty() || path.find('\0') != std::string_view::npos) return false;
    if (char_count(path) > max_path_chars || path.front() == '/') return false;
    for (const std::string& part : utf8::split(path, '/')) {
        if (part == "..") return false;
    }
    return true;
}

// The first step of each resolution. It returns the open granted folder with its canonical path,
// and tells an unknown grant, a read-only one and a vanished or moved folder apart.
Result<Folder> grant_root(const Grants& grants, std::string_view grant_id, bool write) {
    const zephyn_scope::KeptGrant* grant = find_grant(grants, grant_id);
    if (!grant) return std::unexpected(GrantError::unknown_grant);
    // Checked before the disk is touched, so a write to a read-only grant gets the same answer
    // whether or not the target exists.
    if (write && !grant->writable) return std::unexpected(GrantError::read_only);
    std::error_code error;
    fs::path canonical = fs::canonical(grant->root, error);
    if (error) return std::unexpected(GrantError::not_found);
    // The kept root must itself be canonical. If a component of it has since become a link, the
    // canonical path differs and the grant no longer applies.
    if (canonical != fs::path(grant->root)) return std::unexpected(GrantError::outside);
    // O_NOFOLLOW guards only the last component, which is why the path of the opened descriptor is
    // compared below as well.
    files::Fd fd(::open(grant->root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return std::unexpected(errno == ENOENT ? GrantError::not_found : GrantError::outside);
    // The folder opened is the one checked: a swap of the root between the two steps is caught here.
    auto opened = fd_path(fd.get());
    if (!opened || *opened != canonical) return std::unexpected(GrantError::outside);
    return Folder{std::move(fd), canonical};
}

// Opens something that exists, following links as long as they stay inside the granted folder. The
// returned path is where the lookup ended, so for a link it names the target.
Result<Entry> resolve_existing(const Grants& grants, std::string_view grant_id, std::string_view path, bool write) {
    auto root = grant_root(grants, grant_id, write);
    if (!root) return std::unexpected(root.error());
    if (!path_is_safe(path)) return std::unexpected(GrantError::unsafe);
    // With no extra resolve flags, relative links that stay beneath the root are followed by the
    // kernel; one that leaves it, or an absolute one, fails with EXDEV.
    files::Fd fd(open_beneath(root->fd.get(), std::string(path), O_PATH, 0));
    if (!fd && errno == EXDEV) {
        // An absolute link is refused beneath the root even when it points inside; such a path is
        // accepted when its canonical form lies inside, and then opened beneath the root once more.
        std::error_code error;
        fs::path canonical = fs::canonical(root->path / std::string(path), error);
        if (error) return std::unexpected(GrantError::not_found);
        if (!within(canonical, root->path)) return std::unexpected(GrantError::link_out);
        fs::path relative = canonical.lexically_relative(root->path);
        // The canonical form holds no links, so this open normally succeeds. Going through
        // open_beneath again means the userspace check alone does not decide: a tree changed in
        // between is still held to the root.
        fd = files::Fd(open_beneath(root->fd.get(), relative.empty() ? "." : relative.string(), O_PATH, 0));
    }
    // Everything but EXDEV becomes not_found, including a missing permission or a file used as a
    // folder.
    if (!fd) return std::unexpected(errno == EXDEV ? GrantError::link_out : GrantError::not_found);
    auto opened = fd_path(fd.get());
    if (!opened) return std::unexpected(GrantError::not_found);
    if (!within(*opened, root->path)) return std::unexpected(GrantError::link_out);
    return Entry{std::move(fd), *opened};
}

// Finds the place for something to be written: the parent folder must exist, the last name need
// not. It always demands a writable grant.
Result<Slot> resolve_for_create(const Grants& grants, std::string_view grant_id, std::string_view path) {
    auto root = grant_root(grants, grant_id, true);
    if (!root) return std::unexpected(root.error());
    if (!path_is_safe(path)) return std::unexpected(GrantError::unsafe);
    std::vector<std::string> names = names_of(path);
    if (names.empty()) return Slot{std::move(root->fd), "", root->path};
    auto parent = resolve_existing(grants, grant_id, join(names, names.size() - 1), true);
    if (!parent) return std::unexpected(parent.error());
    struct stat status {};
    if (::fstat(parent->fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
        return std::unexpected(GrantError::not_a_folder);
    }
    const std::string& name = names.back();
    struct stat entry {};
    if (::fstatat(parent->fd.get(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(entry.st_mode)) {
        // An existing link: the place is what it leads to, which must lie inside.
        auto target = resolve_existing(grants, grant_id, path, true);
        if (!target) return std::unexpected(target.error());
        return slot_of(*root, target->path);
    }
    return Slot{std::move(parent->fd), name, parent->path / name};
}

// Finds an existing entry to be moved or deleted. Unlike resolve_for_create it leaves a link in
// the last place alone, so the operation hits the link and not its target; links among the parent
// folders are still followed.
Result<Slot> resolve_entry(const Grants& grants, std::string_view grant_id, std::string_view path) {
    auto root = grant_root(grants, grant_id, true);
    if (!root) return std::unexpected(root.error());
    if (!path_is_safe(path)) return std::unexpected(GrantError::unsafe);
    std::vector<std::string> names = names_of(path);
    if (names.empty()) return Slot{std::move(root->fd), "", root->path};
    auto parent = resolve_existing(grants, grant_id, join(names, names.size() - 1), true);
    if (!parent) return std::unexpected(parent.error());
    const std::string& name = names.back();
    if (!exists_at(parent->fd.get(), name)) return std::unexpected(GrantError::not_found);
    return Slot{std::move(parent->fd), name, parent->path / name};
}

// Appends entries depth-first, each folder just before its contents, with paths relative to the
// folder where the walk began. Returns true when it was cut short by the limit or by keep_going.
// The caller has to ask keep_going again to tell the two apart.
bool walk_tree(int folder_fd, const std::string& prefix, int depth, size_t limit, std::vector<WalkEntry>& entries,
               const KeepGoing& keep_going) {
    auto names = read_names(folder_fd, SIZE_MAX);
    // A folder that cannot be read contributes nothing and does not stop the walk.
    if (!names) return false;
    // The system's order is arbitrary; sorting makes the part kept under a limit the same from one
    // call to the next.
    std::sort(names->begin(), names->end());
    for (const std::string& name : *names) {
        // Tested before the next name, so a tree with exactly `limit` entries and no further names
        // is not reported as cut short.
        if (entries.size() >= limit || (keep_going && !keep_going())) return true;
        struct stat status {};
        if (::fstatat(folder_fd, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        // Skipping links keeps the walk inside the folder and rules out endless loops.
        if (S_ISLNK(status.st_mode)) continue;
        if (std::find(walk_skip_list.begin(), walk_skip_list.end(), name) != walk_skip_list.end()) continue;
        const bool folder = S_ISDIR(status.st_mode);
        std::string path = prefix.empty() ? name_text(name) : prefix + "/" + name_text(name);
        entries.push_back(WalkEntry{path, folder});
        // Depth 1 lists only the folder's own entries; each level below costs one.
        if (folder && depth > 1) {
            files::Fd child(::openat(folder_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!child) continue;
            if (walk_tree(child.get(), path, depth - 1, limit, entries, keep_going)) return true;
        }
    }
    return false;
}

// Lists one folder without going deeper. Unlike the walks it shows links and the names on the skip
// list.
Result<std::string> list_dir(const Grants& grants, std::string_view grant_id, std::string_view path) {
    auto entry = resolve_existing(grants, grant_id, path, false);
    if (!entry) return std::unexpected(entry.error());
    struct stat status {};
    if (::fstat(entry->fd.get(), &status) != 0) return std::unexpected(sys_failure(errno));
    if (!S_ISDIR(status.st_mode)) return std::unexpected(code("not_dir"));
    // The limit applies before the sort: a larger folder gives the first entries in the system's
    // order, which are then sorted among themselves.
    auto names = read_names(entry->fd.get(), max_list_entries);
    if (!names) return std::unexpected(sys_failure(names.error()));
    struct Item {
        std::string name;
        std::string kind;
        uint64_t size;
    };
    std::vector<Item> items;
    for (const std::string& name : *names) {
        struct stat item {};
        if (::fstatat(entry->fd.get(), name.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(sys_failure(errno));
        }
        std::string kind = kind_of(item.st_mode);
        // Folders and links report size 0, because their st_size does not describe contents.
        items.push_back(Item{name, kind, kind == "file" ? static_cast<uint64_t>(item.st_size) : 0});
    }
    std::sort(items.begin(), items.end(), [](const Item& a, const Item& b) { return a.name < b.name; });
    std::string out = "{\"entries\": [";
    for (size_t at = 0; at < items.size(); ++at) {
        if (at > 0) out += ", ";
        out += fmt::format("{{\"name\": {}, \"kind\": {}, \"size\": {}}}", json_quote(name_text(items[at].name)),
                           json_quote(items[at].kind), items[at].size);
    }
    return out + "]}";
}

// Returns a picture as a caption followed by its bytes, and everything else as one text item. The
// offset and limit count lines and have no effect on pictures.
Result<std::vector<ContentItem>> read_file(const Grants& grants, std::string_view grant_id, std::string_view path,
                                           std::optional<int64_t> offset, std::optional<int64_t> limit) {
    auto entry = resolve_existing(grants, grant_id, path, false);
    if (!entry) return std::unexpected(entry.error());
    struct stat status {};
    if (::fstat(entry->fd.get(), &status) != 0) return std::unexpected(code("not_found"));
    if (S_ISDIR(status.st_mode)) return std::unexpected(code("is_dir"));
    // Only regular files are read: a pipe or a device would hang the job or act on being opened.
    if (!S_ISREG(status.st_mode)) return std::unexpected(code("unreadable"));
    const uint64_t size = static_cast<uint64_t>(status.st_size);
    if (auto media = image_media_type(path)) {
        // The early size check saves reading a file that is plainly too big; read_all applies the
        // same limit again in case the file has grown since.
        if (size > max_picture_bytes) return std::unexpected(code("too_large"));
        auto bytes = read_all(entry->fd.get(), max_picture_bytes);
        if (!bytes) return std::unexpected(bytes.error() == EFBIG ? code("too_large") : sys_failure(bytes.error()));
        std::string caption = fmt::format("{}: {}, {} байт", path, *media, bytes->size());
        return std::vector<ContentItem>{std::move(caption), Image{*media, std::move(*bytes)}};
    }
    if (size > max_text_bytes) return std::unexpected(code("too_large"));
    auto bytes = read_all(entry->fd.get(), max_text_bytes);
    if (!bytes) return std::unexpected(bytes.error() == EFBIG ? code("too_large") : code("unreadable"));
    if (!utf8::is_valid(*bytes)) return std::unexpected(code(not_utf8_text));
    // Without a range the text goes out byte for byte, line endings included. With one it is
    // rebuilt from lines, so carriage returns before line feeds and a final line feed are dropped.
    if (!offset && !limit) return std::vector<ContentItem>{std::move(*bytes)};
    std::vector<std::string_view> lines = lines_of(*bytes);
    // The offset is the number of lines to skip, and a negative one counts as 0. For "a\nb\nc\n",
    // offset 1 with limit 1 gives "b"; an offset past the end gives empty text.
    const size_t skip = static_cast<size_t>(std::max<int64_t>(offset.value_or(0), 0));
    const int64_t keep = limit.value_or(0);
    std::string out;
    size_t kept = 0;
    for (size_t at = skip; at < lines.size(); ++at) {
        // A limit that is absent, zero or negative means up to the end.
        if (keep > 0 && kept >= static_cast<size_t>(keep)) break;
        if (kept > 0) out.push_back('\n');
        out += lines[at];
        ++kept;
    }
    return std::vector<ContentItem>{std::move(out)};
}

// Links are followed, so the kind, size and time are those of the target, while the path in the
// answer is the one asked for.
Result<std::string> stat_path(const Grants& grants, std::string_view grant_id, std::string_view path) {
    auto entry = resolve_existing(grants, grant_id, path, false);
    if (!entry) return std::unexpected(entry.error());
    struct stat status {};
    if (::fstat(entry->fd.get(), &status) != 0) return std::unexpected(sys_failure(errno));
    std::string kind = kind_of(status.st_mode);
    uint64_t size = kind == "file" ? static_cast<uint64_t>(status.st_size) : 0;
    // 1 s and 500000000 ns give 1500. Times before 1970 would be negative and are reported as 0.
    int64_t ms = static_cast<int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1000000;
    return fmt::format("{{\"path\": {}, \"kind\": {}, \"size\": {}, \"modified_ms\": {}}}", json_quote(path),
                       json_quote(kind), size, std::max<int64_t>(ms, 0));
}

Result<std::string> list_entries(const Grants& grants, std::string_view grant_id, std::string_view path,
                                 int64_t max_depth, int64_t max_entries, const KeepGoing& keep_going) {
    auto entry = resolve_existing(grants, grant_id, path, false);
    if (!entry) return std::unexpected(entry.error());
    struct stat status {};
    if (::fstat(entry->fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::unexpected(code("not_dir"));
    // Out-of-range requests are adjusted, not refused: depth 0 becomes 1 and depth 100 becomes 32.
    const int depth = static_cast<int>(std::clamp<int64_t>(max_depth, 1, max_tree_depth));
    const size_t limit = static_cast<size_t>(std::clamp<int64_t>(max_entries, 1, max_list_entries));
    std::vector<WalkEntry> entries;
    bool truncated = walk_tree(entry->fd.get(), "", depth, limit, entries, keep_going);
    // walk_tree also returns true when it was stopped, so without this check a cancelled listing
    // would look like a truncated one.
    if (keep_going && !keep_going()) return std::unexpected(code("stopped"));
    std::string out = "{\"entries\": [";
    for (size_t at = 0; at < entries.size(); ++at) {
        if (at > 0) out += ", ";
        // The trailing slash is the only sign in the answer that an entry is a folder.
        out += json_quote(entries[at].is_folder ? entries[at].path + "/" : entries[at].path);
    }
    return out + fmt::format("], \"truncated\": {}}}", truncated);
}

// Looks for the query, ignoring case, in the paths and text lines of the whole grant. The walk
// collects the entries first; the files are then opened one at a time in that order.
Result<std::string> search(const Grants& grants, std::string_view grant_id, std::string_view query,
                           std::optional<int64_t> max_results, const KeepGoing& keep_going) {
    const std::string needle = text_case::lower_case(query);
    // An empty needle would be found in every line.
    if (needle.empty()) return std::unexpected(code("empty_query"));
    const size_t limit = static_cast<size_t>(max_results ? std::clamp<int64_t>(*max_results, 1, max_search_results)
                                                         : default_search_results);
    auto root = resolve_existing(grants, grant_id, ".", false);
    if (!root) return std::unexpected(root.error());
    std::vector<WalkEntry> entries;
    walk_tree(root->fd.get(), "", max_tree_depth, search_walk_entries, entries, keep_going);
    if (keep_going && !keep_going()) return std::unexpected(code("stopped"));
    std::vector<std::string> matches;
    auto add = [&](const std::string& path, size_t line, std::string_view text) {
        matches.push_back(
            fmt::format("{{\"path\": {}, \"line\": {}, \"text\": {}}}", json_quote(path), line, json_quote(text)));
    };
    for (const WalkEntry& entry : entries) {
        if (keep_going && !keep_going()) return std::unexpected(code("stopped"));
        if (matches.size() >= limit) break;
        if (text_case::lower_case(entry.path).find(needle) != std::string::npos) add(entry.path, 0, "");
        // Pictures can match by name only; their bytes are not searched.
        if (entry.is_folder || image_media_type(entry.path)) continue;
        // Opened beneath the root without following any link: a walked name swapped for a link since the
        // walk reads nothing.
        files::Fd file(open_beneath(root->fd.get(), entry.path, O_PATH | O_NOFOLLOW, RESOLVE_NO_SYMLINKS));
        if (!file) continue;
        struct stat status {};
        if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) continue;
        if (static_cast<uint64_t>(status.st_size) > max_search_file_bytes) continue;
        auto bytes = read_all(file.get(), max_search_file_bytes);
        // A file that cannot be read or is not UTF-8 is passed over, so one bad file does not fail
        // the whole search.
        if (!bytes || !utf8::is_valid(*bytes)) continue;
        // Lower-casing keeps every line feed, so the lower-cased file has the same lines; one pass per file.
        const std::string lowered = text_case::lower_case(*bytes);
        std::vector<std::string_view> lines = lines_of(*bytes);
        std::vector<std::string_view> lowered_lines = lines_of(lowered);
        // The line numbers of the two versions agree only if they have equally many lines.
        // Otherwise each original line is lower-cased on its own, which is slower but keeps number
        // and text together.
        const bool paired = lines.size() == lowered_lines.size();
        for (size_t at = 0; at < lines.size(); ++at) {
            // Asked again inside the file, as the path match above may have taken the last free
            // place.
            if (matches.size() >= limit) break;
            const bool found = paired ? lowered_lines[at].find(needle) != std::string_view::npos
                                      : text_case::lower_case(lines[at]).find(needle) != std::string::npos;
            if (found) add(entry.path, at + 1, first_chars(utf8::trim(lines[at]), search_line_chars));
        }
    }
    std::string out = "{\"matches\": [";
    for (size_t at = 0; at < matches.size(); ++at) out += (at > 0 ? ", " : "") + matches[at];
    // True as soon as the limit is reached, even if nothing further would have matched.
    return out + fmt::format("], \"truncated\": {}}}", matches.size() >= limit);
}

// Makes the folder and its missing parents. An existing folder is a success, so write_text and
// copy_move_target can call it without looking first.
Result<std::string> create_dir(const Grants& grants, std::string_view grant_id, std::string_view path) {
    auto root = grant_root(grants, grant_id, true);
    if (!root) return std::unexpected(root.error());
    if (!path_is_safe(path)) return std::unexpected(GrantError::unsafe);
    std::vector<std::string> names = names_of(path);
    // For "a/b/c" this handles "a", "a/b" and "a/b/c" in turn, since each step needs the parent
    // from the step before. Folders made before a later step fails remain.
    for (size_t count = 1; count <= names.size(); ++count) {
        const std::string prefix = join(names, count);
        auto existing = resolve_existing(grants, grant_id, prefix, true);
        if (!existing) {
            // Only a missing entry is created; a link that leads out, for example, is returned as
            // the error it is.
            if (existing.error() != Failure(GrantError::not_found)) return std::unexpected(existing.error());
            auto slot = resolve_for_create(grants, grant_id, prefix);
            if (!slot) return std::unexpected(slot.error());
            if (slot->name.empty()) return std::unexpected(code("not_dir"));
            if (::mkdirat(slot->dir.get(), slot->name.c_str(), 0777) != 0) return std::unexpected(sys_failure(errno));
            // Resolved again so that the check below examines what is really there now, the same
            // way for new and old folders.
            existing = resolve_existing(grants, grant_id, prefix, true);
            if (!existing) return std::unexpected(existing.error());
        }
        struct stat status {};
        if (::fstat(existing->fd.get(), &status) != 0 || !S_ISDIR(status.st_mode)) {
            return std::unexpected(code("not_dir"));
        }
    }
    return fmt::format("{{\"created\": {}}}", json_quote(path));
}

// Writes to a slot that has already been resolved. Appending changes the file in place; otherwise
// the content goes to a temporary file that then takes the name, so a reader sees the old contents
// or the new, not a half-written file.
Result<void> write_at(const Slot& slot, std::string_view content, bool append) {
    if (slot.name.empty()) return std::unexpected(code("is_dir"));
    struct stat target {};
    // Also keeps the old file's mode at hand, which the replacement takes over further down.
    const bool existed = ::fstatat(slot.dir.get(), slot.name.c_str(), &target, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && S_ISDIR(target.st_mode)) return std::unexpected(code("is_dir"));
    // Pipes, devices and sockets are never opened for a write.
    if (existed && !S_ISREG(target.st_mode) && !S_ISLNK(target.st_mode)) return std::unexpected(sys_failure(EINVAL));
    if (append) {
        // Never through a link planted at the name, and never into a pipe or a device.
        files::Fd file(::openat(slot.dir.get(), slot.name.c_str(),
                                O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0666));
        if (!file) return std::unexpected(sys_failure(errno));
        struct stat opened {};
        if (::fstat(file.get(), &opened) != 0) return std::unexpected(sys_failure(errno));
        // The name may have changed hands since the first look, so the opened file itself is
        // checked.
        if (!S_ISREG(opened.st_mode)) return std::unexpected(sys_failure(EINVAL));
        // A second name of the file may lie outside the grant; appending would change that file too.
        if (opened.st_nlink > 1) return std::unexpected(GrantError::link_out);
        if (auto wrote = write_all(file.get(), content); !wrote) return wrote;
        if (::close(file.release()) != 0) return std::unexpected(sys_failure(errno));
        return {};
    }
    const uint64_t key = random_key();
    const std::string target_path = slot.path.string();
    std::string temporary;
    files::Fd file;
    for (int attempt = 0; attempt < temporary_name_tries && !file; ++attempt) {
        // The name starts with a dot and lies in the target's own folder, because a rename cannot
        // cross file systems. For "a.txt" it is ".a.txt.", 16 hex digits and ".zephyn-tmp".
        temporary = fmt::format(".{}.{:016x}.zephyn-tmp", slot.name,
                                keyed_hash(key, target_path, static_cast<uint64_t>(attempt)));
        file = files::Fd(
            ::openat(slot.dir.get(), temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (!file && errno != EEXIST) return std::unexpected(sys_failure(errno));
    }
    if (!file) return std::unexpected(code("no free temporary name"));
    // Receives errno as an argument, so the number is read before closing and unlinking can change
    // it. Both steps leave no temporary file behind.
    auto fail = [&](int number) -> Result<void> {
        file.reset();
        ::unlinkat(slot.dir.get(), temporary.c_str(), 0);
        return std::unexpected(sys_failure(number));
    };
    // Cleaned up here and not through fail, because `wrote` already carries its own failure text.
    if (auto wrote = write_all(file.get(), content); !wrote) {
        file.reset();
        ::unlinkat(slot.dir.get(), temporary.c_str(), 0);
        return wrote;
    }
    if (existed && ::fchmod(file.get(), target.st_mode & 07777) != 0) return fail(errno);
    // Closed before the rename, so a write error reported late still leaves the old file
    // untouched.
    if (::close(file.release()) != 0) return fail(errno);
    // The rename swaps the directory entry only. If the old file has another hard link, that name
    // keeps the old contents, which is why nlink matters for appending but not here.
    if (::renameat(slot.dir.get(), temporary.c_str(), slot.dir.get(), slot.name.c_str()) != 0) return fail(errno);
    return {};
}

Result<std::string> write_text(const Grants& grants, std::string_view grant_id, std::string_view path,
                               std::string_view content, bool append) {
    std::vector<std::string> names = names_of(path);
    // Parents are made first because resolve_for_create requires the folder to exist. For
    // "a/b/c.txt" that is "a/b"; a single name has none to make.
    if (names.size() > 1) {
        if (auto made = create_dir(grants, grant_id, join(names, names.size() - 1)); !made) {
            return std::unexpected(made.error());
        }
    }
    auto slot = resolve_for_create(grants, grant_id, path);
    if (!slot) return std::unexpected(slot.error());
    if (auto wrote = write_at(*slot, content, append); !wrote) return std::unexpected(wrote.error());
    return fmt::format("{{\"{}\": {}}}", append ? "appended" : "written", json_quote(path));
}

// Copies within one grant. The source is opened with links followed, so a link given as `from` is
// copied as the file or folder it leads to, under that target's name.
Result<std::string> copy_path(const Grants& grants, std::string_view grant_id, std::string_view from,
                              std::string_view to, const KeepGoing& keep_going) {
    auto source = resolve_existing(grants, grant_id, from, false);
    if (!source) return std::unexpected(source.error());
    // Demands a writable grant, since the copy lands in the same grant; reading the source alone
    // would not.
    auto root = grant_root(grants, grant_id, true);
    if (!root) return std::unexpected(root.error());
    if (source->path == root->path) return std::unexpected(code("the_folder"));
    auto target = copy_move_target(grants, grant_id, to, source->path, root->path);
    if (!target) return std::unexpected(target.error());
    // The source as a name in its folder: copy_tree looks at it without following a link.
    auto source_slot = slot_of(*root, source->path);
    if (!source_slot) return std::unexpected(source_slot.error());
    if (auto copied =
            copy_tree(source_slot->dir.get(), source_slot->name, target->slot.dir.get(), target->slot.name, keep_going);
        !copied) {
        return std::unexpected(copied.error());
    }
    return fmt::format("{{\"copied\": {{\"from\": {}, \"to\": {}}}}}", json_quote(from), json_quote(target->relative));
}

// Renames within one grant. The source comes from resolve_entry, so a link is moved as a link and
// its target stays where it is.
Result<std::string> move_path(const Grants& grants, std::string_view grant_id, std::string_view from,
                              std::string_view to) {
    auto source = resolve_entry(grants, grant_id, from);
    if (!source) return std::unexpected(source.error());
    auto root = grant_root(grants, grant_id, true);
    if (!root) return std::unexpected(root.error());
    // The granted folder itself cannot be moved, whether it is given as "." or by a path that
    // resolves to it.
    if (source->name.empty() || source->path == root->path) return std::unexpected(code("the_folder"));
    auto target = copy_move_target(grants, grant_id, to, source->path, root->path);
    if (!target) return std::unexpected(target.error());
    // Never over an entry that appeared since the check.
    if (::renameat2(source->dir.get(), source->name.c_str(), target->slot.dir.get(), target->slot.name.c_str(),
                    RENAME_NOREPLACE) != 0) {
        return std::unexpected(errno == EEXIST ? code("exists") : sys_failure(errno));
    }
    return fmt::format("{{\"moved\": {{\"from\": {}, \"to\": {}}}}}", json_quote(from), json_quote(target->relative));
}

// Removes an entry for good or moves it to `trash`. A link is removed as a link; its target is
// left alone.
Result<std::string> delete_path(const Grants& grants, std::string_view grant_id, std::string_view path, bool permanent,
                                const fs::path& trash) {
    auto target = resolve_entry(grants, grant_id, path);
    if (!target) return std::unexpected(target.error());
    auto root = grant_root(grants, grant_id, true);
    if (!root) return std::unexpected(root.error());
    if (target->name.empty() || target->path == root->path) return std::unexpected(code("the_folder"));
    if (permanent) {
        struct stat status {};
        if (::fstatat(target->dir.get(), target->name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            return std::unexpected(sys_failure(errno));
        }
        // Permanent removal does not go into folders: only an empty one can be removed, and a
        // failure here is reported as "not_empty". Moving to the trash takes a folder with all it
        // contains.
        if (S_ISDIR(status.st_mode)) {
            if (::unlinkat(target->dir.get(), target->name.c_str(), AT_REMOVEDIR) != 0) {
                return std::unexpected(code("not_empty"));
            }
        } else if (::unlinkat(target->dir.get(), target->name.c_str(), 0) != 0) {
            return std::unexpected(sys_failure(errno));
        }
    } else if (auto moved = move_to_trash(*target, trash); !moved) {
        return std::unexpected(moved.error());
    }
    // The path is the one asked for; `to_trash` tells the caller whether the entry can still be
    // found in the trash.
    return fmt::format("{{\"deleted\": {}, \"to_trash\": {}}}", json_quote(path), !permanent);
}

}  // namespace zephyn_files
