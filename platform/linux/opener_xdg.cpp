#include "platform/opener.hpp"

#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <thread>

extern char** environ;

namespace platform::opener {

bool open_url(const std::string& url) {
    // "--" is not understood by xdg-open, so an address that looks like an option is never handed over.
    if (url.empty() || url.front() == '-') return false;
    std::string program = "xdg-open";
    char* argv[] = {program.data(), const_cast<char*>(url.c_str()), nullptr};
    pid_t child = 0;
    if (posix_spawnp(&child, program.c_str(), nullptr, nullptr, argv, environ) != 0) return false;
    // The opener may wait for the application it starts; a thread of its own reaps it.
    std::thread([child] {
        pthread_setname_np(pthread_self(), "opener-wait");
        int status = 0;
        while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
    return true;
}

}  // namespace platform::opener
