/*
 * Answers asks for pieces of files and for JPEG previews. An offered job waits in a bounded queue
 * until a worker takes it, runs answer_file_ask and sends the result back through the job's
 * sender. That function splits asks three ways: images inside transcripts, previews of image
 * files, and plain pieces read straight from disk. Previews and decoded transcript images sit in
 * two small caches, each behind its own mutex, and the previewer pointer has a third. Previews
 * fail with "no_preview" until setup has handed in a previewer.
 */
#include "claude/workspace/claude_paths_preview.hpp"

#include "base/files.hpp"
#include "base/temp_folder.hpp"
#include "base/utf8.hpp"
#include "claude/workspace/claude_link_ask.hpp"
#include "claude/sessions/claude_sessions_images_read.hpp"
#include "claude/sessions/claude_sessions_list.hpp"
#include "lib/log.hpp"

#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <fcntl.h>
#include <deque>
#include <mutex>
#include <thread>

namespace claude_paths_preview {
namespace {

namespace fs = std::filesystem;
using claude_proto::AgentFileAsk;
using claude_proto::AgentUp;

constexpr uint64_t top_bit = uint64_t{1} << 63;

// An offset with the top bit set would turn negative once cast to off_t for pread, so it counts as
// 0. The answer reports the offset used, not the one asked for.
uint64_t asked_offset(const AgentFileAsk& ask) { return (ask.offset() & top_bit) != 0 ? 0 : ask.offset(); }

// Lengths outside 1 to 49,152 give the full piece: 0 and 60,000 both become 49,152, while 1,000
// stays 1,000. This also bounds the buffer that answer_file_ask allocates.
uint64_t piece_of(const AgentFileAsk& ask) {
    return ask.length() >= 1 && ask.length() <= piece_bytes ? ask.length() : piece_bytes;
}

AgentUp error_answer(uint64_t ask_id, std::string error) {
    AgentUp up;
    up.mutable_file_answer()->set_ask_id(ask_id);
    up.mutable_file_answer()->set_error(std::move(error));
    return up;
}

// The job queue and its workers live for the rest of the process once started.
class Workers {
public:
    // The capacity covers waiting jobs only, as a worker takes its job off the queue before
    // answering it. With no worker running a job would wait for good, so the offer is refused and
    // the caller answers.
    bool offer(FileJob job) {
        std::lock_guard lock(m_mutex);
        if (!m_started) start();
        if (m_running == 0 || m_jobs.size() >= queue_capacity) return false;
        m_jobs.push_back(std::move(job));
        m_ready.notify_one();
        return true;
    }

private:
    // Runs once, with m_mutex held by offer. New threads block on that mutex in run until offer
    // lets go, so m_running is settled before a worker looks at the queue. If no thread starts,
    // later offers return false without another try.
    void start() {
        m_started = true;
        // Small stacks: a worker reads and decodes on the heap.
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, 2 * 1024 * 1024);
        pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
        for (size_t i = 0; i < worker_count; ++i) {
            pthread_t thread;
            // One failed thread is not fatal: the loop goes on, and offer accepts jobs as long as
            // at least one worker came up.
            if (pthread_create(&thread, &attributes, &Workers::entry, this) != 0) {
                lib::log_line("claude link: a file worker not started");
                continue;
            }
            pthread_setname_np(thread, ("claude-files-" + std::to_string(i)).c_str());
            ++m_running;
        }
        pthread_attr_destroy(&attributes);
    }

    // pthread_create takes a plain function, so the object travels as the argument. The threads
    // are detached and keep using it, which is why workers() never deletes it.
    static void* entry(void* self) {
        static_cast<Workers*>(self)->run();
        return nullptr;
    }

    void run() {
        for (;;) {
            std::optional<FileJob> job;
            {
                // The lock covers only taking the job. Answering happens outside it, so a slow
                // read or preview holds up neither offers nor the other worker.
                std::unique_lock lock(m_mutex);
                m_ready.wait(lock, [this] { return !m_jobs.empty(); });
                job = std::move(m_jobs.front());
                m_jobs.pop_front();
            }
            AgentUp answer;
            // An exception leaving a thread's function would end the whole process. The ask is
            // passed by const reference, so its id is still there for the error answer.
            try {
                answer = answer_file_ask(job->ask);
            } catch (...) {
                answer = error_answer(job->ask.ask_id(), "unreadable");
            }
            job->sender.send(std::move(answer));
        }
    }

