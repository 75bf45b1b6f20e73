#include "base/state_file.hpp"

#include "base/files.hpp"
#include "base/runtime.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

namespace state_file {
namespace {

constexpr char name_letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";

// Six letters or digits for a temporary name: unlike a fixed name, one that someone took before the write
// cannot stop it, as the next attempt draws another.
std::string random_part() {
    unsigned char bytes[6];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
        // Without the kernel's randomness the time and a counter still differ from one write to the next.
        static std::atomic<uint64_t> counter{0};
        uint64_t seed = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                        (++counter * 0x9e3779b97f4a7c15ull);
        std::memcpy(bytes, &seed, sizeof bytes);
    }
    std::string part;
    for (unsigned char byte : bytes) part += name_letters[byte % (sizeof name_letters - 1)];
    return part;
}

std::expected<void, std::string> failure(int error) { return std::unexpected(std::string(std::strerror(error))); }

// The temporary file, made new under a name of its own with O_EXCL, never through what stands at a name: a
// name that is taken (a crash's leftover, or a pipe, a link or a folder that someone put there) is passed
// over for another.
int create_fresh(int folder, const std::filesystem::path& name, std::string_view extension, std::string& made) {
    for (int attempt = 0; attempt < 16; ++attempt) {
        made = temporary_sibling(name, random_part() + "." + std::string(extension)).string();
        int fd = ::openat(folder, made.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    errno = EEXIST;
    return -1;
}

// What stands at `name` in `folder` (a leftover, or something put there) goes, never opened; a folder stays.
void remove_leftover_at(int folder, const std::string& name) {
    struct stat status {};
    if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(status.st_mode))
        ::unlinkat(folder, name.c_str(), 0);
}

// The folder above `path`, opened for the *at calls.
int open_above(const std::filesystem::path& path) {
    const std::filesystem::path above = path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    return ::open(above.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
}

// Writes `bytes` into `fd`, new at `temporary` in `folder`, and renames it over `name` there. `fd` is
// closed, and on failure the temporary file removed.
std::expected<void, std::string> write_into(int folder, int fd, const std::string& temporary, const std::string& name,
                                            std::string_view bytes) {
    auto fail = [&](int error) {
        if (fd >= 0) ::close(fd);
        ::unlinkat(folder, temporary.c_str(), 0);
        return failure(error);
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
    int closed = ::close(fd);
    fd = -1;
    if (closed != 0) return fail(errno);
    if (::renameat(folder, temporary.c_str(), folder, name.c_str()) != 0) return fail(errno);
    return {};
}

}  // namespace

std::filesystem::path temporary_sibling(const std::filesystem::path& path, std::string_view temporary_extension) {
    std::filesystem::path temporary = path;
    temporary.replace_extension(std::string(temporary_extension));
    return temporary;
}

std::expected<std::filesystem::path, std::string> set_aside(const std::filesystem::path& path) {
    constexpr int max_names = 99;
    for (int n = 1; n <= max_names; ++n) {
        std::filesystem::path aside = path;
        aside += n == 1 ? std::string(".bad") : ".bad." + std::to_string(n);
        // No replacing: a rename that would take an existing name fails instead.
        if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
        if (errno != EEXIST) return std::unexpected(std::string(std::strerror(errno)));
    }
    return std::unexpected(std::string("every name for it is taken"));
}

SetAside set_refused_aside(const std::filesystem::path& path, std::string_view why, std::string_view refused) {
    std::string told = path.filename().string() + " " + std::string(refused) + " (" + std::string(why) + ")";
    auto aside = set_aside(path);
    if (!aside) return {false, told + " and not moved aside (" + aside.error() + "): nothing is saved over it"};
    return {true, told + ": moved aside as " + aside->filename().string()};
}

std::expected<std::optional<std::string>, std::string> read_text(const std::filesystem::path& path,
                                                                 uint64_t max_bytes) {
    std::error_code error;
    if (std::filesystem::symlink_status(path, error).type() == std::filesystem::file_type::not_found)
        return std::nullopt;
    auto read = files::read_regular(path, max_bytes);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::move(*read);
}

KeptFile::KeptFile(uint64_t max_bytes, std::function<void(const std::string&)> log, std::string refused)
    : m_max_bytes(max_bytes), m_log(std::move(log)), m_refused(std::move(refused)) {}

std::optional<std::string> KeptFile::read(const std::filesystem::path& path) {
    auto text = read_text(path, m_max_bytes);
    if (text) return std::move(*text);
    refuse(path, text.error());
    return std::nullopt;
}

bool KeptFile::refuse(const std::filesystem::path& path, std::string_view why) {
    SetAside aside = set_refused_aside(path, why, m_refused);
    m_stays = !aside.moved;
    if (m_log) m_log(aside.told);
    return aside.moved;
}

bool KeptFile::writes() const { return !m_stays; }

void KeptFile::forget() { m_stays = false; }

std::expected<void, std::string> KeptFile::fits(std::string_view text) const {
    if (text.size() <= m_max_bytes) return {};
    return std::unexpected(std::to_string(text.size()) + " bytes, more than the " + std::to_string(m_max_bytes) +
                           " a start reads");
}

std::expected<void, std::string> write_whole_at(int folder, const std::string& name, std::string_view bytes,
                                                std::string_view temporary_extension) {
    // The fixed temporary name that earlier versions wrote through: what a cut-off write of theirs left (or
    // someone put there) goes, a folder excepted, as each write used to replace it.
    remove_leftover_at(folder, temporary_sibling(name, temporary_extension).string());

    std::string temporary;
    int fd = create_fresh(folder, name, temporary_extension, temporary);
    if (fd < 0) return failure(errno);
    return write_into(folder, fd, temporary, name, bytes);
}

std::expected<void, std::string> write_whole(const std::filesystem::path& path, std::string_view bytes,
                                             std::string_view temporary_extension) {
    int folder = open_above(path);
    if (folder < 0) return failure(errno);
    auto written = write_whole_at(folder, path.filename().string(), bytes, temporary_extension);
    ::close(folder);
    return written;
}

std::expected<void, std::string> write_whole_through_at(int folder, const std::string& name, std::string_view bytes,
                                                        const std::string& temporary) {
    std::string chosen = temporary;
    // What stands at the chosen name is a leftover or was put there; it goes, never opened. A folder stays,
    // and the write takes a name of its own instead, so that it never makes the file unsavable.
    remove_leftover_at(folder, chosen);
    int fd = ::openat(folder, chosen.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno == EEXIST) {
        std::string extension = std::filesystem::path(temporary).extension().string();
        if (!extension.empty()) extension.erase(0, 1);
        fd = create_fresh(folder, name, extension.empty() ? "tmp" : extension, chosen);
    }
    if (fd < 0) return failure(errno);
    return write_into(folder, fd, chosen, name, bytes);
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
