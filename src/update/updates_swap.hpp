#pragma once
// The running bundle and its replacement. On this platform the bundle is the program's install folder as
// `cmake --install` lays it out: the executable in its bin/ folder and the marker file
// share/murmurly/bundle, which tells an install folder of its own from a shared prefix such as /usr.

#include "lib/launch.hpp"
#include "update/updates_flow.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <vector>
#include <optional>
#include <string_view>
#include <sys/types.h>

namespace updates_swap {

// The marker that makes an install folder a bundle, relative to the bundle.
inline constexpr std::string_view bundle_marker = "share/murmurly/bundle";

// The bundle that holds `executable`: its parent folder is named "bin" and the folder above it holds the
// marker. Anything else gives none.
std::optional<std::filesystem::path> bundle_of(const std::filesystem::path& executable);

// The running executable's path (/proc/self/exe), or none.
std::optional<std::filesystem::path> executable_path();

// The running bundle, or none.
std::optional<std::filesystem::path> app_bundle_path();

// Where a bundle stands: writable folder, a folder that needs an administrator on the temporary folder's
// volume, a folder that refuses writing on another volume, or not replaceable at all.
updates_flow::AppPlace place_of(const std::optional<std::filesystem::path>& bundle);
updates_flow::AppPlace can_replace_in_place();

// "." + the bundle's file name + "." + word + "-" + pid, beside the bundle.
std::filesystem::path sibling_path(const std::filesystem::path& bundle, std::string_view word, pid_t pid);

// Removes the old copies that earlier swaps left beside the bundle (folders and links whose names begin
// with "." + name + ".old-"); plain files are kept and every error is ignored.
void sweep_old_copies(const std::filesystem::path& bundle);

// Removes what an update that never finished left beside the bundle: the staging folders ("." + name +
// ".update-" + pid) of processes that no longer run, as a program killed while it swapped leaves them.
void sweep_unfinished_updates(const std::filesystem::path& bundle);

// ---- the swap at exit ----

// The entries of `folder` of one kind by their own status, a link never followed: directories are the
// bundles (links and files are not), regular files the executables.
std::expected<std::vector<std::filesystem::path>, std::string> entries_in(const std::filesystem::path& folder,
                                                                          std::filesystem::file_type kind);

// Unpacks a gzip-compressed tar from memory into `folder`. Refuses the whole archive for an entry whose
// path is absolute, holds ".." or lies beyond a link, one that is no file, folder or link (a device, a FIFO),
// a symbolic link that resolves outside its bundle folder (the archive's first folder of its path), by its
// own target or through other links of the archive, and a hard link to anything but a file unpacked before
// in the same bundle folder. Every entry keeps at most the permissions 0755: no set-user-id, set-group-id or
// sticky bit, writable by its owner only.
std::expected<void, std::string> unpack(std::string_view archive, const std::filesystem::path& folder);

// The executables of other processes that lie in the bundle's bin/ folder (read through /proc/*/exe). A child
// of `self` between its fork and its exec is `self` still, not another copy; a child that ran the bundle's
// program is one.
bool another_copy_runs(const std::filesystem::path& bundle, pid_t self);

struct SwapOptions {
    pid_t pid = 0;                                 // names the staging and old-copy folders
    std::chrono::milliseconds probe_limit{89000};  // a probe running longer is killed
};

// Unpacks the archive beside the bundle, checks the new bundle (one bundle folder with the marker, one
// executable, a probe start that exits 0) and swaps it in; the old bundle moves to the old-copy folder.
// On any failure the running bundle stays as it was and the staging folder is removed. Answers the new
// executable's file name.
std::expected<std::string, std::string> swap_bundle(const std::filesystem::path& bundle, std::string_view archive,
                                                    const SwapOptions& options);

// Starts a child that waits for process `pid` to end and then runs `executable`, with the flags of `launch`
// (a relaunch by itself starts the new copy in the background, and hidden unless its window was shown).
// Answers the failure's text.
std::expected<void, std::string> relaunch_after(pid_t pid, const std::filesystem::path& executable,
                                                lib::Launch launch = {});

// The run-event hook's work on the application's exit: swaps a Ready release in and relaunches when a
// relaunch was asked within 10 s. Every outcome is a log line.
void swap_at_exit();

}  // namespace updates_swap
