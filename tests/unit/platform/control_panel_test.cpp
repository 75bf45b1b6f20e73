// The GTK stop panel under an Xvfb of its own: what it shows, how it sits, and that only its button or
// the end of control closes it.
#include "platform/control_panel.hpp"

#include "platform/shell.hpp"
#include "support/gtk_on_xvfb.hpp"

#include <gtk/gtk.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using platform::control_panel::Show;

using test_support::find_named;
using test_support::settle;

// The panels on screen now.
std::vector<GtkWindow*> panels_shown() {
    std::vector<GtkWindow*> found;
    // GTK lists its toplevels whether shown or hidden, so a panel counts only if it has the name
    // and is visible.
    GList* all = gtk_window_list_toplevels();
    for (GList* at = all; at != nullptr; at = at->next)
        if (gtk_widget_get_name(GTK_WIDGET(at->data)) == std::string("murmurly-control-panel") &&
            gtk_widget_get_visible(GTK_WIDGET(at->data)))
            found.push_back(GTK_WINDOW(at->data));
    // Frees the list alone. The windows belong to GTK, so the pointers returned are good only
    // until their panel is destroyed.
    g_list_free(all);
    return found;
}

class ControlPanel : public test_support::GtkOnXvfb {
protected:
    void SetUp() override {
        GtkOnXvfb::SetUp();
        // A failed ASSERT in the base returns only from the base's SetUp, so it has to be looked
        // for here before going on.
        if (HasFatalFailure()) return;
        ASSERT_TRUE(shell::is_main_thread());
    }
    void TearDown() override {
        // Answering that control is no longer granted closes a panel the test left up. Settling
        // lets that finish while the display is still there, before the base takes it down.
        m_panels->sync([] { return false; });
        settle();
        GtkOnXvfb::TearDown();
    }

    // Made with the fixture object, so before SetUp has run; the first show comes only after it.
    std::shared_ptr<platform::control_panel::Panels> m_panels = platform::control_panel::gtk_panels();
};

TEST_F(ControlPanel, ShowsTheControllerAndAButtonThatStopsOnce) {
    int stops = 0;
    // Takes the two texts, a check whether control is still granted, and what the button calls.
    m_panels->show(
        {"Ann is controlling this screen", "Stop control"}, [] { return true; }, [&] { ++stops; });
    settle();
    std::vector<GtkWindow*> shown = panels_shown();
    ASSERT_EQ(shown.size(), 1u);
    GtkWindow* panel = shown[0];
    EXPECT_STREQ(gtk_window_get_title(panel), "Ann is controlling this screen");
    EXPECT_EQ(gtk_window_get_type_hint(panel), GDK_WINDOW_TYPE_HINT_UTILITY);
    EXPECT_FALSE(gtk_window_get_accept_focus(panel));
    EXPECT_FALSE(gtk_window_get_focus_on_map(panel));
    EXPECT_TRUE(gtk_window_get_skip_taskbar_hint(panel));
    EXPECT_TRUE(gtk_window_get_skip_pager_hint(panel));
    EXPECT_FALSE(gtk_window_get_deletable(panel));
    EXPECT_FALSE(gtk_window_get_decorated(panel));
    EXPECT_FALSE(gtk_window_is_active(panel));
    // Near the lower left corner of the 1400 x 900 screen.
    int x = 0, y = 0, width = 0, height = 0;
    gtk_window_get_position(panel, &x, &y);
    gtk_window_get_size(panel, &width, &height);
    EXPECT_EQ(x, 80);
    // The position is that of the top edge, so the lower edge is y + height and must lie at 820
    // whatever height the text needs: a panel 100 high would start at 720.
    EXPECT_EQ(y + height, 900 - 80) << x << "," << y << " " << width << "x" << height;
    EXPECT_EQ(width, 480);
    GtkWidget* title = find_named(GTK_WIDGET(panel), "murmurly-control-title");
    ASSERT_NE(title, nullptr);
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(title)), "Ann is controlling this screen");
    GtkWidget* button = find_named(GTK_WIDGET(panel), "murmurly-control-stop");
    ASSERT_NE(button, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Stop control");

    // Closing it from the window manager leaves it up: control still runs.
    GdkEvent* close = gdk_event_new(GDK_DELETE);
    // Freeing the event drops a reference to its window, so one is taken for it here. Without it
    // the panel's window would lose a reference that is not the event's.
    close->any.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(panel))));
    gtk_main_do_event(close);
    gdk_event_free(close);
    settle();
    EXPECT_EQ(panels_shown().size(), 1u);
    EXPECT_EQ(stops, 0);

    gtk_button_clicked(GTK_BUTTON(button));
    settle();
    EXPECT_EQ(stops, 1);
    // The callback here only counts, so it is the click itself that takes the panel down, with no
    // sync.
    EXPECT_TRUE(panels_shown().empty());
}

