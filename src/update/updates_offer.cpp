/*
 * Brings a waiting release to the person and carries out the answer. offer takes a snapshot of the
 * update state and either relaunches by itself or shows a panel, whose answer goes to
 * offer_after_call; that one leads to relaunch_asked directly, or first through install_held and
 * admin_install when the release is Held. Time passes between snapshot and action, so both paths
 * take the busy mark of updates_flow and compare the state again before they act. install_held and
 * relaunch_asked expect that mark to be held already. A separate panel mark keeps a second offer
 * panel from opening.
 */
#include "update/updates_offer.hpp"

#include "base/process.hpp"
#include "base/runtime.hpp"
#include "base/temp_folder.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "update/updates_ask.hpp"
#include "update/updates_swap.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace updates_offer {
namespace {

using namespace std::chrono_literals;
using updates_flow::UpdateState;
using Kind = UpdateState::Kind;
namespace fs = std::filesystem;

struct Offers {
    std::mutex mutex;
    std::shared_ptr<Host> host;
    std::optional<std::string> offered;
    fs::path admin_runner;  // none before the setup: no administrator install
};
Offers& offers() {
    static auto* instance = new Offers;  // a panel answer's job let go at the end reads it until the process ends
    return *instance;
}

// Set with exchange before a panel is shown and cleared once its answer has been dealt with, so an
// install that follows the answer still counts as an open panel.
std::atomic<bool> g_panel_open{false};
std::atomic<bool> g_background{false};
std::atomic<bool> g_hidden{false};

// Hands out a shared copy, so the lock is not held during the host's slow calls and a host
// replaced by set_host lives until the running offer is done with it.
std::shared_ptr<Host> host() {
    std::lock_guard lock(offers().mutex);
    return offers().host;
}

void remember_offered(const std::string& version) {
    std::lock_guard lock(offers().mutex);
    offers().offered = version;
}

bool same_offer(const UpdateState& a, const UpdateState& b) { return a.kind == b.kind && a.version == b.version; }

std::string current_version() { return lib::app_context().version; }

// The quiet panel's answer arrives on the main thread, while offer_after_call may show modal
// panels and wait for an install, so the work is moved to a blocking job.
void start_job(std::function<void()> body) {
    try {
        runtime::post_blocking(std::move(body));
    } catch (const std::system_error& error) {
        lib::log_line(fmt::format("update panel answer not handled: {}", error.what()));
    }
}

}  // namespace

void set_host(std::shared_ptr<Host> chosen) {
    std::lock_guard lock(offers().mutex);
    offers().host = std::move(chosen);
}

std::optional<std::string> offered_version() {
    std::lock_guard lock(offers().mutex);
    return offers().offered;
}

// Forgetting the asked instant also ends the 10 s pause in offer. The host, the administrator
// runner and the relaunch record stay as they are.
void reset() {
    {
        std::lock_guard lock(offers().mutex);
        offers().offered.reset();
    }
    g_panel_open = false;
    g_background = false;
    g_hidden = false;
    updates_flow::set_relaunch_asked_at(std::nullopt);
}

bool open_in_background() { return g_background.load(); }
bool open_hidden() { return g_hidden.load(); }

updates_flow::PanelContent offer_content(const UpdateState& state, std::string_view current) {
    using updates_flow::fill;
    using updates_flow::tr_page_language;
    updates_flow::PanelContent content;
    content.title = fill(tr_page_language("updates.available"), "version", state.version);
    std::string_view text_key = state.kind == Kind::Held        ? "updates.offer.password"
                                : state.kind == Kind::Installed ? "updates.offer.installed"
                                                                : "updates.offer.ready";
    content.text = fill(fill(tr_page_language(text_key), "current", current), "version", state.version);
    content.buttons = {tr_page_language(state.kind == Kind::Installed ? "updates.relaunchNow" : "updates.installNow"),
                       tr_page_language("updates.later")};
    std::optional<std::string> notes_version;
    std::optional<std::string> notes;
    // install_held empties the staged slot, so after an administrator install the notes come from
    // the installed info instead.
    if (auto staged = updates_flow::staged_release()) {
        notes_version = staged->version;
        notes = staged->notes;
    } else if (auto installed = updates_flow::installed_info()) {
        notes_version = installed->version;
        notes = installed->notes;
    }
    content.notes = updates_flow::notes_text(state.version, notes_version.value_or(""), notes,
                                             tr_page_language("updates.notesUnavailable"));
    return content;
}

