#pragma once
// The one record of a web view's navigations, noted as the engine asks whether each may start (its
// decide-policy signal): where it goes, whether the person's click or key started it, the document its
// request names as its start (the Referer) and the document the top frame showed at that moment. The engine
// names the frame that started a navigation in no other way, nor, until the navigation's document arrives, the
// frame it is for: the shell's rule for the top frame's documents and the downloads' rule both read it here.
// It also keeps the person's last press (a mouse button or a key) on the view: the engine's word that a click
// started something counts only with a real press behind it (see by_person). Main loop only.

#include <webkit2/webkit2.h>

#include <optional>
#include <string>
#include <string_view>

namespace navigations {

struct Navigation {
    std::string url;
    // The person's click or key started it (the engine says so, and a real press came shortly before; see
    // by_person), or the person's own load that the program made for such a click, also through the redirects
    // that answer that load.
    bool gesture = false;
    // A move through the history, a reload or a form sent again: the person's, whatever its document says.
    bool again = false;
    std::string referrer;  // the Referer its request names; empty when it names none
    // The address of the document the top frame showed as it started (never one it was only on its way to);
    // for a window that shows no page yet, that of the page that opened it.
    std::string top;
};

// Notes a navigation that the engine asks about; the last navigation to an address is the one kept for it.
void note(WebKitWebView* view, WebKitNavigationAction* action);

// Whether the person's click or key started the engine's `action` in the view: the engine says so, and a real
// press reached the view, or the view of the page that opened its window, shortly before. The engine alone is
// not believed: it carries a gesture on to what scripts do later, even from the program's own scripts, which it
// runs as if the person had acted. For the navigation of a page's window.open, ask with the opener's view.
bool by_person(WebKitWebView* view, WebKitNavigationAction* action);

// The view was made for a page's window.open in `opener`: its first navigations start from that page, at
// `opener_page`, and the person's presses there count for it.
void opened_by(WebKitWebView* view, WebKitWebView* opener, const std::string& opener_page);

// The program loads `url` in the view for the person's click in a page (the engine's load carries no gesture).
void expect_persons_load(WebKitWebView* view, const std::string& url);

// The navigation last noted to `url`, or none.
std::optional<Navigation> find(WebKitWebView* view, std::string_view url);

// As find, and forgets it: a navigation is used up by the download it turned into.
std::optional<Navigation> take(WebKitWebView* view, std::string_view url);

}  // namespace navigations
