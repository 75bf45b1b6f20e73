#include "lib/downloads_word.hpp"

#include "base/files.hpp"
#include "base/origin.hpp"
#include "base/runtime.hpp"
#include "base/state_file.hpp"
#include "base/utf8.hpp"
#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/navigation.hpp"
#include "lib/opener.hpp"
#include "lib/page_scripts.hpp"
#include "lib/texts.hpp"
#include "platform/page_view.hpp"
#include "platform/paths.hpp"
#include "platform/recent_files.hpp"
#include "platform/shell.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace downloads_word {

namespace {

// An extension longer than this is part of the name, not a type worth keeping through a cut.
constexpr size_t extension_max_bytes = 16;

// The position of the extension's dot, or npos when the name has none worth keeping.
size_t extension_dot(std::string_view name) {
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || name.size() - dot > extension_max_bytes) {
        return std::string_view::npos;
    }
    return dot;
}

// `stem` + `tail`, the stem cut on a character boundary so that the whole fits `name_max_bytes`.
std::string fit(std::string_view stem, std::string_view tail) {
    size_t room = name_max_bytes > tail.size() ? name_max_bytes - tail.size() : 0;
    std::string out(utf8::cut(stem, room));
    out += tail;
    return out;
}

bool is_control(char32_t code) {
    return code < 0x20 || (code >= 0x7f && code < 0xa0) || code == 0x2028 || code == 0x2029;
}

}  // namespace

std::string safe_file_name(std::string_view suggested) {
    std::string clean;
    std::string text = utf8::lossy(suggested);
    for (size_t i = 0; i < text.size();) {
        utf8::Decoded decoded = utf8::decode_at(text, i);
        if (decoded.code == '/' || decoded.code == '\\') {
            clean += '_';
        } else if (!is_control(decoded.code)) {
            clean.append(text, i, decoded.length);
        }
        i += decoded.length;
    }
    std::string_view name = utf8::trim(clean);
    while (!name.empty() && name.front() == '.') name = utf8::trim(name.substr(1));
    if (name.empty()) return std::string(fallback_name);
    if (name.size() <= name_max_bytes) return std::string(name);
    size_t dot = extension_dot(name);
    if (dot == std::string_view::npos) return std::string(utf8::cut(name, name_max_bytes));
    return fit(name.substr(0, dot), name.substr(dot));
}

std::string numbered_name(std::string_view name, int n) {
    size_t dot = extension_dot(name);
    std::string_view stem = dot == std::string_view::npos ? name : name.substr(0, dot);
    std::string tail = " (" + std::to_string(n) + ")";
    if (dot != std::string_view::npos) tail += name.substr(dot);
    return fit(stem, tail);
}

std::filesystem::path Downloads::choose_destination(std::uint64_t download, const std::filesystem::path& folder,
                                                    std::string_view suggested) {
    std::string name = safe_file_name(suggested);
    std::lock_guard lock(m_mutex);
    auto taken = [&](const std::filesystem::path& path) {
        std::error_code error;
        if (std::filesystem::symlink_status(path, error).type() != std::filesystem::file_type::not_found) {
            return true;
        }
        return std::ranges::any_of(m_pending, [&](const auto& entry) { return entry.second.path == path; });
    };
    std::filesystem::path path = folder / name;
    // A folder holds finitely many names, so some number is free.
    for (int n = 2; taken(path); ++n) path = folder / numbered_name(name, n);
    m_pending[download] = {path, std::nullopt};
    return path;
}

std::expected<std::filesystem::path, std::string> Downloads::begin(std::uint64_t download,
                                                                   const std::filesystem::path& folder,
                                                                   std::string_view suggested) {
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    choose_destination(download, folder, suggested);
    // A file left by an earlier run under the same number is not this download's.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::filesystem::path part = folder / fmt::format(".murmurly-download-{}-{}.part", download, attempt);
        int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd >= 0) {
            ::close(fd);
            std::lock_guard lock(m_mutex);
            m_pending[download].part = part;
            return part;
        }
        if (errno != EEXIST) break;
    }
    std::lock_guard lock(m_mutex);
    m_pending[download].unwritable = true;
    return std::unexpected("the download folder takes no file");
}

