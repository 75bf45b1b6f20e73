#include "claude/link/claude_link_awake.hpp"

#include "lib/log.hpp"

#include <fmt/format.h>

namespace claude_link_awake {
namespace {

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
