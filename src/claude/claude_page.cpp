/*
 * Serves the page's claude commands: each reads its arguments, then does its work on the blocking
 * pool and answers through the invocation's responder. The status is put together from the
 * command-line facts, the pairing's device token, the kept host state and the link's flags. The
 * terminal command writes a one-time script and hands it to a launcher. The facts source, the app
 * and the launcher sit in shared cells that must be filled before the commands can do their full
 * work: without them the status falls back to default facts, the folder picker answers null and
 * the terminal command fails.
 */
#include "claude/claude_page.hpp"

#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link.hpp"
#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/temp_folder.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/link/claude_pair.hpp"
#include "claude/runs/claude_run.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/texts.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <expected>
#include <cstring>
#include <cstdlib>
#include <mutex>

namespace claude_page {
namespace {

using claude_host_state::Kept;

constexpr std::string_view not_this_page = "not this page's";
constexpr uint64_t linking_s = 130;

// The system's terminal: x-terminal-emulator runs the script with "-e". A terminal that ends at once
// with a failure did not open; one that is still running after a moment is left to the person. It starts in a
// session of its own, as the browser does: in the program's process group a Ctrl+C in the terminal that
// started the program would end the person's terminal too.
class SystemTerminal final : public TerminalLauncher {
public:
    bool open(const std::filesystem::path& script) override {
        process::Command terminal;
        terminal.program = "x-terminal-emulator";
        terminal.args = {"-e", script.string()};
        terminal.new_session = true;
        auto child = process::spawn(std::move(terminal));
        if (!child) return false;
        // An exit within two seconds counts as opened when its code is 0, as some terminals pass
        // the window to a running process and end at once. Another code, or an end by a signal, is
        // a failure. The wait blocks the caller, so open belongs on a pool thread.
        if (auto status = child->wait_for(std::chrono::seconds(2)))
            return WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
        process::release(std::move(*child));
        return true;
    }
};

// What the program installs for the commands, which read it from pool threads. The mutex guards
// the three members; readers copy one out and use it after the lock is gone, so a slow facts call
// or a terminal start does not hold up the others.
struct Cells {
    std::mutex mutex;
    std::function<CliFacts()> facts;
    shell::App* app = nullptr;
    std::shared_ptr<TerminalLauncher> terminal;
};

Cells& cells() {
    static Cells* instance = new Cells;  // read by pool threads until the process ends
    return *instance;
}

std::function<CliFacts()> cli_facts() {
    std::lock_guard lock(cells().mutex);
    return cells().facts;
}

claude_pair::LinkHooks link_hooks() {
    claude_pair::LinkHooks hooks;
    hooks.post_status = [] { claude_install_proc::post_status(); };
    hooks.reset_link_state = [] { claude_link_state::reset_link_state(); };
    hooks.clear_primary = [] { claude_link_state::primary_flag().store(false); };
    hooks.stop_all_turns = [] { claude_run::stop_all_turns(); };
    return hooks;
}

// What an agent command does on the blocking pool for the backend origin.
using PoolJob = std::function<void(const std::string& origin, const shell::Responder& responder)>;

// The work of an agent command: the job on the blocking pool, which answers the page from there (a job that
// throws answers "failed"). The table admits only the own page; a configuration without a backend origin
// turns the caller away in the same words.
lib::CommandWork pool_work(PoolJob job) {
    // The job is copied into each post rather than moved, so that the same work can serve a later
    // invocation. The origin is read here, before the post, because the context is only borrowed
    // for this call.
    return [job = std::move(job)](const lib::AppContext& context, const shell::Invoke& invoke) {
        std::optional<std::string> origin = claude_host_state::backend_origin(context);
        if (!origin) return invoke.responder.reject(std::string(not_this_page));
        runtime::post_blocking([responder = invoke.responder, origin = std::move(*origin), job] {
            // Without this catch a job that throws would leave the page's call without an answer.
            try {
                job(origin, responder);
            } catch (...) {
                responder.reject("failed");
            }
        });
    };
}

// Shows the folder dialog and waits for it, which is why it runs on the pool. Nothing comes back
// when there is no app, the dialog could not be shown, the person chose no folder or the folder
// lies outside the home; a result has already been stored as the picked folder.
std::optional<std::string> pick_folder_job() {
    shell::App* application = app();
    if (!application) return std::nullopt;
    std::optional<std::filesystem::path> chosen;
    auto shown = shell::run_and_wait([&] {
        chosen = application->choose_folder(application->window("main"), std::string(lib::tr("claude.folder.title")));
    });
    if (!shown || !chosen) return std::nullopt;
    auto display = home_display_form(*chosen, platform::paths::home_folder());
    if (!display) {
        lib::log_line("claude: a folder outside the home picked: not kept");
        return std::nullopt;
    }
    claude_host_state::change_kept([&](Kept& kept) { claude_host_state::pick_folder(kept, *display); });
    return display;
}

std::shared_ptr<TerminalLauncher> terminal_launcher() {
    std::lock_guard lock(cells().mutex);
    return cells().terminal;
}

// The script's new file in the private folder, or why it could not be written.
std::expected<std::filesystem::path, std::string> write_terminal_script(const std::string& content) {
    std::filesystem::path folder = temp_folder::root() / "murmurly-claude";
    // A folder left from an earlier call is fine here; the checks below decide whether it may be
    // used.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(std::string(std::strerror(errno)));
    // The folder's scripts run whatever they hold: only a folder of the person's own (not a link) will do.
    struct stat info {};
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::getuid())
        return std::unexpected(std::string("the folder is not the person's"));
    // mkdir's mode does not apply to a folder that existed before, so the mode is set again for
    // that case.
    if (::chmod(folder.c_str(), 0700) != 0) return std::unexpected(std::string(std::strerror(errno)));
    unsigned char random[8];
    if (RAND_bytes(random, sizeof random) != 1) return std::unexpected(std::string("no random"));
    std::string name = "claude-";
    for (unsigned char byte : random) name += fmt::format("{:02x}", byte);
    std::filesystem::path path = folder / (name + ".command");
    // O_EXCL makes the call fail rather than reuse a file of that name, so the script holds just
    // what is written here. The mode has the execute bit because the terminal is given the script
    // itself to run.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0700);
    if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
    size_t written = 0;
    // write may take less than it was given, so the loop goes on from where it stopped. An
    // interrupted call is repeated; another error ends the loop and shows as a short count.
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        written += static_cast<size_t>(n);
    }
    ::close(fd);
    // A script cut short could still run as a different command, so it is removed.
    if (written != content.size()) {
        ::unlink(path.c_str());
        return std::unexpected(std::string("short write"));
    }
    return path;
}

}  // namespace

