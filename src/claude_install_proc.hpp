#pragma once
// The agent runs' CLI chores that the link and the pairing call. Any thread.

namespace claude_install_proc {

// Switches the agent link back on (the kept `off` becomes false), saving only when that changed it.
void clear_off();

// Asks for the agent status to be posted to the page and returns at once: a thread calls the status
// notifier, unless a post is pending already (requests are merged into it).
void post_status();

}  // namespace claude_install_proc
