#pragma once
// The agent status as the page sees it, its JSON form, and the page's seven agent commands with their
// caller guard. The commands run as tasks of the async run time; their blocking work goes to the
// blocking pool.

#include "lib/config.hpp"
#include "platform/shell_fwd.hpp"

#include <nlohmann/json_fwd.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace claude_page {

struct StatusSnapshot {
    std::string state;  // "linking", "no_claude", "none", "signed_out", "online", "offline"
    bool found = false;
    std::optional<std::string> version;
    bool linked = false;
    bool online = false;
    bool primary = false;
    bool off = false;
    std::optional<std::string> device_id;
    std::optional<std::string> user_id;
    std::string install_command;
    std::string signin_command;
    std::optional<std::string> step;                           // "installing" or "signing_in"
    std::optional<std::pair<std::string, std::string>> error;  // step, detail
};

// What is known of the CLI for the status; the agent plugin fills it. Unset, no CLI is located.
struct CliFacts {
    bool found = false;
    std::optional<std::string> version;
    bool installing = false;
    bool signing_in = false;
    std::optional<std::pair<std::string, std::string>> last_failure;
    std::string signin_command = "claude auth login";
};
void set_cli_facts(std::function<CliFacts()> facts);

// The status for a backend origin; blocking (it reads the secret store).
StatusSnapshot cli_status(const std::string& origin);

// The status object with its keys in the page's order; ids as decimal strings.
nlohmann::ordered_json status_json(const StatusSnapshot& snapshot);

// The application the commands show panels on; set by the agent plugin's setup.
void set_app(shell::App* app);
shell::App* app();

// Puts the seven agent commands into the application's page-command table: the own page of a backend
// calls them, and each runs as a task whose work goes to the blocking pool. Main thread.
void register_page_commands();

// The folder picker's rule: a folder under the home folder (after resolving links) in display form
// ("~" or "~/rest"), else none.
std::optional<std::string> home_display_form(const std::filesystem::path& folder, const std::filesystem::path& home);

// Opens a terminal that runs a script; true when it started (and did not at once fail). Any thread.
class TerminalLauncher {
public:
    virtual ~TerminalLauncher() = default;
    virtual bool open(const std::filesystem::path& script) = 0;
};
// The system's terminal: x-terminal-emulator runs the script.
std::shared_ptr<TerminalLauncher> system_terminal();
// The launcher of the terminal commands, handed in by the agent plugin at setup (tests hand in theirs);
// without one no terminal opens.
void set_terminal_launcher(std::shared_ptr<TerminalLauncher> launcher);

// The one-time script of a terminal command: shows "$ " and the command, then runs it from the home folder.
std::string terminal_script(const std::string& command);

// Writes the one-time script of a Terminal command ("install" or "signin") into the private folder
// "murmurly-claude" of the temporary folder and opens it in a terminal: none on success, "refused" for
// another kind, "failed" when it could not be written or opened.
std::optional<std::string> open_terminal_script(const std::string& kind);

}  // namespace claude_page