void set_cli_facts(std::function<CliFacts()> facts) {
    std::lock_guard lock(cells().mutex);
    cells().facts = std::move(facts);
}

std::shared_ptr<TerminalLauncher> system_terminal() { return std::make_shared<SystemTerminal>(); }

void set_terminal_launcher(std::shared_ptr<TerminalLauncher> launcher) {
    std::lock_guard lock(cells().mutex);
    cells().terminal = std::move(launcher);
}

void set_app(shell::App* application) {
    std::lock_guard lock(cells().mutex);
    // The first app set stays, and later calls change nothing. A null leaves the cell open for a
    // later call.
    if (!cells().app) cells().app = application;
}

shell::App* app() {
    std::lock_guard lock(cells().mutex);
    return cells().app;
}

StatusSnapshot cli_status(const std::string& origin) {
    auto facts_source = cli_facts();
    CliFacts facts = facts_source ? facts_source() : CliFacts{};
    bool linked = claude_pair::device_token(origin).has_value();
    // Copies the record in one statement, so the host state's lock is not held while the rest of
    // the status is put together.
    Kept kept = claude_host_state::host_state_lock()->kept;

    StatusSnapshot status;
    status.found = facts.found;
    if (facts.found) status.version = facts.version;
    status.linked = linked;
    // Each flag rests on the one before: online needs linked, and primary needs online. A primary
    // flag still set after the line has dropped is therefore not shown.
    status.online = linked && claude_link_state::on_the_line().load();
    status.primary = status.online && claude_link_state::primary_flag().load();
    status.off = kept.off;
    if (linked && kept.device_id != 0) status.device_id = std::to_string(kept.device_id);
    if (linked && kept.user_id != 0) status.user_id = std::to_string(kept.user_id);
    status.install_command = claude_install_proc::install_command();
    status.signin_command = facts.signin_command;
    if (facts.installing) status.step = "installing";
    else if (facts.signing_in) status.step = "signing_in";
    status.error = facts.last_failure;

    uint64_t begun = claude_pair::pairing_begun_s();
    uint64_t now = claude_pair::unix_now_s();
    // A begun pairing counts as linking for 130 seconds: begun at 1000, it still does at 1129 and
    // no longer at 1130. The test now >= begun keeps the unsigned subtraction from wrapping when
    // the clock was set back, and 0 means none was begun.
    bool pairing = begun != 0 && now >= begun && now - begun < linking_s;
    // The first match wins, so the order matters: work in progress hides the other states, and a
    // signed-out CLI is reported even while the link is online. The off switch has no part in the
    // state and goes out as its own field.
    if (pairing || facts.installing || facts.signing_in) status.state = "linking";
    else if (!facts.found) status.state = "no_claude";
    else if (!linked) status.state = "none";
    else if (kept.sign_in == 2) status.state = "signed_out";
    else if (status.online) status.state = "online";
    else status.state = "offline";
    return status;
}

