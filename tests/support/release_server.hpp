#pragma once
// A release server on loopback for the updater's tests: it serves "/desktop/latest.json" and the archive
// "/desktop/murmurly.tar.gz", signed in the test with the `minisign` tool and a key pair made for the
// server. A cut mode serves the archive from a second listener that announces its whole length and closes
// halfway.

#include "support/http_server.hpp"

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class ReleaseServer {
public:
    // On a server of its own, or on `server` (which must outlive it), e.g. the stand-in backend's.
    explicit ReleaseServer(HttpServer* server = nullptr);
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;
    ReleaseServer& operator=(const ReleaseServer&) = delete;

    // The base64 of the public-key file, as the build setting holds it.
    const std::string& pubkey() const { return m_pubkey; }
    // The manifest's address.
    std::string endpoint() const;
    std::string archive_url() const;

    // A signature file's text over `bytes` with the server's key (or with a second key pair of its own,
    // which has another key id); legacy: the "Ed" form over the bytes themselves.
    std::string sign(const std::string& bytes, const std::string& trusted_comment, bool legacy = false,
                     bool other_key = false) const;

    // Serves a manifest of `version` for the platform whose archive is `archive` and whose signature
    // entry is `signature` (the file's text, put into the manifest as its base64).
    void publish(const std::string& version, const std::string& archive, const std::string& signature,
                 const std::string& notes = "Fixes.", const std::string& platform = "linux-x86_64");
    // Serves this manifest text instead, with this status.
    void set_manifest(std::string body, int status = 200);
    // The archive's answer: its status (200 serves the bytes) and whether it is cut in the middle.
    void set_archive_status(int status);
    void cut_archive(bool cut);
    // Called on the server's thread as each archive request arrives.
    void on_archive(std::function<void()> hook);

    int archive_requests() const;
    HttpServer& http() { return *m_http; }

private:
    struct Impl;
    std::unique_ptr<Impl> m_impl;
    std::unique_ptr<HttpServer> m_own;
    HttpServer* m_http;
    std::string m_pubkey;
};

// One entry of an archive that a test makes: a file, a folder, a symbolic or hard link to `target`, or one
// of the kinds no install folder holds (a block device, a FIFO).
struct ArchiveEntry {
    enum class Kind { file, folder, symlink, hardlink, block_device, fifo };
    std::string path;
    Kind kind = Kind::file;
    std::string content;  // a file's bytes
    std::string target;   // a link's target
    int mode = 0644;
};
// A gzip-compressed tar of exactly these entries, names as given (also "..", absolute ones).
std::string tar_gz_entries(const std::vector<ArchiveEntry>& entries);

// A gzip-compressed tar of the folder `root`'s content as `tar` makes it.
std::string tar_gz_of(const std::filesystem::path& root);

}  // namespace test_support
