#include "platform/program_file.hpp"

#include <fcntl.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>
#include <string>
#include <system_error>
#include <utility>

namespace platform::program_file {
namespace {

namespace fs = std::filesystem;

// The file that runs, through a descriptor of /proc/self/exe: valgrind hands the traced program's file to an
// open of it, where the link itself leads to valgrind's tool.
std::optional<struct stat> running_file() {
    const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    struct stat status {};
    const bool known = ::fstat(fd, &status) == 0;
    ::close(fd);
    if (!known) return std::nullopt;
    return status;
}

std::optional<Start> read_start() {
    const auto* named = reinterpret_cast<const char*>(::getauxval(AT_EXECFN));
    const std::optional<struct stat> running = running_file();
    if (named == nullptr || !running) return std::nullopt;
    std::error_code error;
    const fs::path folder = fs::current_path(error);
    return start_of(named, error ? fs::path() : folder, running->st_dev, running->st_ino);
}

// An update's swap moves the install folder aside as ".<name>.old-<pid>" beside it and puts the new one at
// <name>. A launch from inside the folder that the swap moved before the launch looked at it resolves into
// the moved copy: the path at the folder's own place.
fs::path put_back(const fs::path& path) {
    static const std::regex moved_aside(R"(^\.(.+)\.old-[0-9]+$)");
    fs::path back;
    bool found = false;
    for (const fs::path& part : path) {
        std::smatch name;
        const std::string text = part.string();
        if (!found && std::regex_match(text, name, moved_aside)) {
            back /= name[1].str();
            found = true;
        } else {
            back /= part;
        }
    }
    return back;
}

}  // namespace

std::optional<Start> start_of(std::string_view named, const fs::path& folder, dev_t device, ino_t inode) {
    if (named.empty()) return std::nullopt;
    fs::path path(named);
    if (path.is_relative()) {
        if (folder.empty() || folder.is_relative()) return std::nullopt;
        path = folder / path;
    }
    return Start{std::move(path), device, inode};
}

std::optional<fs::path> replaced(const Start& start) {
    for (const fs::path& path : {start.path, put_back(start.path)}) {
        struct stat there {};
        if (::stat(path.c_str(), &there) != 0 || !S_ISREG(there.st_mode)) continue;
        if (there.st_dev == start.device && there.st_ino == start.inode) continue;
        return path;
    }
    return std::nullopt;
}

const std::optional<Start>& this_start() {
    static const std::optional<Start> start = read_start();
    return start;
}

}  // namespace platform::program_file
