#pragma once
// Questions asked from a thread other than the main one, which waits there for the person's answer. The
// dialog is the shell's confirmation (App::confirm_dialog), on the main loop; its `done` runs once, true only
// for the yes button, and a dialog that goes without an answer (closed, or taken down with its window or at
// the end) is a no. The end never waits on a person.

#include "platform/shell_fwd.hpp"

#include <string>

namespace shell {

// Asks on the window labelled `parent` (empty: none) and waits for the answer: no once the main loop has
// ended, before the dialog showed or while it shows; on the main thread itself, where waiting would keep the
// dialog from ever showing, no at once. Empty labels keep the toolkit's own OK and Cancel.
bool confirm_and_wait(App& app, const std::string& parent, const std::string& title, const std::string& text,
                      const std::string& yes_label = {}, const std::string& no_label = {});

}  // namespace shell
