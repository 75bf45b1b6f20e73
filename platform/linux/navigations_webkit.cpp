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

struct Record {
    std::deque<Navigation> noted;
    std::string opener_page;
    std::vector<std::string> persons_loads;  // addresses the program loads for the person's click, not yet asked
};

Record& record_of(WebKitWebView* view) {
    auto* record = static_cast<Record*>(g_object_get_data(G_OBJECT(view), record_key));
    if (record == nullptr) {
        record = new Record();
        g_object_set_data_full(G_OBJECT(view), record_key, record,
                               [](gpointer data) { delete static_cast<Record*>(data); });
    }
    return *record;
}

std::string text(const char* value) { return value != nullptr ? value : ""; }

}  // namespace

void note(WebKitWebView* view, WebKitNavigationAction* action) {
    Record& record = record_of(view);
    WebKitURIRequest* request = webkit_navigation_action_get_request(action);
    Navigation navigation;
    navigation.url = text(webkit_uri_request_get_uri(request));
    WebKitNavigationType type = webkit_navigation_action_get_navigation_type(action);
    navigation.gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    navigation.again = type == WEBKIT_NAVIGATION_TYPE_BACK_FORWARD || type == WEBKIT_NAVIGATION_TYPE_RELOAD ||
                       type == WEBKIT_NAVIGATION_TYPE_FORM_RESUBMITTED;
    SoupMessageHeaders* headers = webkit_uri_request_get_http_headers(request);
    navigation.referrer = text(headers != nullptr ? soup_message_headers_get_one(headers, "Referer") : nullptr);
    navigation.top = text(webkit_web_view_get_uri(view));
    if (navigation.top.empty() || navigation.top == "about:blank") navigation.top = record.opener_page;
    // The program's own load for the person's click is a plain load to the engine: no gesture, no Referer.
    if (auto own = std::ranges::find(record.persons_loads, navigation.url); own != record.persons_loads.end()) {
        record.persons_loads.erase(own);
        if (navigation.referrer.empty() && type == WEBKIT_NAVIGATION_TYPE_OTHER) navigation.gesture = true;
    }
    std::erase_if(record.noted, [&](const Navigation& entry) { return entry.url == navigation.url; });
    record.noted.push_back(std::move(navigation));
    if (record.noted.size() > kept) record.noted.pop_front();
}

void opened_by(WebKitWebView* view, const std::string& opener_page) { record_of(view).opener_page = opener_page; }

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