void offer(bool asked) {
    auto chosen = host();
    if (!chosen) return;
    UpdateState state = updates_flow::state_snapshot();
    if (!state.ready_or_later()) return;
    if (asked) {
        // The mark is already set when a panel is open; the ask then brings the quiet panel
        // forward instead of opening a second one.
        if (g_panel_open.exchange(true)) {
            chosen->raise_quiet();
            return;
        }
    } else {
        auto asked_at = updates_flow::relaunch_asked_at();
        auto now = updates_flow::clock().steady_now();
        // For 10 s after an asked relaunch the application is expected to end, so no further one
        // is started. An ask at 100 s still blocks at 110 s exactly and stops blocking just after.
        if (!asked_at || now - *asked_at > 10s) {
            const char* yes_variable = std::getenv("MURMURLY_UPDATE_YES");
            bool yes = yes_variable != nullptr && std::string_view(yes_variable) == "1";
            bool not_full_screen = !chosen->main_window_full_screen();
            auto idle = chosen->idle();
            // The cast cuts to whole seconds, so this needs 600 s: 599.9 s becomes 599 and fails.
            // An unknown idle time counts as not idle.
            bool idle_long = idle && *idle >= 1s && std::chrono::duration_cast<std::chrono::seconds>(*idle) > 599s;
            auto since = updates_flow::since_ready();
            // 259,200 s are 72 hours of uptime; time spent suspended does not count.
            bool waited = since.elapsed >= std::chrono::seconds(259200);
            // Held is left out because its install has to go through the administrator runner. The
            // variable replaces the wait, the idle time and the full-screen test, but not the
            // tests for turns, calls and the busy mark below.
            bool candidate = (state.kind == Kind::Ready || state.kind == Kind::Installed) &&
                             (yes || (waited && idle_long && not_full_screen));
            // take_busy stands last so that the mark is taken only when all else holds; a failed
            // test before it leaves nothing to release.
            if (candidate && chosen->running_turns() == 0 && !chosen->call_in_progress() && updates_flow::take_busy()) {
                // A check may have replaced the state between the snapshot and the taking of the
                // mark.
                if (same_offer(updates_flow::state_snapshot(), state)) {
                    g_background = !yes;
                    g_hidden = !(yes || chosen->main_window_shown());
                    lib::log_line(
                        fmt::format("update relaunch by itself (waited {} min)",
                                    std::chrono::duration_cast<std::chrono::seconds>(since.elapsed).count() / 60));
                    relaunch_asked(state.version);
                } else {
                    updates_flow::release_busy();
                }
            }
        }
        if (!chosen->main_window_shown() || chosen->main_window_full_screen()) return;
        if (offered_version() == state.version) return;
        if (chosen->running_turns() != 0 || chosen->call_in_progress()) return;
        // Comes after the other tests, since a return after this line has to clear the mark again.
        if (g_panel_open.exchange(true)) return;
    }
    updates_flow::PanelContent content = offer_content(state, current_version());
    if (asked) {
        // Noted before the panel blocks, so that a later quiet offer does not repeat this version.
        remember_offered(state.version);
        updates_flow::PanelAnswer answer = chosen->show_modal(content);
        offer_after_call(state, answer.answered, answer.index);
        return;
    }
    // Dropping the answer without a call (a panel that was not shown) clears the mark.
    struct Clear {
        ~Clear() {
            if (!answered) g_panel_open = false;
        }
        bool answered = false;
    };
    // Shared because std::function may copy the callback: the mark is cleared when the last copy
    // goes without an answer, not when the first one does.
    auto clear = std::make_shared<Clear>();
    bool shown = chosen->show_quiet(content, [state, clear](bool answered, size_t index) {
        clear->answered = true;
        start_job([state, answered, index] { offer_after_call(state, answered, index); });
    });
    // A version whose panel did not appear is not noted, so the next quiet offer can try it again.
    if (shown) remember_offered(state.version);
    else g_panel_open = false;
}

void offer_after_call(const UpdateState& offered, bool answered, size_t index) {
    // Index 0 is the install or relaunch button; "later" and a panel closed without an answer end
    // here.
    if (!offered.ready_or_later() || !answered || index != 0) {
        g_panel_open = false;
        return;
    }
    auto chosen = host();
    if (chosen && chosen->call_in_progress()) {
        updates_flow::alert_ok("updates.afterCall");
        g_panel_open = false;
        return;
    }
    if (!updates_flow::take_busy()) {
        updates_flow::alert_ok("updates.checking");
        g_panel_open = false;
        return;
    }
    UpdateState now = updates_flow::state_snapshot();
    // The state moved on while the panel was open, say from Ready 2.0 to Ready 2.1, so the new
    // state is offered. Both marks are cleared first: with the panel mark set, offer(true) would
    // only raise the quiet panel, and with the busy mark set, the next answer would be turned
    // away.
    if (!same_offer(now, offered)) {
        updates_flow::release_busy();
        g_panel_open = false;
        offer(true);
        return;
    }
    // install_held takes over the busy mark. False means that nothing was staged for this version,
    // and the person gets a fresh offer.
    if (now.kind == Kind::Held) {
        bool staged = install_held(now.version);
        g_panel_open = false;
        if (!staged) offer(true);
        return;
    }
    relaunch_asked(now.version);
    g_panel_open = false;
}

