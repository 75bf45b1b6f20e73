/*
 * Sets up the fake CLI under a test's home, reads back its records and checks whether processes
 * still live. The test and the fake meet only in files of one folder: script and file write what
 * the fake reads, and calls parses what it left, so a script must be in place before its call
 * starts. The process checks read /proc instead of waiting on children, so they also work for
 * processes the test did not start itself.
 */
#include "support/fake_claude.hpp"

#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {
namespace {

namespace fs = std::filesystem;

fs::path folder_of(const fs::path& home) { return home / ".fake-claude"; }

}  // namespace

fs::path fake_claude_binary() { return FAKE_CLAUDE_BINARY; }

FakeClaude::FakeClaude(fs::path home) : m_home(std::move(home)) {
    install_at(installed());
    fs::create_directories(folder_of(m_home));
}

fs::path FakeClaude::installed() const { return m_home / ".local/bin/claude"; }

fs::path FakeClaude::install_at(const fs::path& path) const {
    fs::create_directories(path.parent_path());
    fs::copy_file(fake_claude_binary(), path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms::owner_all);
    return path;
}

void FakeClaude::script(std::string_view mode, std::string_view text, std::optional<int> call) const {
    std::string name(mode);
    // With call 2, mode print gives print-2.script, which the fake prefers to print.script.
    if (call) name += "-" + std::to_string(*call);
    file(name + ".script", text);
}

fs::path FakeClaude::file(std::string_view name, std::string_view content) const {
    fs::path path = folder_of(m_home) / name;
    fs::create_directories(path.parent_path());
    // The temporary stream closes at the end of this statement, so the content is written out
    // before the path is returned.
    std::ofstream(path, std::ios::binary) << content;
    return path;
}

void FakeClaude::sign_out() const { file("signed-out", ""); }

bool FakeClaude::signed_in() const { return !fs::exists(folder_of(m_home) / "signed-out"); }

std::vector<FakeClaudeCall> FakeClaude::calls(std::string_view mode) const {
    std::vector<FakeClaudeCall> calls;
    // The fake numbers calls from 1 without gaps, so the first missing record ends the search;
    // call 3 stays unseen while call 2 is unwritten.
    for (int index = 1;; ++index) {
        fs::path record = folder_of(m_home) / "calls" / (std::string(mode) + "-" + std::to_string(index));
        // The fake makes the folder first and renames its call.json into it: without that file the call has
        // not been written down yet.
        if (!fs::exists(record / "call.json")) break;
        FakeClaudeCall call;
        call.record = record;
        std::string text = read_file(record / "call.json");
        // Parsing without exceptions gives a discarded value for bad text, so the call is still
        // listed, with default fields.
        if (auto json = nlohmann::json::parse(text, nullptr, false); json.is_object()) {
            call.program = json.value("program", "");
            call.argv = json.value("argv", std::vector<std::string>{});
            call.env = json.value("env", std::map<std::string, std::string>{});
            call.cwd = json.value("cwd", "");
            call.pid = json.value("pid", 0);
            call.pgid = json.value("pgid", 0);
            if (auto config = json.find("mcp_config"); config != json.end() && config->is_string())
                call.mcp_config = config->get<std::string>();
        }
        // These files grow while the call runs, so a call still going may show only part of them.
        call.stdin_text = read_file(record / "stdin");
        std::istringstream pids(read_file(record / "grandchildren"));
        for (pid_t pid; pids >> pid;) call.grandchildren.push_back(pid);
        std::istringstream fds(read_file(record / "fds"));
        for (std::string line; std::getline(fds, line);) call.fds.push_back(line);
        if (std::string status = read_file(record / "exit"); !status.empty()) call.exit_status = std::stoi(status);
        calls.push_back(std::move(call));
    }
    return calls;
}

bool process_alive(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name may itself hold ')', so the last one is sought: in "7 (a) b) S 1 7" the
    // state S is two past it.
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool process_group_alive(pid_t group) {
    // Kernel threads sit in group 0, and group 1 is init's: neither is ever a CLI's.
    if (group <= 1) return false;
    // With an error code, a /proc that cannot be opened yields an empty range, hence false.
    std::error_code error;
    for (const fs::directory_entry& entry : fs::directory_iterator("/proc", error)) {
        std::string stat = read_file(entry.path() / "stat");
        // After the command name in parentheses: state, parent, group.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        // The rest " S 1 42" gives state S, parent 1 and group 42, so group 42 is alive.
        std::istringstream fields(stat.substr(close + 1));
        char state = 0;
        long parent = 0, process_group = 0;
        if (!(fields >> state >> parent >> process_group)) continue;
        if (process_group == group && state != 'Z' && state != 'X') return true;
    }
    return false;
}

bool process_group_gone_within(pid_t group, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (process_group_alive(group)) {
        // Tested after the scan, so even a zero limit looks once.
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace test_support
