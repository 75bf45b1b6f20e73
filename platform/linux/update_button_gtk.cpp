// The Update button on GTK 3. Main loop.
#include "platform/update_button.hpp"

#include "platform/failures.hpp"

#include <gtk/gtk.h>

#include <cmath>
#include <vector>

namespace platform::update_button {
namespace {

// Smaller than a header bar's own buttons: on the band it stands on the page's row beside the controls.
constexpr const char* button_css = "button.murmurly-update { min-height: 18px; padding: 1px 8px; font-size: smaller; }";

// Runs the function that make_button stored with the signal. Exceptions stop here because they
// must not unwind through GTK's C code.
void on_clicked(GtkButton*, gpointer data) {
    auto* clicked = static_cast<std::function<void()>*>(data);
    try {
        if (*clicked) (*clicked)();
    } catch (...) {
        // The button stays.
        platform::failures::report_current("update button: its click failed");
    }
}

GtkWidget* make_button(const std::string& title, const std::string& tooltip, std::function<void()> clicked) {
    // One style provider is built on the first call and shared by all later buttons, so it is not
    // released with any of them.
    static GtkCssProvider* provider = [] {
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, button_css, -1, nullptr);
        return css;
    }();
    GtkWidget* button = gtk_button_new_with_label(title.c_str());
    // remove_from finds the button again by this widget name.
    gtk_widget_set_name(button, name);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "murmurly-update");
    gtk_widget_set_tooltip_text(button, tooltip.empty() ? nullptr : tooltip.c_str());
    gtk_widget_set_can_focus(button, FALSE);
    gtk_widget_set_valign(button, GTK_ALIGN_CENTER);
    gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // The signal connection owns the heap copy of the callback. GLib runs the deleter when the
    // handler goes away with the button, so whatever the callback captured lives until then.
    g_signal_connect_data(
        button, "clicked", G_CALLBACK(on_clicked), new std::function<void()>(std::move(clicked)),
        +[](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); }, GConnectFlags(0));
    return button;
}

}  // namespace

// Looks at direct children only. Freeing the list leaves the widgets alone, and the matches are
// destroyed after the walk. With no match nothing happens, so it can be called at any time.
void remove_from(void* container) {
    if (container == nullptr || !GTK_IS_CONTAINER(container)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(container));
    std::vector<GtkWidget*> named;
    for (GList* at = children; at != nullptr; at = at->next)
        if (g_strcmp0(gtk_widget_get_name(GTK_WIDGET(at->data)), name) == 0) named.push_back(GTK_WIDGET(at->data));
    g_list_free(children);
    for (GtkWidget* widget : named) gtk_widget_destroy(widget);
}

void put_on_band(void* band, const std::string& title, const std::string& tooltip,
                 const std::function<std::pair<double, double>(Size)>& place, std::function<void()> clicked) {
    if (band == nullptr || !GTK_IS_FIXED(band)) return;
    GtkWidget* button = make_button(title, tooltip, std::move(clicked));
    // Shown before it is measured, since GTK asks no space for a hidden widget.
    gtk_widget_show(button);
    GtkRequisition natural{};
    gtk_widget_get_preferred_size(button, nullptr, &natural);
    // The caller chooses the position from the button's natural size. GtkFixed takes whole pixels,
    // so the answer is rounded to the nearest one: 10.6 becomes 11.
    auto [x, y] = place({static_cast<double>(natural.width), static_cast<double>(natural.height)});
    gtk_fixed_put(GTK_FIXED(band), button, static_cast<int>(std::lround(x)), static_cast<int>(std::lround(y)));
}

void pack_in_header_bar(void* header_bar, const std::string& title, const std::string& tooltip,
                        std::function<void()> clicked) {
    // Checked before the button is made, so a wrong container leaves no unowned widget behind.
    if (header_bar == nullptr || !GTK_IS_HEADER_BAR(header_bar)) return;
    GtkWidget* button = make_button(title, tooltip, std::move(clicked));
    gtk_header_bar_pack_end(GTK_HEADER_BAR(header_bar), button);
    gtk_widget_show(button);
}

}  // namespace platform::update_button
