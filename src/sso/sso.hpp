#pragma once
// Native sign-in as the "murmurly-sso" plugin: the main view's navigation to the sign-in address opens
// a modal sign-in window (sharing the main view's cookies) at the backend's app-init address; its
// callback, or its closing, leads to the exchange and the hand-over to the page. The window, the flow and
// the application handle are the main thread's; the exchange runs on the blocking pool.

#include "platform/shell_fwd.hpp"

#include <string>

namespace sso {

// The label of the sign-in window.
inline constexpr std::string_view window_label = "sso";

// The plugin: the navigation hook, and the setup and run-event hooks that keep the application handle and
// turn a closed sign-in window into "cancelled".
shell::Plugin plugin();

// The navigation hook: true lets the navigation go on.
bool intercept_sso_start(shell::Window& view, const std::string& target);

}  // namespace sso
