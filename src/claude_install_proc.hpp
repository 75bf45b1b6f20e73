#pragma once
// The agent runs' CLI chores that the link and the pairing call. Any thread.

namespace claude_install_proc {

// Switches the agent link back on (the kept `off` becomes false), saving only when that changed it.
void clear_off();

}  // namespace claude_install_proc
