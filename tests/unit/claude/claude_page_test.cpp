#include "unit/claude/link/link_fixture.hpp"
#include "platform/shell.hpp"
#include <nlohmann/json.hpp>

#include "claude/claude_page.hpp"
#include "claude/link/claude_pair.hpp"
#include "claude/claude_plugin.hpp"
#include "lib/invoke.hpp"
#include "platform/keychain.hpp"
#include "base/files.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "support/app_log.hpp"
#include "support/temp_folder.hpp"
#include "support/invoke_capture.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <regex>

using nlohmann::ordered_json;

namespace {

using test_support::frontend;

// On success the payload is JSON text, "null" where there is nothing to tell; on failure it is a
// bare word or message and must not be parsed.
struct Reply {
    bool ok = false;
    std::string payload;
};

// Runs one page command as the shell would and waits for its answer.
Reply call(const std::string& command, nlohmann::json args, std::string label = "main",
           std::string url = "https://app.murmurly.chat/chat") {
    lib::AppContext context;
    context.frontend_url = frontend;
    // Shared with the responder, so the promise is still there if the reply comes from another
    // thread after this function has given up. It takes one value, so a second reply would throw.
    auto promise = std::make_shared<std::promise<Reply>>();
    shell::Invoke invoke;
    invoke.command = command;
    invoke.window_label = std::move(label);
    invoke.url = std::move(url);
    invoke.payload = std::move(args);
    invoke.responder = shell::Responder([promise](bool ok, std::string payload) {
        promise->set_value(Reply{ok, std::move(payload)});
    });
    auto future = promise->get_future();
    // As the agent plugin's setup does in the program.
    claude_page::register_page_commands();
    EXPECT_TRUE(lib::dispatch(context, std::move(invoke)));
    return link_test::await(future);
}

class PageCommands : public ::testing::Test {
protected:
    PageCommands() {
        (void)test_support::open_app_log(m_home.path());
        link_test::reset_link_records();
        claude_pair::setup(platform::keychain::memory_keychain());
        claude_link::set_unlinked(false);
    }
    ~PageCommands() override {
        // The device is forgotten while the memory keychain is still in place, before the next
        // line takes it away.
        claude_pair::forget_device("https://app.murmurly.chat", false);
        claude_pair::setup(nullptr);
        claude_page::set_cli_facts(nullptr);
        link_test::reset_link_records();
    }
    test_support::TempHome m_home;
};

TEST_F(PageCommands, EveryCommandRefusesACallerThatIsNotTheOwnPageInTheMainWindow) {
    struct Case {
        const char* name;
        std::string label;
        std::string url;
    };
    // Each row breaks one condition and keeps the other: a wrong window with the right page, or
    // the main window with a wrong address. Either alone must be enough to refuse.
    const std::vector<Case> callers = {{"secondary window", "call-1", "https://app.murmurly.chat/chat"},
                                       {"foreign page", "main", "https://evil.example/"},
                                       {"under /api/", "main", "https://app.murmurly.chat/api/v1/x"},
                                       {"no address", "main", ""}};
    // The arguments are well formed, because they are checked before the caller is; a bad one
    // would give its own error and hide the guard's. Four callers times seven commands makes 28
    // refusals.
    const std::vector<std::pair<std::string, nlohmann::json>> commands = {
        {"claude_status", nlohmann::json::object()},
        {"claude_link", nlohmann::json::object()},
        {"claude_unlink", {{"off", true}}},
        {"claude_pair_begin", nlohmann::json::object()},
        {"claude_pair_finish", {{"code", "c"}}},
        {"claude_pick_folder", nlohmann::json::object()},
        {"claude_open_terminal", {{"kind", "install"}}}};
    for (const auto& caller : callers)
        for (const auto& [command, args] : commands) {
            SCOPED_TRACE(std::string(caller.name) + " " + command);
            Reply reply = call(command, args, caller.label, caller.url);
            EXPECT_FALSE(reply.ok);
            EXPECT_EQ(reply.payload, "not this page's");
        }
    // A refusal must also come before any effect: no pairing was begun and the unlink did not
    // switch anything off.
    EXPECT_EQ(claude_pair::pairing_begun_s(), 0u);
    EXPECT_FALSE(claude_link::is_unlinked());
}

TEST_F(PageCommands, ArgumentsAreCheckedBeforeTheGuardAndUnknownKindsAreRefused) {
    // Both the window and the arguments are wrong here. The error is not the guard's, which shows
    // that the arguments are read first.
    Reply missing = call("claude_open_terminal", nlohmann::json::object(), "call-1");
    EXPECT_FALSE(missing.ok);
    EXPECT_NE(missing.payload, "not this page's");
    Reply wrong = call("claude_unlink", {{"off", "yes"}});
    EXPECT_FALSE(wrong.ok);
    // The caller and the form of the argument are right, so only the check of the kind itself is
    // left to refuse it.
    Reply refused = call("claude_open_terminal", {{"kind", "rm"}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.payload, "refused");
}

TEST_F(PageCommands, TheTerminalRunsAScriptThatRemovesItself) {
    namespace fs = std::filesystem;
    // A stand-in terminal: it runs what `-e` names, keeps its output and its session's number, and tells the test
    // which file it ran.
    const fs::path ran = m_home.path() / "ran", output = m_home.path() / "output", session = m_home.path() / "session";
    ASSERT_EQ(::mkfifo(ran.c_str(), 0600), 0);
    // Field 6 of /proc/PID/stat is the session's number. The path goes out last, so whoever reads
    // it finds the session and output files complete. `1<>` opens the pipe for reading and
    // writing, which on Linux does not wait for a reader.
    const fs::path terminal = m_home.write(
        "bin/x-terminal-emulator",
        fmt::format("#!/bin/sh\n[ \"$1\" = -e ] || exit 1\ncut -d' ' -f6 /proc/$$/stat > '{}'\n\"$2\" > '{}' 2>&1\n"
                    "printf '%s' \"$2\" 1<>'{}'\n",
                    session.string(), output.string(), ran.string()));
    fs::permissions(terminal, fs::perms::owner_all);
    m_home.set_env("PATH", (m_home.path() / "bin").string() + ":/usr/bin:/bin");
    m_home.set_env("TMPDIR", m_home.path().string());
    claude_page::set_terminal_launcher(claude_page::system_terminal());
    claude_page::set_cli_facts([] {
        claude_page::CliFacts facts;
        facts.signin_command = "printf signed-in";
        return facts;
    });
    // Open before the terminal starts, so that its write never waits; read only once it has written.
    files::Fd reader(::open(ran.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader);

    Reply reply = call("claude_open_terminal", {{"kind", "signin"}});
    ASSERT_TRUE(reply.ok) << reply.payload;
    pollfd ready{reader.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&ready, 1, 60'000), 1) << "the terminal did not run within a minute";
    char path[4096];
    // One read is enough: a path this short is written in one piece, far below the size up to
    // which pipe writes stay whole.
    ssize_t length = ::read(reader.get(), path, sizeof path);
    ASSERT_GT(length, 0);
    const fs::path script(std::string(path, static_cast<size_t>(length)));
    EXPECT_EQ(script.parent_path(), m_home.path() / "murmurly-claude");
    EXPECT_FALSE(fs::exists(script)) << "the script removes itself";
    // The script first shows the command behind a "$ " and an empty line, then runs it; the last
    // "signed-in" is the command's own output.
    EXPECT_EQ(test_support::read_file(output), "$ printf signed-in\n\nsigned-in");
    // A Ctrl+C in the terminal that started the program must not reach the person's terminal.
    EXPECT_NE(test_support::read_file(session), std::to_string(::getsid(0)) + "\n")
        << "the terminal runs in the program's session";

    // No terminal can be found in a folder that does not exist. The script is already written by
    // then, and since nothing will run it, it can't remove itself; the command has to do that.
    m_home.set_env("PATH", (m_home.path() / "nowhere").string());
    Reply missing = call("claude_open_terminal", {{"kind", "signin"}});
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ(missing.payload, "failed");
    std::error_code error;
    EXPECT_TRUE(fs::is_empty(script.parent_path(), error)) << "no script is left when no terminal opens";
}

// Records the scripts it is asked to open and what they held then.
struct RecordingTerminal final : claude_page::TerminalLauncher {
    // Content and mode are read right here, because the file is deleted after a failed open and
    // could not be looked at later. The mask keeps the permission bits and drops the file type.
    // `opens` is the answer the caller gets.
    bool open(const std::filesystem::path& script) override {
        struct stat info {};
        ::stat(script.c_str(), &info);
        opened.push_back({script, test_support::read_file(script), info.st_mode & 07777});
        return opens;
    }
    struct Opened {
        std::filesystem::path path;
        std::string content;
        unsigned mode = 0;
    };
    std::vector<Opened> opened;
    bool opens = true;
};

TEST_F(PageCommands, TerminalScriptsAreOneTimePrivateFiles) {
    namespace fs = std::filesystem;
    m_home.set_env("TMPDIR", m_home.path().string());
    auto terminal = std::make_shared<RecordingTerminal>();
    claude_page::set_terminal_launcher(terminal);
    claude_install_proc::setup({.installer = {"https://vendor.example/install.sh"}});

    // Called without the page command around it: nullopt means that the terminal opened, otherwise
    // the result is the error word.
    EXPECT_EQ(claude_page::open_terminal_script("install"), std::nullopt);
    EXPECT_EQ(claude_page::open_terminal_script("install"), std::nullopt);
    ASSERT_EQ(terminal->opened.size(), 2u);
    const auto& first = terminal->opened[0];
    EXPECT_EQ(first.path.parent_path(), m_home.path() / "murmurly-claude");
    EXPECT_TRUE(std::regex_match(first.path.filename().string(), std::regex("claude-[0-9a-f]{16}\\.command")))
        << first.path;
    EXPECT_NE(first.path, terminal->opened[1].path);
    EXPECT_EQ(first.mode, 0700u);
    // The script removes itself before anything else, so it is gone even if the command fails or
    // is stopped. The shell already has the file open and reads on after its name has been
    // removed.
    EXPECT_EQ(first.content,
              "#!/bin/sh\nrm -f -- \"$0\"\ncd \"$HOME\" || exit 1\n"
              "printf '%s\\n\\n' '$ curl -fsSL https://vendor.example/install.sh | bash'\n"
              "curl -fsSL https://vendor.example/install.sh | bash\n");
    struct stat folder {};
    // lstat looks at the name itself, so a link to some private folder would not pass for the
    // folder.
    ASSERT_EQ(::lstat((m_home.path() / "murmurly-claude").c_str(), &folder), 0);
    EXPECT_EQ(folder.st_mode & 07777, 0700u);

    // A terminal that does not open leaves no script behind; an unknown kind writes nothing.
    terminal->opens = false;
    EXPECT_EQ(claude_page::open_terminal_script("signin"), "failed");
    EXPECT_EQ(claude_page::open_terminal_script("uninstall"), "refused");
    // Two installs and the failed sign-in reached the terminal; the unknown kind was refused
    // before that.
    EXPECT_EQ(terminal->opened.size(), 3u);
    EXPECT_FALSE(fs::exists(terminal->opened[2].path));

    // A folder that is a link (to somewhere the person does not own, or anywhere) is never written to.
    fs::remove_all(m_home.path() / "murmurly-claude");
    fs::create_directory(m_home.path() / "elsewhere");
    fs::create_directory_symlink(m_home.path() / "elsewhere", m_home.path() / "murmurly-claude");
    terminal->opens = true;
    EXPECT_EQ(claude_page::open_terminal_script("install"), "failed");
    EXPECT_TRUE(fs::is_empty(m_home.path() / "elsewhere"));
    // Still three: the folder is checked before anything is written or a terminal is asked.
    EXPECT_EQ(terminal->opened.size(), 3u);
    EXPECT_NE(test_support::read_file(test_support::app_log(m_home.path()))
                  .find("claude: Terminal's file not written: the folder is not the person's"),
              std::string::npos);

    claude_page::set_terminal_launcher(nullptr);
    claude_install_proc::setup({});
}

TEST_F(PageCommands, StatusShowsTheConnectStepAndItsLastFailure) {
    // `found` stays false, which alone would read "no_claude"; a step under way wins over that and
    // gives "linking". Of the two steps marked as running, "installing" is the one shown. The
    // failure pair becomes the step and its detail.
    claude_page::set_cli_facts([] {
        claude_page::CliFacts facts;
        facts.installing = true;
        facts.signing_in = true;
        facts.last_failure = std::pair(std::string("install"), std::string("the installer failed"));
        return facts;
    });
    auto status = claude_page::status_json(claude_page::cli_status("https://app.murmurly.chat"));
    EXPECT_EQ(status["state"], "linking");
    EXPECT_EQ(status["step"], "installing");
    EXPECT_EQ(status["error"].dump(), R"({"step":"install","detail":"the installer failed"})");
}

TEST_F(PageCommands, StatusOfAMachineWithoutCliOrPairing) {
    Reply reply = call("claude_status", nlohmann::json::object());
    ASSERT_TRUE(reply.ok) << reply.payload;
    // Parsed as ordered_json so that the keys keep the order of the reply; the plain json type
    // would sort them, and the comparison below covers the order as well as the names.
    auto status = ordered_json::parse(reply.payload);
    std::vector<std::string> keys;
    for (const auto& item : status.items()) keys.push_back(item.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "found", "version", "linked", "online", "primary", "off",
                                              "device_id", "user_id", "commands", "step", "error"}));
    EXPECT_EQ(status["state"], "no_claude");
    EXPECT_EQ(status["found"], false);
    EXPECT_TRUE(status["version"].is_null());
    EXPECT_EQ(status["linked"], false);
    EXPECT_TRUE(status["device_id"].is_null());
    EXPECT_TRUE(status["commands"].contains("install"));
    EXPECT_TRUE(status["error"].is_null());
}

TEST_F(PageCommands, StatusWordsAndIdsAsDecimalStrings) {
    claude_page::set_cli_facts([] {
        claude_page::CliFacts facts;
        facts.found = true;
        facts.version = "2.1.0";
        return facts;
    });
    // Built anew on each call, since the test changes the shared state between checks.
    auto status = [] { return claude_page::status_json(claude_page::cli_status("https://app.murmurly.chat")); };
    EXPECT_EQ(status()["state"], "none");
    claude_proto::AgentToken token;
    token.set_token("mmd-t");
    // A page that read this as a JSON number would get 9007199254740992, as a double has no room
    // for the last 1. Sent as decimal strings, both this id and the largest 64-bit value arrive
    // whole.
    token.set_device_id(9007199254740993ull);  // 2^53 + 1
    token.set_user_id(18446744073709551615ull);
    ASSERT_TRUE(claude_pair::store_device_token("https://app.murmurly.chat", token));
    auto offline = status();
    EXPECT_EQ(offline["state"], "offline");
    EXPECT_EQ(offline["device_id"], "9007199254740993");
    EXPECT_EQ(offline["user_id"], "18446744073709551615");
    EXPECT_EQ(offline["version"], "2.1.0");
    // From here on nothing is taken back between the checks, so each new state has to win over the
    // one before: being online first, then the missing sign-in, then a pairing just begun.
    claude_link_state::on_the_line().store(true);
    claude_link_state::primary_flag().store(true);
    EXPECT_EQ(status()["state"], "online");
    EXPECT_EQ(status()["primary"], true);
    claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.sign_in = 2; });
    EXPECT_EQ(status()["state"], "signed_out");
    claude_pair::stamp_pairing_begun(claude_pair::unix_now_s());
    EXPECT_EQ(status()["state"], "linking");
    claude_pair::stamp_pairing_begun(0);
}

