/*
 * Puts awkward file system objects at a chosen path and later reports what happened to the link
 * targets in the test's own folder. put() clears the path, creates the object and, for the
 * dangling and outside links, records the target in m_files. changes() then walks the folder and
 * compares it with that record; the other kinds leave no entry there to compare.
 */
#include "support/hostile_files.hpp"

#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <set>
#include <stdexcept>
#include <system_error>

namespace test_support {

namespace fs = std::filesystem;

namespace {

constexpr uint64_t gib = uint64_t{1} << 30;

// Removes a link itself, not its target, so replacing an earlier outside_link leaves the file
// outside alone. Errors are ignored here; a leftover entry makes the later mkfifo, create_symlink
// or O_EXCL open fail.
void replace(const fs::path& at) {
    std::error_code ignored;
    fs::create_directories(at.parent_path(), ignored);
    fs::remove_all(at, ignored);
}

timespec modified_time(const fs::path& path) {
    struct stat status {};
    // lstat reads the entry itself, so a target swapped for a link shows the link's own time.
    if (::lstat(path.c_str(), &status) != 0) return {};
    return status.st_mtim;
}

}  // namespace

std::string_view hostile_name(Hostile kind) {
    switch (kind) {
        case Hostile::fifo: return "fifo";
        case Hostile::dev_zero: return "dev_zero";
        case Hostile::dev_urandom: return "dev_urandom";
        case Hostile::folder: return "folder";
        case Hostile::sparse_gib: return "sparse_gib";
        case Hostile::dangling_link: return "dangling_link";
        case Hostile::outside_link: return "outside_link";
    }
    return "?";
}

Outside::Outside() : m_folder("murmurly-outside") {}

void Outside::put(Hostile kind, const fs::path& at, const std::string& label) {
    replace(at);
    std::error_code error;
    // The fifo and sparse_gib cases throw for themselves and return; the others leave their result
    // in error, checked after the switch.
    switch (kind) {
        case Hostile::fifo:
            if (::mkfifo(at.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + at.string());
            return;
        case Hostile::dev_zero: fs::create_symlink("/dev/zero", at, error); break;
        case Hostile::dev_urandom: fs::create_symlink("/dev/urandom", at, error); break;
        case Hostile::folder:
            fs::create_directories(at / "inner", error);
            break;
        case Hostile::sparse_gib: {
            files::Fd file(::open(at.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
            // Growing an empty file this way writes no data: it reads as 1,073,741,824 zero bytes
            // but takes almost no disk space.
            if (!file || ::ftruncate(file.get(), static_cast<off_t>(gib)) != 0)
                throw std::runtime_error("sparse file " + at.string());
            return;
        }
        case Hostile::dangling_link: {
            fs::path target = path() / (label + ".missing");
            m_files[target] = Kept{};  // none there: one that comes is a write through the link
            fs::create_symlink(target, at, error);
            break;
        }
        case Hostile::outside_link: {
            // Use a different label for each target: a second put with the same one rewrites both
            // the file and its record.
            fs::path target = path() / (label + ".outside");
            const std::string content = "outside " + label + "\n";
            {
                files::Fd file(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
                if (!file || ::write(file.get(), content.data(), content.size()) !=
                                 static_cast<ssize_t>(content.size()))
                    throw std::runtime_error("outside file " + target.string());
            }
            // A time well in the past, so that any write shows.
            timespec times[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
            ::utimensat(AT_FDCWD, target.c_str(), times, 0);
            // The time is read back from the file, so the record holds what the file system really
            // stored.
            m_files[target] = Kept{content, modified_time(target)};
            fs::create_symlink(target, at, error);
            break;
        }
    }
    if (error) throw std::runtime_error("cannot put " + std::string(hostile_name(kind)) + " at " + at.string());
}

std::string Outside::changes() const {
    std::string found;
    std::set<fs::path> seen;
    std::error_code error;
    for (fs::directory_iterator it(path(), error), end; !error && it != end; it.increment(error)) {
        seen.insert(it->path());
        auto kept = m_files.find(it->path());
        // A recorded ".missing" target counts as written merely by existing: for label "a",
        // finding "a.missing" is reported, while "a.outside" goes on to the comparison below.
        if (kept == m_files.end() || it->path().extension() == ".missing") {
            found += "written outside: " + it->path().string() + "\n";
            continue;
        }
        auto now = files::read_regular(it->path(), 1 << 20);
        timespec modified = modified_time(it->path());
        // Comparing the time as well catches a rewrite with the same content.
        if (!now || *now != kept->second.content || modified.tv_sec != kept->second.modified.tv_sec ||
            modified.tv_nsec != kept->second.modified.tv_nsec)
            found += "changed outside: " + it->path().string() + "\n";
    }
    // Only ".outside" targets must still be there; an absent ".missing" one is as it should be.
    for (const auto& [path, kept] : m_files)
        if (path.extension() == ".outside" && !seen.contains(path)) found += "removed outside: " + path.string() + "\n";
    return found;
}

}  // namespace test_support
