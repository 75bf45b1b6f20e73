#include "claude/workspace/claude_diff.hpp"

#include "base/process.hpp"
#include "base/utf8.hpp"
#include "claude/workspace/claude_git_env.hpp"
#include "claude/workspace/claude_link_ask.hpp"
#include "claude/cli/claude_shell.hpp"
#include "lib/log.hpp"

#include <fmt/format.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>

namespace claude_diff {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::chrono::nanoseconds left_until(Clock::time_point deadline) {
    auto left = deadline - Clock::now();
    return left > std::chrono::nanoseconds::zero() ? std::chrono::duration_cast<std::chrono::nanoseconds>(left)
                                                   : std::chrono::nanoseconds::zero();
}

// The name of a variable that the child's environment holds empty, for the overrides of filter drivers.
constexpr std::string_view empty_variable = "MURMURLY_GIT_NOTHING";

// git with the switches that keep a repository's own commands from running: no file-system monitor, no
// hooks, no pager, and no transport at all (a partial clone would fetch a missing object from its promisor
// remote through the repository's upload-pack, ssh or ext:: command). No "-c safe.directory=*": a
// repository of another user keeps git's refusal, so that its config never counts here.
process::Command git_child(const fs::path& folder, const std::vector<std::string>& args) {
    claude_shell::Command command;
    command.program = "git";
    command.args = {"-C", folder.string(), "--no-optional-locks", "--no-pager", "-c", "core.fsmonitor=false",
                    "-c", "core.hooksPath=/dev/null"};
    command.args.insert(command.args.end(), args.begin(), args.end());
    // Whatever git variables this process was started with (from a hook, an editor), the answer is about the
    // folder's own repository.
    claude_shell::Environment environment = claude_shell::persons_environment();
    claude_git_env::drop_git_variables(environment);
    claude_shell::set_variable(environment, "PATH", claude_shell::cached_child_path());
    claude_shell::set_variable(environment, "GIT_OPTIONAL_LOCKS", "0");
    claude_shell::set_variable(environment, "GIT_TERMINAL_PROMPT", "0");
    claude_shell::set_variable(environment, "GIT_ALLOW_PROTOCOL", "");
    claude_shell::set_variable(environment, empty_variable, "");
    command.environment = std::move(environment);
    return command;
}

std::optional<std::string> run_git(const fs::path& folder, const std::vector<std::string>& args,
                                   Clock::time_point deadline) {
    auto left = left_until(deadline);
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    return claude_shell::run_with_deadline(git_child(folder, args), left, claude_shell::ignore_output);
}

// The filter drivers that the repository's own config defines (its config, its worktree's and what they
// include; not the person's system or global ones): git would run their commands on the files a diff
// reads. Read as bytes, since a name need not be UTF-8; nothing when they could not all be read.
std::optional<std::vector<std::string>> repository_filters(const fs::path& folder, Clock::time_point deadline) {
    auto left = left_until(deadline);
    if (left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    // The pattern stops at the section: in a UTF-8 locale git's "." matches no byte that is not UTF-8, and a
    // driver's name may hold such bytes.
    auto read = process::run(git_child(folder, {"config", "-z", "--show-scope", "--get-regexp", R"(^filter\.)"}), left,
                             claude_shell::output_cap);
    // Status 1 is "none defined"; a config that git cannot read, or more than the cap, leaves some unknown.
    if (!read || !WIFEXITED(read->status) || WEXITSTATUS(read->status) > 1 ||
        read->output.size() > claude_shell::output_cap)
        return std::nullopt;
    // Each entry is its scope, NUL, then its key, a line feed and its value, NUL.
    std::vector<std::string> names;
    std::vector<std::string> fields = utf8::split(read->output, '\0');
    if (!fields.empty() && fields.back().empty()) fields.pop_back();
    if (fields.size() % 2 != 0) return std::nullopt;
    for (size_t at = 0; at < fields.size(); at += 2) {
        const std::string& scope = fields[at];
        if (scope == "system" || scope == "global" || scope == "command") continue;
        std::string_view key = std::string_view(fields[at + 1]).substr(0, fields[at + 1].find('\n'));
        constexpr std::string_view prefix = "filter.";
        size_t dot = key.rfind('.');
        if (!key.starts_with(prefix) || dot == std::string_view::npos || dot < prefix.size()) continue;
        std::string_view what = key.substr(dot + 1);
        if (what != "clean" && what != "smudge" && what != "process") continue;
        std::string name(key.substr(prefix.size(), dot - prefix.size()));
        if (std::ranges::find(names, name) == names.end()) names.push_back(std::move(name));
    }
    return names;
}

bool needs_quoting(unsigned char byte) { return byte < 0x20 || byte == '"' || byte == '\\' || byte == 0x7F; }

}  // namespace

std::optional<std::string> git_command(const fs::path& folder, const std::vector<std::string>& args,
                                       std::chrono::nanoseconds time_left) {
    if (time_left <= std::chrono::nanoseconds::zero()) return std::nullopt;
    auto deadline = Clock::now() + time_left;
    auto filters = repository_filters(folder, deadline);
    if (!filters) return std::nullopt;
    // An empty command is no filter at all, and a driver that is not required lets the file through as it is.
    std::vector<std::string> all;
    for (const std::string& name : *filters)
        for (std::string_view key : {"clean", "smudge", "process", "required"})
            all.push_back(fmt::format("--config-env=filter.{}.{}={}", name, key, empty_variable));
    all.insert(all.end(), args.begin(), args.end());
    return run_git(folder, all, deadline);
}

GitState git_state(const fs::path& folder, Clock::time_point deadline) {
    bool found = false;
    for (fs::path at = folder;; at = at.parent_path()) {
        struct stat info {};
        if (::stat((at / ".git").c_str(), &info) == 0) {
            found = true;
            break;
        }
        if (at == at.parent_path()) break;
    }
    if (!found) return GitState::not_work_tree;
    auto left = std::min<std::chrono::nanoseconds>(left_until(deadline), probe_deadline);
    auto output = git_command(folder, {"rev-parse", "--is-inside-work-tree", "--verify", "-q", "HEAD"}, left);
    if (!output) return GitState::not_work_tree;
    std::vector<std::string> lines = utf8::split(*output, '\n');
    if (lines.empty() || utf8::trim(lines[0]) != "true") return GitState::not_work_tree;
    if (lines.size() > 1 && !utf8::trim(lines[1]).empty()) return GitState::head;
    return GitState::no_commit;
}

std::string quote_path(std::string_view prefix, std::string_view path) {
    // C1 controls U+0080..U+009F are the two-byte sequences C2 80..C2 9F.
    auto c1_at = [&](size_t at) {
        return static_cast<unsigned char>(path[at]) == 0xC2 && at + 1 < path.size() &&
               static_cast<unsigned char>(path[at + 1]) >= 0x80 && static_cast<unsigned char>(path[at + 1]) <= 0x9F;
    };
    bool quote = false;
    for (size_t at = 0; at < path.size() && !quote; ++at)
        quote = needs_quoting(static_cast<unsigned char>(path[at])) || c1_at(at);
    if (!quote) return std::string(prefix) + std::string(path);
    std::string out = "\"";
    out += prefix;
    for (size_t at = 0; at < path.size(); ++at) {
        unsigned char byte = static_cast<unsigned char>(path[at]);
        if (byte == '\t') out += "\\t";
        else if (byte == '\n') out += "\\n";
        else if (byte == '"') out += "\\\"";
        else if (byte == '\\') out += "\\\\";
        else if (needs_quoting(byte)) out += fmt::format("\\{:03o}", byte);
        else if (c1_at(at)) {
            unsigned code = 0x80 + (static_cast<unsigned char>(path[at + 1]) - 0x80);
            out += fmt::format("\\{:03o}", code);
            ++at;
        } else out += static_cast<char>(byte);
    }
    out += '"';
    return out;
}

std::expected<Changes, std::string> folder_changes(const fs::path& folder, Clock::time_point deadline) {
    GitState state = git_state(folder, deadline);
    if (state == GitState::not_work_tree) return std::unexpected("not_git");
    // A moved submodule shows as its two commits: in the "diff" format git would run a diff inside the
    // submodule, with the submodule's own external diff and text conversion.
    auto diff = git_command(folder,
                            {"-c", "core.quotepath=off", "-c", "diff.submodule=short", "diff", "--no-color",
                             "--no-ext-diff", "--no-textconv", "--ignore-submodules=dirty", "--submodule=short",
                             "--src-prefix=a/", "--dst-prefix=b/",
                             state == GitState::head ? "HEAD" : std::string(empty_tree), "--"},
                            left_until(deadline));
    if (!diff) return std::unexpected("timeout");
    Changes changes{std::move(*diff), false};
    auto untracked = git_command(
        folder, {"ls-files", "--others", "--exclude-standard", "--full-name", "-z", "--", ":/"}, left_until(deadline));
    if (untracked) {
        for (const std::string& name : utf8::split(*untracked, '\0')) {
            if (name.empty()) continue;
            if (changes.text.size() > text_limit) break;
            changes.text += "diff --git " + quote_path("a/", name) + " " + quote_path("b/", name) + "\n" +
                            "new file mode 100644\n--- /dev/null\n+++ " + quote_path("b/", name) + "\n";
        }
    }
    if (changes.text.size() > text_limit) {
        changes.text.resize(utf8::cut(changes.text, text_limit).size());
        changes.cut = true;
    }
    return changes;
}

claude_proto::AgentUp session_diff(const claude_proto::AgentDiffAsk& ask) {
    claude_proto::AgentUp up;
    auto* answer = up.mutable_diff_answer();
    answer->set_ask_id(ask.ask_id());
    std::string error;
    if (auto folder = claude_link_ask::resolve_ask_folder(ask.session_id(), "")) {
        auto changes = folder_changes(*folder, Clock::now() + ask_deadline);
        if (changes) {
            answer->set_diff(std::move(changes->text));
            answer->set_cut(changes->cut);
            return up;
        }
        error = changes.error();
    } else {
        error = folder.error();
    }
    lib::log_line(fmt::format("claude link: a session's changes not read: {}", error));
    answer->set_error(error);
    return up;
}

}  // namespace claude_diff
