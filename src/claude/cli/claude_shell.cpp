#include "claude/cli/claude_shell.hpp"

#include "platform/paths.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

namespace claude_shell {
namespace {

namespace fs = std::filesystem;

std::optional<std::string> password_entry_shell() {
    auto user = platform::paths::user_entry();
    if (!user) return std::nullopt;
    return utf8::lossy(user->shell);
}

bool path_line_complete(std::string_view collected) {
    size_t marker = collected.find(path_marker);
    return marker != std::string_view::npos &&
           collected.find('\n', marker + path_marker.size()) != std::string_view::npos;
}

std::string home_text() { return utf8::lossy(platform::paths::home_folder().native()); }

}  // namespace

bool ignore_output(std::string_view) { return false; }

std::optional<std::string> run_with_deadline(Command command, std::chrono::nanoseconds timeout, OutputWatcher watcher) {
    process::OutputWatcher text_watcher;
    // ignore_output never stops, so the text it would be shown need not be made.
    if (watcher != nullptr && watcher != &ignore_output)
        text_watcher = [watcher](std::string_view collected) { return watcher(utf8::lossy(collected)); };
    auto finished = process::run(std::move(command), timeout, output_cap, std::move(text_watcher));
    if (!finished) return std::nullopt;
    return utf8::lossy(finished->output);
}

std::optional<std::string> login_shell(const std::optional<std::string>& candidate) {
    if (!candidate || candidate->empty() || candidate->front() != '/') return std::nullopt;
    std::string_view name = std::string_view(*candidate).substr(candidate->rfind('/') + 1);
    for (std::string_view accepted : {"zsh", "bash", "sh", "ksh", "dash"})
        if (name == accepted) return candidate;
    return std::nullopt;
}

std::string chosen_login_shell() {
    const char* variable = std::getenv("SHELL");
    std::optional<std::string> from_variable =
        variable ? std::optional<std::string>(utf8::lossy(variable)) : std::nullopt;
    if (auto shell = login_shell(from_variable)) return *shell;
    if (auto shell = login_shell(password_entry_shell())) return *shell;
    // Every Linux system has a POSIX shell here; zsh is not a given.
    return "/bin/sh";
}

std::string probe_script() {
    // The leading empty line keeps the first marker on a line of its own after start-up files that print
    // text without a final line break.
    return fmt::format("printf '\\n{}%s\\n{}%s\\n' \"$(command -v claude)\" \"$PATH\"", claude_marker, path_marker);
}

LoginShellProbe parse_probe_output(std::string_view output) {
    LoginShellProbe probe;
    for (std::string& line : utf8::split(output, '\n')) {
        while (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view text(line);
        if (text.starts_with(claude_marker)) {
            std::string_view rest = text.substr(claude_marker.size());
            probe.claude = !rest.empty() && rest.front() == '/' ? std::optional<std::string>(rest) : std::nullopt;
        } else if (text.starts_with(path_marker)) {
            std::string_view rest = text.substr(path_marker.size());
            probe.path = !rest.empty() ? std::optional<std::string>(rest) : std::nullopt;
        }
    }
    return probe;
}

LoginShellProbe login_shell_path() {
    Command command;
    command.program = chosen_login_shell();
    command.args = {"-lic", probe_script()};
    command.cwd = platform::paths::home_folder();
    // An interactive login shell may never end by itself: the watcher stops at the end of the PATH line.
    std::optional<std::string> output =
        run_with_deadline(std::move(command), std::chrono::seconds(5), &path_line_complete);
    if (!output) return {};
    return parse_probe_output(*output);
}

const LoginShellProbe& cached_login_shell() {
    static const auto* probe = new LoginShellProbe(login_shell_path());  // never destroyed: spawning threads read it
    return *probe;
}

std::vector<std::string> fixed_path_folders(const std::string& home) {
    // Homebrew on Linux lives under the linuxbrew user; the vendor's installer uses ~/.local/bin.
    return {"/home/linuxbrew/.linuxbrew/bin",
            "/usr/local/bin",
            home + "/.local/bin",
            "/usr/bin",
            "/bin",
            "/usr/sbin",
            "/sbin"};
}

std::string compose_child_path(const std::optional<std::string>& shell_path, const std::string& home) {
    std::vector<std::string> entries = utf8::split(shell_path.value_or(""), ':');
    for (std::string& folder : fixed_path_folders(home)) entries.push_back(std::move(folder));
    std::vector<std::string_view> kept;
    std::string joined;
    for (const std::string& entry : entries) {
        if (entry.empty() || entry.front() != '/') continue;
        if (std::find(kept.begin(), kept.end(), entry) != kept.end()) continue;
        kept.push_back(entry);
        if (!joined.empty()) joined += ':';
        joined += entry;
    }
    return joined;
}

std::string child_path() { return compose_child_path(cached_login_shell().path, home_text()); }

std::string cached_child_path() {
    static const auto* path = new std::string(child_path());  // never destroyed: spawning threads read it
    return *path;
}

}  // namespace claude_shell
