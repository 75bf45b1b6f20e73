/*
 * Turns the settings of one agent run into the command that starts its CLI child. claude_command
 * is the way in: it joins the arguments and the environment with piped streams and a process group
 * of its own. Host runs take their input as stream-json and settle permission prompts over stdio,
 * while the other kind gets its MCP servers and system prompt by argument. The MCP token travels
 * in the environment and not in the arguments.
 */
#include "claude_run.hpp"

#include "utf8.hpp"

#include <algorithm>

namespace claude_run {
namespace {

// Leaves the turn's own variables to the CLI only when we set them; CLAUDE_CONFIG_DIR says where the
// person keeps the CLI's files and must reach it.
bool removed_from_child(std::string_view name) {
    // A name that is not valid UTF-8 is passed on to the child.
    if (!utf8::is_valid(name)) return false;
    if (name == "MURMURLY_MCP_TOKEN") return true;
    // A bare prefix match, so "CLAUDECODE" goes as well as "CLAUDE_X".
    return name.starts_with("CLAUDE") && name != "CLAUDE_CONFIG_DIR";
}

}  // namespace

std::string cli_permission_mode(std::string_view host_word) {
    if (host_word == "accept_edits") return "acceptEdits";
    if (host_word == "plan") return "plan";
    if (host_word == "auto") return "auto";
    if (host_word == "bypass") return "bypassPermissions";
    // An unknown or empty word gets the CLI's default mode, not a wider one.
    return "default";
}

// Compares the CLI's word, so permission_mode must have been through cli_permission_mode: the
// host's "bypass" would not count.
bool is_full(const ClaudeCommandArgs& args) { return args.local_tools || args.permission_mode == "bypassPermissions"; }

std::vector<std::string> claude_arguments(const ClaudeCommandArgs& args) {
    const bool full = is_full(args);
    std::vector<std::string> argv = {"-p", "--output-format", "stream-json", "--verbose", "--include-partial-messages"};
    std::string allowed;
    if (args.kind == ClaudeRunKind::Host) {
        argv.insert(argv.end(), {"--input-format", "stream-json"});
        argv.insert(argv.end(), {args.new_session ? "--session-id" : "--resume", args.session_id});
        if (!args.new_session && args.fork) {
            argv.emplace_back("--fork-session");
            std::string_view at = args.resume_at ? std::string_view(*args.resume_at) : std::string_view();
            // Only the part before "#" is passed on: "m1#2" gives "m1", "m1" stays whole, since
            // npos takes everything, and "#2" gives nothing, so the flag is left out.
            at = at.substr(0, at.find('#'));
            if (!at.empty()) argv.insert(argv.end(), {"--resume-session-at", std::string(at)});
        }
        std::string tools(read_tools);
        // Joined with nothing in between, so the separator has to be part of the constants.
        if (full) tools += local_tools_suffix;
        argv.insert(argv.end(), {"--strict-mcp-config", "--tools", tools, "--permission-prompt-tool", "stdio"});
        // A full host gets Bash, Edit and Write through --tools and the permission prompt, never pre-allowed.
        allowed = read_tools;
    } else {
        argv.insert(argv.end(), {args.resume ? "--resume" : "--session-id", args.session_id});
        if (args.mcp_config) argv.insert(argv.end(), {"--mcp-config", args.mcp_config->string()});
        argv.emplace_back("--strict-mcp-config");
        if (!args.system_prompt.empty()) argv.insert(argv.end(), {"--append-system-prompt", args.system_prompt});
        argv.insert(argv.end(), {"--setting-sources", "project,local"});
        allowed = std::string(mcp_tool_prefix) + std::string(read_tools);
        if (full) allowed += local_tools_suffix;
    }
    argv.insert(argv.end(), {"--permission-mode", args.permission_mode, "--allowedTools", allowed});
    // The allowed list only spares the prompt; this list is what takes tools away from a run that
    // is not full.
    if (!full) argv.insert(argv.end(), {"--disallowedTools", std::string(denied_tools)});
    if (!args.model.empty() && args.model != "ultracode") argv.insert(argv.end(), {"--model", args.model});
    if (!args.effort.empty() && args.effort != "ultracode") argv.insert(argv.end(), {"--effort", args.effort});
    // An effort of "ultracode" is held back above and selects these settings instead. As a model
    // name the word only drops --model.
    if (args.ultracode || args.effort == "ultracode") argv.insert(argv.end(), {"--settings", std::string(ultracode_settings)});
    return argv;
}

claude_shell::Environment claude_environment(const ClaudeCommandArgs& args, claude_shell::Environment inherited,
                                             std::string_view child_path) {
    // Cleaned before anything is set: the other way round the token set below would be erased too.
    std::erase_if(inherited, [](const auto& variable) { return removed_from_child(variable.first); });
    claude_shell::set_variable(inherited, "PATH", child_path);
    claude_shell::set_variable(inherited, "HOME", args.home);
    // The turn's mcp.json names this variable instead of holding the token.
    if (args.kind == ClaudeRunKind::Fresh && args.mcp_config) claude_shell::set_variable(inherited, "MURMURLY_MCP_TOKEN", args.mcp_token);
    return inherited;
}

claude_shell::Command claude_command(const ClaudeCommandArgs& args) {
    claude_shell::Command command;
    command.program = args.program;
    command.cwd = args.cwd;
    command.args = claude_arguments(args);
    command.environment = claude_environment(args, claude_shell::current_environment(), claude_shell::cached_child_path());
    command.stdin_stream = claude_shell::Stream::Pipe;
    command.stdout_stream = claude_shell::Stream::Pipe;
    command.stderr_stream = claude_shell::Stream::Pipe;
    command.new_group = true;
    command.kill_on_drop = true;
    return command;
}

}  // namespace claude_run
