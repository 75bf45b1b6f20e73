#include "update/updates_swap.hpp"

#include "base/files.hpp"
#include "base/process.hpp"
#include "base/temp_folder.hpp"
#include "lib/log.hpp"
#include "update/updates_offer.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <sys/wait.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <map>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace updates_swap {
namespace {

namespace fs = std::filesystem;

bool has_zero_byte(const fs::path& path) { return path.native().find('\0') != std::string::npos; }

}  // namespace

std::optional<fs::path> bundle_of(const fs::path& executable) {
    fs::path bin = executable.parent_path();
    if (bin.filename() != "bin") return std::nullopt;
    fs::path bundle = bin.parent_path();
    if (bundle.empty() || bundle == bundle.root_path()) return std::nullopt;
    std::error_code error;
    if (!fs::is_regular_file(bundle / bundle_marker, error)) return std::nullopt;
    return bundle;
}

std::optional<fs::path> executable_path() {
    std::error_code error;
    fs::path path = fs::read_symlink("/proc/self/exe", error);
    if (error || path.empty()) return std::nullopt;
    return path;
}

std::optional<fs::path> app_bundle_path() {
    auto executable = executable_path();
    if (!executable) return std::nullopt;
    return bundle_of(*executable);
}

updates_flow::AppPlace place_of(const std::optional<fs::path>& bundle) {
    using updates_flow::AppPlace;
    if (!bundle || !bundle->has_parent_path() || has_zero_byte(bundle->parent_path())) return AppPlace::ReadOnly;
    fs::path parent = bundle->parent_path();
    bool read_only_volume = true;
    if (!has_zero_byte(*bundle)) {
        struct statvfs volume {};
        if (::statvfs(bundle->c_str(), &volume) == 0) read_only_volume = (volume.f_flag & ST_RDONLY) != 0;
    }
    enum class Access { writable, denied, unusable } access = Access::unusable;
    if (::access(parent.c_str(), W_OK | X_OK) == 0) access = Access::writable;
    else if (errno == EPERM || errno == EACCES) access = Access::denied;
    struct stat bundle_stat {
    }, tmp_stat{};
    bool same_volume = ::stat(bundle->c_str(), &bundle_stat) == 0 &&
                       ::stat(temp_folder::root().c_str(), &tmp_stat) == 0 && bundle_stat.st_dev == tmp_stat.st_dev;
    if (read_only_volume) return AppPlace::ReadOnly;
    if (access == Access::writable) return AppPlace::InPlace;
    if (access == Access::denied) return same_volume ? AppPlace::NeedsAdmin : AppPlace::OtherVolume;
    return AppPlace::ReadOnly;
}

updates_flow::AppPlace can_replace_in_place() { return place_of(app_bundle_path()); }

fs::path sibling_path(const fs::path& bundle, std::string_view word, pid_t pid) {
    return bundle.parent_path() /
           ("." + bundle.filename().string() + "." + std::string(word) + "-" + std::to_string(pid));
}

namespace {

// Removes each sibling of the bundle whose name is ".<bundle>.<word>-<rest>" and for which `may_go(rest)`
// holds: a link itself (never what it points at), a folder with all it holds.
void sweep_siblings(const fs::path& bundle, std::string_view word,
                    const std::function<bool(const std::string& rest)>& may_go) {
    if (!bundle.has_parent_path() || bundle.filename().empty()) return;
    const std::string prefix = "." + bundle.filename().string() + "." + std::string(word) + "-";
    std::error_code error;
    fs::directory_iterator entries(bundle.parent_path(), error);
    if (error) return;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return;
        const fs::path& entry = it->path();
        const std::string name = entry.filename().string();
        if (!name.starts_with(prefix) || !may_go(name.substr(prefix.size()))) continue;
        std::error_code kind_error;
        fs::file_status kind = fs::symlink_status(entry, kind_error);
        if (kind_error) continue;
        // A folder goes with what it holds even where an older copy left one its owner may not list or
        // change (an archive's folder of mode 0000 or 0111, unpacked as it came).
        if (fs::is_symlink(kind) || fs::is_directory(kind)) (void)files::remove_tree(entry);
    }
}

}  // namespace

void sweep_old_copies(const fs::path& bundle) {
    sweep_siblings(bundle, "old", [](const std::string&) { return true; });
}