TEST_F(PageCommands, PairBeginStampsAndAnswersChallengeThenName) {
    Reply reply = call("claude_pair_begin", nlohmann::json::object());
    ASSERT_TRUE(reply.ok) << reply.payload;
    auto body = ordered_json::parse(reply.payload);
    EXPECT_EQ(body.begin().key(), "challenge");
    EXPECT_EQ(body["challenge"].get<std::string>().size(), 43u);
    EXPECT_FALSE(body["name"].get<std::string>().empty());
    EXPECT_NE(claude_pair::pairing_begun_s(), 0u);
    // The empty code can't finish a pairing. The failure also clears the stamp from the begin; if
    // it stayed, the status would go on saying "linking".
    Reply finish = call("claude_pair_finish", {{"code", ""}});
    EXPECT_FALSE(finish.ok);
    EXPECT_EQ(finish.payload, "expired");
    EXPECT_EQ(claude_pair::pairing_begun_s(), 0u);
}

TEST_F(PageCommands, UnlinkSetsTheUnlinkedFlagAndTheWakeNoLongerKicks) {
    Reply reply = call("claude_unlink", {{"off", true}});
    ASSERT_TRUE(reply.ok) << reply.payload;
    EXPECT_EQ(reply.payload, "null");
    EXPECT_TRUE(claude_link::is_unlinked());
    // The flag in the running program and the kept switch are two things: the kept one is what a
    // restart reads.
    EXPECT_TRUE(claude_host_state::host_state_lock()->kept.off);
    // Takes any kick left from before, so that the check after the wake sees only what the wake
    // did.
    claude_link::link_kick().try_take();
    claude_plugin::on_wake();
    EXPECT_FALSE(claude_link::link_kick().try_take());
    // The counter-check: once linked again, the same wake does kick, so the silence above came
    // from the flag and not from a wake that does nothing.
    claude_link::set_unlinked(false);
    claude_plugin::on_wake();
    EXPECT_TRUE(claude_link::link_kick().try_take());
}

