#pragma once
// The questions a page puts to the person: its alert and confirm, which the shell shows, and the dialogs the
// engine shows over the page itself (its prompt, a frame's alert or confirm). A question is its page's own
// and lasts no longer than the page. Private to the GTK shell. Main loop.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace shell::page_questions {

// From now on every question of the view's page goes when the page goes, however it goes: its web process
// ends (it crashed, or was ended), a new document commits in the view (a reload, a navigation), or the view
// goes with its window. A confirm goes as a no, the engine's own dialogs as if cancelled (a prompt answers
// null). Once for each view, as it is made.
void watch(WebKitWebView* view);

// The page's alert, over `parent`: a message that the page does not wait for.
void tell(WebKitWebView* view, GtkWindow* parent, const std::string& program, const std::string& text);

// The page's confirm, over `parent`; `done` hears the answer once: a no when the page goes first, and at
// once when the view is gone or not watched.
void ask(WebKitWebView* view, GtkWindow* parent, const std::string& program, const std::string& text,
         std::function<void(bool)> done);

}  // namespace shell::page_questions
