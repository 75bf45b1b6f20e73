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

// GTK's one recent manager, which each of its file choosers (the folder picker, the chooser of a page's file
// input) makes as it is built, whatever GTK's settings say. From this call on it never reads or writes the
// person's list: as the manager is made it is handed a private copy of what `read` took from the list (its
// text, empty when there is none; nothing when what stands there may not be read), and it reads, watches and
// writes that copy alone, to the program's end, when the copy goes. When `read` takes nothing the manager has no
// list for the run (as when GTK cannot make its data folder) and GTK's choosers offer no recent files. Main
// loop, once, before the first file chooser; `read` is asked on the main loop.
void guard_choosers(std::function<std::optional<std::string>(const std::filesystem::path& list)> read);

}  // namespace platform::recent_files
