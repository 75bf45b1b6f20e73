/*
 * Builds the application's configuration from fixed values and those of config_values, and keeps
 * one copy for the whole process. Building does not store: the caller hands the result to the
 * setter, and other code then reads it by reference. The frontend address is settled first,
 * because the main window's page and the update manifest's address are both derived from it. Page
 * commands are checked against the grants listed in whichever context the caller passes.
 */
#include "lib/config.hpp"

#include "config_values.hpp"

#include "base/origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <array>
#include <charconv>
#include <cstdlib>

namespace lib {
namespace {

// The shell's read-only and event commands that the main window may use from local content.
constexpr std::array<std::string_view, 58> granted_commands = {
    // application
    "bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows", "version",
    "app_version",
    // events
    "emit", "emit_to", "listen", "unlisten",
    // images
    "from_bytes", "from_path", "new", "rgba", "size",
    // paths
    "basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory",
    // resources
    "close",
    // web views
    "get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size",
    // windows
    "activity_name", "available_monitors", "current_monitor", "cursor_position", "get_all_windows", "inner_position",
    "inner_size", "internal_toggle_maximize", "is_always_on_top", "is_closable", "is_decorated", "is_enabled",
    "is_focused", "is_fullscreen", "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
    "is_visible", "monitor_from_point", "outer_position", "outer_size", "primary_monitor", "scale_factor",
    "scene_identifier", "theme", "title"};

// The update manifest lives at the frontend's origin.
std::string manifest_url(std::string_view frontend_url) {
    std::optional<origin::Origin> frontend = origin::of(frontend_url);
    // Only the origin is kept, so a path or query in the frontend address does not reach the
    // manifest's. Without an origin the result is the bare path.
    return (frontend ? origin::text(*frontend) : std::string()) + "/desktop/latest.json";
}

}  // namespace

// A null port, as when the environment variable is not set, and any text that is no usable port
// give the built address back unchanged.
std::string development_address(std::string_view built, const char* port) {
    if (port == nullptr) return std::string(built);
    std::string_view digits(port);
    unsigned number = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The number must use up the whole text: "8080x" stops early and is refused, as are "", "-1",
    // "0" and "70000". A number too large for the type comes back as an error, not a wrapped
    // value.
    if (error != std::errc() || end != digits.data() + digits.size() || number == 0 || number > 65535)
        return std::string(built);
    auto parsed = boost::urls::parse_uri(built);
    if (!parsed) return std::string(built);
    // The parsed result is only a view of the built text, so it is copied into a URL that can be
    // changed. Setting the port replaces one that is there or adds one, and leaves the path and
    // query alone.
    boost::urls::url address(*parsed);
    address.set_port_number(static_cast<uint16_t>(number));
    return std::string(address.buffer());
}

AppContext build_app_context() {
    AppContext context;
    context.product_name = std::string(product_name);
    context.version = std::string(product_version);
    context.identifier = std::string(bundle_identifier);
    context.package_name = "quellory-desk";
    context.package_description = "The Murmurly desktop shell around the Quellory web project";
    context.frontend_url = config_values::frontend_url;
    context.development_url = config_values::development_url;
    // A development build's page is its local development server, wherever that listens today.
    if (config_values::development_build && context.frontend_url == context.development_url) {
        // Runs before the window and the updater are filled in below. If the frontend address
        // changed after them, the window would open the old port and the manifest would be sought
        // there.
        context.development_url = development_address(context.development_url, std::getenv("MURMURLY_DEV_PORT"));
        context.frontend_url = context.development_url;
    }
    context.development_build = config_values::development_build;
    context.claude_installer_url = config_values::claude_installer_url;
    context.claude_installer_loopback_http = config_values::claude_installer_loopback_http;
    context.sso_loopback_http = config_values::sso_loopback_http;
    context.consent_answers = config_values::consent_answers;

    WindowConfig main;
    // The grants at the end name this same label; a window under another label would match none of
    // them.
    main.label = "main";
    main.title = "Murmurly";
    main.url = context.frontend_url;
    main.width = 1280;
    main.height = 800;
    main.min_width = 720;
    main.min_height = 480;
    main.create = false;
    main.center = true;
    main.resizable = main.maximizable = main.minimizable = main.closable = true;
    main.decorations = main.shadow = true;
    main.visible = main.focus = true;
    main.title_bar_visible = true;
    main.allow_link_preview = true;
    context.windows.push_back(main);

    context.content_security_policy =
        "default-src 'self'; connect-src 'self' ws: wss: http: https:; img-src 'self' data: https:; "
        "style-src 'self' 'unsafe-inline'";
    context.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/AppIcon.icns",
                     "icons/Assets.car"};

    // Taken from the settled frontend address, so a development build that uses its local server
    // looks for the manifest on that server and port too.
    context.updater.endpoints = {manifest_url(context.frontend_url)};
    context.updater.pubkey = config_values::updater_pubkey;
    context.updater.first_check_s = config_values::update_first_check_s;
    context.updater.require_signed_version = true;

    // Each listed command is granted to the main window alone. A command missing from the list is
    // therefore refused for all windows when checked against this context.
    for (std::string_view command : granted_commands) context.grants.push_back({std::string(command), "main", true});
    return context;
}

bool shell_command_allowed(const AppContext& context, std::string_view command, std::string_view window_label,
                           bool caller_is_local_content) {
    // Where the caller comes from is decided before the grants are searched, so no grant can open
    // a command to remote content.
    if (!caller_is_local_content) return false;
    // Command and window label must both match exactly within one grant. Local content in "main"
    // may call "title"; the same call from a window with another label is refused. An empty list
    // refuses everything.
    for (const CommandGrant& grant : context.grants)
        if (grant.command == command && grant.window == window_label) return true;
    return false;
}

namespace {

// Until a context is set this is a default one, with empty addresses and no grants. It lives on
// the heap and is never deleted, so no static destructor takes it away from threads still running
// at exit.
AppContext& stored_context() {
    static AppContext* context = new AppContext;  // read by background threads until the process ends
    return *context;
}

}  // namespace

const AppContext& app_context() { return stored_context(); }
// Overwrites the one object in place and without a lock, so it has to happen before other threads
// read. References handed out earlier stay valid and show the new values.
void set_app_context(AppContext context) { stored_context() = std::move(context); }

}  // namespace lib
