#include "platform/update_panel.hpp"

#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using platform::update_panel::Content;

GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
    if (gtk_widget_get_name(widget) == name) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* at = children; at != nullptr && found == nullptr; at = at->next)
        found = find_named(GTK_WIDGET(at->data), name);
    g_list_free(children);
    return found;
}

void settle() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

class UpdatePanel : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", m_xvfb.display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override { ::unsetenv("DISPLAY"); }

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

    test_support::TempHome m_home;
    test_support::Xvfb m_xvfb{m_home.path() / "xvfb.txt"};
};

TEST_F(UpdatePanel, ButtonsAnswerTheirIndexAndClosingAnswersNothing) {
    std::optional<std::pair<bool, size_t>> answer;
    auto colours = [](bool) { return platform::update_panel::Colours{"#44D62C", "#3BBE25", "#0A1F05"}; };
    void* panel = platform::update_panel::show(offer(), colours, false,
                                               [&](bool answered, size_t index) { answer.emplace(answered, index); });
    settle();
    EXPECT_EQ(platform::update_panel::open_count(), 1u);
    GtkWidget* window = static_cast<GtkWidget*>(panel);
    EXPECT_TRUE(gtk_widget_get_visible(window));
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
    Content info;
    info.title = "You're up to date";
    info.buttons = {"OK"};
    panel = platform::update_panel::show(info, {}, true,
                                         [&](bool answered, size_t index) { answer.emplace(answered, index); });
    settle();
    EXPECT_EQ(find_named(static_cast<GtkWidget*>(panel), "murmurly-update-text"), nullptr) << "no text, no label";
    EXPECT_EQ(find_named(static_cast<GtkWidget*>(panel), "murmurly-update-notes"), nullptr);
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
    g_object_ref_sink(label);
    EXPECT_FALSE(platform::update_panel::capturing(label));
    auto state = platform::update_panel::window_state(label);
    EXPECT_FALSE(state.visible) << "a widget in no window";
    g_object_unref(label);
    EXPECT_FALSE(platform::update_panel::window_state(nullptr).visible);
}

}  // namespace
