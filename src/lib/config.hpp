#pragma once
// The generated app configuration: built once on the context thread, immutable afterwards. Any thread.

#include <string>
#include <string_view>
#include <vector>

namespace lib {

struct WindowConfig {
    std::string label;
    std::string title;
    std::string url;
    int width = 0;
    int height = 0;
    int min_width = 0;
    int min_height = 0;
    bool create = false;  // the setup hook opens it, not the shell
    bool center = false;
    bool resizable = false;
    bool maximizable = false;
    bool minimizable = false;
    bool closable = false;
    bool decorations = false;
    bool shadow = false;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool visible = false;
    bool focus = false;
    bool title_bar_visible = false;
    bool hidden_title = false;
    bool drag_drop_enabled = false;
    bool background_throttling = false;
    bool zoom_hotkeys_enabled = false;
    bool accept_first_mouse = false;
    bool incognito = false;
    bool allow_link_preview = false;
};

struct UpdaterConfig {
    std::vector<std::string> endpoints;
    std::string pubkey;
    bool require_signed_version = false;
    int first_check_s = 60;  // from the start to the update thread's first work
};

// One resolved grant of the shell's own page commands.
struct CommandGrant {
    std::string command;
    std::string window;
    bool local_only = true;  // granted to the application's own local content only
};

struct AppContext {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::string package_name;
    std::string package_description;
    std::string frontend_url;  // the main window's page; empty when the build has none
    std::string development_url;
    bool development_build = false;
    std::vector<WindowConfig> windows;
    std::string content_security_policy;
    std::vector<std::string> icons;
    UpdaterConfig updater;
    std::vector<CommandGrant> grants;
    std::string claude_installer_url;  // the CLI vendor's install script
    bool claude_installer_loopback_http = false;
    bool sso_loopback_http = false;  // a sign-in on a plain http loopback page, for the tests' backend
    // The end-to-end build's file of answers to the dialogs native code asks on its own (no person sits at
    // its screen); empty in every other build, which shows the real dialogs.
    std::string consent_answers;
};

AppContext build_app_context();

// The page of a development build: the development address `built`, on the port that `port` names when it
// is a port number (tools/run hands over the free port its stand-in backend took, in MURMURLY_DEV_PORT);
// else `built` as it is.
std::string development_address(std::string_view built, const char* port);

// The run's configuration, for code that the shell or a background thread calls back. Set once by the run
// before the application is built; tests may set their own.
const AppContext& app_context();
void set_app_context(AppContext context);

// The configuration's fixed identity, for code that runs before the context is built.
inline constexpr std::string_view product_name = "Murmurly";
inline constexpr std::string_view product_version = "1.0.46";
inline constexpr std::string_view bundle_identifier = "app.murmurly.mac";

// Whether the shell grants one of its own commands to a caller: the window must be granted the command
// and the caller must be the application's local content. No remote page is granted anything.
bool shell_command_allowed(const AppContext& context, std::string_view command, std::string_view window_label,
                           bool caller_is_local_content);

}  // namespace lib