    // Guards all the fields below it.
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<FileJob> m_jobs;
    bool m_started = false;
    size_t m_running = 0;
};

Workers& workers() {
    static auto* kept = new Workers;  // its threads serve it until the process ends
    return *kept;
}

// One finished preview. The stamp is the source's modification time in milliseconds, so a changed
// file no longer matches its old entry even though the key is the same.
struct CachedPreview {
    std::string key;
    uint64_t stamp = 0;
    std::string jpeg;
};

// Held from the lookup until the bytes are taken, and while a missing preview is made: previews are made
// one at a time, and a second ask for the same one finds it made.
std::mutex cache_mutex;
// Use only with cache_mutex held. The deque is never destroyed, because detached workers may still
// touch it while the process exits.
std::deque<CachedPreview>& preview_cache() {
    static auto* cache = new std::deque<CachedPreview>;
    return *cache;
}

// Covers only reading or replacing the pointer, not the making of a preview, so setup does not
// wait for a running one.
std::mutex previewer_mutex;
std::shared_ptr<platform::image_preview::Previewer>& previewer_slot() {
    static auto* slot = new std::shared_ptr<platform::image_preview::Previewer>;
    return *slot;
}

// Hands out a copy of the shared pointer, which keeps the previewer alive for the caller even if
// setup replaces it meanwhile.
std::shared_ptr<platform::image_preview::Previewer> previewer() {
    std::lock_guard lock(previewer_mutex);
    return previewer_slot();
}

// Previews of images held in memory go through a file in a folder of this process's own (mode 0700), so
// that no other user can swap or read it.
std::optional<fs::path> private_folder() {
    static std::mutex mutex;
    static std::optional<fs::path> folder;
    std::lock_guard lock(mutex);
    // A failed attempt leaves the folder empty, so the next preview tries again; a folder once
    // made is reused.
    if (!folder) {
        if (auto made = temp_folder::make_private("murmurly-preview")) folder = *made;
    }
    return folder;
}

// Writes the bytes to a fresh file, has the previewer read it, then removes it. The extension
// becomes part of a file name and so must hold no slash; image_extension gives only letters and
// digits.
std::optional<std::string> preview_of_bytes(std::string_view bytes, std::string_view extension) {
    std::optional<fs::path> folder = private_folder();
    if (!folder) return std::nullopt;
    std::string suffix = "." + std::string(extension);
    std::string pattern = (*folder / ("image-XXXXXX" + suffix)).string();
    // mkstemps fills in the six X's inside the pattern and must be told how much follows them:
    // "jpg" makes the suffix ".jpg", length 4. Afterwards the pattern holds the real path.
    int fd = ::mkstemps(pattern.data(), static_cast<int>(suffix.size()));
    if (fd < 0) return std::nullopt;
    bool written = true;
    for (size_t at = 0; at < bytes.size() && written;) {
        ssize_t wrote = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (wrote < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as failure, or the loop would never advance. A failed write
        // skips the previewer but still reaches the close and the unlink.
        written = wrote > 0;
        if (written) at += static_cast<size_t>(wrote);
    }
    ::close(fd);
    std::optional<std::string> jpeg;
    if (auto chosen = previewer(); written && chosen) jpeg = chosen->jpeg(pattern, preview_side);
    ::unlink(pattern.c_str());
    return jpeg;
}

// Looks up by key and stamp, and runs make only on a miss. The make function runs with cache_mutex
// held, so it must not call back into this cache.
template <typename Make>
AgentUp cached_preview(const AgentFileAsk& ask, const std::string& key, std::string_view name, uint64_t stamp,
                       Make make) {
    std::lock_guard lock(cache_mutex);
    auto& cache = preview_cache();
    for (const CachedPreview& entry : cache)
        if (entry.key == key && entry.stamp == stamp)
            return answer_from_bytes(ask, entry.jpeg, "image/jpeg", name, stamp);
    std::optional<std::string> jpeg = make();
    // Failures are not cached, so the next ask for the same image tries again.
    if (!jpeg || jpeg->empty() || jpeg->size() > max_file_bytes) return error_answer(ask.ask_id(), "no_preview");
    // Drops the entry for an older stamp first, so a key appears at most once. Then the oldest
    // entries go until three remain and the new one makes four. Hits do not move an entry, so the
    // order is by making, not by use.
    std::erase_if(cache, [&](const CachedPreview& entry) { return entry.key == key; });
    while (cache.size() >= preview_cache_entries) cache.pop_front();
    cache.push_back({key, stamp, std::move(*jpeg)});
    return answer_from_bytes(ask, cache.back().jpeg, "image/jpeg", name, stamp);
}

AgentUp preview_answer(const AgentFileAsk& ask, const fs::path& real, std::string_view name, uint64_t stamp) {
    return cached_preview(ask, real.native(), name, stamp, [&] {
        auto chosen = previewer();
        return chosen ? chosen->jpeg(real, preview_side) : std::nullopt;
    });
}

// The image is shared, so an entry can be dropped from the cache while a worker is still answering
// from it.
struct CachedImage {
    std::string key;
    std::shared_ptr<const claude_sessions_images_read::TranscriptImage> image;
};

std::mutex image_mutex;
std::deque<CachedImage>& image_cache() {
    static auto* cache = new std::deque<CachedImage>;
    return *cache;
}

// The extension of an image's name: its media subtype when that is plain letters and digits, else png.
std::string image_extension(std::string_view media_type) {
    std::string extension = "png";
    if (media_type.starts_with("image/")) {
        std::string_view subtype = media_type.substr(6);
        bool plain = !subtype.empty() && std::all_of(subtype.begin(), subtype.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        });
        if (plain) extension = std::string(subtype);
    }
    // The search resumes after the three letters just written. "image/jpeg" gives "jpg";
    // "image/svg+xml" keeps "png", because its plus sign is not a letter or digit.
    for (size_t at = extension.find("jpeg"); at != std::string::npos; at = extension.find("jpeg", at + 3))
        extension.replace(at, 4, "jpg");
    return extension;
}

// The caller has checked the "claude-image:" prefix, which the substr relies on. The cache key
// joins the session id and the rest of the path, so equal paths in two sessions stay apart.
AgentUp transcript_image_answer(const AgentFileAsk& ask) {
    std::string rest = ask.path().substr(std::string_view("claude-image:").size());
    std::string key = ask.session_id() + "/" + rest;
    std::shared_ptr<const claude_sessions_images_read::TranscriptImage> image;
    {
        std::lock_guard lock(image_mutex);
        for (const CachedImage& entry : image_cache())
            if (entry.key == key) image = entry.image;
    }
    if (!image) {
        // Read without the lock, so other images stay available meanwhile. Two workers can miss on
        // the same image and both decode it; the later one replaces the earlier entry.
        auto read = claude_sessions_images_read::read_transcript_image(ask.session_id(), rest);
        if (!read) return error_answer(ask.ask_id(), read.error());
        image = *read;
        // An image above the limit on its own is left out, since the trimming below would empty
        // the cache, the new entry included. For one within the limit, trimming stops at the
        // latest when it stands alone.
        if (image->bytes.size() <= max_cached_image_bytes) {
            std::lock_guard lock(image_mutex);
            auto& cache = image_cache();
            std::erase_if(cache, [&](const CachedImage& entry) { return entry.key == key; });
            cache.push_back({key, image});
            auto total = [&] {
                size_t sum = 0;
                for (const auto& entry : cache) sum += entry.image->bytes.size();
                return sum;
            };
            while (cache.size() > image_cache_entries || total() > max_cached_image_bytes) cache.pop_front();
        }
    }
    // Applies to previews of transcript images too. An image between 20 MiB and 32 MiB is
    // therefore cached and still answered with "too_big".
    if (image->bytes.size() > max_file_bytes) return error_answer(ask.ask_id(), "too_big");
    // The number after the last dot counts from 0 and the name from 1: a path ending in ".2" gives
    // "image-3". Without a dot, rfind gives npos, adding 1 wraps to 0, and the whole text is
    // parsed; text without digits counts as 0.
    std::string_view digits = std::string_view(rest).substr(rest.rfind('.') + 1);
    if (digits.starts_with('+')) digits.remove_prefix(1);
    uint64_t index = std::strtoull(std::string(digits).c_str(), nullptr, 10);
    std::string extension = image_extension(image->media_type);
    std::string name = "image-" + std::to_string(index + 1) + "." + extension;
    // The prefix keeps these keys apart from the absolute paths that preview_answer uses in the
    // same cache.
    if (ask.preview())
        return cached_preview(ask, "claude-image:" + key, name, image->stamp_ms,
                              [&] { return preview_of_bytes(image->bytes, extension); });
    return answer_from_bytes(ask, image->bytes, image->media_type, name, image->stamp_ms);
}

size_t cached_image_count() {
    std::lock_guard lock(image_mutex);
    return image_cache().size();
}

}  // namespace

