#include "claude/link/claude_link_awake.hpp"

#include "base/process.hpp"
#include "lib/log.hpp"

#include <signal.h>

#include <optional>

#include <fmt/format.h>

namespace claude_link_awake {
namespace {

// systemd-inhibit holds the lock while its command runs; `tail --pid` is that command and ends with the
// watched process. Both run in a process group of their own so that killing the group ends both.
class SystemdInhibitor final : public platform::keep_awake::Inhibitor {
public:
    explicit SystemdInhibitor(process::Child child) : m_child(std::move(child)) {}
    ~SystemdInhibitor() override {
        // Dropped without a kill, it still ends with its watched process; someone must reap it then.
        if (m_child) process::reap_in_background(std::move(*m_child));
    }
    void kill_and_wait() override {
        if (!m_child) return;
        m_child->signal_group(SIGKILL);
        m_child->wait();
        m_child.reset();
    }

private:
    std::optional<process::Child> m_child;
};

class SystemdKeepAwake final : public platform::keep_awake::KeepAwake {
public:
    std::expected<std::unique_ptr<platform::keep_awake::Inhibitor>, std::string> start(uint32_t pid) override {
        process::Command command;
        command.program = "systemd-inhibit";
        command.args = {"--what=idle:sleep",
                        "--who=Murmurly",
                        "--why=An agent turn runs",
                        "--mode=block",
                        "tail",
                        "--pid=" + std::to_string(pid),
                        "-f",
                        "/dev/null"};
        command.new_group = true;
        auto child = process::spawn(std::move(command));
        if (!child) return std::unexpected(std::string("not started"));
        return std::make_unique<SystemdInhibitor>(std::move(*child));
    }
};

struct Layer {
    std::mutex mutex;
    std::shared_ptr<platform::keep_awake::KeepAwake> layer;
};

Layer& layer() {
    static Layer* instance = new Layer;  // read by session threads until the process ends
    return *instance;
}

}  // namespace

locked::Locked<KeepAwake> lock_awake() {
    static auto* mutex = new std::mutex;
    static auto* awake = new KeepAwake;  // entries outlive every session thread
    return locked::Locked<KeepAwake>(*mutex, *awake);
}

std::shared_ptr<platform::keep_awake::KeepAwake> system_keep_awake() {
    static auto instance = std::make_shared<SystemdKeepAwake>();
    return instance;
}

void setup(std::shared_ptr<platform::keep_awake::KeepAwake> replacement) {
    std::lock_guard lock(layer().mutex);
    layer().layer = std::move(replacement);
}

std::expected<std::unique_ptr<platform::keep_awake::Inhibitor>, std::string> start_caffeinate(uint32_t pid) {
    std::shared_ptr<platform::keep_awake::KeepAwake> chosen;
    {
        std::lock_guard lock(layer().mutex);
        chosen = layer().layer;
    }
    auto child = chosen ? chosen->start(pid)
                        : std::expected<std::unique_ptr<platform::keep_awake::Inhibitor>, std::string>(
                              std::unexpected(std::string("no keep-awake layer")));
    lib::log_line(fmt::format("claude: the Mac kept awake for a session's turn ({})",
                              child ? "caffeinate" : "caffeinate did not start"));
    return child;
}

}  // namespace claude_link_awake
