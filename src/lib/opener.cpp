#include "lib/opener.hpp"

#include "base/process.hpp"

#include <signal.h>
#include <sys/wait.h>

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

namespace opener {
namespace {

std::expected<process::Child, std::string> start_xdg_open(std::string argument) {
    process::Command command;
    command.program = "xdg-open";
    command.args = {std::move(argument)};
    command.new_session = true;
    return process::spawn(std::move(command));
}

// Waits for xdg-open's end up to the limit; one still running then is ended with its session.
std::expected<void, std::string> run_limited(std::string argument, std::chrono::milliseconds limit) {
    auto child = start_xdg_open(std::move(argument));
    if (!child) return std::unexpected("not_started");
    std::optional<int> status = child->wait_for(limit);
    if (!status) {
        child->signal_group(SIGKILL);
        child->wait();
        return std::unexpected("timeout");
    }
    if (WIFEXITED(*status) && WEXITSTATUS(*status) == 0) return {};
    return std::unexpected("failed");
}

class XdgOpener final : public platform::opener::Opener {
public:
    std::expected<void, std::string> open(const std::filesystem::path& path, std::chrono::milliseconds limit) override {
        return run_limited(path.string(), limit);
    }

    std::expected<void, std::string> reveal(const std::filesystem::path& path,
                                            std::chrono::milliseconds limit) override {
        if (platform::opener::show_items(path, limit)) return {};
        return run_limited(path.parent_path().string(), limit);
    }
};

}  // namespace

bool open_url(const std::string& url) {
    // "--" is not understood by xdg-open, so an address that looks like an option is never handed over.
    if (url.empty() || url.front() == '-') return false;
    auto child = start_xdg_open(url);
    if (!child) return false;
    // xdg-open may wait for the browser it starts: a thread of its own reaps it.
    process::reap_in_background(std::move(*child));
    return true;
}

void open_folder(const std::filesystem::path& folder, std::function<void(const std::string& why)> unopened) {
    auto child = start_xdg_open(folder.string());
    if (!child) {
        unopened(child.error());
        return;
    }
    process::reap_in_background(std::move(*child), [unopened = std::move(unopened)](int status) {
        // One ended by a signal was ended by the program's end or by someone else: it said nothing.
        if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
            unopened(fmt::format("xdg-open ended with status {}", WEXITSTATUS(status)));
    });
}

std::shared_ptr<platform::opener::Opener> system_opener() { return std::make_shared<XdgOpener>(); }

}  // namespace opener