void sweep_unfinished_updates(const fs::path& bundle) {
    sweep_siblings(bundle, "update", [](const std::string& pid) {
        // The pid in the name; a process that still runs with it may be swapping now.
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
        std::error_code gone_error;
        return !fs::exists(fs::path("/proc") / pid, gone_error) && !gone_error;
    });
}

namespace {

// A path inside the archive that stays inside the folder it unpacks into: relative, no "..".
bool stays_inside(std::string_view path) {
    if (path.empty() || path.front() == '/') return false;
    for (const auto& part : fs::path(path))
        if (part == "..") return false;
    return true;
}

// A path of the archive as its pieces, "." and empty pieces left out; the first piece is the bundle folder.
using PathPieces = std::vector<std::string>;

PathPieces pieces_of(std::string_view path) {
    PathPieces pieces;
    for (const auto& piece : fs::path(path)) {
        std::string text = piece.string();
        if (text.empty() || text == "." || text == "/") continue;
        pieces.push_back(std::move(text));
    }
    return pieces;
}

std::string joined(const PathPieces& pieces, size_t count) {
    std::string text;
    for (size_t at = 0; at < count && at < pieces.size(); ++at) {
        if (at > 0) text += '/';
        text += pieces[at];
    }
    return text;
}

// The kernel gives up on a path after 40 links; a chain that long in an install folder is no bundle.
constexpr int link_hops_limit = 40;

// What the archive has put into the staging folder so far, by path: folders, files and the symbolic
// links' targets. Entries never pass through a link (the writer would follow it), so this is what the
// folder holds.
struct Unpacked {
    enum class Kind { folder, file, link };
    std::map<std::string, Kind> kinds;
    std::map<std::string, std::string> links;

    // Follows `target` from the folder `at` as the kernel would, through the links unpacked so far: none
    // when it is absolute, climbs above the bundle folder (the first piece) or runs through too many links.
    std::optional<PathPieces> resolve(PathPieces at, std::string_view target, int& hops) const {
        if (target.empty() || target.front() == '/' || at.empty()) return std::nullopt;
        for (const auto& piece : fs::path(target)) {
            std::string part = piece.string();
            if (part.empty() || part == ".") continue;
            if (part == "..") {
                if (at.size() <= 1) return std::nullopt;
                at.pop_back();
                continue;
            }
            at.push_back(std::move(part));
            auto link = links.find(joined(at, at.size()));
            if (link == links.end()) continue;
            if (++hops > link_hops_limit) return std::nullopt;
            at.pop_back();
            auto through = resolve(std::move(at), link->second, hops);
            if (!through) return std::nullopt;
            at = std::move(*through);
        }
        return at;
    }

    // Whether the link at `path` names a place inside its own bundle folder.
    bool link_stays_inside(const PathPieces& path, std::string_view target) const {
        if (path.size() < 2) return false;  // a link beside the bundle folder is no part of it
        int hops = 0;
        return resolve(PathPieces(path.begin(), path.end() - 1), target, hops).has_value();
    }

    // The folder above `path` that is a link, if any: the writer must never be asked to go through one.
    bool passes_a_link(const PathPieces& path) const {
        for (size_t count = 1; count < path.size(); ++count)
            if (links.contains(joined(path, count))) return true;
        return false;
    }
};

// Only what an install folder holds: files, folders and symbolic links; a hard link is a file.
bool is_installable(archive_entry* entry) {
    mode_t type = archive_entry_filetype(entry);
    if (archive_entry_hardlink(entry) != nullptr) return type == AE_IFREG || type == 0;
    return type == AE_IFREG || type == AE_IFDIR || type == AE_IFLNK;
}

// The permissions an unpacked entry keeps: no set-user-id, set-group-id or sticky bit, and nobody but its
// owner may write to it, whatever the archive says. Whoever installs (root among them) owns every entry,
// so a bit that lets another user's program run as that owner or change the program never lands.
constexpr mode_t installed_permissions = 0755;
// What a folder always keeps: its owner lists, enters and changes it, so that whoever installed can remove
// a refused staging or an old copy as their own user, whatever mode the archive gave the folder.
constexpr mode_t folder_owner_permissions = 0700;

struct ArchiveReader {
    archive* handle = archive_read_new();
    ~ArchiveReader() { archive_read_free(handle); }
};
struct ArchiveWriter {
    archive* handle = archive_write_disk_new();
    ~ArchiveWriter() { archive_write_free(handle); }
};

std::string archive_error(archive* handle, std::string_view fallback) {
    const char* text = archive_error_string(handle);
    return text != nullptr ? std::string(text) : std::string(fallback);
}

}  // namespace