// Every key is present in each reply, in this fixed order; a missing value is null rather than
// left out.
nlohmann::ordered_json status_json(const StatusSnapshot& snapshot) {
    auto text_or_null = [](const std::optional<std::string>& text) {
        return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
    };
    nlohmann::ordered_json json = nlohmann::ordered_json::object();
    json["state"] = snapshot.state;
    json["found"] = snapshot.found;
    json["version"] = text_or_null(snapshot.version);
    json["linked"] = snapshot.linked;
    json["online"] = snapshot.online;
    json["primary"] = snapshot.primary;
    json["off"] = snapshot.off;
    json["device_id"] = text_or_null(snapshot.device_id);
    json["user_id"] = text_or_null(snapshot.user_id);
    nlohmann::ordered_json commands = nlohmann::ordered_json::object();
    commands["install"] = snapshot.install_command;
    commands["signin"] = snapshot.signin_command;
    json["commands"] = std::move(commands);
    json["step"] = text_or_null(snapshot.step);
    if (snapshot.error) {
        nlohmann::ordered_json error = nlohmann::ordered_json::object();
        error["step"] = snapshot.error->first;
        error["detail"] = snapshot.error->second;
        json["error"] = std::move(error);
    } else {
        json["error"] = nullptr;
    }
    return json;
}

// Both paths are resolved first, so a link inside the home that leads out of it is judged by its
// target. With the home /home/a, the folder /home/a/src/x gives "~/src/x". A path that does not
// exist or is not a folder gives nothing.
std::optional<std::string> home_display_form(const std::filesystem::path& folder, const std::filesystem::path& home) {
    std::error_code error;
    auto real = std::filesystem::canonical(folder, error);
    if (error || !std::filesystem::is_directory(real, error)) return std::nullopt;
    auto real_home = std::filesystem::canonical(home, error);
    if (error) return std::nullopt;
    // Handled apart, because the relative path of the home to itself is "." and would read "~/.".
    if (real == real_home) return std::string("~");
    auto relative = real.lexically_relative(real_home);
    // Compares whole path parts, not text: /home/ab against /home/a gives "../ab" and is refused,
    // while a folder in the home named "..x" is let through.
    if (relative.empty() || *relative.begin() == "..") return std::nullopt;
    return "~/" + relative.string();
}

// The script deletes its own file first, so nothing is left behind even when the command fails or
// the window is closed; the shell keeps reading the file it has open. It then goes to the home
// folder, prints the command and runs it. The printed copy is quoted, but the command itself goes
// in as shell text, so it must come from the program: the page names just a kind.
std::string terminal_script(const std::string& command) {
    return "#!/bin/sh\nrm -f -- \"$0\"\ncd \"$HOME\" || exit 1\nprintf '%s\\n\\n' " +
           claude_install_proc::shell_quote("$ " + command) + "\n" + command + "\n";
}

