#include "base/state_file.hpp"

#include "base/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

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
    return write_whole_through(path, bytes, temporary_sibling(path, temporary_extension));
}

std::expected<void, std::string> write_whole_through(const std::filesystem::path& path, std::string_view bytes,
                                                     const std::filesystem::path& temporary) {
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

struct Writer::Shared {
    std::string temporary_extension;
    std::function<void(const std::string&)> failed;
    mutable std::mutex mutex;  // the fields below
    std::mutex file;           // held while the file is written
    uint64_t asked = 0;        // the number of the latest text asked for
    uint64_t written = 0;      // the number of the latest text in the file (or given up on)
    std::optional<std::string> pending;
    std::filesystem::path path;
    bool running = false;  // a pool job takes the pending text

    // Writes the text numbered `number` unless a later one is in the file already. Only a writer that holds
    // `file` changes `written`, and only once its text is in the file (or given up on).
    void write_numbered(const std::filesystem::path& to, const std::string& text, uint64_t number) {
        std::lock_guard hold(file);
        {
            std::lock_guard lock(mutex);
            if (number <= written) return;
        }
        std::error_code error;
        std::filesystem::create_directories(to.parent_path(), error);
        if (auto done = write_whole(to, text, temporary_extension); !done && failed) failed(done.error());
        std::lock_guard lock(mutex);
        written = number;
    }

    // Takes the pending text, numbered, or nothing when there is none (and then no job runs any more).
    bool take(std::string& text, uint64_t& number, std::filesystem::path& to, bool from_job) {
        std::lock_guard lock(mutex);
        if (!pending) {
            if (from_job) running = false;
            return false;
        }
        text = std::move(*pending);
        pending.reset();
        number = asked;
        to = path;
        return true;
    }

    void finish();

    void drain() {
        std::string text;
        uint64_t number = 0;
        std::filesystem::path to;
        while (take(text, number, to, true)) write_numbered(to, text, number);
    }
};

namespace {

// The writers made so far, for finish_all; a writer gone is skipped.
struct Registry {
    std::mutex mutex;
    std::vector<std::weak_ptr<Writer::Shared>> writers;
};

Registry& registry() {
    static auto* instance = new Registry;  // writers are made and finished until the process ends
    return *instance;
}

}  // namespace

Writer::Writer(std::string temporary_extension, std::function<void(const std::string&)> failed)
    : m_shared(std::make_shared<Shared>()) {
    m_shared->temporary_extension = std::move(temporary_extension);
    m_shared->failed = std::move(failed);
    Registry& all = registry();
    std::lock_guard lock(all.mutex);
    std::erase_if(all.writers, [](const std::weak_ptr<Shared>& writer) { return writer.expired(); });
    all.writers.push_back(m_shared);
}

void Writer::write_later(const std::filesystem::path& path, std::string text) {
    bool start = false;
    {
        std::lock_guard lock(m_shared->mutex);
        ++m_shared->asked;
        m_shared->path = path;
        m_shared->pending = std::move(text);
        start = !m_shared->running;
        m_shared->running = true;
    }
    if (start) runtime::post_blocking([shared = m_shared] { shared->drain(); });
}

void Writer::write_now(const std::filesystem::path& path, std::string text) {
    uint64_t number = 0;
    {
        std::lock_guard lock(m_shared->mutex);
        number = ++m_shared->asked;
        m_shared->pending.reset();
    }
    m_shared->write_numbered(path, text, number);
}

void Writer::finish() { m_shared->finish(); }

void Writer::Shared::finish() {
    std::string text;
    uint64_t number = 0;
    std::filesystem::path to;
    if (take(text, number, to, false)) write_numbered(to, text, number);
}

void finish_all() {
    std::vector<std::shared_ptr<Writer::Shared>> live;
    {
        Registry& all = registry();
        std::lock_guard lock(all.mutex);
        for (const auto& writer : all.writers)
            if (auto shared = writer.lock()) live.push_back(std::move(shared));
    }
    for (const auto& shared : live) shared->finish();
}

bool Writer::settled() const {
    std::lock_guard lock(m_shared->mutex);
    return m_shared->written == m_shared->asked;
}

}  // namespace state_file
