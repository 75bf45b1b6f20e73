// A stand-in for the `claude` command-line agent, for tests. Installed as an executable file (normally
// $HOME/.local/bin/claude, the first place the agent host looks), it behaves as each test scripts it.
//
// Everything lives under $HOME/.fake-claude (the folder F below). HOME is the only variable it relies
// on: the agent host gives its children a PATH of its own and strips CLAUDE* variables.
//
// Modes, chosen from the arguments:
//   version      the single argument "--version"
//   auth-status  "auth" "status" ...
//   auth-login   "auth" "login" ...
//   usage        "-p" with "/usage" as the last argument (the usage probe)
//   print        any other argument list with "-p" or "--print" (turns, session hosts)
//   other        anything else
//
// Each call of a mode is numbered per mode from 1 (k). Its script is F/<mode>-<k>.script when that file
// exists, else F/<mode>.script, else the built-in default:
//   version      out 2.1.5 (Claude Code)
//   auth-status  signed-in-json (signed in until a sign-out)
//   auth-login   sign-in / out Login successful.
//   usage        a result line whose text holds both usage windows (12 % and 40 %)
//   print        a system "init" line and a "success" result line for the session id of the arguments
//   other        err fake claude: unknown arguments / exit 1
//
// In print mode without "--input-format stream-json" (a fresh turn) the whole standard input is read
// before the first directive, as the real CLI reads its prompt.
//
// A script is one directive a line; blank lines and lines starting with "#" are skipped:
//   out TEXT              TEXT and a line feed on standard output (TEXT verbatim, e.g. a stream-json line)
//   err TEXT              TEXT and a line feed on standard error
//   bytes ESCAPED         bytes on standard output, no line feed added; escapes \n \r \t \\ \xHH
//   cat FILE              the bytes of F/FILE on standard output
//   flood N               N bytes of "x" on standard output
//   sleep MS              sleeps MS milliseconds
//   ignore-sigint         SIGINT is ignored from now on
//   ignore-sigterm        SIGTERM is ignored from now on
//   default-sigint        SIGINT ends the process again (a grandchild started before keeps ignoring it)
//   fds                   appends the descriptors it holds to the record below
//   grandchild MS         forks a process that keeps standard output and error open and sleeps MS
//                         milliseconds ("forever" for no end); its pid is appended to the record below
//   read-stdin            reads standard input to its end
//   await-file NAME       waits until the file F/NAME exists (a test's go-ahead), a minute at most
//   await-line [TEXT]     reads standard input a line at a time until a line contains TEXT (any line when
//                         TEXT is empty); the end of input ends the script with status 0
//   sign-in, sign-out     the sign-in state file F/signed-out: removed, created
//   signed-in-json        {"loggedIn":true|false,"authMethod":"claude.ai"} by that file, on standard output
//   exit STATUS           ends at once with that exit status (the end of the script means status 0)
//   append PATH TEXT      TEXT and a line feed appended to the file at PATH (under HOME when relative), as
//                         the CLI appends to its transcript; PATH and TEXT are substituted as below
//   host                  a session host's CLI (the default script with "--input-format stream-json"):
//                         reads stream-json lines until its input ends, then exits 0. For each user
//                         message it writes an init line (the first time), an assistant line and a result
//                         line "echo: TEXT" (TEXT: the message's text blocks joined by line feeds). Words
//                         in TEXT change that: ASK writes a can_use_tool request ("ask-N", tool Bash) and
//                         waits for its control response, answering "allowed" or "denied"; HANG writes
//                         an assistant line and then waits for an interrupt, answering it with a result
//                         "interrupted" (or never, when F/ignore-interrupt exists); PAIR waits for the
//                         next user message and answers both; DIE writes "boom" on standard error and
//                         exits 3; NOISE writes "api overloaded" on standard error and answers as usual; SLOW
//                         writes five assistant lines 150 ms apart before its answer;
//                         GARBAGE writes two lines that are not JSON first. With
//                         "--fork-session" the session id of its lines is a new one.
// In TEXT (out, err, append) these are replaced: ${SESSION_ID} (the value after --session-id or --resume),
// ${CWD}, ${PID}, ${HOME}.
//
// Records, written as the call runs, in F/calls/<mode>-<k>/:
//   call.json     {"argv": [arguments after the program], "program": argv[0], "env": {name: value},
//                  "cwd": text, "pid": number, "pgid": number, "mcp_config": the text of the file after
//                  "--mcp-config" as it read it at its start (absent without one, null when unreadable)}
//   stdin         every byte read from standard input, appended as it is read
//   grandchildren the pids of the grandchildren, one a line
//   fds           "<number> <what it names>" a line, for each descriptor held at the "fds" directive
//   exit          the exit status, written when the script ends normally

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

