/*
 * Shows real update panels on a virtual X display and checks how they answer. A panel reports once
 * through its callback, with the index of the clicked button or with no answer when it is closed,
 * and then leaves the count of open panels. Widgets are found by name, and events are settled
 * before results are read.
 */
#include "platform/update_panel.hpp"

#include "support/gtk_on_xvfb.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::update_panel::Content;

using test_support::find_named;
using test_support::settle;

class UpdatePanel : public test_support::GtkOnXvfb {
protected:
    // Fills all the parts a panel can show. The notes mix a bullet, a numbered line and a dash
    // without a space after it.
    static Content offer() {
        Content content;
        content.window_title = "Murmurly Updates";
        content.title = "Murmurly 2.0.0 is available";
        content.text = "You have version 1.0.46.";
        content.buttons = {"Install", "Later"};
        content.notes = "Fixes:\n  \u2022 a long line that wraps under its own text\n12) numbered\n-not an item";
        content.notes_heading = "What's New";
        return content;
    }
};

TEST_F(UpdatePanel, ButtonsAnswerTheirIndexAndClosingAnswersNothing) {
    // Empty until the callback runs, so a missing answer differs from (false, 0), the answer of a
    // closed panel.
    std::optional<std::pair<bool, size_t>> answer;
    auto colours = [](bool) { return platform::update_panel::Colours{"#44D62C", "#3BBE25", "#0A1F05"}; };
    void* panel = platform::update_panel::show(offer(), colours, false,
                                               [&](bool answered, size_t index) { answer.emplace(answered, index); });
    settle();
    EXPECT_EQ(platform::update_panel::open_count(), 1u);
    GtkWidget* window = static_cast<GtkWidget*>(panel);
    EXPECT_TRUE(gtk_widget_get_visible(window));
    // The number at the end of the name is the button's index in Content::buttons, so "Later" is
    // 1, and 1 is what its click must answer.
    GtkWidget* later = find_named(window, "murmurly-update-button-1");
    ASSERT_NE(later, nullptr);
    GtkWidget* install = find_named(window, "murmurly-update-button-0");
    ASSERT_NE(install, nullptr);
    EXPECT_TRUE(gtk_style_context_has_class(gtk_widget_get_style_context(install), "murmurly-default"));
    EXPECT_TRUE(gtk_widget_has_default(install)) << "Return answers the first button";
    ASSERT_NE(find_named(window, "murmurly-update-notes"), nullptr);
    gtk_button_clicked(GTK_BUTTON(later));
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::make_pair(true, size_t{1}));
    EXPECT_EQ(platform::update_panel::open_count(), 0u);

    answer.reset();
    // Without text or notes the panel must leave those widgets out instead of adding empty ones.
    Content info;
    info.title = "You're up to date";
    info.buttons = {"OK"};
    panel = platform::update_panel::show(info, {}, true,
                                         [&](bool answered, size_t index) { answer.emplace(answered, index); });
    settle();
    EXPECT_EQ(find_named(static_cast<GtkWidget*>(panel), "murmurly-update-text"), nullptr) << "no text, no label";
    EXPECT_EQ(find_named(static_cast<GtkWidget*>(panel), "murmurly-update-notes"), nullptr);
    // Closing from the program also runs the callback, with answered false and index 0, so a
    // caller that waits for an answer gets one.
    platform::update_panel::close(panel);
    settle();
    ASSERT_TRUE(answer);
    EXPECT_EQ(*answer, std::make_pair(false, size_t{0}));
    platform::update_panel::close(panel);  // a closed panel is not closed twice
    EXPECT_EQ(platform::update_panel::open_count(), 0u);
}

TEST_F(UpdatePanel, WindowStateAndCaptureOfWhatIsNoWebView) {
    EXPECT_FALSE(platform::update_panel::capturing(nullptr));
    GtkWidget* label = gtk_label_new("not a web view");
    // A new widget has a floating reference; sinking it gives the test one of its own, which the
    // unref below returns.
    g_object_ref_sink(label);
    // Neither a null pointer nor a widget of another kind may be taken for a web view: both give
    // false.
    EXPECT_FALSE(platform::update_panel::capturing(label));
    auto state = platform::update_panel::window_state(label);
    EXPECT_FALSE(state.visible) << "a widget in no window";
    g_object_unref(label);
    EXPECT_FALSE(platform::update_panel::window_state(nullptr).visible);
}

}  // namespace
