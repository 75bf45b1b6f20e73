#pragma once
// Handing things to the person's chosen applications: an address to the browser or mail program, a file
// to its default application, a file shown in the file manager. Any thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

namespace platform::opener {

// Starts the system's opener (xdg-open) on `url` and does not wait for it. False when it could not start.
bool open_url(const std::string& url);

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

// The system's: xdg-open for open; the file manager's ShowItems over D-Bus for reveal, else xdg-open on
// the folder that holds the path. Openers run detached (a session of their own, output to /dev/null).
std::shared_ptr<Opener> system_opener();

}  // namespace platform::opener
