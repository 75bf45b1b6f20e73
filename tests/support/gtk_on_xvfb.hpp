#pragma once
// GTK in the test process on an Xvfb of the test's own, for the tests that link GTK (the shell's unit tests):
// the fixture and the two things its tests do with the widgets they make.

#include "support/temp_home.hpp"
#include "support/xvfb.hpp"

#include <gtk/gtk.h>

#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace test_support {

// A test whose GTK opens on an Xvfb of its own (1400 x 900); DISPLAY names it while the test runs.
class GtkOnXvfb : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(m_xvfb.display().empty()) << "Xvfb did not start";
        ::setenv("DISPLAY", m_xvfb.display().c_str(), 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    }
    void TearDown() override { ::unsetenv("DISPLAY"); }

    TempHome m_home;
    Xvfb m_xvfb{m_home.path() / "xvfb.txt"};
};

// The widget named `name` (gtk_widget_set_name) in the tree below `widget`, itself included; nullptr when none.
inline GtkWidget* find_named(GtkWidget* widget, const std::string& name) {
    if (gtk_widget_get_name(widget) == name) return widget;
    if (!GTK_IS_CONTAINER(widget)) return nullptr;
    GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
    GtkWidget* found = nullptr;
    for (GList* at = children; at != nullptr && found == nullptr; at = at->next)
        found = find_named(GTK_WIDGET(at->data), name);
    g_list_free(children);
    return found;
}

// Handles every event GTK has pending: what the test did shows, and its handlers have run.
inline void settle() {
    while (gtk_events_pending()) gtk_main_iteration_do(FALSE);
}

}  // namespace test_support
