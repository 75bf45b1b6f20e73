/*
 * Shows an update window with a title, optional text and notes, and a row of buttons, and reports
 * through a callback how it ended. show builds the window and attaches a PanelState to it; a
 * click, a key, the window's close request and close all lead to finish, which destroys the window
 * and then calls done. The set behind open_panels holds the windows still up, so a handle kept by
 * the caller can be checked before use. It has no lock, so all of this belongs on the GTK main
 * loop. window_state and capturing stand apart and just query a web view.
 */
#include "platform/update_panel.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <string_view>

namespace platform::update_panel {
namespace {

// Windows that show has opened and finish has not yet ended. The set is allocated once and not
// deleted, so it stays usable while other static objects are destroyed at exit.
std::set<GtkWidget*>& open_panels() {
    static auto* panels = new std::set<GtkWidget*>;
    return *panels;
}

// Owned by the window it is attached to and deleted with that window's data. first_button is
// borrowed from the window and stays null when there are no buttons.
struct PanelState {
    std::function<void(bool, size_t)> done;
    GtkWidget* first_button = nullptr;
    bool ended = false;
};

// The single way a panel ends. When answered is true, index is the chosen button; otherwise the
// index carries no choice.
void finish(GtkWidget* window, bool answered, size_t index) {
    auto* state = static_cast<PanelState*>(g_object_get_data(G_OBJECT(window), "murmurly-panel"));
    if (state == nullptr || state->ended) return;
    // Set before anything else, so a second ending that arrives during the destruction returns
    // early and done is not called twice.
    state->ended = true;
    // Moved out first, because destroying the window can delete state. done runs last, when the
    // panel is already out of the set, so the callback may open another panel or call close on
    // this one without effect.
    auto done = std::move(state->done);
    open_panels().erase(window);
    gtk_widget_destroy(window);
    if (done) done(answered, index);
}

GtkWidget* label(const std::string& text, double points, bool bold) {
    GtkWidget* widget = gtk_label_new(text.c_str());
    gtk_label_set_line_wrap(GTK_LABEL(widget), TRUE);
    gtk_label_set_line_wrap_mode(GTK_LABEL(widget), PANGO_WRAP_WORD_CHAR);
    // The tiny character limit keeps a long text from asking for its full one-line width; the
    // requested 360 pixels then set the width at which it wraps.
    gtk_label_set_max_width_chars(GTK_LABEL(widget), 1);
    gtk_widget_set_size_request(widget, 360, -1);
    gtk_label_set_xalign(GTK_LABEL(widget), 0.0);
    gtk_label_set_selectable(GTK_LABEL(widget), FALSE);
    PangoAttrList* attributes = pango_attr_list_new();
    // Pango counts font sizes in fractions of a point, PANGO_SCALE to each: 13 points become
    // 13312.
    pango_attr_list_insert(attributes, pango_attr_size_new(static_cast<int>(points * PANGO_SCALE)));
    if (bold) pango_attr_list_insert(attributes, pango_attr_weight_new(PANGO_WEIGHT_BOLD));
    gtk_label_set_attributes(GTK_LABEL(widget), attributes);
    // The label holds its own reference, so this one is given up.
    pango_attr_list_unref(attributes);
    return widget;
}

// The notes in a scrolling text view; each list item's wrapped lines start where its text starts.
GtkWidget* notes_view(const std::string& notes) {
    GtkWidget* view = gtk_text_view_new();
    gtk_text_view_set_editable(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_cursor_visible(GTK_TEXT_VIEW(view), FALSE);
    gtk_text_view_set_wrap_mode(GTK_TEXT_VIEW(view), GTK_WRAP_WORD_CHAR);
    gtk_text_view_set_pixels_below_lines(GTK_TEXT_VIEW(view), 5);
    gtk_text_view_set_pixels_inside_wrap(GTK_TEXT_VIEW(view), 1);
    gtk_widget_set_name(view, "murmurly-update-notes");
    // The notes lie on the panel's own background.
    GtkCssProvider* plain = gtk_css_provider_new();
    gtk_css_provider_load_from_data(plain, "textview, textview text { background-color: transparent; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(view), GTK_STYLE_PROVIDER(plain),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(plain);
    GtkTextBuffer* buffer = gtk_text_view_get_buffer(GTK_TEXT_VIEW(view));
    GtkTextIter end;
    size_t start = 0;
    int number = 0;
    // Takes one line per round with its newline: "a\nb" gives "a\n" from 0, then "b" from 2, where
    // no further newline ends the loop. Empty notes make one round that inserts nothing.
    while (start <= notes.size()) {
        size_t stop = notes.find('\n', start);
        std::string line = notes.substr(start, stop == std::string::npos ? std::string::npos : stop - start + 1);
        std::string_view bare(line);
        // The prefix test sees the line without its newline, while the full line is inserted, so
        // the breaks survive.
        if (!bare.empty() && bare.back() == '\n') bare.remove_suffix(1);
        gtk_text_buffer_get_end_iter(buffer, &end);
        if (auto prefix = list_item_prefix(bare)) {
            // The prefix is measured in the view's own font, because its width in pixels depends
            // on the theme.
            PangoLayout* layout = gtk_widget_create_pango_layout(view, std::string(bare.substr(0, *prefix)).c_str());
            int width = 0;
            pango_layout_get_pixel_size(layout, &width, nullptr);
            g_object_unref(layout);
            // Tag names must be unique within a buffer, hence the running number.
            std::string name = "item-" + std::to_string(number++);
            // A negative indent starts the first line that far left of the wrapped ones. A prefix
            // 14 pixels wide gives a margin of 14 and an indent of -14, so the wrapped lines hang
            // under the text.
            gtk_text_buffer_create_tag(buffer, name.c_str(), "left-margin", width, "indent", -width, nullptr);
            gtk_text_buffer_insert_with_tags_by_name(buffer, &end, line.data(), static_cast<int>(line.size()),
                                                     name.c_str(), nullptr);
        } else {
            gtk_text_buffer_insert(buffer, &end, line.data(), static_cast<int>(line.size()));
        }
        if (stop == std::string::npos) break;
        start = stop + 1;
    }
    GtkWidget* scroll = gtk_scrolled_window_new(nullptr, nullptr);
    gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroll), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
    gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroll), TRUE);
    // Short notes take just the height they need; past 240 pixels the height stops growing and the
    // view scrolls.
    gtk_scrolled_window_set_propagate_natural_height(GTK_SCROLLED_WINDOW(scroll), TRUE);
    gtk_scrolled_window_set_min_content_height(GTK_SCROLLED_WINDOW(scroll), 16);
    gtk_scrolled_window_set_max_content_height(GTK_SCROLLED_WINDOW(scroll), 240);
    gtk_widget_set_size_request(scroll, 360, -1);
    gtk_container_add(GTK_CONTAINER(scroll), view);
    return scroll;
}

// Dark when the application setting says so or the theme's name contains "dark" or "Dark", as in
// Adwaita-dark. Without GTK settings the answer is light.
bool prefers_dark() {
    GtkSettings* settings = gtk_settings_get_default();
    if (settings == nullptr) return false;
    gboolean dark = FALSE;
    gchar* theme = nullptr;
    g_object_get(settings, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &theme, nullptr);
    bool named_dark = theme != nullptr && std::string_view(theme).find("dark") != std::string_view::npos;
    bool named_dark_upper = theme != nullptr && std::string_view(theme).find("Dark") != std::string_view::npos;
    // g_object_get returned a copy of the name, so it is freed here, after both searches have read
    // it.
    g_free(theme);
    return dark || named_dark || named_dark_upper;
}

// The colours go into the style sheet as they stand, so each must be a colour GTK's CSS can read.
// The background image is switched off because a theme's button gradient would cover the
// background colour.
void colour_default_button(GtkWidget* button, const Colours& colours) {
    std::string css = "button.murmurly-default { background-image: none; background-color: " + colours.normal +
                      "; color: " + colours.title + "; border-color: " + colours.normal +
                      "; }\nbutton.murmurly-default:hover { background-color: " + colours.hover +
                      "; border-color: " + colours.hover +
                      "; }\nbutton.murmurly-default label { color: " + colours.title + "; }";
    GtkCssProvider* provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, css.c_str(), -1, nullptr);
    gtk_style_context_add_class(gtk_widget_get_style_context(button), "murmurly-default");
    gtk_style_context_add_provider(gtk_widget_get_style_context(button), GTK_STYLE_PROVIDER(provider),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    // A provider added to one widget's style context does not reach its children, so the label
    // needs it too for the title colour to apply.
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(button));
    if (child != nullptr)
        gtk_style_context_add_provider(gtk_widget_get_style_context(child), GTK_STYLE_PROVIDER(provider),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(provider);
}

// Runs before GTK's own key handling, so Return chooses button 0 even when another button has the
// focus. Returning TRUE stops the key there; other keys pass on, which keeps Tab working.
gboolean on_key(GtkWidget* window, GdkEventKey* event, gpointer) {
    auto* state = static_cast<PanelState*>(g_object_get_data(G_OBJECT(window), "murmurly-panel"));
    if (event->keyval == GDK_KEY_Escape) {
        auto buttons = g_object_get_data(G_OBJECT(window), "murmurly-buttons");
        // With two or more buttons Escape counts as pressing the second one, index 1. With fewer
        // it closes the panel unanswered.
        finish(window, GPOINTER_TO_SIZE(buttons) >= 2, 1);
        return TRUE;
    }
    if ((event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter) && state != nullptr &&
        state->first_button != nullptr && g_object_get_data(G_OBJECT(window), "murmurly-return") != nullptr) {
        finish(window, true, 0);
        return TRUE;
    }
    return FALSE;
}

}  // namespace

