#include "lib/navigation.hpp"

#include "base/origin.hpp"
#include "base/utf8.hpp"
#include "lib/backdrop.hpp"
#include "lib/config.hpp"
#include "lib/invoke.hpp"
#include "lib/lifecycle.hpp"
#include "lib/log.hpp"
#include "lib/menu_commands.hpp"
#include "lib/opener.hpp"
#include "platform/page_view.hpp"
#include "platform/web_view.hpp"

#include <libpsl.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdint>
#include <utility>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

namespace lib {
namespace {

namespace urls = boost::urls;

// Only the main thread reads and writes it; atomic so a test thread never races it.
std::atomic<bool> g_sign_in_flow{false};
std::atomic<uint64_t> g_page_window_counter{0};

std::string lower_host(urls::url_view url) { return utf8::ascii_lower(url.encoded_host()); }

// The tuple origin of an http(s) or ws(s) URL; a blob URL has none of its own here.
std::optional<origin::Origin> tuple_origin(urls::url_view url) {
    if (url.scheme() == "blob") return std::nullopt;
    return origin::of(url.buffer());
}

bool is_external(std::string_view scheme) {
    return std::ranges::find(external_schemes, scheme) != external_schemes.end();
}

bool is_http(std::string_view scheme) { return scheme == "http" || scheme == "https"; }

// The id of an entity window: ASCII digits, no leading zero, within a signed 64-bit integer.
bool is_entity_id(std::string_view id) {
    if (id.empty() || id.front() == '0') return false;
    if (!std::ranges::all_of(id, [](char c) { return c >= '0' && c <= '9'; })) return false;
    int64_t value = 0;
    auto [end, error] = std::from_chars(id.data(), id.data() + id.size(), value);
    return error == std::errc() && end == id.data() + id.size();
}

std::optional<std::string> entity_label(urls::url_view target) {
    if (!target.has_query() || target.encoded_query().empty()) return std::nullopt;
    auto params = target.params();
    if (params.size() != 1) return std::nullopt;
    urls::param pair = *params.begin();
    if (!pair.has_value) return std::nullopt;
    static constexpr std::string_view kinds[] = {"canvas", "sheet", "board", "c"};
    if (std::ranges::find(kinds, pair.key) == std::end(kinds) || !is_entity_id(pair.value)) return std::nullopt;
    return "window-" + pair.key + "-" + pair.value;
}

}  // namespace

std::optional<urls::url> parse_url(std::string_view text) {
    auto parsed = urls::parse_uri(text);
    if (!parsed) return std::nullopt;
    urls::url url(*parsed);
    // Schemes are compared exactly, so in the one form they take.
    url.normalize_scheme();
    return url;
}

std::optional<urls::url> main_page_url(std::string_view frontend_url) {
    std::optional<urls::url> url = parse_url(frontend_url);
    if (!url || url->scheme().empty()) return std::nullopt;
    return url;
}

std::optional<urls::url> main_page_url() { return main_page_url(app_context().frontend_url); }

std::optional<std::string> parent_domain(urls::url_view url) {
    if (!url.has_authority() || url.encoded_host().empty()) return std::nullopt;
    std::string host = lower_host(url);
    // An address names one machine; its dots are no domain labels.
    if (url.host_type() != urls::host_type::name) return host;
    size_t dot = host.find('.');
    if (dot == std::string::npos) return host;
    std::string rest = host.substr(dot + 1);
    if (rest.find('.') == std::string::npos) return host;
    // A public suffix is shared by strangers: the hosts under it are no site of ours.
    if (psl_is_public_suffix(psl_builtin(), rest.c_str())) return host;
    return rest;
}

bool is_same_site(urls::url_view a, urls::url_view b) {
    std::optional<origin::Origin> origin_a = tuple_origin(a), origin_b = tuple_origin(b);
    if (origin_a && origin_b && *origin_a == *origin_b) return true;
    if (!a.has_authority() || a.encoded_host().empty()) return false;
    std::optional<std::string> parent = parent_domain(b);
    if (!parent) return false;
    if (a.scheme() != "https" || b.scheme() != "https") return false;
    std::string host = lower_host(a);
    return host == *parent || host.ends_with("." + *parent);
}

bool is_same_site_page(urls::url_view a, urls::url_view b) {
    if (!is_same_site(a, b)) return false;
    std::string path = a.path();
    return path.size() < 5 || !path.starts_with("/api/");
}

void open_in_browser(const std::string& url) {
    if (!parse_url(url)) return;
    ::opener::open_url(url);
}

bool open_external_scheme(urls::url_view url, const Opener& open) {
    if (!is_external(url.scheme())) return false;
    if (open) open(std::string(url.buffer()));
    return true;
}

bool sign_in_flow() { return g_sign_in_flow.load(); }

bool leaves_app_site(urls::url_view target, urls::url_view main) {
    if (!is_http(target.scheme())) return false;
    if (!is_same_site(target, main)) return !g_sign_in_flow.load();
    std::string path = target.path();
    if (std::ranges::find(sign_in_start_paths, path) != sign_in_start_paths.end()) {
        g_sign_in_flow.store(true);
        return false;
    }
    if (!is_same_site_page(target, main)) return false;
    std::optional<std::string> host =
        target.encoded_host().empty() ? std::nullopt : std::optional<std::string>(lower_host(target));
    std::optional<std::string> parent = parent_domain(main);
    if (parent && *parent == lower_host(main)) parent = std::nullopt;
    bool keep = (!host && !parent) || (host && parent && *host == *parent);
    if (!keep) g_sign_in_flow.store(false);
    return false;
}

bool main_navigation_starts(const std::string& url, const std::optional<urls::url>& main, const Opener& open) {
    std::optional<urls::url> target = parse_url(url);
    // What no URL parser takes goes nowhere.
    if (!target) return false;
    if (open_external_scheme(*target, open)) return false;
    if (main) (void)leaves_app_site(*target, *main);
    return true;
}

bool main_document_arrives(const std::string& url, const std::optional<urls::url>& main, const Opener& open) {
    std::optional<urls::url> target = parse_url(url);
    if (!target) return false;
    if (!main || !is_http(target->scheme()) || is_same_site(*target, *main) || g_sign_in_flow.load()) return true;
    if (open) open(url);
    return false;
}

bool navigation_policy(const std::string& url, const std::optional<urls::url>& main, const Opener& open) {
    return main_navigation_starts(url, main, open) && main_document_arrives(url, main, open);
}

bool foreign_frame_may_navigate_main(std::string_view started_by, const std::optional<urls::url>& main) {
    std::optional<urls::url> starter = parse_url(started_by);
    return !main || (starter && is_same_site(*starter, *main));
}

bool started_unasked_elsewhere(const shell::TopFrameStart& start, const std::optional<urls::url>& main) {
    // A navigation whose request names no document is nobody's to tell apart.
    if (start.persons || start.started_by.empty()) return false;
    // The engine names who started a navigation only by its Referer: one of the top page's origin is taken for
    // the top document itself, which goes where it likes.
    std::optional<origin::Origin> starter = origin::of(start.started_by);
    if (starter && starter == origin::of(start.top)) return false;
    return !foreign_frame_may_navigate_main(start.started_by, main);
}

namespace {

// The browser for an address that the window `label` does not show, or a line in the log where the person did not
// ask. A page or a frame hands the person's browser nothing by itself: the engine may name the document that the
// target window shows as a navigation's start, whoever started it.
Opener browser_if_asked(std::string label, const shell::TopFrameStart& start) {
    if (start.persons) return open_in_browser;
    return [label = std::move(label)](const std::string& url) {
        log_line(turned_away_line(label, url, "nobody's click sends it to the browser"));
    };
}

// The origin a blob: address was made under, as an address.
std::optional<urls::url> blob_maker(urls::url_view target) { return parse_url(target.path()); }

}  // namespace

bool page_window_document_arrives(const std::string& label, const std::string& url, const shell::TopFrameStart& start,
                                  const std::optional<urls::url>& main, const Opener& open) {
    std::optional<urls::url> target = parse_url(url);
    if (!target) return false;
    if (!main) return true;
    if (started_unasked_elsewhere(start, main)) {
        log_line(turned_away_line(label, url, "a page of another site asked for it without a click"));
        return false;
    }
    if (is_http(target->scheme())) {
        if (is_same_site(*target, *main)) return true;
        if (open) open(url);
        return false;
    }
    // A blob: document is its maker's, whoever navigates to it.
    if (target->scheme() == "blob") {
        std::optional<urls::url> maker = blob_maker(*target);
        if (maker && is_http(maker->scheme()) && is_same_site(*maker, *main)) return true;
        log_line(turned_away_line(label, url, "a document of another site"));
        return false;
    }
    return true;
}

bool secondary_navigation_policy(const std::string& url, const Opener& open) {
    std::optional<urls::url> target = parse_url(url);
    if (!target) return false;
    return !open_external_scheme(*target, open);
}

// Most decisions carry no label or address.
static NewWindowDecision decision(NewWindowDecision::Kind kind) {
    NewWindowDecision made;
    made.kind = kind;
    return made;
}

NewWindowDecision sort_new_window(std::string_view target_text, std::string_view opener_url,
                                  const std::optional<urls::url>& main) {
    using Kind = NewWindowDecision::Kind;
    if (!main) return decision(Kind::refuse);
    std::optional<urls::url> target = parse_url(target_text);
    if (!target) return decision(Kind::refuse);
    bool trusted = false;
    if (std::optional<urls::url> opener = parse_url(opener_url); opener && is_same_site(*opener, *main)) {
        std::optional<origin::Origin> target_origin = origin::of(target->buffer()),
                                      opener_origin = tuple_origin(*opener);
        trusted = target_origin && opener_origin && *target_origin == *opener_origin;
    }
    std::string_view scheme = target->scheme();
    if (is_http(scheme)) {
        if (!trusted) return decision(Kind::open_outside);
        std::string path = target->path();
        if (path == "/call") return decision(Kind::call_window);
        if (path == "/window") {
            std::optional<std::string> label = entity_label(*target);
            if (!label) return decision(Kind::refuse);
            return {Kind::entity_window, *label, std::nullopt};
        }
        if (path == "/api/v1/zephyn/oauth/start") return decision(Kind::open_outside);
        if (path == "/" && !target->has_query()) return decision(Kind::show_main);
        return {Kind::show_main, {}, std::string(target->buffer())};
    }
    if (scheme == "blob" && trusted) return decision(Kind::blob_window);
    return decision(is_external(scheme) ? Kind::open_outside : Kind::refuse);
}

std::string next_page_window_label(bool call) {
    return std::string(call ? "call-" : "view-") + std::to_string(++g_page_window_counter);
}

shell::Window* create_page_window(shell::App& app, std::optional<std::string> label, bool call,
                                  const shell::NewWindowRequest& request) {
    if (!shell::is_main_thread()) return nullptr;
    shell::WindowSpec spec;
    bool entity = label.has_value();
    spec.label = entity ? *label : next_page_window_label(call);
    spec.url = "about:blank";
    spec.title = std::string(call ? call_window_title : page_window_title);
    spec.width = page_window_width;
    spec.height = page_window_height;
    spec.min_width = page_window_min_width;
    spec.min_height = page_window_min_height;
    spec.opened_for = &request;
    // Entity windows have their own size; call windows and blob views take the one the page asks for. Every
    // window goes where the page asks, and its title follows the page's.
    spec.size_from_page = !entity;
    spec.position_from_page = true;
    spec.title_from_page = true;
    // A click into an inactive call window reaches its page at once; into a document or a view it only
    // activates the window, as into the main one.
    spec.accept_first_mouse = call;
    spec.new_window = new_window_handler(app);
    spec.navigation = [](shell::Window&, const std::string& url) {
        return secondary_navigation_policy(url, open_in_browser);
    };
    spec.top_frame_document = [main = main_page_url()](shell::Window& window, const std::string& url,
                                                       const shell::TopFrameStart& start) {
        return page_window_document_arrives(window.label(), url, start, main, browser_if_asked(window.label(), start));
    };
    spec.media_capture = [](shell::Window& window, shell::CaptureKind kind) {
        return decide_media_capture(window, kind);
    };
    auto made = app.create_window(std::move(spec));
    if (!made) return nullptr;
    // Pages opened from the main page choose a speaker as freely as it does.
    enable_speaker_selection(**made);
    if (call) keep_pace_in_background(**made);
    backdrop::install_backdrop(app, **made);
    apply_kept_zoom(**made);
    return *made;
}

shell::Window* handle_new_window_request(shell::App& app, shell::Window& opener, const shell::NewWindowRequest& request,
                                         const Opener& open) {
    using Kind = NewWindowDecision::Kind;
    NewWindowDecision decision = sort_new_window(request.url, opener.url(), main_page_url());
    switch (decision.kind) {
        case Kind::call_window: return create_page_window(app, std::nullopt, true, request);
        case Kind::blob_window: return create_page_window(app, std::nullopt, false, request);
        case Kind::entity_window:
            if (shell::Window* open_already = app.window(decision.label)) {
                open_already->unminimize();
                open_already->show();
                open_already->focus();
                return nullptr;
            }
            return create_page_window(app, decision.label, false, request);
        case Kind::show_main:
            show_main_window(app);
            if (decision.url)
                if (shell::Window* main = app.window("main")) main->load_url(*decision.url);
            return nullptr;
        case Kind::open_outside: {
            if (!open) return nullptr;
            // Another application's scheme leaves as a link to it leaves, whoever follows it.
            std::optional<urls::url> target = parse_url(request.url);
            if (!target || !is_http(target->scheme()) || request.gesture) open(request.url);
            else log_line(turned_away_line(opener.label(), request.url, "nobody's click sends it to the browser"));
            return nullptr;
        }
        case Kind::refuse: return nullptr;
    }
    return nullptr;
}

shell::NewWindowHook new_window_handler(shell::App& app) {
    return [&app](shell::Window& opener, const shell::NewWindowRequest& request) {
        return handle_new_window_request(app, opener, request, open_in_browser);
    };
}

void keep_pace_in_background(shell::Window& window) {
    // The engine's switches for a hidden page: its timers fire at most once a second, its animations stop.
    static constexpr std::string_view switches[] = {"HiddenPageDOMTimerThrottling", "HiddenPageCSSAnimationSuspension"};
    window.with_web_view([](void* view) {
        for (std::string_view name : switches)
            if (!platform::web_view::set_feature(view, name, false))
                log_line(fmt::format("page: the web engine has no {} switch", name));
    });
}

shell::CaptureDecision decide_media_capture(std::string_view current_url, const std::optional<urls::url>& main) {
    std::optional<urls::url> current = parse_url(current_url);
    if (main && current && is_same_site_page(*current, *main)) return shell::CaptureDecision::grant;
    return shell::CaptureDecision::deny;
}

shell::CaptureDecision decide_media_capture(shell::Window& window, shell::CaptureKind) {
    return decide_media_capture(window.url(), main_page_url());
}

namespace {

// The windows that putting the application away hid, in their order; main loop only.
std::vector<std::string>& hidden_with_application() {
    static std::vector<std::string> labels;
    return labels;
}

}  // namespace

void hide_application(shell::App& app) {
    std::vector<std::string>& hidden = hidden_with_application();
    for (shell::Window* window : app.windows()) {
        if (!window->is_visible()) continue;
        if (std::ranges::find(hidden, window->label()) == hidden.end()) hidden.push_back(window->label());
        window->hide();
    }
}

void show_application(shell::App& app) {
    std::vector<std::string> hidden = std::exchange(hidden_with_application(), {});
    for (const std::string& label : hidden)
        if (shell::Window* window = app.window(label)) window->show();
}

void register_page_window_commands(shell::App& app) {
    register_command("close_window", {.read = no_arguments([&app](const AppContext&, const shell::Invoke& call) {
                                          // The page of a window made here closes it, as its beforeunload handler
                                          // allows; the main window's page never closes the main window.
                                          if (call.window_label != "main")
                                              if (shell::Window* window = app.window(call.window_label))
                                                  platform::page_view::try_close(*window);
                                          call.responder.resolve(nullptr);
                                      })});
}

void show_main_window(shell::App& app) {
    show_application(app);
    shell::Window* main = app.window("main");
    if (main == nullptr) return;
    main->unminimize();
    main->show();
    main->focus();
}

std::string turned_away_line(std::string_view label, std::string_view url, std::string_view reason) {
    // The query and the fragment may carry a sign-in's code or token: the log gets the place only.
    std::string_view place = url.substr(0, url.find_first_of("?#"));
    return fmt::format("the {} window turned away {}: {}", label, place, reason);
}

std::string page_failure_line(std::string_view url, std::string_view reason) {
    // The query and the fragment may carry a sign-in's code or token: the log gets the place only.
    std::string_view place = url.substr(0, url.find_first_of("?#"));
    return "the main window could not load " + std::string(place) + ": " + std::string(reason);
}

void add_main_window_hooks(shell::App& app, shell::WindowSpec& spec) {
    spec.new_window = new_window_handler(app);
    spec.navigation = [main = main_page_url()](shell::Window&, const std::string& url) {
        return main_navigation_starts(url, main, open_in_browser);
    };
    spec.top_frame_document = [main = main_page_url()](shell::Window&, const std::string& url,
                                                       const shell::TopFrameStart& start) {
        if (started_unasked_elsewhere(start, main)) {
            log_line(page_failure_line(url, "a frame of another site asked for it without a click"));
            return false;
        }
        return main_document_arrives(url, main, browser_if_asked("main", start));
    };
    spec.media_capture = [](shell::Window& window, shell::CaptureKind kind) {
        return decide_media_capture(window, kind);
    };
    // The engine shows its reason in the window only; the log keeps it, with the address it could not reach.
    spec.load_failed = [](shell::Window&, const std::string& url, const std::string& reason) {
        log_line(page_failure_line(url, reason));
    };
}

}  // namespace lib
