/*
 * Joins the agent to the application shell by filling tables of callbacks and handing them to the
 * modules that call them. At setup the platform parts go in first, then the loading of kept state
 * begins, the callbacks are built as one AgentEnv and installed, and last the link starts as a
 * coroutine, once per process. Frames from the service then find their answering job through the
 * dispatch table. A changed CLI or permission sets a shared flag and wakes the link, so that the
 * service can be told. At the exit the turns are ended before the link's last frames are awaited.
 */
#include "claude/claude_plugin.hpp"

// g++ 12 wrongly reports Asio's coroutine frames, which allocate and free through the same pair of
// operators, as mismatched (a known false positive of its inliner).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "base/runtime.hpp"
#include "claude/workspace/claude_commands.hpp"
#include "claude/workspace/claude_diff.hpp"
#include "claude/workspace/claude_files.hpp"
#include "claude/workspace/claude_link_ask.hpp"
#include "claude/workspace/claude_paths_preview.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/link/claude_link_awake.hpp"
#include "claude/link/claude_link_state.hpp"
#include "claude/link/claude_pair.hpp"
#include "claude/runs/claude_run.hpp"
#include "claude/runs/claude_attach.hpp"
#include "claude/runs/claude_run_host_task.hpp"
#include "claude/runs/claude_run_resume.hpp"
#include "claude/runs/claude_run_turn.hpp"
#include "claude/link/claude_link_watch.hpp"
#include "claude/sessions/claude_sessions_artifacts.hpp"
#include "claude/sessions/claude_sessions_events.hpp"
#include "claude/sessions/claude_sessions_fork.hpp"
#include "claude/sessions/claude_watch.hpp"
#include "claude/sessions/claude_sessions_list_answers.hpp"
#include "claude/sessions/claude_sessions_list_desktop.hpp"
#include "claude/sessions/claude_sessions_list_rows.hpp"
#include "claude/state/claude_host_state.hpp"
#include "claude/state/claude_settings.hpp"
#include "claude/zephyn/zephyn_scope.hpp"
#include "claude/zephyn/claude_proto_zephyn.hpp"
#include "claude/zephyn/zephyn_grants.hpp"
#include "claude/zephyn/zephyn_link.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "lib/menu_commands.hpp"
#include "lib/page_scripts.hpp"
#include "lib/texts.hpp"
#include "net/http.hpp"
#include "platform/consent.hpp"
#include "platform/paths.hpp"
#include "platform/shell.hpp"
#include "platform/shell_questions.hpp"
#include "platform/wake.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <fmt/format.h>

#include <atomic>
#include <system_error>

#include <boost/asio/io_context.hpp>

namespace claude_plugin {
namespace {

using claude_proto::AgentDown;

// Set by the first setup_plugin and not cleared here, so that a second setup in the same process
// installs its hooks but starts no second link, watchdog or wake observer.
std::atomic<bool> link_started{false};

// The CLI as the process's locator last found it, without a new search while its cache holds.
std::optional<claude_install_proc::LocatedCli> located_cli() {
    return claude_install_proc::note_located_cli(claude_install_proc::locate_claude_cli(false));
}

// Used both for preparing a connection and on the open one, so both report the CLI from the same
// lookup. With no CLI the record is built from false and an empty version.
claude_proto::AgentCliStatus located_status() {
    std::optional<claude_install_proc::LocatedCli> cli = located_cli();
    return claude_link::cli_status_record(cli.has_value(), cli ? cli->version : "");
}

// The sessions asks answer on the blocking pool through the link's sender.
claude_link_dispatch::AskJob sessions_list_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t max_frame_bytes) {
        // The callback borrows the job's own sender by reference, which holds only until this call
        // returns; the answering function must not keep the callback for later. It hands back the
        // result of each send, so the answering code can see how a frame fared.
        claude_sessions_list_answers::answer_sessions_list(
            frame.sessions_ask(), max_frame_bytes,
            [&sender](claude_proto::AgentUp up) { return sender.send(std::move(up)); });
    };
}

