#pragma once
// The desktop's list of recently used files (paths::recent_files_file), which file managers and GTK's file
// choosers show: the program adds its finished downloads to it, and GTK reads it as its choosers are built.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace platform::recent_files {

// The list (its text; empty when there is none yet) with a finished download's file added, as GTK's own list
// adds one, and its oldest entries dropped past GTK's thousand; nothing when the text is no such list. It reads
// and writes no file and asks no GTK object, so it runs on any thread.
std::optional<std::string> with(std::string_view list, const std::filesystem::path& file);

// A folder of the program's own, where only it makes names: its path and its descriptor, which stays open for
// the run.
struct OwnFolder {
    std::filesystem::path path;
    int fd = -1;
};

// GTK's one recent manager, which each of its file choosers (the folder picker, the chooser of a page's file
// input) makes as it is built, whatever GTK's settings say. From this call on it never reads or writes the
// person's list: as the manager is made it is handed a private copy, in `folder`, of what `read` took from the
// list (its text, empty when there is none; nothing when what stands there may not be read). GTK reads that copy
// once, as it is made; whatever comes to stand at its name later is never read, and the copy goes at the
// program's end. When `read` takes nothing, or there is no folder, the manager has no list for the run (as when
// GTK cannot make its data folder) and GTK's choosers offer no recent files. Main loop, once, before the first
// file chooser; `read` is asked on the main loop.
void guard_choosers(std::function<std::optional<std::string>(const std::filesystem::path& list)> read,
                    std::optional<OwnFolder> folder);

}  // namespace platform::recent_files
