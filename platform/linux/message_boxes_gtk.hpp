#pragma once
// The shell's own message and question dialogs on GTK 3, as the desktop shows them. Private to the GTK shell.
// Main loop.

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace shell::message_boxes {

// A dialog of `type` over `parent` (none: a window of its own), not yet shown. The title names the program;
// the headline (when there is one) and the text stand in the body.
GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& program,
                       const std::string& headline, const std::string& text);

// A yes-or-no question, not yet shown; `done` hears the answer once, a no when the dialog goes unanswered.
// Empty labels keep the toolkit's own OK and Cancel.
GtkWidget* question_box(GtkWindow* parent, const std::string& program, const std::string& title,
                        const std::string& text, std::function<void(bool)> done, const std::string& yes_label,
                        const std::string& no_label);

// Shows the dialog with the keyboard's focus, which it hands back to its window as it goes.
void show_focused(GtkWidget* dialog);

}  // namespace shell::message_boxes