claude_link_dispatch::AskJob session_page_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t max_frame_bytes) {
        claude_sessions_list_answers::answer_session_page(
            frame.session_ask(), max_frame_bytes,
            [&sender](claude_proto::AgentUp up) { return sender.send(std::move(up)); });
    };
}

// The workspace asks answer with one frame each, on the blocking pool.
claude_link_dispatch::AskJob paths_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        sender.send(claude_link_ask::path_entries(frame.paths_ask()));
    };
}

claude_link_dispatch::AskJob connectors_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        sender.send(claude_link_ask::list_mcp_servers(frame.connectors_ask()));
    };
}

claude_link_dispatch::AskJob diff_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        sender.send(claude_diff::session_diff(frame.diff_ask()));
    };
}

claude_link_dispatch::AskJob files_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        sender.send(claude_files::list_session_files(frame.files_ask()));
    };
}

claude_link_dispatch::AskJob commands_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        sender.send(claude_commands::list_slash_commands(frame.commands_ask()));
    };
}

// The job shares ownership of the opener, so it stays alive as long as some copy of the dispatch
// table does. It is dereferenced without a check: callers must pass a non-null one, as
// dispatch_env does.
claude_link_dispatch::AskJob file_open_job(std::shared_ptr<platform::opener::Opener> opener) {
    return [opener](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        sender.send(claude_link_ask::open_path(frame.file_open(), *opener));
    };
}

claude_link_dispatch::AskJob fork_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t) {
        claude_proto::AgentUp up;
        *up.mutable_session_fork_answer() = claude_sessions_fork::fork_session(frame.session_fork());
        sender.send(std::move(up));
    };
}

// The answer is a single frame, so the frame limit goes down to the collecting function together
// with the ask's own limit on the number asked for.
claude_link_dispatch::AskJob artifacts_job() {
    return [](const AgentDown& frame, claude_link_conn::Sender sender, uint64_t max_frame_bytes) {
        claude_proto::AgentUp up;
        *up.mutable_artifacts_answer() = claude_sessions_artifacts::session_artifacts(
            frame.artifacts_ask().ask_id(), frame.artifacts_ask().limit(), max_frame_bytes);
        sender.send(std::move(up));
    };
}

// Hands the question to the blocking pool, because asking waits for a dialog that the main loop
// has to run. The job keeps a reference to the application, which must outlive it, and catches
// what it throws so that nothing escapes into the pool.
void start_bypass_question(shell::App& app, std::function<void(bool)> answer) {
    runtime::post_blocking([&app, answer = std::move(answer)] {
        try {
            ask_bypass_permissions(app, answer);
        } catch (...) {
            lib::log_caught("claude: the bypass question failed");
        }
    });
}

void observe_wake() { platform::wake::observe(on_wake); }

// Asks the person with the texts of the keys and the agent's Allow and Cancel; blocks on the dialog, which
// runs on the main loop. A dialog that goes without an answer, or none shown before the end, is a no.
bool ask_person(shell::App& app, std::string_view title_key, std::string_view text_key) {
    return shell::confirm_and_wait(app, "main", std::string(lib::tr(title_key)), std::string(lib::tr(text_key)),
                                   std::string(lib::tr("claude.tools.yes")), std::string(lib::tr("claude.tools.no")));
}

}  // namespace

// Builds the table from a frame's kind to the job that answers it. A new kind of ask needs its
// entry here. File asks take a separate way: they are offered to the preview module as ask and
// sender together, and the result of that offer is returned to the caller.
claude_link_dispatch::DispatchEnv dispatch_env(std::shared_ptr<platform::opener::Opener> opener) {
    claude_link_dispatch::DispatchEnv env;
    env.asks[AgentDown::kSessionsAsk] = sessions_list_job();
    env.asks[AgentDown::kSessionAsk] = session_page_job();
    env.asks[AgentDown::kPathsAsk] = paths_job();
    // Without an opener the kind gets no entry at all, rather than a job that would dereference
    // null.
    if (opener) env.asks[AgentDown::kFileOpen] = file_open_job(std::move(opener));
    env.asks[AgentDown::kConnectorsAsk] = connectors_job();
    env.asks[AgentDown::kDiffAsk] = diff_job();
    env.asks[AgentDown::kFilesAsk] = files_job();
    env.asks[AgentDown::kCommandsAsk] = commands_job();
    env.file_asks = [](claude_proto::AgentFileAsk ask, claude_link_conn::Sender sender) {
        return claude_paths_preview::offer_file_job({std::move(ask), std::move(sender)});
    };
    env.asks[AgentDown::kSessionFork] = fork_job();
    env.asks[AgentDown::kArtifactsAsk] = artifacts_job();
    env.rows.known = [](const std::string& id) { return claude_sessions_list_answers::has_transcript(id); };
    env.rows.row = [](const std::string& id) { return claude_sessions_list_answers::session_row(id); };
    return env;
}