std::string g_folder;  // F
std::string g_record;  // F/calls/<mode>-<k>
std::string g_session_id;

void write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) std::_Exit(141);
        bytes.remove_prefix(static_cast<size_t>(written));
    }
}

void append_file(const std::string& path, std::string_view bytes) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return;
    write_all(fd, bytes);
    ::close(fd);
}

std::optional<std::string> read_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return std::nullopt;
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

void make_folders(const std::string& path) {
    for (size_t slash = path.find('/', 1);; slash = path.find('/', slash + 1)) {
        ::mkdir(path.substr(0, slash).c_str(), 0700);
        if (slash == std::string::npos) break;
    }
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string current_folder() {
    std::vector<char> buffer(4096);
    return ::getcwd(buffer.data(), buffer.size()) ? std::string(buffer.data()) : std::string();
}

std::string substitute(std::string text) {
    const char* home = std::getenv("HOME");
    text = replace_all(std::move(text), "${SESSION_ID}", g_session_id);
    text = replace_all(std::move(text), "${CWD}", current_folder());
    text = replace_all(std::move(text), "${PID}", std::to_string(::getpid()));
    return replace_all(std::move(text), "${HOME}", home ? home : "");
}

std::string unescape(std::string_view text) {
    std::string bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            bytes += text[i];
            continue;
        }
        char code = text[++i];
        if (code == 'n') bytes += '\n';
        else if (code == 'r') bytes += '\r';
        else if (code == 't') bytes += '\t';
        else if (code == 'x' && i + 2 < text.size()) {
            bytes += static_cast<char>(std::strtoul(std::string(text.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else bytes += code;
    }
    return bytes;
}

void sleep_ms(long long ms) {
    timespec left{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1'000'000};
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

[[noreturn]] void finish(int status) {
    append_file(g_record + "/exit", std::to_string(status) + "\n");
    std::_Exit(status);
}

void record_stdin(std::string_view bytes) { append_file(g_record + "/stdin", bytes); }

void read_all_stdin() {
    char chunk[65536];
    while (true) {
        ssize_t count = ::read(STDIN_FILENO, chunk, sizeof chunk);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return;
        record_stdin(std::string_view(chunk, static_cast<size_t>(count)));
    }
}

// Unbuffered, so that nothing read past a line is lost to the next directive.
std::optional<std::string> read_line() {
    std::string line;
    char byte;
    while (true) {
        ssize_t count = ::read(STDIN_FILENO, &byte, 1);
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) {
            if (!line.empty()) record_stdin(line);
            return line.empty() ? std::nullopt : std::optional<std::string>(line);
        }
        line += byte;
        if (byte == '\n') {
            record_stdin(line);
            return line;
        }
    }
}

void record_fds() {
    DIR* folder = ::opendir("/proc/self/fd");
    if (folder == nullptr) return;
    std::string listed;
    while (const dirent* entry = ::readdir(folder)) {
        std::string name = entry->d_name;
        if (name == "." || name == ".." || name == std::to_string(::dirfd(folder))) continue;
        std::vector<char> target(4096);
        ssize_t length = ::readlink(("/proc/self/fd/" + name).c_str(), target.data(), target.size());
        listed += name + " " + std::string(target.data(), length > 0 ? static_cast<size_t>(length) : 0) + "\n";
    }
    ::closedir(folder);
    append_file(g_record + "/fds", listed);
}

std::string default_script(const std::string& mode) {
    if (mode == "version") return "out 2.1.5 (Claude Code)\n";
    if (mode == "auth-status") return "signed-in-json\n";
    if (mode == "auth-login") return "sign-in\nout Login successful.\n";
    if (mode == "usage")
        return "out {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Current session: "
               "12% used\\nCurrent week (all models): 40% used\"}\n";
    if (mode == "print")
        return "out {\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"${SESSION_ID}\",\"cwd\":\"${CWD}\","
               "\"model\":\"claude-sonnet-4-5\",\"tools\":[]}\n"
               "out {\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"done\","
               "\"session_id\":\"${SESSION_ID}\",\"num_turns\":1,\"duration_ms\":10,\"total_cost_usd\":0,"
               "\"usage\":{\"input_tokens\":1,\"output_tokens\":1}}\n";
    return "err fake claude: unknown arguments\nexit 1\n";
}

std::string stream_line(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::string message_text(const nlohmann::json& line) {
    const nlohmann::json& content = line["message"]["content"];
    if (content.is_string()) return content.get<std::string>();
    std::string text;
    if (!content.is_array()) return text;
    for (const auto& block : content)
        if (block.value("type", "") == "text") {
            if (!text.empty()) text += "\n";
            text += block.value("text", "");
        }
    return text;
}

bool g_fork = false;

// The session host's CLI: see the header.
void run_host() {
    std::string session_id = g_session_id;
    if (g_fork)
        session_id = "f0f0f0f0-0000-4000-8000-" +
                     std::string(12 - std::min<size_t>(12, std::to_string(::getpid()).size()), '0') +
                     std::to_string(::getpid());
    bool initialised = false;
    int asks = 0;
    int messages = 0;
    auto answer = [&](const std::string& text) {
        ++messages;
        std::string id = "msg-" + std::to_string(messages);
        // Streamed as the CLI streams a message: its start, then its output tokens so far.
        write_all(STDOUT_FILENO, stream_line({{"type", "stream_event"},
                                              {"session_id", session_id},
                                              {"event", {{"type", "message_start"}, {"message", {{"id", id}}}}}}));
        write_all(STDOUT_FILENO,
                  stream_line({{"type", "stream_event"},
                               {"session_id", session_id},
                               {"event", {{"type", "message_delta"}, {"usage", {{"output_tokens", 7}}}}}}));
        write_all(STDOUT_FILENO, stream_line({{"type", "assistant"},
                                              {"session_id", session_id},
                                              {"message",
                                               {{"id", id},
                                                {"role", "assistant"},
                                                {"content", {{{"type", "text"}, {"text", text}}}},
                                                {"usage", {{"output_tokens", 7 * messages}}}}}}));
        write_all(STDOUT_FILENO, stream_line({{"type", "result"},
                                              {"subtype", "success"},
                                              {"is_error", false},
                                              {"result", text},
                                              {"session_id", session_id},
                                              {"usage", {{"input_tokens", 1}, {"output_tokens", 7 * messages}}}}));
    };
    auto next = []() -> std::optional<nlohmann::json> {
        while (true) {
            std::optional<std::string> line = read_line();
            if (!line) return std::nullopt;
            nlohmann::json parsed = nlohmann::json::parse(*line, nullptr, false);
            if (parsed.is_object()) return parsed;
        }
    };
    auto is_interrupt = [](const nlohmann::json& line) {
        return line.value("type", "") == "control_request" && line["request"].value("subtype", "") == "interrupt";
    };
    while (auto line = next()) {
        if (line->value("type", "") != "user") continue;
        if (!initialised) {
            initialised = true;
            write_all(STDOUT_FILENO, stream_line({{"type", "system"},
                                                  {"subtype", "init"},
                                                  {"session_id", session_id},
                                                  {"cwd", current_folder()},
                                                  {"model", "claude-sonnet-4-5"}}));
        }
        std::string text = message_text(*line);
        if (text.find("GARBAGE") != std::string::npos) write_all(STDOUT_FILENO, "not json at all\n{\"half\":\n");
        if (text.find("NOISE") != std::string::npos) write_all(STDERR_FILENO, "api overloaded\n");
        if (text.find("DIE") != std::string::npos) {
            write_all(STDERR_FILENO, "boom\n");
            finish(3);
        }
        if (text.find("ASK") != std::string::npos) {
            std::string id = "ask-" + std::to_string(++asks);
            write_all(STDOUT_FILENO,
                      stream_line({{"type", "control_request"},
                                   {"request_id", id},
                                   {"request",
                                    {{"subtype", "can_use_tool"},
                                     {"tool_name", "Bash"},
                                     {"input", {{"command", "ls -la"}, {"description", "List the files"}}},
                                     {"permission_suggestions", {{{"type", "addRules"}}}}}}}));
            std::string verdict = "denied";
            bool interrupted = false;
            bool ignore = read_file(g_folder + "/ignore-interrupt").has_value();
            while (auto reply = next()) {
                if (is_interrupt(*reply) && !ignore) {
                    interrupted = true;
                    break;
                }
                if (reply->value("type", "") == "control_response" &&
                    (*reply)["response"].value("request_id", "") == id) {
                    if ((*reply)["response"]["response"].value("behavior", "") == "allow") verdict = "allowed";
                    break;
                }
            }
            answer(interrupted ? "interrupted" : verdict);
            continue;
        }
        if (text.find("HANG") != std::string::npos) {
            write_all(STDOUT_FILENO, stream_line({{"type", "assistant"},
                                                  {"session_id", session_id},
                                                  {"message",
                                                   {{"id", "hang"},
                                                    {"role", "assistant"},
                                                    {"content", {{{"type", "text"}, {"text", "working"}}}}}}}));
            bool ignore = read_file(g_folder + "/ignore-interrupt").has_value();
            while (auto reply = next())
                if (is_interrupt(*reply) && !ignore) {
                    answer("interrupted");
                    break;
                }
            continue;
        }
        if (text.find("SLOW") != std::string::npos) {
            for (int piece = 1; piece <= 5; ++piece) {
                sleep_ms(150);
                write_all(STDOUT_FILENO, stream_line({{"type", "assistant"},
                                                      {"session_id", session_id},
                                                      {"message",
                                                       {{"id", "slow-" + std::to_string(piece)},
                                                        {"role", "assistant"},
                                                        {"content", {{{"type", "text"}, {"text", "piece"}}}}}}}));
            }
        }
        if (text.find("PAIR") != std::string::npos) {
            std::optional<nlohmann::json> second;
            while ((second = next()) && second->value("type", "") != "user") {
            }
            answer("echo: " + text);
            if (second) answer("echo: " + message_text(*second));
            continue;
        }
        answer("echo: " + text);
    }
}

void run_directive(std::string_view name, const std::string& argument) {
    if (name == "out") write_all(STDOUT_FILENO, substitute(argument) + "\n");
    else if (name == "err") write_all(STDERR_FILENO, substitute(argument) + "\n");
    else if (name == "bytes") write_all(STDOUT_FILENO, unescape(argument));
    else if (name == "append") {
        std::string target = substitute(argument.substr(0, argument.find(' ')));
        std::string text = argument.find(' ') == std::string::npos ? "" : argument.substr(argument.find(' ') + 1);
        const char* home = std::getenv("HOME");
        if (!target.starts_with("/")) target = std::string(home ? home : "") + "/" + target;
        append_file(target, substitute(text) + "\n");
    } else if (name == "cat") write_all(STDOUT_FILENO, read_file(g_folder + "/" + argument).value_or(""));
    else if (name == "flood") {
        const std::string chunk(65536, 'x');
        for (long long left = std::atoll(argument.c_str()); left > 0; left -= static_cast<long long>(chunk.size()))
            write_all(STDOUT_FILENO,
                      std::string_view(chunk).substr(0, static_cast<size_t>(std::min<long long>(left, 65536))));
    } else if (name == "sleep") sleep_ms(std::atoll(argument.c_str()));
    else if (name == "ignore-sigint") ::signal(SIGINT, SIG_IGN);
    else if (name == "ignore-sigterm") ::signal(SIGTERM, SIG_IGN);
    else if (name == "default-sigint") ::signal(SIGINT, SIG_DFL);
    else if (name == "fds") record_fds();
    else if (name == "grandchild") {
        pid_t pid = ::fork();
        if (pid == 0) {
            if (argument == "forever")
                while (true) ::pause();
            sleep_ms(std::atoll(argument.c_str()));
            std::_Exit(0);
        }
        if (pid > 0) append_file(g_record + "/grandchildren", std::to_string(pid) + "\n");
    } else if (name == "read-stdin") read_all_stdin();
    else if (name == "await-file") {
        for (int i = 0; i < 60'000 && ::access((g_folder + "/" + argument).c_str(), F_OK) != 0; ++i) sleep_ms(1);
    } else if (name == "await-line") {
        while (true) {
            std::optional<std::string> line = read_line();
            if (!line) finish(0);
            if (line->find(argument) != std::string::npos) break;
        }
    } else if (name == "sign-in") ::unlink((g_folder + "/signed-out").c_str());
    else if (name == "sign-out") append_file(g_folder + "/signed-out", "");
    else if (name == "signed-in-json") {
        bool signed_in = !read_file(g_folder + "/signed-out");
        write_all(STDOUT_FILENO,
                  std::string("{\"loggedIn\":") + (signed_in ? "true" : "false") + ",\"authMethod\":\"claude.ai\"}\n");
    } else if (name == "exit") finish(std::atoi(argument.c_str()));
    else if (name == "host") run_host();
    else write_all(STDERR_FILENO, "fake claude: unknown directive " + std::string(name) + "\n");
}

std::string choose_mode(const std::vector<std::string>& args) {
    if (args.size() == 1 && args[0] == "--version") return "version";
    if (args.size() >= 2 && args[0] == "auth" && args[1] == "status") return "auth-status";
    if (args.size() >= 2 && args[0] == "auth" && args[1] == "login") return "auth-login";
    for (const std::string& arg : args)
        if (arg == "-p" || arg == "--print") return args.back() == "/usage" ? "usage" : "print";
    return "other";
}

void write_call_record(const char* program, const std::vector<std::string>& args) {
    nlohmann::json record;
    record["program"] = program;
    record["argv"] = args;
    nlohmann::json env = nlohmann::json::object();
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string_view text(*entry);
        size_t equals = text.find('=');
        if (equals == std::string_view::npos) continue;
        env[std::string(text.substr(0, equals))] = std::string(text.substr(equals + 1));
    }
    record["env"] = env;
    record["cwd"] = current_folder();
    record["pid"] = ::getpid();
    record["pgid"] = ::getpgrp();
    for (size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == "--mcp-config") {
            std::optional<std::string> config = read_file(args[i + 1]);
            record["mcp_config"] = config ? nlohmann::json(*config) : nlohmann::json(nullptr);
        }
    // Whole or not at all: a test reads the record as soon as its folder is there.
    const std::string partial = g_record + "/call.json.partial";
    append_file(partial, record.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
    ::rename(partial.c_str(), (g_record + "/call.json").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    const char* home = std::getenv("HOME");
    if (home == nullptr || *home == '\0') {
        write_all(STDERR_FILENO, "fake claude: no HOME\n");
        return 3;
    }
    g_folder = std::string(home) + "/.fake-claude";
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string mode = choose_mode(args);
    bool stream_input = false;
    for (size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "--session-id" || args[i] == "--resume") g_session_id = args[i + 1];
        if (args[i] == "--input-format" && args[i + 1] == "stream-json") stream_input = true;
    }
    for (const std::string& arg : args)
        if (arg == "--fork-session") g_fork = true;

    make_folders(g_folder + "/calls");
    int call = 1;
    while (::mkdir((g_folder + "/calls/" + mode + "-" + std::to_string(call)).c_str(), 0700) != 0 && errno == EEXIST)
        ++call;
    g_record = g_folder + "/calls/" + mode + "-" + std::to_string(call);
    write_call_record(argv[0], args);

    std::optional<std::string> script = read_file(g_folder + "/" + mode + "-" + std::to_string(call) + ".script");
    if (!script) script = read_file(g_folder + "/" + mode + ".script");
    if (!script) script = mode == "print" && stream_input ? std::string("host\n") : default_script(mode);

    if (mode == "print" && !stream_input) read_all_stdin();

    std::istringstream lines(*script);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty() || line.front() == '#') continue;
        size_t space = line.find(' ');
        std::string name = line.substr(0, space);
        std::string argument = space == std::string::npos ? std::string() : line.substr(space + 1);
        run_directive(name, argument);
    }
    finish(0);
}
