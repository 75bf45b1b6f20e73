// The questions of each page, kept with its web view so that they go with the page. Main loop only.
#include "platform/linux/page_questions_gtk.hpp"

#include "platform/linux/message_boxes_gtk.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace shell::page_questions {
namespace {

constexpr const char* room_key = "murmurly-page-questions";
// The engine's own box for its dialogs, a child of the view drawn over the page. Answered or cancelled, the
// engine leaves it there over whatever the view shows next, so it is taken down by hand, found by its type.
constexpr const char* engine_box_type = "WebKitScriptDialogImpl";

// What one view's page has asked and may still wait on; kept on the view and freed with it.
struct Room {
    // The shell's dialogs that stand, each removed as it goes.
    std::vector<GtkWidget*> dialogs;
    // The engine's latest dialog of the page. The engine shows one at a time and the page waits on it, so a
    // newer one means the one before was answered.
    WebKitScriptDialog* engine = nullptr;
};

Room* room_of(WebKitWebView* view) {
    return view != nullptr ? static_cast<Room*>(g_object_get_data(G_OBJECT(view), room_key)) : nullptr;
}

void forget(GtkWidget* dialog, gpointer data) { std::erase(static_cast<Room*>(data)->dialogs, dialog); }

void free_room(gpointer data) {
    auto* room = static_cast<Room*>(data);
    for (GtkWidget* dialog : room->dialogs)
        g_signal_handlers_disconnect_by_func(dialog, reinterpret_cast<gpointer>(forget), room);
    if (room->engine != nullptr) webkit_script_dialog_unref(room->engine);
    delete room;
}

void take_down(WebKitWebView* view) {
    Room* room = room_of(view);
    if (room == nullptr) return;
    // A dialog closed unanswered answers the page as its cancel would; a page that is gone hears nothing.
    if (WebKitScriptDialog* dialog = std::exchange(room->engine, nullptr)) {
        webkit_script_dialog_close(dialog);
        webkit_script_dialog_unref(dialog);
    }
    struct Found {
        GType type;
        std::vector<GtkWidget*> boxes;
    } found{g_type_from_name(engine_box_type), {}};
    if (found.type != 0)
        gtk_container_forall(
            GTK_CONTAINER(view),
            +[](GtkWidget* child, gpointer data) {
                auto* found = static_cast<Found*>(data);
                if (g_type_is_a(G_OBJECT_TYPE(child), found->type)) found->boxes.push_back(child);
            },
            &found);
    for (GtkWidget* box : found.boxes) gtk_widget_destroy(box);
    // Each goes as a no; its "destroy" takes it off the list.
    for (GtkWidget* dialog : std::vector<GtkWidget*>(room->dialogs)) gtk_widget_destroy(dialog);
}

gboolean on_script_dialog(WebKitWebView* view, WebKitScriptDialog* dialog, gpointer) {
    // The question before leaving a page is the page view's to answer.
    if (webkit_script_dialog_get_dialog_type(dialog) == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) return FALSE;
    if (Room* room = room_of(view)) {
        if (room->engine != nullptr) webkit_script_dialog_unref(room->engine);
        room->engine = webkit_script_dialog_ref(dialog);
    }
    // The engine shows it as it always does.
    return FALSE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_COMMITTED) take_down(view);
}

void on_process_ended(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) { take_down(view); }

void on_view_destroyed(GtkWidget* view, gpointer) { take_down(WEBKIT_WEB_VIEW(view)); }

// Keeps `dialog` as a question of the view's page; false (the dialog destroyed) when there is no page to
// keep it for.
bool hold(WebKitWebView* view, GtkWidget* dialog) {
    Room* room = room_of(view);
    if (room == nullptr) {
        gtk_widget_destroy(dialog);
        return false;
    }
    room->dialogs.push_back(dialog);
    g_signal_connect(dialog, "destroy", G_CALLBACK(forget), room);
    return true;
}

}  // namespace

void watch(WebKitWebView* view) {
    if (view == nullptr || room_of(view) != nullptr) return;
    g_object_set_data_full(G_OBJECT(view), room_key, new Room, free_room);
    g_signal_connect(view, "script-dialog", G_CALLBACK(on_script_dialog), nullptr);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_process_ended), nullptr);
    g_signal_connect(view, "destroy", G_CALLBACK(on_view_destroyed), nullptr);
}

void tell(WebKitWebView* view, GtkWindow* parent, const std::string& program, const std::string& text) {
    GtkWidget* dialog = message_boxes::message_box(parent, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, program, {}, text);
    g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
    if (hold(view, dialog)) message_boxes::show_focused(dialog);
}

void ask(WebKitWebView* view, GtkWindow* parent, const std::string& program, const std::string& text,
         std::function<void(bool)> done) {
    GtkWidget* dialog = message_boxes::question_box(parent, program, {}, text, std::move(done), {}, {});
    if (hold(view, dialog)) message_boxes::show_focused(dialog);
}

}  // namespace shell::page_questions