// Returns the window as a handle for close and raise. A quiet panel appears without taking the
// keyboard focus and stays off the taskbar; raise can later bring it forward.
void* show(const Content& content, const ColoursFor& colours, bool quiet, std::function<void(bool, size_t)> done) {
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), content.window_title.c_str());
    gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
    gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
    gtk_window_set_keep_above(GTK_WINDOW(window), TRUE);
    gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
    gtk_window_set_skip_taskbar_hint(GTK_WINDOW(window), quiet);
    if (quiet) {
        gtk_window_set_accept_focus(GTK_WINDOW(window), FALSE);
        gtk_window_set_focus_on_map(GTK_WINDOW(window), FALSE);
    }
    gtk_widget_set_name(window, "murmurly-update-panel");

    GtkWidget* grid = gtk_grid_new();
    // The widths add up: icon 64, gap 16 and text 360 make 440, and a border of 20 on both sides
    // makes 480.
    gtk_container_set_border_width(GTK_CONTAINER(grid), 20);
    gtk_grid_set_column_spacing(GTK_GRID(grid), 16);
    gtk_widget_set_size_request(grid, 480 - 40, 104 - 40);
    gtk_container_add(GTK_CONTAINER(window), grid);

    GtkWidget* icon = gtk_image_new_from_icon_name("murmurly", GTK_ICON_SIZE_DIALOG);
    // Falls back to the generic update icon when the theme has none of the panel's own.
    if (GtkIconTheme* theme = gtk_icon_theme_get_default(); theme && !gtk_icon_theme_has_icon(theme, "murmurly"))
        gtk_image_set_from_icon_name(GTK_IMAGE(icon), "system-software-update", GTK_ICON_SIZE_DIALOG);
    gtk_image_set_pixel_size(GTK_IMAGE(icon), 64);
    gtk_widget_set_valign(icon, GTK_ALIGN_START);
    // The icon spans rows 0 and 1 beside the text in row 0; the buttons take row 2 across both
    // columns.
    gtk_grid_attach(GTK_GRID(grid), icon, 0, 0, 1, 2);

    GtkWidget* column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_grid_attach(GTK_GRID(grid), column, 1, 0, 1, 1);
    GtkWidget* title = label(content.title, 13, true);
    gtk_widget_set_name(title, "murmurly-update-title");
    gtk_box_pack_start(GTK_BOX(column), title, FALSE, FALSE, 0);
    if (!content.text.empty()) {
        GtkWidget* text = label(content.text, 11, false);
        gtk_widget_set_name(text, "murmurly-update-text");
        gtk_widget_set_margin_top(text, 6);
        gtk_box_pack_start(GTK_BOX(column), text, FALSE, FALSE, 0);
    }
    if (content.notes) {
        GtkWidget* heading = label(content.notes_heading, 11, true);
        gtk_widget_set_margin_top(heading, 16);
        gtk_box_pack_start(GTK_BOX(column), heading, FALSE, FALSE, 0);
        GtkWidget* notes = notes_view(*content.notes);
        gtk_widget_set_margin_top(notes, 6);
        gtk_box_pack_start(GTK_BOX(column), notes, FALSE, FALSE, 0);
    }

    // Attached before the buttons are made, since the loop below fills in first_button and the
    // handlers look the state up on the window.
    auto* state = new PanelState{std::move(done), nullptr, false};
    g_object_set_data_full(G_OBJECT(window), "murmurly-panel", state,
                           [](gpointer data) { delete static_cast<PanelState*>(data); });
    g_object_set_data(G_OBJECT(window), "murmurly-buttons", GSIZE_TO_POINTER(content.buttons.size()));
    // Without this mark on_key ignores Return, so a quiet panel is not answered by that key until
    // raise sets it.
    if (!quiet) g_object_set_data(G_OBJECT(window), "murmurly-return", GINT_TO_POINTER(1));

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    gtk_widget_set_margin_top(row, 20);
    gtk_grid_attach(GTK_GRID(grid), row, 0, 2, 2, 1);
    bool dark = prefers_dark();
    // Packs from last to first, so button 0 ends up at the far end of the row. The test comes
    // before the decrement: two buttons give 1, then 0, and the unsigned index does not wrap
    // inside the loop.
    for (size_t index = content.buttons.size(); index-- > 0;) {
        GtkWidget* button = gtk_button_new_with_label(content.buttons[index].c_str());
        gtk_widget_set_size_request(button, 80, -1);
        gtk_widget_set_name(button, ("murmurly-update-button-" + std::to_string(index)).c_str());
        // Each button carries its own index, so one handler without captures serves them all.
        g_object_set_data(G_OBJECT(button), "murmurly-index", GSIZE_TO_POINTER(index));
        g_signal_connect(button, "clicked", G_CALLBACK(+[](GtkButton* clicked, gpointer data) {
                             finish(GTK_WIDGET(data), true,
                                    GPOINTER_TO_SIZE(g_object_get_data(G_OBJECT(clicked), "murmurly-index")));
                         }),
                         window);
        if (index == 0) {
            state->first_button = button;
            if (colours) colour_default_button(button, colours(dark));
        }
        gtk_box_pack_start(GTK_BOX(row), button, FALSE, FALSE, 0);
    }
    g_signal_connect(window, "key-press-event", G_CALLBACK(on_key), nullptr);
    // TRUE keeps GTK from destroying the window itself, as finish has already done that.
    g_signal_connect(window, "delete-event", G_CALLBACK(+[](GtkWidget* closing, GdkEvent*, gpointer) -> gboolean {
                         finish(closing, false, 0);
                         return TRUE;
                     }),
                     nullptr);
    open_panels().insert(window);
    gtk_widget_show_all(window);
    if (!quiet) {
        if (state->first_button != nullptr) {
            // GTK accepts a widget as the window's default only once it is marked as able to be
            // one, so this comes before the grab.
            gtk_widget_set_can_default(state->first_button, TRUE);
            gtk_widget_grab_default(state->first_button);
            gtk_widget_grab_focus(state->first_button);
        }
        gtk_window_present(GTK_WINDOW(window));
    }
    return window;
}

