// The shell's message and question dialogs. Main loop only.
#include "platform/linux/message_boxes_gtk.hpp"

#include "platform/failures.hpp"
#include "platform/linux/window_rules_gtk.hpp"

#include <utility>

namespace shell::message_boxes {

// The question stands in the dialog's body, its headline first and its text under it, as everywhere on the
// desktop: a window manager may cut a long title short, and without one no title is shown at all. Without a
// headline the text is the body's only line.
GtkWidget* message_box(GtkWindow* parent, GtkMessageType type, GtkButtonsType buttons, const std::string& program,
                       const std::string& headline, const std::string& text) {
    const std::string& primary = headline.empty() ? text : headline;
    GtkWidget* dialog =
        gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, type, buttons, "%s", primary.c_str());
    if (!headline.empty() && !text.empty())
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), program.c_str());
    // A group of its own: a modal window of the program (the sign-in window) holds the windows of its group,
    // and a dialog that came up beside it would take no click, key or close until that window went.
    GtkWindowGroup* group = gtk_window_group_new();
    gtk_window_group_add_window(group, GTK_WINDOW(dialog));
    g_object_unref(group);
    return dialog;
}

GtkWidget* question_box(GtkWindow* parent, const std::string& program, const std::string& title,
                        const std::string& text, std::function<void(bool)> done, const std::string& yes_label,
                        const std::string& no_label) {
    bool custom = !yes_label.empty() || !no_label.empty();
    GtkWidget* dialog = message_box(parent, GTK_MESSAGE_QUESTION, custom ? GTK_BUTTONS_NONE : GTK_BUTTONS_OK_CANCEL,
                                    program, title, text);
    if (custom) {
        gtk_dialog_add_button(GTK_DIALOG(dialog), no_label.empty() ? "_Cancel" : no_label.c_str(), GTK_RESPONSE_CANCEL);
        gtk_dialog_add_button(GTK_DIALOG(dialog), yes_label.empty() ? "_OK" : yes_label.c_str(), GTK_RESPONSE_OK);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    }
    auto* held = new std::function<void(bool)>(std::move(done));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
            auto* answer = static_cast<std::function<void(bool)>*>(data);
            bool yes = response == GTK_RESPONSE_OK;
            std::function<void(bool)> once = std::exchange(*answer, nullptr);
            if (once) once(yes);
            gtk_widget_destroy(GTK_WIDGET(box));
        }),
        held,
        +[](gpointer data, GClosure*) {
            // The dialog goes: one that went without an answer (taken down with its window or its page, or at
            // the end) is a no, so that nobody waits on it for good.
            auto* answer = static_cast<std::function<void(bool)>*>(data);
            std::function<void(bool)> once = std::exchange(*answer, nullptr);
            delete answer;
            if (!once) return;
            try {
                once(false);
            } catch (...) {
                platform::failures::report_current("shell: the answer of a dialog that went failed");
            }
        },
        GConnectFlags(0));
    return dialog;
}

// A dialog opens for the person, who may answer it from the keyboard: shown, it takes the focus as well, and
// gives it back to its window as it goes.
void show_focused(GtkWidget* dialog) {
    window_rules::keyboard_back_to_parent(GTK_WINDOW(dialog));
    window_rules::present(GTK_WINDOW(dialog));
}

}  // namespace shell::message_boxes