// Collects what the link needs from the runs, the pairing and the CLI. The callbacks run long
// after this returns, so the context and the dispatch table are captured by copy; a later change
// to the caller's table does not reach the link.
claude_link_life::LinkEnv link_env(const lib::AppContext& context, const claude_link_dispatch::DispatchEnv& dispatch) {
    claude_link_life::LinkEnv env;
    env.prepare = [context] {
        claude_link::PrepSources sources;
        sources.turn_ids = [] {
            // The running turns are fetched before the link state is locked, so the run module is
            // not called while that lock is held. The lock then lasts until the list is returned,
            // which keeps the book still during the loop.
            std::vector<uint64_t> ids = claude_run::running_turn_ids();
            auto state = claude_link_state::lock_link();
            // Turns in the book are appended without a check for duplicates: running turns 7 and 8
            // with book entries 8 and 9 give 7, 8, 8, 9. Whoever takes the list must cope with an
            // id that comes twice.
            for (const auto& [turn_id, entries] : state->book) ids.push_back(turn_id);
            return ids;
        };
        sources.cli_status = located_status;
        return claude_link::prepare_connection(context, sources);
    };
    env.forget_device = [](const std::string& origin, bool off) { claude_pair::forget_device(origin, off); };
    env.stop_all_turns = [] { claude_run::stop_all_turns(); };
    env.reset_link_state = [] { claude_link_state::reset_link_state(); };

    claude_link_conn::ConnEnv& conn = env.conn;
    conn.cli_status = located_status;
    conn.post_status = [] { claude_install_proc::post_status(); };
    conn.running_turns = [] { return claude_run::running_turn_ids(); };
    conn.stop_turn = &claude_run::stop_turn;
    conn.agent_state = [] { return claude_run::agent_state_record(); };
    conn.usage_probe = [] { claude_run::probe_usage(); };
    conn.ended = [] { zephyn_link::end_of_connection(); };
    conn.dispatch = [dispatch](AgentDown frame, claude_link_conn::SteadyTime& last_heard,
                               claude_link_conn::LinkContext& link, claude_link_conn::WatchContext& watch) {
        return claude_link_dispatch::dispatch_frame(dispatch, std::move(frame), last_heard, link, watch);
    };
    return env;
}