// The handle is only compared with the set until it is found there, so closing a panel that has
// already ended does nothing. An open one reports to done as unanswered.
void close(void* panel) {
    auto* window = static_cast<GtkWidget*>(panel);
    if (open_panels().count(window) != 0) finish(window, false, 0);
}

void raise(void* panel) {
    auto* window = static_cast<GtkWidget*>(panel);
    if (open_panels().count(window) == 0) return;
    // Ends the quiet mode: Return now works, and the window accepts focus before it is presented,
    // as it would otherwise be brought up without the keyboard.
    g_object_set_data(G_OBJECT(window), "murmurly-return", GINT_TO_POINTER(1));
    gtk_window_set_accept_focus(GTK_WINDOW(window), TRUE);
    gtk_window_present(GTK_WINDOW(window));
}

WindowState window_state(void* platform_web_view) {
    WindowState state;
    if (platform_web_view == nullptr) return state;
    GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(platform_web_view));
    // For a view outside any window GTK returns its topmost ancestor, possibly the view itself, so
    // the type is checked and the defaults are returned.
    if (top == nullptr || !GTK_IS_WINDOW(top)) return state;
    state.visible = gtk_widget_get_visible(top);
    state.active = gtk_window_is_active(GTK_WINDOW(top));
    // The GDK window exists only once the widget is realized; until then minimized and full_screen
    // keep their defaults.
    if (GdkWindow* window = gtk_widget_get_window(top)) {
        GdkWindowState flags = gdk_window_get_state(window);
        state.minimized = (flags & GDK_WINDOW_STATE_ICONIFIED) != 0;
        state.full_screen = (flags & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    }
    return state;
}

// Compares with the "none" state, so a muted microphone or camera still counts as capturing.
bool capturing(void* platform_web_view) {
    if (platform_web_view == nullptr || !WEBKIT_IS_WEB_VIEW(platform_web_view)) return false;
    auto* view = WEBKIT_WEB_VIEW(platform_web_view);
    return webkit_web_view_get_microphone_capture_state(view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE ||
           webkit_web_view_get_camera_capture_state(view) != WEBKIT_MEDIA_CAPTURE_STATE_NONE;
}

size_t open_count() { return open_panels().size(); }

}  // namespace platform::update_panel
