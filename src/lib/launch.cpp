/*
 * Picks the two start flags out of the program's arguments and keeps them in atomics for later
 * readers.
 */
#include "lib/launch.hpp"

#include <atomic>

namespace lib {
namespace {

std::atomic<bool> g_background{false};
std::atomic<bool> g_hidden{false};

}  // namespace

Launch read_launch(int argc, const char* const* argv) {
    Launch launch;
    // Begins after the program's own name; a flag must match whole, so "--hidden=1" is passed
    // over.
    for (int i = 1; i < argc && argv != nullptr; ++i) {
        if (argv[i] == nullptr) continue;
        std::string_view argument = argv[i];
        if (argument == background_flag) launch.background = true;
        if (argument == hidden_flag) launch.hidden = true;
    }
    return launch;
}

void set_launch(Launch launch) {
    g_background = launch.background;
    g_hidden = launch.hidden;
}

Launch launch() { return {g_background.load(), g_hidden.load()}; }

}  // namespace lib