TEST_F(PageCommands, AnUnlinkWhoseSwitchCannotBeSavedAnswersFailed) {
    // A full or read-only HOME: the switch would be gone after a restart.
    m_home.write("not-a-folder", "");
    // The parent of this path is a plain file, so writing below it fails for any user, even one
    // whom a read-only folder would not stop.
    claude_host_state::host_state_lock()->file_path = m_home.path() / "not-a-folder" / "claude.json";
    Reply reply = call("claude_unlink", {{"off", true}});
    // Put back before the checks, so later saves no longer aim at the broken path.
    claude_host_state::host_state_lock()->file_path.clear();
    EXPECT_FALSE(reply.ok);
    EXPECT_EQ(reply.payload, "failed");
    EXPECT_TRUE(claude_link::is_unlinked()) << "the unpairing itself still completes";
    EXPECT_NE(test_support::read_file(test_support::app_log(m_home.path())).find("claude: claude.json not written: "),
              std::string::npos);
}

TEST(StatusEvent, TheScriptWrapsTheCompactStatus) {
    std::string script = claude_plugin::status_event_script("{\"state\":\"none\"}");
    EXPECT_EQ(script, "window.dispatchEvent(new CustomEvent(\"murmurly-claude\", { detail: {\"state\":\"none\"} }))");
    // The text before the JSON is 21 + 16 + 17 + 12 = 66 characters long, so the JSON starts at
    // index 66. It stands there without quotes, which makes `detail` an object for the page and
    // not a string to parse.
    EXPECT_EQ(script.find("{\"state\""), 66u);
}

TEST(PickedFolders, OnlyFoldersUnderTheHomeAreKept) {
    test_support::TempHome home;
    auto inside = home.path() / "code" / "app";
    std::filesystem::create_directories(inside);
    const test_support::TempFolder outside("murmurly-outside");
    // By its name "out" lies under the home, yet it leads outside. It is refused below, so the
    // path has to be resolved before it is compared.
    std::filesystem::create_directory_symlink(outside.path(), home.path() / "out");
    EXPECT_EQ(claude_page::home_display_form(home.path(), home.path()), "~");
    EXPECT_EQ(claude_page::home_display_form(inside, home.path()), "~/code/app");
    EXPECT_EQ(claude_page::home_display_form(home.path() / "out", home.path()), std::nullopt);
    EXPECT_EQ(claude_page::home_display_form("/", home.path()), std::nullopt);
}

}  // namespace
