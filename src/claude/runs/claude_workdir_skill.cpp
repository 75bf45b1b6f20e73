#include "claude/runs/claude_workdir_skill.hpp"

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <zip.h>

#include "claude/runs/claude_workdir.hpp"
#include "base/files.hpp"
#include "base/state_file.hpp"
#include "net/http.hpp"
#include "base/utf8.hpp"

namespace fs = std::filesystem;

namespace claude_workdir_skill {
namespace {

using Failure = std::optional<std::string>;

// A mark holds one hash and a line break; anything much longer is not a mark this program wrote.
constexpr uint64_t mark_max_bytes = 4096;

// Writes a file whole through a temporary file made new beside it in the open folder: whatever the CLI's
// tools put at its name (a pipe, a link) is replaced, never opened.
std::optional<std::string> write_whole(int folder, const std::string& name, std::string_view bytes) {
    auto written = state_file::write_whole_at(folder, name, bytes, "tmp");
    if (!written) return written.error();
    return std::nullopt;
}

bool is_hash(const std::string& text) {
    if (text.size() != 64) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

struct ZipCloser {
    void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct ZipFileCloser {
    void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// The components of an entry name below the skill's own folder, or nothing when the name reaches
// anywhere else. Leading "./" is not forgiven: the first component must be the skill's name itself.
std::optional<std::vector<std::string>> inner_components(std::string_view name) {
    if (name.find('\0') != std::string_view::npos || name.empty() || name.front() == '/') return std::nullopt;
    std::vector<std::string> parts;
    bool first = true;
    size_t start = 0;
    while (start <= name.size()) {
        size_t end = name.find('/', start);
        if (end == std::string_view::npos) end = name.size();
        std::string_view part = name.substr(start, end - start);
        start = end + 1;
        if (first) {
            if (part != skill_name) return std::nullopt;
            first = false;
            continue;
        }
        if (part.empty() || part == ".") continue;
        if (part == "..") return std::nullopt;
        parts.emplace_back(part);
    }
    return parts;
}

// Takes the staging folder away again unless the install put it in place.
struct StagingGuard {
    int folder;
    std::string name;
    bool armed = true;
    ~StagingGuard() {
        if (armed) (void)files::remove_tree_at(folder, name);
    }
};

Failure fetch(const std::string& url, const std::string& hash, std::string& bytes) {
    if (!is_allowed_url(url)) return fmt::format("the skill's address is not https: {}", url);
    net::HttpRequest request;
    request.url = url;
    request.timeout = fetch_time_limit;
    request.max_response_bytes = max_zip_bytes;
    request.refuse_declared_excess = true;
    auto answer = net::request(request);
    if (!answer) {
        if (answer.error() == "declared too large") return std::string("the skill's zip is too big");
        // The body is never read past the limit, so its full length stays unknown.
        if (answer.error() == "too large") return fmt::format("the skill's zip is over {} bytes", max_zip_bytes);
        return fmt::format("the skill's fetch: {}", answer.error());
    }
    if (answer->status < 200 || answer->status > 299)
        return fmt::format("the skill's fetch: HTTP {} from {}", answer->status, url);
    if (answer->body.size() > max_zip_bytes) return fmt::format("the skill's zip is {} bytes", answer->body.size());
    if (sha256_hex(answer->body) != hash) return fmt::format("the skill from {} is not of its sha256", url);
    bytes = std::move(answer->body);
    return std::nullopt;
}

// The cached zip of `hash`, when the skill cache holds one.
std::optional<std::string> cached_zip(const fs::path& claude_dir, const std::string& hash) {
    auto cache = claude_workdir::open_dir(claude_dir, "skills");
    if (!cache) return std::nullopt;
    auto bytes = files::read_regular_at(cache->get(), fmt::format("{}.zip", hash), max_zip_bytes);
    if (!bytes) return std::nullopt;
    return std::move(*bytes);
}

Failure keep_download(const fs::path& claude_dir, const std::string& hash, const std::string& bytes) {
    // The cache is opened from the data root down, never through a link at its name or above it, so that
    // its old entries are removed and the zip written only in the program's own folder.
    auto cache = claude_workdir::make_private_dir(claude_dir, "skills");
    if (!cache) return fmt::format("the skills' folder: {}", cache.error());
    if (auto names = files::names_in(cache->get()))
        for (const std::string& name : *names) ::unlinkat(cache->get(), name.c_str(), 0);
    if (auto written = state_file::write_whole_through_at(cache->get(), fmt::format("{}.zip", hash), bytes,
                                                          fmt::format(".{}.part", hash));
        !written)
        return fmt::format("the skill kept: {}", written.error());
    return std::nullopt;
}

// Unpacks into the open, empty staging folder, making every folder from the one above it: no link below the
// thread's folder is ever passed through.
Failure unpack(const std::string& bytes, int staging) {
    zip_error_t open_error;
    zip_error_init(&open_error);
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &open_error);
    if (source == nullptr) {
        std::string text = zip_error_strerror(&open_error);
        zip_error_fini(&open_error);
        return fmt::format("the skill's zip: {}", text);
    }
    std::unique_ptr<zip_t, ZipCloser> archive(zip_open_from_source(source, ZIP_RDONLY, &open_error));
    if (!archive) {
        zip_source_free(source);
        std::string text = zip_error_strerror(&open_error);
        zip_error_fini(&open_error);
        return fmt::format("the skill's zip: {}", text);
    }
    zip_error_fini(&open_error);
    zip_int64_t count = zip_get_num_entries(archive.get(), 0);
    if (count < 0) return fmt::format("the skill's zip: {}", zip_strerror(archive.get()));
    if (static_cast<size_t>(count) > max_entries) return fmt::format("the skill's zip has {} entries", count);

    size_t budget = max_unpacked_bytes;
    for (zip_uint64_t index = 0; index < static_cast<zip_uint64_t>(count); ++index) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), index, ZIP_FL_ENC_RAW, &stat) != 0 || (stat.valid & ZIP_STAT_NAME) == 0)
            return fmt::format("the skill's zip: {}", zip_strerror(archive.get()));
        std::string name = stat.name;
        auto parts = inner_components(name);
        if (!parts) return fmt::format("«{}» is out of the skill's folder", name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        if (zip_file_get_external_attributes(archive.get(), index, 0, &opsys, &attributes) != 0)
            return fmt::format("the skill's zip: {}", zip_strerror(archive.get()));
        if (opsys == ZIP_OPSYS_UNIX) {
            uint32_t mode = attributes >> 16;
            if ((mode & 0x8000) != 0 && (mode & 0x2000) != 0) return fmt::format("«{}» is a link", name);
        }
        fs::path inner;
        for (const auto& part : *parts) inner /= part;
        if (name.ends_with('/') || name.ends_with('\\')) {
            auto made = files::open_folders_at(staging, inner, 0777);
            if (!made) return fmt::format("«{}»: {}", name, made.error());
            continue;
        }
        if (parts->empty()) return fmt::format("«{}» is no file's name", name);
        std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(archive.get(), index, 0));
        if (!file) return fmt::format("the skill's zip: {}", zip_strerror(archive.get()));
        // Read one byte past the budget so that an entry that overflows it is seen without unpacking it.
        std::string data;
        std::array<char, 16384> chunk{};
        while (data.size() <= budget) {
            size_t want = std::min(chunk.size(), budget + 1 - data.size());
            zip_int64_t got = zip_fread(file.get(), chunk.data(), want);
            if (got < 0) return fmt::format("«{}»: {}", name, zip_file_strerror(file.get()));
            if (got == 0) break;
            data.append(chunk.data(), static_cast<size_t>(got));
        }
        if (data.size() > budget) return fmt::format("the skill unpacks past {} bytes", max_unpacked_bytes);
        budget -= data.size();
        auto folder = files::open_folders_at(staging, inner.parent_path(), 0777);
        if (!folder) return fmt::format("«{}»: {}", name, folder.error());
        if (auto failure = write_whole(folder->get(), parts->back(), data))
            return fmt::format("«{}»: {}", name, *failure);
    }
    return std::nullopt;
}

}  // namespace

