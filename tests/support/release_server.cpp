/*
 * Plays the host of a release: it serves a manifest and an archive over HTTP and signs bytes with
 * minisign keys made for each instance. An archive from tar_gz_entries or tar_gz_of goes to sign,
 * and both results go to publish, which writes the manifest pointing at the archive. The route
 * handlers and the setters meet in Impl, under its mutex. cut_archive has to come before publish,
 * because the archive's address is fixed in the manifest at that moment.
 */
#include "support/release_server.hpp"

#include "platform/base64.hpp"
#include "support/temp_folder.hpp"
#include "support/temp_home.hpp"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <archive.h>
#include <archive_entry.h>
#include <nlohmann/json.hpp>

namespace test_support {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& path, const std::string& bytes) {
    // The stream closes on return, so minisign, started afterwards, finds all the bytes in the
    // file.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void run(const std::string& command) {
    // Anything but 0 counts as failure, be it the command's own exit status or a shell that could
    // not start.
    if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// A listener that answers every request with the whole length announced and half the bytes, then closes.
class CutListener {
public:
    CutListener() {
        m_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // Zeroed, so the port is 0 and the kernel picks a free one; getsockname reads it back into
        // the same structure.
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (m_fd < 0 || ::bind(m_fd, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(m_fd, 8) != 0 ||
            ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error("no cut listener");
        m_port = ntohs(address.sin_port);
        // Started last, when the socket listens and the port is known.
        m_thread = std::thread([this] { serve(); });
    }
    ~CutListener() {
        // The order matters: the flag is set, shutdown wakes the thread out of accept4, and the
        // descriptor is closed only after the join, so its number cannot be reused while serve
        // still holds it.
        m_stop = true;
        ::shutdown(m_fd, SHUT_RDWR);
        m_thread.join();
        ::close(m_fd);
    }
    uint16_t port() const { return m_port; }
    void set_bytes(std::string bytes) {
        std::lock_guard lock(m_mutex);
        m_bytes = std::move(bytes);
    }

private:
    void serve() {
        while (!m_stop) {
            int client = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            std::string request;
            char buffer[4096];
            // Reads up to the blank line that ends the headers. The path is never looked at, so
            // every request gets the same answer.
            while (request.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = ::read(client, buffer, sizeof buffer);
                if (n <= 0) break;
                request.append(buffer, static_cast<size_t>(n));
            }
            std::string bytes;
            {
                // Copied under the lock and sent outside it, so a slow client does not hold up
                // set_bytes.
                std::lock_guard lock(m_mutex);
                bytes = m_bytes;
            }
            // For 1000 bytes the header announces 1000 and 500 follow; the client then sees the
            // connection end early.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                std::to_string(bytes.size()) + "\r\nConnection: close\r\n\r\n" +
                                bytes.substr(0, bytes.size() / 2);
            (void)!::write(client, reply.data(), reply.size());
            ::shutdown(client, SHUT_RDWR);
            ::close(client);
        }
    }

    int m_fd = -1;
    uint16_t m_port = 0;
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::string m_bytes;
    std::thread m_thread;
};

}  // namespace

// Lives on the heap, so the plain pointer that the route handlers capture stays valid for as long
// as the ReleaseServer does.
struct ReleaseServer::Impl {
    TempFolder folder{"murmurly-release"};  // the keys and what they signed
    mutable std::mutex mutex;
    std::string manifest = "{}";
    // Until publish or set_manifest is called there is no release to find.
    int manifest_status = 404;
    std::string archive;
    int archive_status = 200;
    bool cut = false;
    std::function<void()> hook;
    // Atomic because the archive route counts before it takes the mutex.
    std::atomic<int> archive_requests{0};
    CutListener cut_listener;
};

// Without a server it makes its own; with one it adds its routes to that. Whether m_own is set
// later tells the destructor which case it was.
ReleaseServer::ReleaseServer(HttpServer* server)
    : m_impl(std::make_unique<Impl>()),
      m_own(server == nullptr ? std::make_unique<HttpServer>() : nullptr),
      m_http(server == nullptr ? m_own.get() : server) {
    const fs::path& folder = m_impl->folder.path();
    // -W makes keys without a password, so nothing prompts. Only "release" becomes the public key
    // given out; a signature by "other" is well formed but does not verify against it.
    for (const char* name : {"release", "other"})
        run("minisign -G -W -p '" + (folder / (std::string(name) + ".pub")).string() + "' -s '" +
            (folder / (std::string(name) + ".key")).string() + "' </dev/null >/dev/null 2>&1");
    // The whole .pub file is encoded, its comment line included, and not just the key.
    m_pubkey = base64::encode(read_file(folder / "release.pub"));

    Impl* impl = m_impl.get();
    m_http->route("GET", "/desktop/latest.json", [impl](const HttpRequest&) {
        std::lock_guard lock(impl->mutex);
        return HttpResponse{impl->manifest_status, "application/json", impl->manifest, {}};
    });
    m_http->route("GET", "/desktop/murmurly.tar.gz", [impl](const HttpRequest&) {
        // Counted first, so requests answered with an error status count too.
        ++impl->archive_requests;
        std::function<void()> hook;
        {
            std::lock_guard lock(impl->mutex);
            // Copied out and run without the lock, so a hook may call the setters here without a
            // deadlock. The lock is taken again afterwards, so the answer already shows what the
            // hook changed.
            hook = impl->hook;
        }
        if (hook) hook();
        std::lock_guard lock(impl->mutex);
        if (impl->archive_status != 200) return HttpResponse{impl->archive_status, "text/plain", "no", {}};
        return HttpResponse{200, "application/octet-stream", impl->archive, {}};
    });
}

ReleaseServer::~ReleaseServer() {
    // An own server is stopped before Impl goes, since its handlers use Impl. A lent server may
    // live on, so both paths get handlers that hold no pointer to it.
    if (m_own) {
        m_own->stop();
    } else {
        for (const char* path : {"/desktop/latest.json", "/desktop/murmurly.tar.gz"})
            m_http->route("GET", path, [](const HttpRequest&) { return HttpResponse{404, "text/plain", "gone", {}}; });
    }
}

std::string ReleaseServer::endpoint() const { return m_http->origin() + "/desktop/latest.json"; }

std::string ReleaseServer::archive_url() const {
    std::lock_guard lock(m_impl->mutex);
    // Only the address changes. Requests to the cut listener neither run the hook nor count in
    // archive_requests.
    if (m_impl->cut)
        return "http://127.0.0.1:" + std::to_string(m_impl->cut_listener.port()) + "/desktop/murmurly.tar.gz";
    return m_http->origin() + "/desktop/murmurly.tar.gz";
}

std::string ReleaseServer::sign(const std::string& bytes, const std::string& trusted_comment, bool legacy,
                                bool other_key) const {
    static std::atomic<int> counter{0};
    // The counter is shared by all instances and never repeats, so each call signs a file of its
    // own: signed-0, signed-1 and so on.
    fs::path file = m_impl->folder.path() / ("signed-" + std::to_string(counter++));
    write_file(file, bytes);
    fs::path key = m_impl->folder.path() / (other_key ? "other.key" : "release.key");
    fs::path signature = file.string() + ".minisig";
    // The comment is passed through the environment, so any text reaches minisign unquoted.
    ::setenv("MURMURLY_TEST_COMMENT", trusted_comment.c_str(), 1);
    // -l asks for the legacy format, which signs the bytes themselves and not their hash.
    run(std::string("minisign -S ") + (legacy ? "-l " : "") + "-s '" + key.string() + "' -m '" + file.string() +
        "' -x '" + signature.string() + "' -t \"$MURMURLY_TEST_COMMENT\" </dev/null >/dev/null 2>&1");
    return read_file(signature);
}

void ReleaseServer::publish(const std::string& version, const std::string& archive, const std::string& signature,
                            const std::string& notes, const std::string& platform) {
    // Built before the lock is taken: archive_url locks the same mutex, which is not recursive,
    // and would hang under it. The signature goes in unchecked, so a wrong one can be published as
    // well.
    nlohmann::ordered_json manifest = {
        {"version", version},
        {"notes", notes},
        {"pub_date", "2026-12-01T10:00:00Z"},
        {"platforms", {{platform, {{"url", archive_url()}, {"signature", base64::encode(signature)}}}}}};
    std::lock_guard lock(m_impl->mutex);
    m_impl->manifest = manifest.dump();
    m_impl->manifest_status = 200;
    m_impl->archive = archive;
    // The listener has a mutex of its own, taken here inside Impl's; serve takes only the
    // listener's, so the two cannot block each other.
    m_impl->cut_listener.set_bytes(archive);
}

void ReleaseServer::set_manifest(std::string body, int status) {
    std::lock_guard lock(m_impl->mutex);
    // Sent as it is, so the body need not be JSON. The archive stays what it was.
    m_impl->manifest = std::move(body);
    m_impl->manifest_status = status;
}

void ReleaseServer::set_archive_status(int status) {
    std::lock_guard lock(m_impl->mutex);
    m_impl->archive_status = status;
}

void ReleaseServer::cut_archive(bool cut) {
    std::lock_guard lock(m_impl->mutex);
    // A manifest already published keeps the address it was given.
    m_impl->cut = cut;
}

void ReleaseServer::on_archive(std::function<void()> hook) {
    std::lock_guard lock(m_impl->mutex);
    // An empty function takes the hook away again.
    m_impl->hook = std::move(hook);
}

int ReleaseServer::archive_requests() const { return m_impl->archive_requests.load(); }

std::string tar_gz_entries(const std::vector<ArchiveEntry>& entries) {
    archive* writer = archive_write_new();
    archive_write_add_filter_gzip(writer);
    archive_write_set_format_pax_restricted(writer);
    // Room for the compressed result; `used` receives how many bytes of it were written.
    std::vector<char> buffer(16 * 1024 * 1024);
    size_t used = 0;
    if (archive_write_open_memory(writer, buffer.data(), buffer.size(), &used) != ARCHIVE_OK)
        throw std::runtime_error("no archive writer");
    for (const auto& each : entries) {
        archive_entry* entry = archive_entry_new();
        archive_entry_set_pathname(entry, each.path.c_str());
        archive_entry_set_perm(entry, each.mode);
        switch (each.kind) {
            case ArchiveEntry::Kind::file:
                archive_entry_set_filetype(entry, AE_IFREG);
                // A tar header carries the size and precedes the data, so the size has to be known
                // here.
                archive_entry_set_size(entry, static_cast<la_int64_t>(each.content.size()));
                break;
            case ArchiveEntry::Kind::folder: archive_entry_set_filetype(entry, AE_IFDIR); break;
            case ArchiveEntry::Kind::symlink:
                archive_entry_set_filetype(entry, AE_IFLNK);
                archive_entry_set_symlink(entry, each.target.c_str());
                break;
            case ArchiveEntry::Kind::hardlink:
                // A hard link is a regular file entry with a target; it gets no size and, below,
                // no data.
                archive_entry_set_filetype(entry, AE_IFREG);
                archive_entry_set_hardlink(entry, each.target.c_str());
                break;
            case ArchiveEntry::Kind::block_device:
                archive_entry_set_filetype(entry, AE_IFBLK);
                archive_entry_set_rdev(entry, ::makedev(7, 0));  // a loop device
                break;
            case ArchiveEntry::Kind::fifo: archive_entry_set_filetype(entry, AE_IFIFO); break;
        }
        archive_write_header(writer, entry);
        if (each.kind == ArchiveEntry::Kind::file) archive_write_data(writer, each.content.data(), each.content.size());
        archive_entry_free(entry);
    }
    // Closing writes the end of the archive and flushes gzip, so `used` is final only after it.
    archive_write_close(writer);
    archive_write_free(writer);
    return std::string(buffer.data(), used);
}

std::string tar_gz_of(const fs::path& root) {
    // Beside the folder and not in it, so tar does not pack its own output: /tmp/a becomes
    // /tmp/a.tar.gz. The entries' names start with "./".
    fs::path out = root.string() + ".tar.gz";
    run("tar -czf '" + out.string() + "' -C '" + root.string() + "' .");
    std::string bytes = read_file(out);
    fs::remove(out);
    return bytes;
}

}  // namespace test_support
