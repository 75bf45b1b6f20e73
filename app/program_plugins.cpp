/*
 * Builds the ordered list of plugins that main hands to lib::run and wires each to the system
 * parts it uses. The count of running agent turns goes to both the updates and the lifecycle
 * plugin, so the two judge by the same number. Hooks run in list order, so moving a push_back
 * changes the start-up.
 */
#include "app/program_plugins.hpp"

#include "calls/calls_plugin.hpp"
#include "claude/claude_page.hpp"
#include "claude/claude_plugin.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/runs/claude_run.hpp"
#include "lib/app_look.hpp"
#include "lib/lifecycle.hpp"
#include "lib/opener.hpp"
#include "lib/titlebar.hpp"
#include "platform/control_panel.hpp"
#include "platform/image_preview.hpp"
#include "platform/keychain.hpp"
#include "platform/process_info.hpp"
#include "platform/shell.hpp"
#include "screen/screen_control.hpp"
#include "sso/sso.hpp"
#include "update/updates_plugin.hpp"

namespace program_plugins {
namespace {

// What the agent host takes of the system.
claude_plugin::PlatformParts agent_platform() {
    // These values are matched by position, so their order has to follow the declaration of
    // PlatformParts.
    return {platform::keychain::system_keychain(),
            claude_link_awake::system_keep_awake(),
            ::opener::system_opener(),
            platform::image_preview::system_previewer(),
            platform::process_info::system_process_info(),
            claude_page::system_terminal()};
}

// How many agent turns run: an update waits until none does, quitting asks first while any does.
size_t running_turns() { return claude_run::running_turn_ids().size(); }

}  // namespace

std::vector<shell::Plugin> in_order(ProgramEnv env) {
    std::vector<shell::Plugin> plugins;
    // The function is passed, not its result, so the count can be taken later, when it is needed.
    plugins.push_back(updates_plugin::plugin(updates_plugin::program_env(running_turns)));
    plugins.push_back(sso::plugin());
    plugins.push_back(lib::lifecycle_plugin(running_turns));
    plugins.push_back(calls_plugin::notify_plugin());
    plugins.push_back(titlebar::plugin());
    plugins.push_back(calls_plugin::push_plugin());
    plugins.push_back(claude_plugin::plugin(agent_platform()));
    plugins.push_back(screen_control::plugin(
        [presser = std::move(env.consent_presser)](shell::App& app) {
            // The capture is const in this lambda, so the presser is passed on without being moved
            // from and stays usable for a further call.
            return platform::control_consent::gtk_dialogs(app, presser);
        },
        platform::control_panel::gtk_panels));
    plugins.push_back(app_look::plugin());
    return plugins;
}

}  // namespace program_plugins