std::expected<std::vector<fs::path>, std::string> entries_in(const fs::path& folder, fs::file_type kind) {
    std::error_code error;
    std::vector<fs::path> found;
    fs::directory_iterator entries(folder, error);
    if (error) return std::unexpected(error.message());
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return std::unexpected(error.message());
        std::error_code kind_error;
        if (fs::symlink_status(it->path(), kind_error).type() == kind && !kind_error) found.push_back(it->path());
    }
    return found;
}

std::expected<void, std::string> unpack(std::string_view bytes, const fs::path& folder) {
    ArchiveReader reader;
    ArchiveWriter writer;
    if (reader.handle == nullptr || writer.handle == nullptr) return std::unexpected("no archive reader");
    archive_read_support_filter_gzip(reader.handle);
    archive_read_support_format_tar(reader.handle);
    // Each entry's own path is checked below and then placed under the folder, which makes it absolute; the
    // writer still refuses ".." and writing through a link.
    archive_write_disk_set_options(writer.handle, ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                      ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                      ARCHIVE_EXTRACT_SECURE_NODOTDOT);
    if (archive_read_open_memory(reader.handle, bytes.data(), bytes.size()) != ARCHIVE_OK)
        return std::unexpected(archive_error(reader.handle, "the archive does not open"));
    Unpacked unpacked;
    for (;;) {
        archive_entry* entry = nullptr;
        int read = archive_read_next_header(reader.handle, &entry);
        if (read == ARCHIVE_EOF) break;
        if (read != ARCHIVE_OK) return std::unexpected(archive_error(reader.handle, "the archive is damaged"));
        const char* name = archive_entry_pathname(entry);
        std::string path = name != nullptr ? name : "";
        while (path.starts_with("./")) path.erase(0, 2);
        if (path.empty() || path == ".") continue;
        if (!stays_inside(path)) return std::unexpected(fmt::format("the archive's entry {} leaves the folder", path));
        if (!is_installable(entry))
            return std::unexpected(fmt::format("the archive's entry {} is not a file, folder or link", path));
        PathPieces pieces = pieces_of(path);
        if (pieces.empty()) continue;
        if (unpacked.passes_a_link(pieces))
            return std::unexpected(fmt::format("the archive's entry {} lies beyond a link", path));
        const std::string key = joined(pieces, pieces.size());
        Unpacked::Kind kind = archive_entry_filetype(entry) == AE_IFDIR   ? Unpacked::Kind::folder
                              : archive_entry_filetype(entry) == AE_IFLNK ? Unpacked::Kind::link
                                                                          : Unpacked::Kind::file;
        if (auto known = unpacked.kinds.find(key);
            known != unpacked.kinds.end() && (known->second != Unpacked::Kind::folder || kind != known->second))
            return std::unexpected(fmt::format("the archive's entry {} comes twice", path));
        if (const char* hard = archive_entry_hardlink(entry)) {
            std::string target = hard;
            while (target.starts_with("./")) target.erase(0, 2);
            PathPieces target_pieces = pieces_of(target);
            // Only a file the archive unpacked before, in the same bundle: a hard link to a symbolic link
            // would be that link again in another folder, where its target means something else.
            auto known = unpacked.kinds.find(joined(target_pieces, target_pieces.size()));
            if (!stays_inside(target) || target_pieces.empty() || target_pieces.front() != pieces.front() ||
                known == unpacked.kinds.end() || known->second != Unpacked::Kind::file)
                return std::unexpected(fmt::format("the archive's link {} leaves the folder", path));
            archive_entry_copy_hardlink(entry, (folder / target).c_str());
        }
        if (kind == Unpacked::Kind::link) {
            const char* soft = archive_entry_symlink(entry);
            std::string target = soft != nullptr ? soft : "";
            if (!unpacked.link_stays_inside(pieces, target))
                return std::unexpected(fmt::format("the archive's link {} leaves the folder", path));
            unpacked.links[key] = target;
        }
        for (size_t count = 1; count < pieces.size(); ++count)
            unpacked.kinds.try_emplace(joined(pieces, count), Unpacked::Kind::folder);
        unpacked.kinds[key] = kind;
        mode_t permissions = archive_entry_perm(entry) & installed_permissions;
        if (kind == Unpacked::Kind::folder) permissions |= folder_owner_permissions;
        archive_entry_set_perm(entry, permissions);
        archive_entry_copy_pathname(entry, (folder / path).c_str());
        if (archive_write_header(writer.handle, entry) != ARCHIVE_OK)
            return std::unexpected(archive_error(writer.handle, "an entry cannot be written"));
        const void* block = nullptr;
        size_t size = 0;
        la_int64_t offset = 0;
        for (;;) {
            int data = archive_read_data_block(reader.handle, &block, &size, &offset);
            if (data == ARCHIVE_EOF) break;
            if (data != ARCHIVE_OK) return std::unexpected(archive_error(reader.handle, "the archive is damaged"));
            if (archive_write_data_block(writer.handle, block, size, offset) != ARCHIVE_OK)
                return std::unexpected(archive_error(writer.handle, "an entry cannot be written"));
        }
        if (archive_write_finish_entry(writer.handle) != ARCHIVE_OK)
            return std::unexpected(archive_error(writer.handle, "an entry cannot be written"));
    }
    if (archive_write_close(writer.handle) != ARCHIVE_OK)
        return std::unexpected(archive_error(writer.handle, "the unpacked files cannot be finished"));
    // A link that stayed inside when it came may leave through a link that came after it.
    for (const auto& [path, target] : unpacked.links)
        if (!unpacked.link_stays_inside(pieces_of(path), target))
            return std::unexpected(fmt::format("the archive's link {} leaves the folder", path));
    return {};
}

