#pragma once
// A dialog whose weighty answer is given only on purpose, while its safe answer is never held back: keys a
// person types into a page, and clicks aimed at it, as the dialog comes up over it grant nothing, and a person
// who wants the dialog gone has it gone at once. Private to the GTK shell. Main loop.

#include <gtk/gtk.h>

#include <string>

namespace shell::deliberate_answer {

// What the dialog tells a person and a screen reader about the weighty answer. "{key}" in `how` and `refused`
// stands for the key of its chord: the first letter of the weighty button's label, pressed with Alt.
struct Says {
    std::string waits;    // while a press would count for nothing yet, on the weighty button's description
    std::string how;      // the only ways to it, on the dialog and on the weighty button's description
    std::string refused;  // said on the dialog at once when a press meant for the weighty answer was refused
};

// Guards `dialog` before it shows and before its owner hears its "response"; `safe` and `weighty` are its two
// answers' buttons. Every press of a key (a modifier alone aside) or a mouse button in the dialog starts a quiet
// second again, whether it counted or not; a press counts only when it comes that second after the dialog
// showed and after the press before it. The weighty answer stands for two acts only, its press counted:
// - its chord, Alt and the first letter of `weighty`'s label (its mnemonic), wherever the focus stands;
// - a click on `weighty` whose press came a second or more after the pointer's own motion brought it onto
//   `weighty`, as the dialog stood at that motion, where it stayed since, with no press between the press and
//   its release. A dialog that comes or moves under a resting pointer brings nobody onto it.
// Tab, the arrows, Space, Return and Enter never answer it: Return, Enter and Escape answer `safe` wherever the
// focus stands, and Space on `weighty` is refused. A refused press on `weighty` or its chord says so on the
// dialog at once, with the ways to it. `safe` is the default and stays it: `weighty` never takes the default,
// not even with the focus. `safe`, the window's close, and Tab and the arrows act at once.
void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty, Says says);

}  // namespace shell::deliberate_answer
