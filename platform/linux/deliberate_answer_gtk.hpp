#pragma once
// A dialog whose weighty answer is given only on purpose, while its safe answer is never held back: a person
// typing or clicking into a page as the dialog comes up over it grants nothing with those presses, and a
// person who wants the dialog gone has it gone at once. Private to the GTK shell. Main loop.

#include <gtk/gtk.h>

#include <string>

namespace shell::deliberate_answer {

// What the weighty button tells a person who looks at it and a screen reader: `waits` while a press on it
// would count for nothing, `how` always (the only ways to it).
struct Says {
    std::string waits;
    std::string how;
};

// Guards `dialog` before it shows and before its owner hears its "response"; `safe` and `weighty` are its two
// answers' buttons. One rule for every press of a key or a mouse button in the dialog: a press counts only when
// it comes a second or more after the dialog showed and after the press before it, and each press starts that
// second again, whether it counted or not. The weighty answer stands only for one of two acts, each judged by
// its own press: a click on `weighty` whose press counted, made after the pointer came onto it once the dialog
// showed, with no press between it and its release; or Space on `weighty` when the person's Tab or arrow moved
// the focus there, its press counted. A press on `weighty` that does not count is dropped before the button
// sees it, and a click never gives it the focus. Return and Escape answer `safe` wherever the focus stands;
// `safe`, the window's close, and Tab and the arrows act at once. Nothing holds the keyboard focus at first:
// the first Tab or arrow lands on `safe`, so `weighty` is reached from the keyboard only by a second one.
void guard(GtkDialog* dialog, GtkWidget* safe, GtkWidget* weighty, Says says);

}  // namespace shell::deliberate_answer