// Gathers the operations in one value before any is installed, so that missing_operations can
// check them as a whole. Several callbacks hold the application by reference, so it must outlive
// the modules they are handed to.
AgentEnv agent_env(shell::App& app, const lib::AppContext& context, const PlatformParts& platform) {
    AgentEnv env;
    env.dispatch = dispatch_env(platform.opener);
    // Needs the dispatch table of the step before: link_env copies it, so a table filled
    // afterwards would leave the link with an empty one.
    env.link = link_env(context, env.dispatch);
    env.zephyn.job_starter = [](std::function<void()> job) { runtime::post_blocking(std::move(job)); };
    env.zephyn.files_allowed = [] { return zephyn_scope::files_allowed(); };
    env.connect.installer = {context.claude_installer_url, context.claude_installer_loopback_http};
    env.connect.timing = {&clocks::real(), {}};
    // Runs for a status of the page, so it takes the CLI from the locator's cache where it can.
    // The sign-in state is refreshed only when a CLI was found; without one, found stays false and
    // the version stays unset.
    env.cli_facts = [] {
        claude_page::CliFacts facts;
        std::optional<claude_install_proc::LocatedCli> cli = located_cli();
        if (cli) {
            facts.found = true;
            facts.version = cli->version;
            claude_install_proc::refresh_sign_in(false);
        }
        facts.installing = claude_install_proc::installer_running();
        facts.signing_in = claude_install_proc::sign_in_running();
        if (auto failure = claude_install_proc::last_connect_failure())
            facts.last_failure = std::pair(failure->step, failure->detail);
        // Asked for even when no CLI was found, so the callee gets an empty optional then. Its
        // result replaces the default text of CliFacts in both cases.
        facts.signin_command = claude_install_proc::sign_in_command(cli);
        return facts;
    };
    env.cli_probe = [] {
        // Fills the locator's cache and the sign-in state soon after start.
        (void)located_cli();
        claude_install_proc::refresh_sign_in(true);
    };
    // The flag is stored before the notify, so that whoever the kick wakes already finds it set.
    // In the other order a woken reader could see no change and go back to waiting.
    // set_local_tools keeps the same order.
    env.cli_changed = [] {
        // A CLI found, lost or signed in or out changes what the service is told.
        claude_link::cli_status_changed().store(true);
        claude_link_state::state_kick().notify();
    };
    env.usage_probe = [] { claude_run::probe_usage(); };
    env.status_notifier = [&app] { notify_page_status(app); };
    env.settings_changed = [] { claude_link_state::mark_state_changed(); };
    env.bypass_question = [&app](std::function<void(bool)> answer) { start_bypass_question(app, std::move(answer)); };
    return env;
}

// Returns the names of the callbacks in the table that are empty; an empty list means that those
// listed are filled. If only conn.dispatch were left out, the result would be that one name. The
// table is written by hand, so a new operation is checked only once it is added here.
std::vector<std::string> missing_operations(const AgentEnv& env) {
    const claude_link_conn::ConnEnv& conn = env.link.conn;
    const std::pair<const char*, bool> filled[] = {
        {"link.prepare", bool(env.link.prepare)},
        {"link.forget_device", bool(env.link.forget_device)},
        {"link.stop_all_turns", bool(env.link.stop_all_turns)},
        {"link.reset_link_state", bool(env.link.reset_link_state)},
        {"conn.cli_status", bool(conn.cli_status)},
        {"conn.post_status", bool(conn.post_status)},
        {"conn.running_turns", bool(conn.running_turns)},
        {"conn.stop_turn", bool(conn.stop_turn)},
        {"conn.agent_state", bool(conn.agent_state)},
        {"conn.usage_probe", bool(conn.usage_probe)},
        {"conn.dispatch", bool(conn.dispatch)},
        {"conn.ended", bool(conn.ended)},
        {"dispatch.rows.known", bool(env.dispatch.rows.known)},
        {"dispatch.rows.row", bool(env.dispatch.rows.row)},
        {"cli_facts", bool(env.cli_facts)},
        {"cli_probe", bool(env.cli_probe)},
        {"cli_changed", bool(env.cli_changed)},
        {"usage_probe", bool(env.usage_probe)},
        {"status_notifier", bool(env.status_notifier)},
        {"settings_changed", bool(env.settings_changed)},
        {"bypass_question", bool(env.bypass_question)},
        {"zephyn.job_starter", bool(env.zephyn.job_starter)},
        {"zephyn.files_allowed", bool(env.zephyn.files_allowed)},
    };
    std::vector<std::string> missing;
    for (const auto& [name, is_filled] : filled)
        if (!is_filled) missing.emplace_back(name);
    // Finds only kinds that have an entry with an empty job. A kind with no entry, such as file
    // opening without an opener, is not reported. The name carries the kind's number, for example
    // "dispatch.asks.5" for a kind numbered 5.
    for (const auto& [kind, job] : env.dispatch.asks)
        if (!job) missing.push_back("dispatch.asks." + std::to_string(static_cast<int>(kind)));
    return missing;
}