bool offer_file_job(FileJob job) { return workers().offer(std::move(job)); }

// Clamps the piece to the bytes there are. With 100,000 bytes, offset 98,304 and length 0, it
// carries the last 1,696 bytes and sets end. An offset past the end gives empty data with end set,
// and the answer repeats that offset.
AgentUp answer_from_bytes(const AgentFileAsk& ask, std::string_view bytes, std::string_view mime, std::string_view name,
                          uint64_t stamp) {
    uint64_t offset = asked_offset(ask);
    uint64_t total = bytes.size();
    uint64_t start = std::min(offset, total);
    uint64_t end = std::min(start + piece_of(ask), total);
    AgentUp up;
    auto* answer = up.mutable_file_answer();
    answer->set_ask_id(ask.ask_id());
    answer->set_offset(offset);
    answer->set_data(std::string(bytes.substr(start, end - start)));
    answer->set_end(offset + (end - start) >= total);
    answer->set_size(total);
    answer->set_mime(std::string(mime));
    answer->set_name(std::string(name));
    answer->set_modified_ms(stamp);
    return up;
}

AgentUp answer_file_ask(const AgentFileAsk& ask) {
    if (ask.path().starts_with("claude-image:")) return transcript_image_answer(ask);
    auto folder = claude_link_ask::resolve_ask_folder(ask.session_id(), ask.cwd());
    // Whatever the reason, a folder that cannot be resolved is reported as "unknown_session"; the
    // path check's own error words below go out unchanged.
    if (!folder) return error_answer(ask.ask_id(), "unknown_session");
    auto real = claude_link_ask::check_session_path(claude_sessions_list::home_dir(), *folder, ask.path());
    if (!real) return error_answer(ask.ask_id(), real.error());
    struct stat info {};
    if (::stat(real->c_str(), &info) != 0) return error_answer(ask.ask_id(), "unreadable");
    if (S_ISDIR(info.st_mode)) return error_answer(ask.ask_id(), "is_dir");
    // A pipe or a device would hold a worker (or never end): only regular files are read.
    if (!S_ISREG(info.st_mode)) return error_answer(ask.ask_id(), "unreadable");
    std::string name = utf8::lossy(real->filename().native());
    uint64_t stamp = claude_link_ask::modified_ms(info.st_mtim.tv_sec, info.st_mtim.tv_nsec);
    std::string mime(claude_link_ask::mime_type_for(real->native()));
    // Decided before the size check, so an image file too large to be sent in pieces can still
    // have a preview. The type comes from the extension, not from the content.
    if (ask.preview()) {
        if (!mime.starts_with("image/")) return error_answer(ask.ask_id(), "no_preview");
        return preview_answer(ask, *real, name, stamp);
    }
    uint64_t size = static_cast<uint64_t>(info.st_size);
    if (size > max_file_bytes) return error_answer(ask.ask_id(), "too_big");
    auto fd = files::open_regular(*real);
    if (!fd) return error_answer(ask.ask_id(), "unreadable");
    uint64_t offset = asked_offset(ask);
    std::string data(piece_of(ask), '\0');
    size_t got = 0;
    // pread may return less than asked, so it repeats until the piece is full or the file ends. An
    // offset past the end reads 0 at once and gives empty data.
    while (got < data.size()) {
        ssize_t read = ::pread(fd->get(), data.data() + got, data.size() - got, static_cast<off_t>(offset + got));
        if (read < 0) {
            if (errno == EINTR) continue;
            return error_answer(ask.ask_id(), "unreadable");
        }
        if (read == 0) break;
        got += static_cast<size_t>(read);
    }
    data.resize(got);
    AgentUp up;
    auto* answer = up.mutable_file_answer();
    answer->set_ask_id(ask.ask_id());
    answer->set_offset(offset);
    // Judged by the size that stat gave: for a file of 60,000 bytes, offset 49,152 reads 10,848
    // bytes, which reaches the size and sets end.
    answer->set_end(offset + got >= size);
    answer->set_data(std::move(data));
    answer->set_size(size);
    answer->set_mime(std::move(mime));
    answer->set_name(std::move(name));
    answer->set_modified_ms(stamp);
    return up;
}

// Cached previews from an earlier previewer stay until clear_preview_cache.
void setup(std::shared_ptr<platform::image_preview::Previewer> next) {
    std::lock_guard lock(previewer_mutex);
    previewer_slot() = std::move(next);
}

// The two locks are taken one after the other, never together. The first waits for a preview being
// made, as cached_preview holds it throughout.
void clear_preview_cache() {
    {
        std::lock_guard lock(cache_mutex);
        preview_cache().clear();
    }
    std::lock_guard lock(image_mutex);
    image_cache().clear();
}

size_t kept_image_count() { return cached_image_count(); }

}  // namespace claude_paths_preview