std::optional<std::string> open_terminal_script(const std::string& kind) {
    std::string command;
    if (kind == "install") {
        command = claude_install_proc::install_command();
        // Noted before the script is written, so an attempt whose terminal does not open is noted
        // too.
        claude_install_proc::note_install_attempt();
    } else if (kind == "signin") {
        auto facts_source = cli_facts();
        command = facts_source ? facts_source().signin_command : CliFacts{}.signin_command;
    } else {
        return std::string("refused");
    }
    auto script = write_terminal_script(terminal_script(command));
    if (!script) {
        lib::log_line(fmt::format("claude: Terminal's file not written: {}", script.error()));
        return std::string("failed");
    }
    auto launcher = terminal_launcher();
    // A script that runs removes itself; one whose terminal did not open has to be removed here.
    if (!launcher || !launcher->open(*script)) {
        ::unlink(script->c_str());
        lib::log_line("claude: Terminal did not open");
        return std::string("failed");
    }
    return std::nullopt;
}

// Commands with an argument read it before any work is made, so a bad argument is returned as its
// error and nothing reaches the pool. The guard in the loop at the end turns away other pages with
// the same words pool_work uses.
void register_page_commands() {
    const std::pair<const char*, lib::ReadArguments> commands[] = {
        {"claude_status", lib::no_arguments(pool_work([](const std::string& origin, const shell::Responder& responder) {
             responder.resolve(status_json(cli_status(origin)));
         }))},
        {"claude_link", lib::no_arguments(pool_work([](const std::string&, const shell::Responder& responder) {
             // Installing and signing in go on on threads of their own after the job.
             claude_install_proc::connect_task();
             claude_install_proc::post_status();
             responder.resolve(nullptr);
         }))},
        {"claude_unlink",
         [](const shell::Invoke& invoke) -> lib::
                                             ArgumentsRead {
                                                 auto off = invoke.boolean("off");
                                                 if (!off) return std::unexpected(off.error());
                                                 return pool_work([off = *off](const std::string& origin,
                                                                               const shell::Responder& responder) {
                                                     auto unlinked = claude_pair::unlink(origin, off, link_hooks());
                                                     if (unlinked) responder.resolve(nullptr);
                                                     else responder.reject(unlinked.error());
                                                 });
                                             }},
        {"claude_pair_begin", lib::no_arguments(pool_work([](const std::string&, const shell::Responder& responder) {
             auto begun = claude_pair::make_pairing_secret();
             if (!begun) return responder.reject("failed");
             // Stamped once the secret exists, so a failure does not show as linking, and before
             // the status is posted, so that a status built from then on sees the pairing.
             claude_pair::stamp_pairing_begun(claude_pair::unix_now_s());
             claude_install_proc::post_status();
             nlohmann::ordered_json reply = nlohmann::ordered_json::object();
             reply["challenge"] = begun->challenge;
             reply["name"] = begun->name;
             responder.resolve(reply);
         }))},
        {"claude_pair_finish",
         [](const shell::Invoke& invoke) -> lib::
                                             ArgumentsRead {
                                                 auto code = invoke.text("code");
                                                 if (!code) return std::unexpected(code.error());
                                                 return pool_work([code = *code](const std::string& origin,
                                                                                 const shell::Responder& responder) {
                                                     auto finished =
                                                         claude_pair::finish_pairing(origin, code, link_hooks());
                                                     if (finished) responder.resolve(nullptr);
                                                     else responder.reject(finished.error());
                                                 });
                                             }},
        {"claude_pick_folder", lib::no_arguments(pool_work([](const std::string&, const shell::Responder& responder) {
             auto picked = pick_folder_job();
             // Null is an answer, not a failure: a closed dialog and a folder outside the home
             // look the same to the page.
             if (!picked) return responder.resolve(nullptr);
             nlohmann::ordered_json reply = nlohmann::ordered_json::object();
             reply["cwd"] = *picked;
             responder.resolve(reply);
         }))},
        {"claude_open_terminal",
         [](const shell::Invoke& invoke) -> lib::
                                             ArgumentsRead {
                                                 auto kind = invoke.text("kind");
                                                 if (!kind) return std::unexpected(kind.error());
                                                 return pool_work([kind = *kind](const std::string&,
                                                                                 const shell::Responder& responder) {
                                                     auto failure = open_terminal_script(kind);
                                                     if (failure) responder.reject(*failure);
                                                     else responder.resolve(nullptr);
                                                 });
                                             }},
    };
    for (const auto& [name, read] : commands)
        lib::register_command(name, {.read = read,
                                     .guard = lib::Guard::own_page,
                                     .refusal = std::string(not_this_page),
                                     .runs = lib::Runs::task});
}

}  // namespace claude_page