std::optional<nlohmann::json> Downloads::finish(std::uint64_t download, bool ok, std::string_view label,
                                                std::string_view lang) {
    std::lock_guard lock(m_mutex);
    auto pending = m_pending.find(download);
    if (pending == m_pending.end()) return std::nullopt;
    std::filesystem::path path = std::move(pending->second.path);
    std::optional<std::filesystem::path> part = std::move(pending->second.part);
    if (pending->second.unwritable) ok = false;
    m_pending.erase(pending);
    if (part) {
        std::optional<std::filesystem::path> placed = ok ? place(*part, path) : std::nullopt;
        ok = placed.has_value();
        if (placed) path = *placed;
        std::error_code error;
        if (!ok) std::filesystem::remove(*part, error);
    }
    nlohmann::json detail = {
        {"id", nullptr}, {"name", utf8::lossy(path.filename().native())}, {"ok", ok}, {"lang", std::string(lang)}};
    if (ok) {
        std::string id = "dl-" + std::to_string(m_next++);
        m_finished.push_back({id, std::string(label), path});
        while (m_finished.size() > finished_kept) m_finished.pop_front();
        detail["id"] = id;
    }
    return detail;
}

std::optional<std::filesystem::path> Downloads::place(const std::filesystem::path& part,
                                                      const std::filesystem::path& path) {
    // The name was free when the download began; a file that took it since keeps it, and the download
    // takes the next free number.
    std::string name = path.filename().native();
    std::filesystem::path target = path;
    for (int n = 2; n < 10000; target = path.parent_path() / numbered_name(name, n++)) {
        bool pending = std::ranges::any_of(m_pending, [&](const auto& entry) { return entry.second.path == target; });
        if (pending) continue;
        if (::renameat2(AT_FDCWD, part.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
        if (errno != EEXIST) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> Downloads::registered(std::string_view label, std::string_view id) const {
    std::lock_guard lock(m_mutex);
    for (const FinishedDownload& entry : m_finished) {
        if (entry.id == id && entry.label == label) return entry.path;
    }
    return std::nullopt;
}

std::deque<FinishedDownload> Downloads::finished() const {
    std::lock_guard lock(m_mutex);
    return m_finished;
}

Downloads& downloads() {
    // Never destroyed: the shell's download signals may still arrive while the program ends.
    static auto* record = new Downloads();
    return *record;
}

namespace {

std::mutex poster_mutex;
Poster& poster() {
    static auto* slot = new Poster();  // read by the blocking pool until the process ends
    return *slot;
}

// The page learns of its download before the toast shows; the script's own leading comment is not sent.
// user-dirs.dirs holds a line for each of a handful of folders.
constexpr uint64_t user_dirs_max_bytes = 64 * 1024;

std::mutex recent_mutex;  // one change of the list at a time: each reads it, adds and writes it whole

// What stood at the list's name, or the list itself, is said once a run: each later download meets the same.
void tell_recent_skipped(const std::filesystem::path& list, const std::string& why) {
    static std::atomic<bool> told{false};
    if (told.exchange(true)) return;
    lib::log_line(fmt::format("recent files: {}: {}; downloads are not added to it", utf8::lossy(list.native()), why));
}

std::string word_script() {
    std::string_view script = lib::page_script("download_word");
    size_t start = script.find("(d) =>");
    return std::string(start == std::string_view::npos ? std::string_view() : script.substr(start));
}

}  // namespace

bool download_allowed(const platform::page_view::DownloadStart& start, std::string_view site) {
    if (start.gesture) return true;
    std::optional<origin::Origin> page = origin::of(site);
    if (!page) return false;
    // A blob: address names the origin of the document that made it; no Referer is sent for it.
    std::optional<origin::Origin> by =
        start.url.starts_with("blob:") ? origin::of(start.url) : origin::of(start.referrer);
    return by && *by == *page;
}

bool allow_page_download(const platform::page_view::DownloadStart& start) {
    std::optional<boost::urls::url> site = lib::main_page_url();
    if (download_allowed(start, site ? std::string_view(site->buffer()) : std::string_view())) return true;
    std::optional<origin::Origin> from = origin::of(start.url);
    std::string address = from ? origin::text(*from) : std::string(start.url.substr(0, start.url.find(':')) + ":");
    lib::log_line(fmt::format("download: refused {}: a frame started it without the person's click",
                              utf8::lossy(address)));
    return false;
}

std::optional<std::filesystem::path> start_download(std::uint64_t download, std::string_view suggested) {
    std::filesystem::path home = platform::paths::home_folder();
    // The desktop's file, read as our own: a pipe or a device there, or a file far larger than its few lines,
    // is no file.
    auto user_dirs = files::read_regular(platform::paths::user_dirs_file(home), user_dirs_max_bytes);
    std::filesystem::path folder = platform::paths::download_folder(home, user_dirs ? *user_dirs : std::string());
    auto part = downloads().begin(download, folder, suggested);
    if (!part) {
        lib::log_line(fmt::format("download: {}: {}", utf8::lossy(folder.native()), part.error()));
        return std::nullopt;
    }
    return *part;
}

namespace {

// The one rule for what stands at the list's name, told from the open file without reading it: the desktop's
// file is opened as our own state files are, never through a link (whatever one leads to is not the list),
// never waiting on a pipe or a device, and taken only at a list's size. None when nothing stands there.
std::expected<std::optional<files::Fd>, std::string> open_recent_list(const std::filesystem::path& list) {
    auto opened = files::open_regular(list, files::FinalLink::refuse);
    if (!opened) {
        struct stat status {};
        if (::lstat(list.c_str(), &status) != 0 && errno == ENOENT) return std::nullopt;
        return std::unexpected(opened.error());
    }
    struct stat status {};
    if (::fstat(opened->get(), &status) != 0) return std::unexpected(fmt::format("open: {}", std::strerror(errno)));
    if (static_cast<uint64_t>(status.st_size) > recent_list_max_bytes)
        return std::unexpected(fmt::format("larger than {} bytes", recent_list_max_bytes));
    return std::optional<files::Fd>(std::move(*opened));
}

}  // namespace

std::expected<std::string, std::string> read_recent_list(const std::filesystem::path& list) {
    auto opened = open_recent_list(list);
    if (!opened) return std::unexpected(opened.error());
    if (!*opened) return std::string();
    return files::read_whole(**opened, recent_list_max_bytes);
}

bool recent_list_readable(const std::filesystem::path& list) { return open_recent_list(list).has_value(); }

namespace {

// The folder of the copy of the list that GTK's choosers read: the program's own, below its cache folder, private
// (0700), opened without following a link, and emptied of what a run that ended without its exit (killed, or a
// crash) left there. One program runs on these folders at a time, and this is its start.
std::optional<platform::recent_files::OwnFolder> own_recent_folder() {
    const std::filesystem::path cache =
        platform::paths::app_cache_folder(platform::paths::home_folder(), std::string(lib::bundle_identifier));
    std::error_code made;
    std::filesystem::create_directories(cache, made);
    auto above = files::open_folder(cache);
    auto folder = above ? files::open_folder_at(above->get(), recent_copy_folder, 0700) : std::move(above);
    if (!folder || ::fchmod(folder->get(), 0700) != 0) {
        lib::log_line(fmt::format("recent files: no folder for GTK's copy of the list: {}",
                                  folder ? std::strerror(errno) : folder.error()));
        return std::nullopt;
    }
    if (auto names = files::names_in(folder->get()))
        for (const std::string& name : *names)
            if (auto removed = files::remove_tree_at(folder->get(), name); !removed)
                lib::log_line(fmt::format("recent files: {} left in {}: {}", name, recent_copy_folder, removed.error()));
    return platform::recent_files::OwnFolder{cache / recent_copy_folder, folder->release()};
}

}  // namespace

void guard_file_choosers() {
    platform::recent_files::guard_choosers(
        [](const std::filesystem::path& list) -> std::optional<std::string> {
            auto text = read_recent_list(list);
            return text ? std::optional<std::string>(std::move(*text)) : std::nullopt;
        },
        own_recent_folder());
}

void add_to_recent_files(const std::filesystem::path& file) {
    std::lock_guard lock(recent_mutex);
    std::filesystem::path list = platform::paths::recent_files_file(platform::paths::home_folder());
    auto text = read_recent_list(list);
    if (!text) return tell_recent_skipped(list, text.error());
    std::optional<std::string> added = platform::recent_files::with(*text, file);
    if (!added) return tell_recent_skipped(list, "not a list of recently used files");
    // The desktop's own file: never grown past what a reader here takes, or the next download would skip it.
    if (added->size() > recent_list_max_bytes)
        return tell_recent_skipped(list, fmt::format("{} bytes with the download, more than the {} read", added->size(),
                                                     recent_list_max_bytes));
    std::error_code error;
    std::filesystem::create_directories(list.parent_path(), error);
    auto written = state_file::write_whole(list, *added, "xbel.tmp");
    if (!written) tell_recent_skipped(list, written.error());
}

std::string download_word_call(const nlohmann::json& detail) {
    return "(" + word_script() + ")(" + detail.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + ");";
}

void tell_page_download_finished(shell::App& app, std::uint64_t download, const std::string& label, bool ok) {
    std::optional<nlohmann::json> detail = downloads().finish(download, ok, label, lib::ui_language());
    if (!detail) return;
    if ((*detail)["ok"].get<bool>())
        if (auto file = downloads().registered(label, (*detail)["id"].get<std::string>()))
            runtime::post_blocking([file = *file] { add_to_recent_files(file); });
    shell::Window* window = app.window(label);
    if (window == nullptr) return;
    window->evaluate_script(download_word_call(*detail));
    bool in_front = platform::page_view::is_active(*window) && !platform::page_view::is_minimized(*window);
    if (!(*detail)["ok"].get<bool>() || in_front) return;
    auto post = download_notification((*detail)["id"].get<std::string>(), (*detail)["name"].get<std::string>());
    runtime::post_blocking([post = std::move(post)] {
        Poster send;
        {
            std::lock_guard lock(poster_mutex);
            send = poster();
        }
        if (send) send(post);
    });
}

void set_poster(Poster send) {
    std::lock_guard lock(poster_mutex);
    poster() = std::move(send);
}

platform::notifications::NotificationPost download_notification(const std::string& id, const std::string& name) {
    platform::notifications::NotificationPost post;
    post.identifier = id;
    post.title = std::string(lib::tr("download.done"));
    post.body = name;
    post.category = "download";
    post.silent = true;
    return post;
}

void reveal_download(std::string_view label, std::string_view id) {
    std::optional<std::filesystem::path> path = downloads().registered(label, id);
    if (!path) return;
    constexpr auto limit = std::chrono::seconds(10);
    auto opener = ::opener::system_opener();
    std::error_code error;
    if (std::filesystem::exists(*path, error)) (void)opener->reveal(*path, limit);
    else (void)opener->open(path->parent_path(), limit);
}

void register_commands() {
    lib::register_command(
        "download_reveal", {.read = [](const shell::Invoke& invoke) -> lib::ArgumentsRead {
            auto id = invoke.text("id");
            if (!id) return std::unexpected(id.error());
            return [id = *id](const lib::AppContext&, const shell::Invoke& call) {
                runtime::post_blocking([label = call.window_label, id] { reveal_download(label, id); });
                call.responder.resolve(nullptr);
            };
        }});
}

}  // namespace downloads_word
