#pragma once
// Where the main page may go and what a page's `window.open` becomes: the main page URL, the same-site
// rules, the navigation policies of the main window and of the windows opened here, the sorting of new
// window requests into call windows, entity windows and blob views, and the camera and microphone decision.
// Main loop: everything here runs where the shell calls its hooks, except the pure rules (any thread).

#include "platform/shell.hpp"

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

namespace lib {

// The schemes that belong to other applications of the system, compared exactly with a URL's scheme.
inline constexpr std::array<std::string_view, 7> external_schemes = {
    "mailto", "tel", "sms", "facetime", "facetime-audio", "maps", "x-apple.systempreferences"};

// Main-page paths that start a sign-in; while one runs, off-site pages may show in the main window.
inline constexpr std::array<std::string_view, 2> sign_in_start_paths = {"/api/v1/sso/init", "/api/v1/auth/cp/start"};

// Windows opened for a page's `window.open`.
inline constexpr int page_window_width = 1100;
inline constexpr int page_window_height = 800;
inline constexpr int page_window_min_width = 400;
inline constexpr int page_window_min_height = 480;
inline constexpr std::string_view call_window_title = "Звонок — Murmurly";
inline constexpr std::string_view page_window_title = "Murmurly";

// An absolute URL, or nothing when the text is not one.
std::optional<boost::urls::url> parse_url(std::string_view text);

// The frontend address of the run's configuration, parsed afresh on every call.
std::optional<boost::urls::url> main_page_url();
std::optional<boost::urls::url> main_page_url(std::string_view frontend_url);

// The host less its first label when what remains still holds a dot and is no public suffix; otherwise the
// whole host (an IP address is its own parent). Nothing without a host.
std::optional<std::string> parent_domain(boost::urls::url_view url);

// Is `a` on the site of `b` (the main page): the same origin, or both https and a's host is b's parent
// domain or under it.
bool is_same_site(boost::urls::url_view a, boost::urls::url_view b);

// On the site and not under "/api/".
bool is_same_site_page(boost::urls::url_view a, boost::urls::url_view b);

// Hands a URL to the system's opener; an address it cannot take is dropped silently.
using Opener = std::function<void(const std::string& url)>;
void open_in_browser(const std::string& url);

// Opens a URL of an external scheme with `open` and answers true; any other URL: false, nothing done.
bool open_external_scheme(boost::urls::url_view url, const Opener& open);

// True when the target goes to the browser instead of the main window; follows and ends sign-in flows.
bool leaves_app_site(boost::urls::url_view target, boost::urls::url_view main);

// Whether a sign-in flow lets off-site pages into the main window now. Only the main window's navigations
// start and end one (leaves_app_site).
bool sign_in_flow();

// The main window's navigation policy (true: it may go there), holding the main page URL of its build.
// The engine asks before it says which frame navigates, so the policy comes in two steps: when any frame
// of the main window starts a navigation (external schemes leave, sign-in flows are followed), and when a
// document arrives for its top frame (off-site pages go to the browser). `navigation_policy` is both at once.
bool navigation_policy(const std::string& url, const std::optional<boost::urls::url>& main, const Opener& open);
bool main_navigation_starts(const std::string& url, const std::optional<boost::urls::url>& main, const Opener& open);
bool main_document_arrives(const std::string& url, const std::optional<boost::urls::url>& main, const Opener& open);
// The navigation policy of windows opened here: external schemes leave, everything else stays.
bool secondary_navigation_policy(const std::string& url, const Opener& open);
// Whether the main window may go where a document other than its own sent it without a click: only a document
// of the site may (a frame of another site cannot take the main page away, as browsers refuse frame-busting).
bool foreign_frame_may_navigate_main(std::string_view started_by, const std::optional<boost::urls::url>& main);

// Whether a document for a window's top frame comes from a navigation that a document of another site started
// without the person's act (a frame of another site, or the page that opened the window): the top document's own
// navigations aside, such a one is turned away in every window, as browsers refuse frame-busting.
bool started_unasked_elsewhere(const shell::TopFrameStart& start, const std::optional<boost::urls::url>& main);

// Whether a window made here takes a document for its top frame: one of the site, or of no site (about:blank, a
// data: address). A document of another site is turned away; an http or https one goes to `open`, which hands it
// to the person's browser only when the person's act asked for it. Each refusal is logged with the window's label.
bool page_window_document_arrives(const std::string& label, const std::string& url, const shell::TopFrameStart& start,
                                  const std::optional<boost::urls::url>& main, const Opener& open);

// What one `window.open` becomes.
struct NewWindowDecision {
    enum class Kind { call_window, blob_window, entity_window, show_main, open_outside, refuse };
    Kind kind = Kind::refuse;
    std::string label;               // entity_window: "window-<kind>-<id>"
    std::optional<std::string> url;  // show_main: where the main page goes, if anywhere
    bool operator==(const NewWindowDecision&) const = default;
};

// Sorts a request of `target` from a web view showing `opener_url`.
NewWindowDecision sort_new_window(std::string_view target, std::string_view opener_url,
                                  const std::optional<boost::urls::url>& main);

// The next label of a call window or blob view: "call-N" or "view-N", N counting from 1 for both.
std::string next_page_window_label(bool call);

// Carries a request out: the window built for it, or nullptr (refused). An http or https address that goes
// outside goes to the person's browser only when the person's click or key asked for it.
shell::Window* handle_new_window_request(shell::App& app, shell::Window& opener, const shell::NewWindowRequest& request,
                                         const Opener& open);
// The hook that does so, for the main window and every window made here.
shell::NewWindowHook new_window_handler(shell::App& app);

// Builds a window for a request: the given label (an entity window, 1100 x 800) or the next call or view
// label; nullptr when it cannot be built.
shell::Window* create_page_window(shell::App& app, std::optional<std::string> label, bool call,
                                  const shell::NewWindowRequest& request);

// The window's page keeps its pace while the window is hidden or in the background: the engine slows
// neither its timers nor its animations then. Call windows get it as they are built. Logs a switch that this
// engine lacks.
void keep_pace_in_background(shell::Window& window);

// Camera and microphone: granted to pages of the site (not under "/api/"), denied elsewhere.
shell::CaptureDecision decide_media_capture(std::string_view current_url, const std::optional<boost::urls::url>& main);
shell::CaptureDecision decide_media_capture(shell::Window& window, shell::CaptureKind kind);

// The page command "close_window": the calling page's window closes as its close button closes it, unless it
// is the main window. Pages opened without an opener reach it through their window.close().
void register_page_window_commands(shell::App& app);

// Puts the whole application away: every shown window is hidden and remembered for show_application.
void hide_application(shell::App& app);
// Shows again, in their order, the windows that putting the application away hid and that are still there.
void show_application(shell::App& app);

// Brings the main window forward: the application shown again, then the main window un-minimized, shown and
// focused. No main window is no error.
void show_main_window(shell::App& app);

// The log line of an address that the window `label` turned away: its address without query and fragment, and why.
std::string turned_away_line(std::string_view label, std::string_view url, std::string_view reason);

// The log line of a page that the main window could not load: its address without query and fragment, and
// the engine's reason.
std::string page_failure_line(std::string_view url, std::string_view reason);

// The main window's hooks, on its build settings.
void add_main_window_hooks(shell::App& app, shell::WindowSpec& spec);

}  // namespace lib
