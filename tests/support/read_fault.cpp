#include "support/read_fault.hpp"

#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.hpp"

namespace test_support {
namespace {

namespace fs = std::filesystem;

#if defined(__x86_64__)
constexpr uint32_t this_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr uint32_t this_arch = AUDIT_ARCH_AARCH64;
#else
constexpr uint32_t this_arch = 0;  // no filter: the tests that need one skip
#endif

// Only a hang reaches this: each read waits on the answer below.
constexpr int hang_ms = 60'000;

// Hands every read of the calling thread to the listener it gives; -1 when the kernel refuses.
int install_read_listener() {
    if (this_arch == 0) return -1;
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, this_arch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_read, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return -1;
    // Without TSYNC the filter holds for this thread alone.
    return static_cast<int>(
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
}

std::string descriptor_path(int fd) {
    char target[PATH_MAX];
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    ssize_t length = ::readlink(link.c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// Answers one read: the faulty file's good bytes, then EIO; any other read runs as asked.
void answer(int listener, const std::string& faulty, uint64_t good_bytes, std::vector<char>& request_bytes,
            std::vector<char>& response_bytes) {
    std::fill(request_bytes.begin(), request_bytes.end(), 0);
    std::fill(response_bytes.begin(), response_bytes.end(), 0);
    auto* request = reinterpret_cast<seccomp_notif*>(request_bytes.data());
    auto* response = reinterpret_cast<seccomp_notif_resp*>(response_bytes.data());
    // Fails when the reader went away meanwhile; nothing is then waiting for an answer.
    if (::ioctl(listener, SECCOMP_IOCTL_NOTIF_RECV, request) != 0) return;
    response->id = request->id;
    const int fd = static_cast<int>(request->data.args[0]);
    if (descriptor_path(fd) != faulty) {
        response->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
    } else {
        // The threads share their descriptors and memory: this read moves the reader's own file offset.
        off_t at = ::lseek(fd, 0, SEEK_CUR);
        if (at < 0 || static_cast<uint64_t>(at) >= good_bytes) {
            response->error = -EIO;
        } else {
            auto* buffer = reinterpret_cast<void*>(static_cast<uintptr_t>(request->data.args[1]));
            size_t count =
                static_cast<size_t>(std::min<uint64_t>(request->data.args[2], good_bytes - static_cast<uint64_t>(at)));
            ssize_t got = ::read(fd, buffer, count);
            if (got < 0) response->error = -errno;
            else response->val = got;
        }
    }
    (void)::ioctl(listener, SECCOMP_IOCTL_NOTIF_SEND, response);
}

}  // namespace

ReadFault run_with_failing_reads(const fs::path& file, size_t good_bytes, const std::function<void()>& body) {
    const std::string faulty = fs::canonical(file).string();
    files::Fd done(::eventfd(0, EFD_CLOEXEC));
    if (done.get() < 0) return ReadFault::unavailable;
    std::promise<int> listener_promise;
    std::future<int> listener_future = listener_promise.get_future();
    std::exception_ptr thrown;
    std::thread reader([&] {
        int listener = install_read_listener();
        listener_promise.set_value(listener);
        if (listener < 0) return;
        try {
            body();
        } catch (...) {
            thrown = std::current_exception();
        }
        uint64_t one = 1;
        (void)!::write(done.get(), &one, sizeof one);
    });
    files::Fd listener(listener_future.get());
    if (listener.get() < 0) {
        reader.join();
        return ReadFault::unavailable;
    }

    seccomp_notif_sizes sizes{};
    // A newer kernel may fill larger structures than these headers know.
    (void)::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes);
    std::vector<char> request(std::max<size_t>(sizes.seccomp_notif, sizeof(seccomp_notif)));
    std::vector<char> response(std::max<size_t>(sizes.seccomp_notif_resp, sizeof(seccomp_notif_resp)));
    while (true) {
        pollfd watched[2] = {{listener.get(), POLLIN, 0}, {done.get(), POLLIN, 0}};
        int ready = ::poll(watched, 2, hang_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            ADD_FAILURE() << "the reader neither read nor ended within a minute";
            break;
        }
        if (watched[1].revents != 0) break;
        if ((watched[0].revents & POLLIN) != 0) answer(listener.get(), faulty, good_bytes, request, response);
        else if (watched[0].revents != 0) break;
    }
    // Closing the listener fails any read still waiting, so the join below cannot hang.
    listener.reset();
    reader.join();
    if (thrown) std::rethrow_exception(thrown);
    return ReadFault::ran;
}

}  // namespace test_support