namespace {

// The kernel's mark of a process that was forked and has not called exec since (PF_FORKNOEXEC in the task's
// flags): it still runs its parent's image, whatever it is about to become.
constexpr unsigned long forked_without_exec = 0x40;

// What /proc/<pid>/stat says of the process whose /proc folder is given: its parent and whether it is still
// the image of that parent, between its fork and its exec (none when it cannot be read). The fields are read
// after the name, which may hold spaces and parentheses.
struct Lineage {
    pid_t parent = 0;
    bool before_exec = false;
};

std::optional<Lineage> lineage_of(const fs::path& process) {
    std::ifstream in(process / "stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t name_end = stat.rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    char state = 0;
    long parent = 0;
    unsigned long flags = 0;
    if (std::sscanf(stat.c_str() + name_end + 1, " %c %ld %*d %*d %*d %*d %lu", &state, &parent, &flags) != 3)
        return std::nullopt;
    return Lineage{static_cast<pid_t>(parent), (flags & forked_without_exec) != 0};
}

}  // namespace

bool another_copy_runs(const fs::path& bundle, pid_t self) {
    std::error_code error;
    fs::path canonical = fs::canonical(bundle, error);
    if (error) canonical = bundle;
    fs::path bin = canonical / "bin";
    fs::directory_iterator entries("/proc", error);
    if (error) return false;
    for (auto it = entries; it != fs::directory_iterator(); it.increment(error)) {
        if (error) return false;
        std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        long pid = std::strtol(name.c_str(), nullptr, 10);
        if (pid < 1 || pid == self) continue;
        std::error_code link_error;
        fs::path executable = fs::read_symlink(it->path() / "exe", link_error);
        if (link_error || executable.parent_path() != bin) continue;
        // A spawn of this copy between its fork and its exec still shows this copy's executable: it is this
        // copy, whatever it then runs. A child that has run the bundle's program is another copy, as any is.
        const std::optional<Lineage> lineage = lineage_of(it->path());
        if (lineage && lineage->parent == self && lineage->before_exec) continue;
        return true;
    }
    return false;
}

std::expected<std::string, std::string> swap_bundle(const fs::path& bundle, std::string_view archive,
                                                    const SwapOptions& options) {
    if (!bundle.has_parent_path() || bundle.filename().empty()) return std::unexpected("no bundle");
    fs::path staging = sibling_path(bundle, "update", options.pid);
    std::error_code error;
    (void)files::remove_tree(staging);
    if (!fs::create_directory(staging, error) || error)
        return std::unexpected(error ? error.message() : std::string("the staging folder exists"));
    auto fail = [&](std::string text) -> std::expected<std::string, std::string> {
        (void)files::remove_tree(staging);
        return std::unexpected(std::move(text));
    };
    if (auto unpacked = unpack(archive, staging); !unpacked) return fail(unpacked.error());
    auto bundles = entries_in(staging, fs::file_type::directory);
    if (!bundles) return fail(bundles.error());
    if (bundles->size() != 1) return fail(fmt::format("{} bundles in the archive", bundles->size()));
    fs::path fresh = bundles->front();
    if (!fs::is_regular_file(fresh / bundle_marker, error)) return fail("the new bundle is not an install folder");
    auto executables = entries_in(fresh / "bin", fs::file_type::regular);
    if (!executables) return fail(executables.error());
    if (executables->size() != 1) return fail(fmt::format("{} executables in the new bundle", executables->size()));
    fs::path executable = executables->front();

    process::Command probe;
    probe.program = executable;
    probe.environment = process::persons_environment();
    process::set_variable(*probe.environment, "MURMURLY_UPDATE_PROBE", "1");
    // In a group of its own: a probe that hangs is ended with whatever it started.
    probe.new_group = true;
    auto started = process::spawn(probe);
    if (!started) return fail(started.error());
    std::optional<int> status = started->wait_for(options.probe_limit);
    if (!status) {
        started->signal_group(SIGKILL);
        started->wait();
        return fail(process::waits_hurried() ? "the program's end was hurried" : "the new bundle's probe did not end");
    }
    if (!WIFEXITED(*status) || WEXITSTATUS(*status) != 0) {
        std::string ended = WIFEXITED(*status) ? fmt::format("exit status: {}", WEXITSTATUS(*status))
                                               : fmt::format("signal: {}", WTERMSIG(*status));
        return fail(fmt::format("the new bundle's probe ended: {}", ended));
    }

    fs::path old = sibling_path(bundle, "old", options.pid);
    fs::rename(bundle, old, error);
    if (error) return fail(error.message());
    fs::rename(fresh, bundle, error);
    if (error) {
        std::error_code ignored;
        fs::rename(old, bundle, ignored);
        return fail(error.message());
    }
    (void)files::remove_tree(staging);
    return executable.filename().string();
}

std::expected<void, std::string> relaunch_after(pid_t pid, const fs::path& executable, lib::Launch launch) {
    process::Command command;
    command.program = "/bin/sh";
    // The script is fixed; the process id, the program and its flags travel as its arguments, never inside it.
    command.args = {"-c", "while /bin/kill -0 \"$0\" 2>/dev/null; do /bin/sleep 0.2; done; exec \"$@\"",
                    std::to_string(pid), executable.string()};
    if (launch.background) command.args.emplace_back(lib::background_flag);
    if (launch.hidden) command.args.emplace_back(lib::hidden_flag);
    command.new_group = true;
    auto child = process::spawn(std::move(command));
    if (!child) return std::unexpected(child.error());
    process::release(std::move(*child));
    return {};
}

void swap_at_exit() {
    using namespace std::chrono_literals;
    using Kind = updates_flow::UpdateState::Kind;
    auto now = updates_flow::clock().steady_now();
    std::optional<std::string> asked_version;
    if (auto record = updates_flow::relaunch_record(); record && now - record->at <= 10s)
        asked_version = record->version;

    auto bundle = app_bundle_path();
    auto running = executable_path();
    std::string executable_name = running ? running->filename().string() : std::string();
    updates_flow::UpdateState state = updates_flow::state_snapshot();
    if (state.kind == Kind::Ready) {
        if (auto staged = updates_flow::take_staged(asked_version.value_or(state.version))) {
            const std::string& version = staged->release.version;
            updates_flow::AppPlace place = place_of(bundle);
            if (!bundle || place != updates_flow::AppPlace::InPlace) {
                lib::log_line(fmt::format("update {} not installed as the app ended: the app is {} now", version,
                                          updates_flow::place_name(place)));
            } else if (another_copy_runs(*bundle, ::getpid())) {
                lib::log_line(
                    fmt::format("update {} not installed as the app ended: another copy of it runs", version));
            } else {
                SwapOptions options;
                options.pid = ::getpid();
                auto swapped = swap_bundle(*bundle, staged->archive, options);
                if (swapped) {
                    executable_name = *swapped;
                    lib::log_line(fmt::format("update {} installed as the app ended", version));
                } else {
                    lib::log_line(
                        fmt::format("update {} install failed as the app ended: {}", version, swapped.error()));
                }
            }
        }
    }
    auto asked_at = updates_flow::relaunch_asked_at();
    if (!asked_at || now - *asked_at > 10s || !bundle || executable_name.empty()) return;
    lib::Launch launch{updates_offer::open_in_background(), updates_offer::open_hidden()};
    if (auto started = relaunch_after(::getpid(), *bundle / "bin" / executable_name, launch); !started)
        lib::log_line(fmt::format("update relaunch failed: {}", started.error()));
}

}  // namespace updates_swap
