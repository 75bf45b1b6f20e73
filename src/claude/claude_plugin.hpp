#pragma once
// The agent plugin "murmurly-claude": the one place that builds the agent host's environment and wires
// it, at setup, into the modules that use it; the status event, the wake observer and the bypass
// question. Setup on the main thread; the rest says its thread.

#include "claude/claude_link_dispatch.hpp"
#include "claude/claude_page.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link_life.hpp"
#include "claude/zephyn/zephyn_link.hpp"
#include "lib/config.hpp"
#include "platform/shell_fwd.hpp"

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::image_preview {
class Previewer;
}
namespace platform::keep_awake {
class KeepAwake;
}
namespace platform::keychain {
class Keychain;
}
namespace platform::opener {
class Opener;
}
namespace platform::process_info {
class ProcessInfo;
}

namespace claude_plugin {

// What the agent host takes of the platform: the program builds the system's (app/program_plugins.cpp),
// tests hand in their doubles.
struct PlatformParts {
    std::shared_ptr<platform::keychain::Keychain> keychain;             // the device token's store
    std::shared_ptr<platform::keep_awake::KeepAwake> keep_awake;        // holds the machine awake for turns
    std::shared_ptr<platform::opener::Opener> opener;                   // the service's open and reveal asks
    std::shared_ptr<platform::image_preview::Previewer> previewer;      // the file asks' image previews
    std::shared_ptr<platform::process_info::ProcessInfo> process_info;  // the sessions list's CLI processes
    std::shared_ptr<claude_page::TerminalLauncher> terminal;            // the page's terminal commands
};

// Everything the agent host is assembled from. Built once by `agent_env`; every operation is filled.
struct AgentEnv {
    claude_link_life::LinkEnv link;
    claude_link_dispatch::DispatchEnv dispatch;
    zephyn_link::Env zephyn;                           // the assistant's transport: its job starter and files switch
    claude_install_proc::ConnectSetup connect;         // where Connect's installer comes from, its polls' timing
    std::function<claude_page::CliFacts()> cli_facts;  // what the page's status says of the CLI
    std::function<void()> cli_probe;                   // locates the CLI once at start
    std::function<void()> cli_changed;                 // the link is to tell the service the CLI's status
    std::function<void()> usage_probe;                 // asks the CLI for its usage windows
    std::function<void()> status_notifier;
    std::function<void()> settings_changed;
    std::function<void(std::function<void(bool)>)> bypass_question;
};

// The environment of the running program for this application, configuration and platform.
AgentEnv agent_env(shell::App& app, const lib::AppContext& context, const PlatformParts& platform);
// Its parts that need no application: what the dispatcher hands work to (open asks go to `opener`), and
// the link's environment.
claude_link_dispatch::DispatchEnv dispatch_env(std::shared_ptr<platform::opener::Opener> opener);
claude_link_life::LinkEnv link_env(const lib::AppContext& context, const claude_link_dispatch::DispatchEnv& dispatch);

// The names of the environment's operations that are empty; none in the running program.
std::vector<std::string> missing_operations(const AgentEnv& env);

// Hands the platform's parts to the modules that use them (the setup below does it first; tests that
// drive those modules without a plugin hand in their doubles the same way).
void wire_platform(const PlatformParts& platform);

// The setup hook of the plugin: loads the state files, keeps the backend origin, wires the platform and
// the environment, starts the CLI probe and, once per process, the wake observer and the link task. Never
// fails.
std::expected<void, std::string> setup_plugin(shell::App& app, const PlatformParts& platform);

// The run-event hook of the plugin: at Exit every running turn is stopped, its CLI's process group with
// it, then every session host shuts its CLI down, and the runs' threads are joined before the program goes
// on to end (main thread, blocks for at most `exit_turns_limit` and then `exit_hosts_limit`); requests over
// the network end at once, and what the link has queued is written (at most `exit_send_limit`).
void on_run_event(shell::App& app, shell::RunEvent& event);

// The plugin "murmurly-claude": the hooks above, its setup on `platform`, and the page script that pairs
// and unlinks the agent.
shell::Plugin plugin(PlatformParts platform);
// Two stop graces of a turn's CLI, its standard-error reader's, and some room for its report.
inline constexpr std::chrono::seconds exit_turns_limit{20};
// Two stop graces of a host's CLI (its input closed, then killed) and some room for its turn's end.
inline constexpr std::chrono::seconds exit_hosts_limit{15};
// The link's writing of what the turns booked last, on a line that takes it.
inline constexpr std::chrono::seconds exit_send_limit{2};

// The wake observer's body: kicks the link unless the machine was unlinked.
void on_wake();

// The status event script for a status object's compact JSON.
std::string status_event_script(const std::string& status_json);

// Tells the page the agent status (the status notifier's operation); on a thread of its own.
void notify_page_status(shell::App& app);

// The id of the agent's local-tools switch in the application menu, and its place there.
inline constexpr std::string_view local_tools_item = "claude_local_tools";
inline constexpr size_t local_tools_index = 2;

// Keeps the switch in the application menu while the machine is paired (checked when local tools are
// allowed) and takes it away when it is not. Any thread.
void sync_local_tools_menu(shell::App& app, bool paired);
// Puts the assistant's menu items as they should stand now.
void sync_assistant_menu(shell::App& app);
// Sets the switch's ticked state from the host state. Any thread.
void sync_local_tools_item(shell::App& app);

// The host state's local tools (Bash, Edit, Write): saved when it changes, logged, and the link told.
void set_local_tools(bool allowed);
// Asks the person whether the agent may use the local tools; blocks on the dialog. On a thread of its own.
void ask_local_tools(shell::App& app);
// The switch's click: off at once when on; when off, asked first, on a thread of its own. Main loop.
void on_local_tools_clicked(shell::App& app);

// Asks the person whether the agent may work without asking; blocks on the dialog, then answers.
void ask_bypass_permissions(shell::App& app, std::function<void(bool)> answer);

}  // namespace claude_plugin
