#pragma once
// The program file a launch was started from. An update swaps the install folder while a launch may wait for
// the program it replaces: what decides that the launch should run the new build is the path the launch named
// and the file it runs, both taken at its start, never a name looked up again later (the folder the launch
// was started in may have moved aside by then, and a tool that runs the program, valgrind, is the process's
// executable). Any thread.

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::program_file {

// The path the launch named, made absolute against the folder it started in, and the identity of the file
// that runs.
struct Start {
    std::filesystem::path path;
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const Start&) const = default;
};

// The start of a launch that named `named` (as exec was handed it) from the folder `folder`, running the file
// of `device` and `inode`. None when a relative name has no folder to stand in.
std::optional<Start> start_of(std::string_view named, const std::filesystem::path& folder, dev_t device,
                              ino_t inode);

// The start's path when a file other than the one that runs stands there now (an update swapped it in): a
// regular file, followed through links as exec would. A path inside a folder that an update's swap moved
// aside (".<name>.old-<pid>", which a launch from inside the folder meets when the swap came before it
// looked) counts at the folder's own place: nothing runs from the moved-aside copy.
std::optional<std::filesystem::path> replaced(const Start& start);

// This process's start, taken the first time it is asked: the program's entry asks before anything else, so
// that a folder moved afterwards changes nothing of it.
const std::optional<Start>& this_start();

}  // namespace platform::program_file