TEST_F(ControlPanel, OnePanelAtATimeAndOnlyWhileGranted) {
    int first = 0, second = 0;
    m_panels->show(
        {"Gone is controlling this screen", "Stop control"}, [] { return false; }, [] {});
    settle();
    EXPECT_TRUE(panels_shown().empty()) << "a grant that ended before the panel showed left one";

    m_panels->show(
        {"Ann is controlling this screen", "Stop control"}, [] { return true; }, [&] { ++first; });
    // Shown without settling in between, so the second request arrives before the test has let the
    // first one be dealt with; the later texts must win.
    m_panels->show(
        {"Bo steuert diesen Bildschirm", "Steuerung beenden"}, [] { return true; }, [&] { ++second; });
    settle();
    std::vector<GtkWindow*> shown = panels_shown();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_STREQ(gtk_window_get_title(shown[0]), "Bo steuert diesen Bildschirm");
    GtkWidget* button = find_named(GTK_WIDGET(shown[0]), "murmurly-control-stop");
    ASSERT_NE(button, nullptr);
    EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(button)), "Steuerung beenden");

    // A sync while control is still granted leaves the panel up; only the next one, answering
    // false, closes it.
    m_panels->sync([] { return true; });
    settle();
    EXPECT_EQ(panels_shown().size(), 1u);
    m_panels->sync([] { return false; });
    settle();
    EXPECT_TRUE(panels_shown().empty());
    // Being replaced or closed by a sync is not a stop. The counters only go up, so a sum of 0
    // means neither callback ran.
    EXPECT_EQ(first + second, 0);
}

// The real button's end of control syncs the panel from inside the click, as the refresh after an end does.
TEST_F(ControlPanel, AStopThatClosesThePanelItselfEndsCleanly) {
    int stops = 0;
    // A share for the callback to hold, so the panels stay alive while it calls sync from inside
    // the click.
    auto panels = m_panels;
    m_panels->show(
        {"Ann is controlling this screen", "Stop control"}, [] { return true; },
        [&stops, panels] {
            ++stops;
            panels->sync([] { return false; });
        });
    settle();
    ASSERT_EQ(panels_shown().size(), 1u);
    GtkWidget* button = find_named(GTK_WIDGET(panels_shown()[0]), "murmurly-control-stop");
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    settle();
    // The sync within the callback closes the panel while the click is still being handled, and
    // must not count as a second stop.
    EXPECT_EQ(stops, 1);
    EXPECT_TRUE(panels_shown().empty());
}

}  // namespace

namespace {

// Panels let go of while their panel is up leave a button that reaches nothing.
TEST_F(ControlPanel, APanelOutlivingItsOwnerCallsNothing) {
    int stops = 0;
    auto dropped = platform::control_panel::gtk_panels();
    dropped->show(
        {"Ann is controlling this screen", "Stop control"}, [] { return true; }, [&stops] { ++stops; });
    settle();
    ASSERT_EQ(panels_shown().size(), 1u);
    // Fetched before the owner goes, since the panel stays on screen without it and the button is
    // then looked up from this window.
    GtkWindow* left = panels_shown()[0];
    dropped.reset();
    GtkWidget* button = find_named(GTK_WIDGET(left), "murmurly-control-stop");
    ASSERT_NE(button, nullptr);
    gtk_button_clicked(GTK_BUTTON(button));
    settle();
    EXPECT_EQ(stops, 0);
    // The test has to destroy this panel itself: its owner is gone, and TearDown syncs only
    // m_panels, which never showed it.
    gtk_widget_destroy(GTK_WIDGET(left));
    settle();
    EXPECT_TRUE(panels_shown().empty());
}

}  // namespace