bool is_allowed_url(std::string_view url) {
    if (url.starts_with("https://")) return true;
    if (!url.starts_with("http://")) return false;
    std::string_view rest = url.substr(7);
    for (std::string_view host :
         {std::string_view("localhost"), std::string_view("127.0.0.1"), std::string_view("[::1]")}) {
        if (!rest.starts_with(host)) continue;
        std::string_view after = rest.substr(host.size());
        if (after.empty() || after.front() == ':' || after.front() == '/') return true;
    }
    return false;
}

std::string sha256_hex(std::string_view bytes) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(digits[digest[i] >> 4]);
        hex.push_back(digits[digest[i] & 0x0f]);
    }
    return hex;
}

std::optional<std::string> install_skill(const fs::path& claude_dir, const fs::path& thread_dir, const Skill& skill) {
    std::string hash = utf8::ascii_lower(skill.sha256);
    if (!is_hash(hash)) return fmt::format("the skill's sha256 «{}» is not one", hash);

    // Everything below the thread's folder is the CLI's working folder, where a repository or the CLI's
    // tools may have put a link at ".claude" or "skills", and the CLI may reach the program's folders above
    // it: each folder, from the data root down, is opened from the one above it and never through a link, so
    // nothing outside the program's own folders is ever changed.
    auto thread = claude_workdir::open_dir(claude_dir, thread_dir.lexically_relative(claude_dir));
    if (!thread) return fmt::format("the thread's folder: {}", thread.error());
    const std::string mark = fmt::format(".{}.sha256", skill_name);
    const std::string staging = fmt::format(".{}.new", skill_name);
    if (auto dot = files::open_folder_at(thread->get(), ".claude", std::nullopt); dot) {
        // The mark lies in the CLI's working folder, where its tools may have put anything in its place.
        auto text = files::read_regular_at(dot->get(), mark, mark_max_bytes);
        auto skill_dir = files::open_folders_at(dot->get(), fs::path("skills") / skill_name, std::nullopt);
        struct stat status {};
        if (text && utf8::trim(*text) == hash && skill_dir &&
            ::fstatat(skill_dir->get(), "SKILL.md", &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            return std::nullopt;
    }

    std::string bytes;
    if (auto cached = cached_zip(claude_dir, hash); cached && sha256_hex(*cached) == hash) {
        bytes = std::move(*cached);
    } else {
        if (auto failure = fetch(skill.url, hash, bytes)) return failure;
        if (auto failure = keep_download(claude_dir, hash, bytes)) return failure;
    }

    auto dot = files::open_folder_at(thread->get(), ".claude", 0700);
    if (!dot) return fmt::format("the skills folder: {}", dot.error());
    auto skills = files::open_folder_at(dot->get(), "skills", 0700);
    if (!skills) return fmt::format("the skills folder: {}", skills.error());
    if (::fchmod(skills->get(), 0700) != 0) return fmt::format("the skills folder: {}", std::strerror(errno));
    // Afresh: what an earlier run or the CLI's tools left there (links among it) is not unpacked into.
    if (auto cleared = files::remove_tree_at(dot->get(), staging); !cleared)
        return fmt::format("the skill's folder: {}", cleared.error());
    if (::mkdirat(dot->get(), staging.c_str(), 0700) != 0)
        return fmt::format("the skill's folder: {}", std::strerror(errno));
    StagingGuard guard{dot->get(), staging};
    auto unpacking = files::open_folder_at(dot->get(), staging, std::nullopt);
    if (!unpacking) return fmt::format("the skill's folder: {}", unpacking.error());
    if (auto failure = unpack(bytes, unpacking->get())) return failure;
    unpacking->reset();

    if (auto removed = files::remove_tree_at(skills->get(), skill_name); !removed)
        return fmt::format("the skill's folder: {}", removed.error());
    if (::renameat(dot->get(), staging.c_str(), skills->get(), skill_name) != 0)
        return fmt::format("the skill's folder: {}", std::strerror(errno));
    guard.armed = false;
    if (auto failure = write_whole(dot->get(), mark, hash)) return fmt::format("the skill's mark: {}", *failure);
    return std::nullopt;
}

}  // namespace claude_workdir_skill
