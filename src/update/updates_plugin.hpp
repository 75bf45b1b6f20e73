#pragma once
// The plugin "murmurly-updates": its setup starts the update thread and shows the subsystem's panels
// through the shell's dialogs. The menu item "check_updates" reaches `updates_ask::check_now`; its text
// and enabled state come from `updates_flow::set_menu_sink`.

#include "base/clocks.hpp"
#include "platform/shell_fwd.hpp"
#include "update/updates_flow.hpp"

#include <cstddef>
#include <filesystem>
#include <functional>

namespace updates_plugin {

// What the update subsystem takes from the program (app/program_plugins.cpp builds it); the setup hands it on.
struct UpdatesEnv {
    std::function<size_t()> turns_probe;                // how many agent turns run; a quiet offer waits for none
    std::function<updates_flow::CheckEnv()> check_env;  // what a check reads of the running program
    std::filesystem::path admin_runner;                 // runs the administrator install (pkexec)
    std::reference_wrapper<const clocks::Clock> clock;  // uptime and wall time of the schedule and the offers
};

// The running program's: its own check environment, pkexec and the real clock, with the turns probe given.
UpdatesEnv program_env(std::function<size_t()> turns_probe);

// The plugin, its setup handing `env` on.
shell::Plugin plugin(UpdatesEnv env);

}  // namespace updates_plugin
