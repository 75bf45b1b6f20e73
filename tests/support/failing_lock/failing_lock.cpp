// Loaded into the end-to-end program by a test (LD_PRELOAD): the record lock of the data folders' lock file
// fails as it does on a file system that keeps no locks (ENOLCK). Every other call is the C library's own.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <cstdio>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>

namespace {

constexpr char lock_name[] = "/app.murmurly.mac.lock";

bool is_the_lock(int fd) {
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char target[PATH_MAX];
    const ssize_t size = ::readlink(link, target, sizeof target);
    const size_t name = sizeof lock_name - 1;
    return size >= static_cast<ssize_t>(name) && std::memcmp(target + size - name, lock_name, name) == 0;
}

}  // namespace

// The C library reads the third argument as a pointer whatever the command, and so does this.
extern "C" int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    if (command == F_SETLK && is_the_lock(fd)) {
        errno = ENOLCK;
        return -1;
    }
    // On this machine the C library's two names are one function.
    static const auto real = reinterpret_cast<int (*)(int, int, ...)>(::dlsym(RTLD_NEXT, "fcntl"));
    return real(fd, command, argument);
}

// Programs built for 64-bit file offsets call it by this name.
extern "C" int fcntl64(int fd, int command, ...) __attribute__((alias("fcntl")));