void relaunch_asked(const std::string& version) {
    auto now = updates_flow::clock().steady_now();
    if (updates_flow::relaunch_record()) updates_flow::release_busy();
    updates_flow::set_relaunch_record(updates_flow::RelaunchRecord{version, now});
    updates_flow::set_relaunch_asked_at(now);
    lib::log_line("update relaunch asked");
    if (auto chosen = host()) chosen->terminate_soon();
}

void set_admin_runner(fs::path runner) {
    std::lock_guard lock(offers().mutex);
    offers().admin_runner = std::move(runner);
}

// -T makes cp treat the bundle path as the target itself; without it the new bundle would land
// inside the existing directory. --remove-destination unlinks each old file before writing, as a
// running executable cannot be opened for writing. "--" keeps a path that begins with a dash from
// being read as an option.
std::vector<std::string> admin_command(const fs::path& fresh, const fs::path& bundle) {
    // One argument vector, never a shell's text: the paths reach cp as they are.
    return {"/bin/cp", "-a", "-T", "--remove-destination", "--", fresh.string(), bundle.string()};
}

std::expected<void, std::string> admin_install(const updates_flow::Staged& staged, const fs::path& bundle) {
    auto made = temp_folder::make_private("murmurly-install");
    if (!made) return std::unexpected("no temporary folder");
    fs::path folder = *made;
    // Each return after the folder was made goes through here, so the unpacked copy is removed on
    // success and failure alike.
    auto finish = [&](std::expected<void, std::string> result) {
        std::error_code ignored;
        fs::remove_all(folder, ignored);
        return result;
    };
    if (auto unpacked = updates_swap::unpack(staged.archive, folder); !unpacked)
        return finish(std::unexpected(unpacked.error()));
    auto bundles = updates_swap::entries_in(folder, fs::file_type::directory);
    if (!bundles) return finish(std::unexpected(bundles.error()));
    // The copy needs one source, so an archive with no top-level directory, or with several, is
    // refused before the runner starts.
    if (bundles->size() != 1) return finish(std::unexpected(fmt::format("{} bundles in the archive", bundles->size())));
    process::Command command;
    {
        // The lock covers only the copy of the path; the wait for the runner below can last as
        // long as the password prompt.
        std::lock_guard lock(offers().mutex);
        command.program = offers().admin_runner;
    }
    command.args = admin_command(bundles->front(), bundle);
    auto ran = process::spawn(command);
    if (!ran) return finish(std::unexpected(ran.error()));
    int status = ran->wait();
    // pkexec ends with 126 when its dialog is dismissed and 127 when authorization is not
    // obtained.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return finish(std::unexpected(WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127)
                                          ? std::string("the administrator's password was not given")
                                          : fmt::format("the install ended with status {}", WEXITSTATUS(status))));
    return finish({});
}

// True means the request was dealt with, not that the install succeeded: both failure paths return
// true after their alert. They also put the release back, and the state stays Held, so it can be
// offered again.
bool install_held(const std::string& version) {
    auto staged = updates_flow::take_staged(version);
    if (!staged) {
        updates_flow::release_busy();
        return false;
    }
    auto bundle = updates_swap::app_bundle_path();
    std::string path = bundle ? bundle->string() : std::string();
    if (path.find_first_of("'\"\\") != std::string::npos || !bundle) {
        if (bundle)
            lib::log_line(fmt::format("update {} not installed: the app's path has a quote ({})", version, path));
        else lib::log_line(fmt::format("update {} install failed: no bundle", version));
        updates_flow::put_staged(std::move(staged->release), std::move(staged->archive));
        updates_flow::alert_ok("updates.installFailed");
        updates_flow::release_busy();
        return true;
    }
    auto installed = admin_install(*staged, *bundle);
    if (!installed) {
        lib::log_line(fmt::format("update {} install failed: {}", version, installed.error()));
        updates_flow::put_staged(std::move(staged->release), std::move(staged->archive));
        updates_flow::alert_ok("updates.installFailed");
        updates_flow::release_busy();
        return true;
    }
    // Set before the state, because set_state refreshes what is shown and the staged slot no
    // longer holds the notes.
    updates_flow::set_installed_info(updates_flow::InstalledInfo{version, staged->release.notes});
    updates_flow::set_state(UpdateState::installed(version), true);
    auto chosen = host();
    // The new bundle is in place but the relaunch waits for the call to end. As the state is now
    // Installed, a later offer leads straight to relaunch_asked without a second install.
    if (chosen && chosen->call_in_progress()) {
        updates_flow::alert_ok("updates.afterCall");
        updates_flow::release_busy();
    } else {
        relaunch_asked(version);
    }
    return true;
}

}  // namespace updates_offer
