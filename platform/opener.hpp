#pragma once
// Handing things to the person's chosen applications: an address to the browser or mail program, a file
// to its default application, a file shown in the file manager. The system's opener starts xdg-open, a
// child process of the program's (opener, in lib). Any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::opener {

// Shows the path selected in the file manager through the freedesktop FileManager1 interface on the session
// bus. False when no file manager answered within the limit (none on the bus, or no bus).
bool show_items(const std::filesystem::path& path, std::chrono::milliseconds limit);

// Each call blocks for at most the given limit.
class Opener {
public:
    virtual ~Opener() = default;
    // Hands the path to the default application; fails when the opener could not start, failed, or was
    // still running at the limit (then it is ended).
    virtual std::expected<void, std::string> open(const std::filesystem::path& path,
                                                  std::chrono::milliseconds limit) = 0;
    // Shows the path selected in the file manager, under the same rules.
    virtual std::expected<void, std::string> reveal(const std::filesystem::path& path,
                                                    std::chrono::milliseconds limit) = 0;
};

}  // namespace platform::opener
