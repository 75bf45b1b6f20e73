// The stop panel on GTK: a utility window kept above the others and on every workspace, never focused and
// never in the taskbar, near the lower left corner of the main monitor. It has no decorations, so no title
// bar to drag or close it by; the controller's name stands inside it. Main thread only.

#include "platform/control_panel.hpp"

#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <algorithm>

namespace platform::control_panel {

namespace {

// Where the panel sits: this far from the monitor's left and bottom edges, this wide.
constexpr int edge_gap = 80;
constexpr int panel_width = 480;
constexpr int padding = 16;

void on_main(std::function<void()> body) {
    if (shell::is_main_thread()) body();
    else (void)shell::run_on_main(std::move(body));
}

class GtkPanels final : public Panels, public std::enable_shared_from_this<GtkPanels> {
public:
    // A panel still up hears nothing more from this object; disconnecting is safe on any thread.
    ~GtkPanels() override {
        if (!m_window) return;
        g_signal_handlers_disconnect_by_data(m_window, this);
        g_signal_handlers_disconnect_by_data(m_button, this);
    }

    void show(Show show, std::function<bool()> still_granted, std::function<void()> stop) override {
        on_main([self = shared_from_this(), show = std::move(show), still_granted = std::move(still_granted),
                 stop = std::move(stop)]() mutable {
            if (!still_granted()) return;
            self->close();
            self->open(show, std::move(stop));
        });
    }

    void sync(std::function<bool()> keep) override {
        on_main([self = shared_from_this(), keep = std::move(keep)] {
            if (self->m_window && !keep()) self->close();
        });
    }

private:
    void open(const Show& show, std::function<void()> stop) {
        GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_widget_set_name(window, "murmurly-control-panel");
        GtkWindow* panel = GTK_WINDOW(window);
        gtk_window_set_title(panel, show.title.c_str());
        gtk_window_set_type_hint(panel, GDK_WINDOW_TYPE_HINT_UTILITY);
        gtk_window_set_keep_above(panel, TRUE);
        gtk_window_stick(panel);
        gtk_window_set_accept_focus(panel, FALSE);
        gtk_window_set_focus_on_map(panel, FALSE);
        gtk_window_set_skip_taskbar_hint(panel, TRUE);
        gtk_window_set_skip_pager_hint(panel, TRUE);
        gtk_window_set_resizable(panel, FALSE);
        gtk_window_set_deletable(panel, FALSE);
        // No title bar to drag it by or close it with; the title stands inside.
        gtk_window_set_decorated(panel, FALSE);

        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
        gtk_container_set_border_width(GTK_CONTAINER(box), padding);
        GtkWidget* label = gtk_label_new(show.title.c_str());
        gtk_widget_set_name(label, "murmurly-control-title");
        gtk_label_set_ellipsize(GTK_LABEL(label), PANGO_ELLIPSIZE_END);
        GtkWidget* button = gtk_button_new_with_label(show.stop.c_str());
        gtk_widget_set_name(button, "murmurly-control-stop");
        gtk_widget_set_can_focus(button, FALSE);
        gtk_box_pack_start(GTK_BOX(box), label, FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), button, TRUE, TRUE, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        gtk_widget_set_size_request(window, panel_width, -1);

        g_signal_connect(button, "clicked",
                         G_CALLBACK(+[](GtkButton*, gpointer data) { static_cast<GtkPanels*>(data)->stop_clicked(); }),
                         this);
        // Only the button or the end of control closes it: while control lasts the panel stays.
        g_signal_connect(window, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }), nullptr);
        g_signal_connect(
            window, "destroy",
            G_CALLBACK(+[](GtkWidget* gone, gpointer data) { static_cast<GtkPanels*>(data)->forget(gone); }), this);
        // Measured with its content shown, or it would measure empty.
        gtk_widget_show_all(box);
        place(panel);
        m_window = window;
        m_button = button;
        m_stop = std::move(stop);
        gtk_widget_show_all(window);
    }

    // Near the lower left corner of the monitor's work area.
    static void place(GtkWindow* panel) {
        GdkDisplay* display = gdk_display_get_default();
        GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
        if (!monitor && display && gdk_display_get_n_monitors(display) > 0)
            monitor = gdk_display_get_monitor(display, 0);
        if (!monitor) return;
        GdkRectangle area{};
        gdk_monitor_get_workarea(monitor, &area);
        GtkRequisition natural{};
        gtk_widget_get_preferred_size(GTK_WIDGET(panel), nullptr, &natural);
        gtk_window_move(panel, area.x + edge_gap, std::max(area.y, area.y + area.height - edge_gap - natural.height));
    }

    void stop_clicked() {
        // Ending control first: its refresh may close the panel already, which close() then finds gone.
        std::function<void()> stop = m_stop;
        if (stop) stop();
        close();
    }

    void close() {
        GtkWidget* window = m_window;
        GtkWidget* button = m_button;
        m_window = nullptr;
        m_button = nullptr;
        m_stop = {};
        if (!window) return;
        g_signal_handlers_disconnect_by_data(window, this);
        g_signal_handlers_disconnect_by_data(button, this);
        gtk_widget_destroy(window);
    }

    void forget(GtkWidget* gone) {
        if (m_window != gone) return;
        m_window = nullptr;
        m_button = nullptr;
        m_stop = {};
    }

    GtkWidget* m_window = nullptr;
    GtkWidget* m_button = nullptr;  // inside m_window
    std::function<void()> m_stop;
};

}  // namespace

std::shared_ptr<Panels> gtk_panels() { return std::make_shared<GtkPanels>(); }

}  // namespace platform::control_panel
