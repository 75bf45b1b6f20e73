#include "platform/linux/navigations_webkit.hpp"

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace navigations {
namespace {

constexpr const char* record_key = "murmurly-navigations";

// Frames that navigate and never download or reach the top leave their notes; only the latest few are kept.
constexpr size_t kept = 32;

// How long after the person's press the engine's word that a click started something is believed. The engine
// itself carries a click on through a page's timers and requests for seconds, and a busy machine adds its own
// delay between the press and the engine's question; what this bound stops is a gesture with no press at all
// behind it, so it is generous rather than a guess at how fast the page answers.
constexpr gint64 press_bound_us = 20 * G_USEC_PER_SEC;

struct Record {
    Record() { g_weak_ref_init(&opener, nullptr); }
    ~Record() { g_weak_ref_clear(&opener); }
    Record(const Record&) = delete;
    Record& operator=(const Record&) = delete;

    std::deque<Navigation> noted;
    std::string opener_page;
    GWeakRef opener;                         // the view of the page whose window.open made this one, if any
    std::string shown;                       // the address of the top frame's document, once it has one
    std::vector<std::string> persons_loads;  // addresses the program loads for the person's click, not yet asked
    // The top frame's load is the person's, through its redirects, until its document or its end comes.
    bool persons_load = false;
    // When the view's widget last saw the person press a mouse button or a key (monotonic µs; 0 for never).
    gint64 pressed = 0;
    // Whether the last navigation that the engine said a click started was taken as the person's: the
    // redirects that answer it carry the engine's word of their navigation, and take its decision.
    bool last_clicked_persons = false;
};

std::string text(const char* value) { return value != nullptr ? value : ""; }

Record* existing_record(WebKitWebView* view) {
    return static_cast<Record*>(g_object_get_data(G_OBJECT(view), record_key));
}

// Connected before the engine's own handlers, so it sees every press the page gets; it never keeps one.
gboolean on_press(GtkWidget* widget, GdkEvent*, gpointer) {
    if (Record* record = existing_record(WEBKIT_WEB_VIEW(widget))) record->pressed = g_get_monotonic_time();
    return FALSE;
}

// The engine tells the top frame's document, and the end of its loads, only through the view's load events.
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    Record* record = existing_record(view);
    if (record == nullptr) return;
    if (event == WEBKIT_LOAD_COMMITTED) record->shown = text(webkit_web_view_get_uri(view));
    if (event == WEBKIT_LOAD_COMMITTED || event == WEBKIT_LOAD_FINISHED) record->persons_load = false;
}

Record& record_of(WebKitWebView* view) {
    Record* record = existing_record(view);
    if (record == nullptr) {
        record = new Record();
        g_object_set_data_full(G_OBJECT(view), record_key, record,
                               [](gpointer data) { delete static_cast<Record*>(data); });
        g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
        // The record starts with the view's first navigation, before which the view shows nothing to press.
        g_signal_connect(view, "button-press-event", G_CALLBACK(on_press), nullptr);
        g_signal_connect(view, "key-press-event", G_CALLBACK(on_press), nullptr);
    }
    return *record;
}

bool pressed_lately(const Record& record, gint64 now) {
    return record.pressed != 0 && now - record.pressed <= press_bound_us;
}

// A press on the view, or on the view of the page that opened its window, came shortly before now.
bool person_pressed(WebKitWebView* view) {
    Record& record = record_of(view);
    const gint64 now = g_get_monotonic_time();
    if (pressed_lately(record, now)) return true;
    auto* opener = static_cast<WebKitWebView*>(g_weak_ref_get(&record.opener));
    if (opener == nullptr) return false;
    const Record* of_opener = existing_record(opener);
    bool pressed = of_opener != nullptr && pressed_lately(*of_opener, now);
    g_object_unref(opener);
    return pressed;
}

}  // namespace

void note(WebKitWebView* view, WebKitNavigationAction* action) {
    Record& record = record_of(view);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    Navigation navigation;
    navigation.url = text(webkit_uri_request_get_uri(request));
    WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
    if (webkit_navigation_action_is_user_gesture(action) != FALSE) {
        // A redirect answers a navigation that the engine said a click started, however long the site took.
        navigation.gesture =
            person_pressed(view) || (webkit_navigation_action_is_redirect(action) && record.last_clicked_persons);
        record.last_clicked_persons = navigation.gesture;
    }
    navigation.again = type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
                       type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    navigation.referrer = text(headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr);
    navigation.top = record.shown.empty() ? record.opener_page : record.shown;
    // The program's own load for the person's click is a plain load to the engine: no gesture, no Referer.
    bool plain = navigation.referrer.empty() && type == WEBKIT_NAVIGATION_TYPE_OTHER;
    if (auto own = std::ranges::find(record.persons_loads, navigation.url); own != record.persons_loads.end()) {
        record.persons_loads.erase(own);
        if (plain) {
            navigation.gesture = true;
            record.persons_load = true;
        }
    } else if (webkit_navigation_action_is_redirect(action) && record.persons_load &&
               text(webkit_web_view_get_uri(view)) == navigation.url) {
        // The view names a redirect's address at once only for its top frame. The engine keeps the gesture of a
        // page's own click through the redirects that answer it; the person's load has none to keep, so it is
        // carried here, as the engine would carry it had the person's click loaded the address itself.
        navigation.gesture = plain;
        record.persons_load = plain;
    }
    std::erase_if(record.noted, [&](const Navigation& entry) { return entry.url == navigation.url; });
    record.noted.push_back(std::move(navigation));
    if (record.noted.size() > kept) record.noted.pop_front();
}

bool by_person(WebKitWebView* view, WebKitNavigationAction* action) {
    return webkit_navigation_action_is_user_gesture(action) != FALSE && person_pressed(view);
}

void opened_by(WebKitWebView* view, WebKitWebView* opener, const std::string& opener_page) {
    Record& record = record_of(view);
    record.opener_page = opener_page;
    g_weak_ref_set(&record.opener, opener);
}

void expect_persons_load(WebKitWebView* view, const std::string& url) {
    Record& record = record_of(view);
    record.persons_loads.push_back(url);
    if (record.persons_loads.size() > kept) record.persons_loads.erase(record.persons_loads.begin());
}

std::optional<Navigation> find(WebKitWebView* view, std::string_view url) {
    const Record& record = record_of(view);
    auto found = std::ranges::find(record.noted, url, &Navigation::url);
    if (found == record.noted.end()) return std::nullopt;
    return *found;
}

std::optional<Navigation> take(WebKitWebView* view, std::string_view url) {
    Record& record = record_of(view);
    auto found = std::ranges::find(record.noted, url, &Navigation::url);
    if (found == record.noted.end()) return std::nullopt;
    Navigation navigation = std::move(*found);
    record.noted.erase(found);
    return navigation;
}

}  // namespace navigations
