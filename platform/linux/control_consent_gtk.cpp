// The consent dialog on GTK: a modal message dialog on the call window with the deny button as its
// default. It takes the keyboard as it comes up, over a page the person may be typing into: its buttons
// take only what the person chose on purpose, and the keyboard goes back to the call window as it goes. One
// dialog at a time; it lives on the main thread.

#include "platform/control_consent.hpp"

#include "platform/linux/deliberate_answer_gtk.hpp"
#include "platform/linux/window_rules_gtk.hpp"
#include "platform/shell.hpp"

#include <gtk/gtk.h>

#include <optional>
#include <utility>

namespace platform::control_consent {

namespace {

constexpr gint deny_response = 1000;
constexpr gint allow_response = 1001;

// The dialog being shown, main thread only.
struct Shown {
    GtkWidget* dialog = nullptr;
    uint64_t serial = 0;
    std::function<void(bool)> done;
};

class GtkDialogs final : public Dialogs, public std::enable_shared_from_this<GtkDialogs> {
public:
    GtkDialogs(shell::App& app, Presser pressed) : m_app(app), m_pressed(std::move(pressed)) {}

    std::optional<std::string> page_url(const std::string& label) override {
        std::optional<std::string> url;
        auto look = [&] {
            if (shell::Window* window = m_app.window(label)) url = window->url();
        };
        if (shell::is_main_thread()) look();
        else if (!shell::run_and_wait(look)) return std::nullopt;
        return url;
    }

    void present(Ask ask, std::function<bool()> still_pending, std::function<void(bool)> done) override {
        auto self = shared_from_this();
        (void)shell::run_on_main(
            [self, ask = std::move(ask), still_pending = std::move(still_pending), done = std::move(done)]() mutable {
                self->show(std::move(ask), still_pending, std::move(done));
            });
    }

    void sync(std::function<std::optional<uint64_t>()> pending_serial) override {
        auto self = shared_from_this();
        (void)shell::run_on_main([self, pending_serial = std::move(pending_serial)] {
            if (!self->m_shown.dialog) return;
            if (pending_serial() == self->m_shown.serial) return;
            self->finish(self->m_shown.dialog, false);
        });
    }

private:
    void show(Ask ask, const std::function<bool()>& still_pending, std::function<void(bool)> done) {
        if (!still_pending()) return;
        shell::Window* window = m_app.window(ask.label);
        if (!window) return;
        GtkWidget* top = nullptr;
        window->with_web_view([&top](void* view) {
            if (view) top = gtk_widget_get_toplevel(GTK_WIDGET(view));
        });
        if (!top || !GTK_IS_WINDOW(top)) return;
        // A dialog of an older consent goes before a new one shows.
        if (m_shown.dialog) finish(m_shown.dialog, false);

        GtkWidget* dialog =
            gtk_message_dialog_new(GTK_WINDOW(top), GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                   GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", ask.title.c_str());
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", ask.text.c_str());
        // The question stands in the body; the title names the program, as every question's does.
        gtk_window_set_title(GTK_WINDOW(dialog), m_app.context().product_name.c_str());
        GtkWidget* deny = gtk_dialog_add_button(GTK_DIALOG(dialog), ask.deny.c_str(), deny_response);
        GtkWidget* allow = gtk_dialog_add_button(GTK_DIALOG(dialog), ask.allow.c_str(), allow_response);
        gtk_dialog_set_default_response(GTK_DIALOG(dialog), deny_response);
        shell::deliberate_answer::guard(GTK_DIALOG(dialog), deny, allow, {ask.waits, ask.how, ask.refused});
        shell::window_rules::keyboard_back_to_parent(GTK_WINDOW(dialog));
        m_shown = Shown{dialog, ask.serial, std::move(done)};
        g_object_set_data(G_OBJECT(dialog), "murmurly-consent", this);
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* box, gint response, gpointer data) {
                             static_cast<GtkDialogs*>(data)->finish(GTK_WIDGET(box), response == allow_response);
                         }),
                         this);
        // Closed with its window: the answer is no.
        g_signal_connect(
            dialog, "destroy",
            G_CALLBACK(+[](GtkWidget* box, gpointer data) { static_cast<GtkDialogs*>(data)->forget(box); }), this);
        gtk_widget_show_all(dialog);
        // The person answers it from the keyboard too: shown, it takes the focus, which without a window
        // manager nobody else gives a new window.
        shell::window_rules::present(GTK_WINDOW(dialog));
        // The end-to-end tests' program answers as soon as the dialog shows, with nobody's press.
        if (std::optional<bool> allow = m_pressed ? m_pressed() : std::nullopt)
            (void)shell::run_on_main([self = shared_from_this(), dialog, serial = m_shown.serial, allowed = *allow] {
                if (self->m_shown.serial == serial) self->finish(dialog, allowed);
            });
    }

    void finish(GtkWidget* dialog, bool allowed) {
        if (m_shown.dialog != dialog) return;
        std::function<void(bool)> done = std::move(m_shown.done);
        m_shown = Shown{};
        g_signal_handlers_disconnect_by_data(dialog, this);
        gtk_widget_destroy(dialog);
        if (done) done(allowed);
    }

    void forget(GtkWidget* dialog) {
        if (m_shown.dialog != dialog) return;
        std::function<void(bool)> done = std::move(m_shown.done);
        m_shown = Shown{};
        if (done) done(false);
    }

    shell::App& m_app;
    const Presser m_pressed;
    Shown m_shown;
};

}  // namespace

std::shared_ptr<Dialogs> gtk_dialogs(shell::App& app, Presser pressed) {
    return std::make_shared<GtkDialogs>(app, std::move(pressed));
}

}  // namespace platform::control_consent