// Acts on the exit event alone, and the order of its steps matters: requests are aborted first so
// that hosts stuck in a transfer can finish, then turns, hosts and run threads end, and the link's
// writing is awaited last because those ends produce frames. The waits given a limit do not hold
// the exit up beyond it; when the last two run out, that is logged and the shutdown goes on.
void on_run_event(shell::App&, shell::RunEvent& event) {
    if (event.kind != shell::RunEvent::Kind::Exit) return;
    // A session host fetching a turn's files gives up now, so that it ends its turn while the link still
    // carries the end.
    net::abort_requests();
    // A CLI left running would outlive the program, re-parented and no longer held to its deadline.
    (void)claude_run::stop_all_turns_and_wait(exit_turns_limit);
    claude_run_host_task::shut_down_hosts();
    if (!claude_run::join_run_threads(exit_hosts_limit)) lib::log_line("claude: a run was still ending at the exit");
    claude_watch::stop_watcher();
    // The turns' ends go up before the run time stops under the link.
    if (!claude_link_state::wait_until_written(exit_send_limit))
        lib::log_line("claude link: the last frames were still being written at the exit");
}

// The platform parts move into the setup callback, which passes them on by const reference, so
// they are still there if setup is called again.
shell::Plugin plugin(PlatformParts platform) {
    shell::Plugin plugin;
    plugin.name = "murmurly-claude";
    plugin.init_script = std::string(lib::page_script("claude"));
    plugin.setup = [platform = std::move(platform)](shell::App& app) { return setup_plugin(app, platform); };
    plugin.run_event = [](shell::App& app, shell::RunEvent& event) { on_run_event(app, event); };
    return plugin;
}

// Wakes the link after the machine has slept, instead of leaving it to notice by itself. An
// unlinked machine has nothing to wake, so the kick is skipped.
void on_wake() {
    if (claude_link::is_unlinked()) return;
    claude_link::link_kick().notify();
}

// The text goes into the script as it stands, as a JavaScript expression, so it must be complete
// JSON and not a quoted string. For {"state":"online"} the event's detail becomes an object whose
// state is "online".
std::string status_event_script(const std::string& status_json) {
    return "window.dispatchEvent(new CustomEvent(\"murmurly-claude\", { detail: " + status_json + " }))";
}

// Brings the item in line with the pairing: removed when unpaired, put in once when paired. An
// item that already stands is not put again, only its check mark is set from the kept state, so
// repeated calls add no duplicates.
void sync_local_tools_menu(shell::App& app, bool paired) {
    if (!paired) {
        lib::remove_menu_item(app, local_tools_item);
        return;
    }
    if (!lib::has_menu_item(local_tools_item)) {
        shell::MenuItem item;
        item.id = std::string(local_tools_item);
        item.text = std::string(lib::tr("claude.tools"));
        item.check = true;
        item.checked = claude_host_state::local_tools_allowed();
        lib::put_menu_item(app, lib::application_menu, local_tools_index, std::move(item),
                           [](shell::App& clicked) { on_local_tools_clicked(clicked); });
    }
    sync_local_tools_item(app);
}

// The assistant's items stand right after the local-tools item; they are put anew on every change, so
// their check marks and presence always follow the state.
void sync_assistant_menu(shell::App& app) {
    // These two ids must match the ones assistant_items gives out; an item with another id would
    // not be removed here and would be put in a second time. Removal is asked for without looking
    // whether the item is there.
    lib::remove_menu_item(app, "zephyn_files");
    lib::remove_menu_item(app, "zephyn_folder");
    // The local-tools item shifts the start by one when present. If its index were 3, the
    // assistant's items would go to 4 and 5 with it, and to 3 and 4 without it.
    size_t index = local_tools_index + (lib::has_menu_item(local_tools_item) ? 1 : 0);
    for (auto& state : zephyn_grants::assistant_items()) {
        shell::MenuItem item;
        item.id = state.id;
        item.text = std::move(state.text);
        item.check = state.check;
        item.checked = state.checked;
        // The id is captured by copy, since the click comes after the loop's state is gone; for
        // the same reason it is copied, not moved, into the item above.
        lib::put_menu_item(app, lib::application_menu, index++, std::move(item),
                           [id = state.id](shell::App&) { zephyn_grants::on_menu_choice(id); });
    }
}

void sync_local_tools_item(shell::App& app) {
    lib::set_menu_item_checked(app, local_tools_item, claude_host_state::local_tools_allowed());
}

