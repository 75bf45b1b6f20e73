/*
 * Turns the agent link back on by editing the kept settings.
 */
#include "claude_install_proc.hpp"

#include "claude.hpp"

namespace claude_install_proc {

void clear_off() {
    claude::change_kept([](claude::Kept& kept) { kept.off = false; });
}

}  // namespace claude_install_proc
