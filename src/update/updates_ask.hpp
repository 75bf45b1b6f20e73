#pragma once
// The check that the person asks for: the menu item "check_updates" and the title-bar Update button call
// `check_now`, which answers at once and checks on the blocking pool.

#include <functional>

namespace updates_ask {

// Hands `run_asked_check` to the blocking pool and returns at once. Any thread (the menu's is the main one).
void check_now();

// One asked check: Idle or Failed checks (the check shows its answers); Downloading says so; a ready
// release is offered, or after a call when one is in progress.
void run_asked_check();

// Whether a call is in progress; the program's answer asks every window's web view. Never asked on the
// main thread. Unset: no call.
void set_call_probe(std::function<bool()> probe);
bool call_in_progress();

}  // namespace updates_ask