// Stores the choice and tells the link only if it differs from the kept one. Allowing what is
// already allowed leaves changed false, so nothing is logged and the link is not woken.
void set_local_tools(bool allowed) {
    bool changed = false;
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        // Compared before the assignment, inside the change itself, so the old value is the one
        // being replaced and not one read earlier.
        changed = kept.local_tools != allowed;
        kept.local_tools = allowed;
    });
    if (!changed) return;
    lib::log_line(fmt::format("claude: Bash, Edit, Write {}", allowed ? "allowed" : "no longer allowed"));
    claude_link::cli_status_changed().store(true);
    claude_link_state::state_kick().notify();
}

// Blocks until the dialog is answered, so it runs on the blocking pool. Only a yes writes
// anything; after a no the kept state stands, and the item is set from it either way.
void ask_local_tools(shell::App& app) {
    if (ask_person(app, "claude.tools.title", "claude.tools.text")) set_local_tools(true);
    sync_local_tools_item(app);
}

// Taking the permission away happens at once, giving it needs a confirmed question. The question
// goes to the blocking pool because the dialog runs on the main loop, and waiting for it there
// would stop the loop it depends on.
void on_local_tools_clicked(shell::App& app) {
    if (claude_host_state::local_tools_allowed()) {
        set_local_tools(false);
        sync_local_tools_item(app);
        return;
    }
    // The item shows the unchanged state until the person has answered.
    sync_local_tools_item(app);
    // Two separate failures are caught: the inner handler covers the question itself on the pool,
    // this outer one the case that no thread could be had to run it.
    try {
        runtime::post_blocking([&app] {
            try {
                ask_local_tools(app);
            } catch (...) {
                lib::log_caught("claude: the local tools question failed");
            }
        });
    } catch (const std::system_error&) {
        lib::log_caught("claude: no thread for the local tools question");
    }
}

// Brings menus and page up to date with the pairing and the CLI. It waits for the main loop and
// reads the secret store, so the caller is blocked meanwhile. The menus are handled before the
// page's address is checked, so they also follow while the window shows a foreign page.
void notify_page_status(shell::App& app) {
    auto origin = claude_host_state::backend_origin(lib::app_context());
    if (!origin) return;
    // The assistant's menu items are shown exactly while this machine is paired.
    zephyn_grants::sync_menu_items(claude_pair::device_token(*origin).has_value());
    std::optional<std::string> url;
    bool has_main = false;
    // The window may be touched only on the main loop, so its address is fetched there. Capturing
    // locals by reference works because this call waits; an empty result means the read did not
    // take place.
    auto read = shell::run_and_wait([&] {
        if (auto* window = app.window("main")) {
            has_main = true;
            url = window->url();
        }
    });
    if (!read || !has_main) return;
    sync_local_tools_menu(app, claude_pair::device_token(*origin).has_value());
    // The status carries device and user ids, so it goes only to the application's own page and
    // not to whatever else the window has loaded.
    if (!url || !lib::is_own_page(lib::app_context().frontend_url, *url)) return;
    std::string json;
    json.reserve(128);
    // Building the status can throw, for instance when dump meets text that is not valid UTF-8.
    // The page then gets no event and keeps the status it last showed.
    try {
        json = claude_page::status_json(claude_page::cli_status(*origin)).dump();
    } catch (...) {
        return;
    }
    std::string script = status_event_script(json);
    // Nothing waits here, so the script is captured by copy. The window is looked up again because
    // it may have closed since its address was read.
    shell::run_on_main([&app, script] {
        if (auto* window = app.window("main")) window->evaluate_script(script);
    });
}

// Passes the decision on through the callback, on the thread that waited for the dialog; a no is
// reported as false and not by silence.
void ask_bypass_permissions(shell::App& app, std::function<void(bool)> answer) {
    const bool yes = ask_person(app, "claude.bypass.title", "claude.bypass.text");
    lib::log_line(fmt::format("claude: bypassed permissions {}", yes ? "allowed" : "declined"));
    answer(yes);
}

