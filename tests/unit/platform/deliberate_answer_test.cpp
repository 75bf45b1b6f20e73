// The guard of a dialog's weighty answer as a person who reads it and a screen reader meet it: the dialog says
// on itself how to give the weighty answer, its chord (Alt and the label's first letter) among the ways, and so
// does the weighty button's accessible description, with why it waits while it does; pressing it through its
// accessible action, with no key and no click of the person's, answers nothing and the dialog says why at once.
// The safe button is the default and stays it when the focus is on the weighty one, and the faint weighty
// button still reads as text.
#include "platform/linux/deliberate_answer_gtk.hpp"
#include "support/gtk_on_xvfb.hpp"
#include "support/waits.hpp"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

namespace {

using test_support::settle;

class DeliberateAnswer : public test_support::GtkOnXvfb {
protected:
    // A dialog with its two answers, guarded, whose answers land in `answers`.
    void make(const char* weighty_label = "Allow") {
        dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "Allow it?");
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "It will be allowed.");
        safe = gtk_dialog_add_button(GTK_DIALOG(dialog), "Deny", 1000);
        weighty = gtk_dialog_add_button(GTK_DIALOG(dialog), weighty_label, 1001);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1000);
        shell::deliberate_answer::Says says{"It waits.", "Press Alt+{key}."};
        says.refused = "Refused.";
        shell::deliberate_answer::guard(GTK_DIALOG(dialog), safe, weighty, says);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog*, gint response, gpointer data) {
                             static_cast<std::vector<gint>*>(data)->push_back(response);
                         }),
                         &answers);
    }
    void TearDown() override {
        if (dialog != nullptr) gtk_widget_destroy(dialog);
        settle();
        GtkOnXvfb::TearDown();
    }

    std::string line() {
        GtkWidget* found = test_support::find_named(dialog, "deliberate-answer-how");
        return found != nullptr && GTK_IS_LABEL(found) ? gtk_label_get_text(GTK_LABEL(found)) : "";
    }
    std::string description() {
        const char* said = atk_object_get_description(gtk_widget_get_accessible(weighty));
        return said != nullptr ? said : "";
    }

    GtkWidget* dialog = nullptr;
    GtkWidget* safe = nullptr;
    GtkWidget* weighty = nullptr;
    std::vector<gint> answers;
};

TEST_F(DeliberateAnswer, TheDialogSaysTheWaysToAllowAndAScreenReadersPressAnswersNothingButSaysWhy) {
    make();
    EXPECT_FALSE(gtk_widget_get_focus_on_click(weighty)) << "a click would give Allow the keys";
    gtk_widget_show_all(dialog);
    settle();
    EXPECT_EQ(line(), "Press Alt+A.") << "the dialog does not say the ways to Allow";
    EXPECT_TRUE(gtk_widget_get_visible(test_support::find_named(dialog, "deliberate-answer-how")));
    EXPECT_EQ(gtk_widget_get_tooltip_text(weighty), nullptr) << "a click hides a tooltip";
    ASSERT_TRUE(test_support::eventually([&] {
        settle();
        return description() == "Press Alt+A.";
    })) << "the quiet second never ended: "
        << description();
    EXPECT_EQ(gtk_widget_get_opacity(weighty), 1.0);

    // What a screen reader's press does: the button's accessible action.
    AtkObject* accessible = gtk_widget_get_accessible(weighty);
    ASSERT_TRUE(ATK_IS_ACTION(accessible));
    ASSERT_TRUE(atk_action_do_action(ATK_ACTION(accessible), 0));
    ASSERT_TRUE(test_support::eventually([&] {
        settle();
        return line() != "Press Alt+A.";
    })) << "the press changed nothing on the dialog";
    EXPECT_TRUE(answers.empty()) << "the action answered " << answers.front();
    EXPECT_EQ(line(), "Refused. Press Alt+A.");
    EXPECT_EQ(description(), "Refused. Press Alt+A.");

    // The safe answer takes no wait.
    gtk_button_clicked(GTK_BUTTON(safe));
    EXPECT_EQ(answers, std::vector<gint>{1000});
}

// The chord is Alt and the first letter of the label, in the label's own script.
TEST_F(DeliberateAnswer, TheChordIsTheLabelsFirstLetter) {
    const std::pair<const char*, const char*> labels[] = {
        {"Allow", "Press Alt+A."}, {"Erlauben", "Press Alt+E."}, {"Разрешить", "Press Alt+Р."}};
    for (const auto& [label, said] : labels) {
        SCOPED_TRACE(label);
        make(label);
        EXPECT_EQ(line(), said);
        EXPECT_NE(description().find(said), std::string::npos) << description();
        gtk_widget_destroy(dialog);
        dialog = nullptr;
    }
}

