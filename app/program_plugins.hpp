#pragma once
// The program's plugins, each as its owner makes it, in the order the application registers them. The
// composition root builds them here so that the test of that order sees the program's own list. Main thread.

#include "platform/control_consent.hpp"
#include "platform/shell_fwd.hpp"

#include <vector>

namespace program_plugins {

// What the two programs built from app/main.cpp differ in; the program a person runs leaves it empty.
struct ProgramEnv {
    platform::control_consent::Presser consent_presser;  // presses the remote-control consent dialog's buttons
};

// The order matters: setup hooks run in it (the update thread before the agent link, the notification
// delegate before the agent plugin).
std::vector<shell::Plugin> in_order(ProgramEnv env);

}  // namespace program_plugins