// Must come first in setup: the link, the status and the menus started later use the key store and
// the other parts handed over here.
void wire_platform(const PlatformParts& platform) {
    claude_pair::setup(platform.keychain);
    claude_link_awake::setup(platform.keep_awake);
    claude_paths_preview::setup(platform.previewer);
    claude_sessions_list_rows::setup(platform.process_info);
    claude_page::set_terminal_launcher(platform.terminal);
}

// Installs the hooks before it starts the work that may call them: first parts and state, then the
// callbacks, then the CLI probe, then the link. It returns success without waiting for the probe
// or for a connection.
std::expected<void, std::string> setup_plugin(shell::App& app, const PlatformParts& platform) {
    wire_platform(platform);
    auto home = platform::paths::home_folder();
    // Stays empty when there is no home folder; both loaders below are still called and have to
    // manage without a folder.
    std::optional<std::filesystem::path> data_folder;
    if (!home.empty()) data_folder = platform::paths::app_data_folder(home, std::string(lib::bundle_identifier));
    zephyn_scope::load_state(data_folder);
    // Its file may be megabytes: the window does not wait for it, the state's readers do.
    claude_host_state::start_loading_host_state(data_folder);

    const lib::AppContext& context = lib::app_context();
    if (auto origin = claude_host_state::backend_origin(context)) claude_attach::keep_backend_origin(*origin);

    AgentEnv env = agent_env(app, context, platform);
    zephyn_link::setup(env.zephyn);
    claude_install_proc::setup(env.connect);
    claude_install_proc::set_status_notifier(env.status_notifier);
    claude_install_proc::set_cli_changed_hook(env.cli_changed);
    // With no answers file configured, consent is asked of the person through the shell; otherwise
    // the answers come from that file and no shell dialog is set up for them.
    zephyn_grants::set_consent(context.consent_answers.empty()
                                   ? platform::consent::shell_consent(app)
                                   : platform::consent::file_consent(context.consent_answers));
    claude_proto_zephyn::set_operations(claude_proto_zephyn::tool_operations());
    zephyn_grants::set_status_hook(env.cli_changed);
    zephyn_grants::set_menu_sync([&app] { sync_assistant_menu(app); });
    claude_settings::set_bypass_question(env.bypass_question);
    claude_settings::set_changed_hook(env.settings_changed);
    claude_page::set_cli_facts(env.cli_facts);
    claude_page::set_app(&app);
    claude_page::register_page_commands();
    // Transcript events name MCP servers and message recipients as the desktop application shows them.
    claude_link_watch::set_watch_job(
        [](const std::string& session_id, const std::shared_ptr<claude_link_watch::WatchEntry>& entry,
           const std::function<void()>& wake) { return claude_watch::watch_session(session_id, entry, wake); });
    // A watched session's background tasks go out on the link while it is online.
    claude_watch::set_frame_sink(&claude_link_state::queue_while_online);
    claude_sessions_events::set_desktop_name_lookup(
        static_cast<claude_sessions_events::DesktopNameLookup>(&claude_sessions_list_desktop::desktop_meta_lookup));

    // Only the probe is copied into the job, since env is local and may be gone when the job runs.
    // It is posted after the notifier and the CLI hook are set, so that a change it finds has
    // somewhere to go.
    runtime::post_blocking([probe = env.cli_probe] {
        try {
            probe();
        } catch (...) {
            lib::log_caught("claude: the CLI probe failed");
        }
    });

    // exchange returns the old value, so exactly one caller gets in, even if two setups ran at
    // once. The runners are installed before the link is spawned, so the first frame that starts a
    // turn finds them ready.
    if (!link_started.exchange(true)) {
        claude_run_turn::install_turn_runner();
        claude_link_state::start_usage_watchdog(env.usage_probe);
        claude_run_resume::install_resume_runner();
        (void)shell::run_on_main([] { observe_wake(); });
        // The strand keeps the link's coroutine from running on two threads at once, however many
        // threads serve the run time.
        auto strand = boost::asio::make_strand(runtime::io());
        // Moves the link's operations out of env, so env.link must not be used after this. The
        // earlier installs took their own callbacks and are not affected.
        boost::asio::co_spawn(strand, claude_link_life::run(std::move(env.link)), boost::asio::detached);
    }
    return {};
}

}  // namespace claude_plugin