// Return answers the safe button wherever the focus stands, so only it is the default, for the eye and for a
// screen reader, also while the keyboard's focus is on the weighty button.
TEST_F(DeliberateAnswer, TheSafeButtonStaysTheDefaultWhenAllowHasTheFocus) {
    make();
    gtk_widget_show_all(dialog);
    settle();
    gtk_widget_grab_focus(weighty);
    settle();
    ASSERT_TRUE(gtk_widget_has_focus(weighty) || gtk_window_get_focus(GTK_WINDOW(dialog)) == weighty);
    const auto is_default = [](GtkWidget* button) {
        AtkStateSet* states = atk_object_ref_state_set(gtk_widget_get_accessible(button));
        const bool yes = atk_state_set_contains_state(states, ATK_STATE_DEFAULT);
        g_object_unref(states);
        return yes;
    };
    EXPECT_FALSE(is_default(weighty)) << "the focused Allow tells a screen reader it is the default";
    EXPECT_FALSE(gtk_widget_has_default(weighty));
    EXPECT_TRUE(is_default(safe));
}

// sRGB relative luminance and the contrast of two colours, as the readability guidelines measure them.
double luminance(const std::tuple<int, int, int>& rgb) {
    const auto channel = [](int value) {
        const double c = value / 255.0;
        return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
    };
    return 0.2126 * channel(std::get<0>(rgb)) + 0.7152 * channel(std::get<1>(rgb)) + 0.0722 * channel(std::get<2>(rgb));
}

// The contrast of a button's text with its face, as drawn: the face is the commonest colour of its inner part,
// the text the colour furthest from it.
double text_contrast(cairo_surface_t* drawn, GtkWidget* dialog, GtkWidget* button) {
    gint x = 0, y = 0;
    gtk_widget_translate_coordinates(button, dialog, 0, 0, &x, &y);
    const int width = gtk_widget_get_allocated_width(button), height = gtk_widget_get_allocated_height(button);
    const unsigned char* data = cairo_image_surface_get_data(drawn);
    const int stride = cairo_image_surface_get_stride(drawn);
    std::map<std::tuple<int, int, int>, int> counts;
    for (int row = y + 4; row < y + height - 4; ++row)
        for (int column = x + 4; column < x + width - 4; ++column) {
            const unsigned char* pixel = data + row * stride + column * 4;  // B, G, R, A
            ++counts[{pixel[2], pixel[1], pixel[0]}];
        }
    if (counts.empty()) return 0;
    const auto face = std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) {
                          return a.second < b.second;
                      })->first;
    double best = 1;
    for (const auto& [colour, count] : counts) {
        const double a = luminance(colour), b = luminance(face);
        best = std::max(best, (std::max(a, b) + 0.05) / (std::min(a, b) + 0.05));
    }
    return best;
}

// While it waits the weighty button looks faint, and its label still reads as text: 4.5:1 against its face.
TEST_F(DeliberateAnswer, TheFaintAllowStillReadsAsText) {
    // Drawn at once, before the quiet second ends; a machine too busy to draw within it tries again.
    for (int attempt = 0; attempt < 5; ++attempt) {
        make();
        gtk_widget_show_all(dialog);
        settle();
        if (gtk_widget_get_opacity(weighty) < 1.0) break;
        gtk_widget_destroy(dialog);
        dialog = nullptr;
    }
    ASSERT_NE(dialog, nullptr) << "the quiet second always ended before the dialog was drawn";
    ASSERT_LT(gtk_widget_get_opacity(weighty), 1.0) << "Allow does not look faint while it waits";
    const int width = gtk_widget_get_allocated_width(dialog), height = gtk_widget_get_allocated_height(dialog);
    cairo_surface_t* drawn = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, width, height);
    cairo_t* cr = cairo_create(drawn);
    gtk_widget_draw(dialog, cr);
    cairo_destroy(cr);
    cairo_surface_flush(drawn);
    const double faint = text_contrast(drawn, dialog, weighty), plain = text_contrast(drawn, dialog, safe);
    cairo_surface_destroy(drawn);
    std::printf("text contrast: faint Allow %.2f:1, Deny %.2f:1\n", faint, plain);
    EXPECT_GT(plain, 7.0) << "the text of the plain button was not found";
    EXPECT_GE(faint, 4.5) << "the faint Allow's text does not read";
}

}  // namespace
