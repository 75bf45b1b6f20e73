// The guard of a dialog's weighty answer as a screen reader meets it: while the weighty button waits it says
// why (its tooltip and its accessible description), once live it says only how to reach it, and pressing it
// through its accessible action, with no key and no click of the person's, answers nothing and says why again.
#include "platform/linux/deliberate_answer_gtk.hpp"
#include "support/gtk_on_xvfb.hpp"
#include "support/waits.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using test_support::settle;

class DeliberateAnswer : public test_support::GtkOnXvfb {};

struct Said {
    std::string tooltip;
    std::string description;
    bool operator==(const Said&) const = default;
};

Said said(GtkWidget* button) {
    char* tooltip = gtk_widget_get_tooltip_text(button);
    const char* description = atk_object_get_description(gtk_widget_get_accessible(button));
    Said out{tooltip != nullptr ? tooltip : "", description != nullptr ? description : ""};
    g_free(tooltip);
    return out;
}

void PrintTo(const Said& said, std::ostream* out) { *out << "{" << said.tooltip << " | " << said.description << "}"; }

TEST_F(DeliberateAnswer, TheWaitingButtonSaysWhyAndAScreenReadersPressAnswersNothing) {
    GtkWidget* dialog = gtk_dialog_new();
    GtkWidget* safe = gtk_dialog_add_button(GTK_DIALOG(dialog), "Deny", 1000);
    GtkWidget* weighty = gtk_dialog_add_button(GTK_DIALOG(dialog), "Allow", 1001);
    shell::deliberate_answer::guard(GTK_DIALOG(dialog), safe, weighty, {"It waits.", "Click it."});
    std::vector<gint> answers;
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                         static_cast<std::vector<gint>*>(data)->push_back(response);
                     }),
                     &answers);
    int clicked = 0;
    g_signal_connect(weighty, "clicked", G_CALLBACK(+[](GtkButton*, gpointer data) { ++*static_cast<int*>(data); }),
                     &clicked);
    EXPECT_FALSE(gtk_widget_get_focus_on_click(weighty)) << "a click would give Allow the keys";

    gtk_widget_show_all(dialog);
    settle();
    EXPECT_EQ(said(weighty), (Said{"It waits. Click it.", "It waits. Click it."}));
    EXPECT_LT(gtk_widget_get_opacity(weighty), 1.0);
    ASSERT_TRUE(test_support::eventually([&] {
        settle();
        return said(weighty) == Said{"Click it.", "Click it."};
    })) << "the quiet second never ended";
    EXPECT_EQ(gtk_widget_get_opacity(weighty), 1.0);

    // What a screen reader's press does: the button's accessible action.
    AtkObject* accessible = gtk_widget_get_accessible(weighty);
    ASSERT_TRUE(ATK_IS_ACTION(accessible));
    ASSERT_TRUE(atk_action_do_action(ATK_ACTION(accessible), 0));
    ASSERT_TRUE(test_support::eventually([&] {
        settle();
        return clicked == 1;
    })) << "the action never pressed the button";
    settle();
    EXPECT_TRUE(answers.empty()) << "the action answered " << answers.front();
    EXPECT_EQ(said(weighty), (Said{"Click it.", "Click it."}));

    // The safe answer takes no wait.
    gtk_button_clicked(GTK_BUTTON(safe));
    EXPECT_EQ(answers, std::vector<gint>{1000});
    gtk_widget_destroy(dialog);
    settle();
}

}  // namespace
