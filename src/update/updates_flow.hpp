#pragma once
// The application's own updates: where it stands with its next version, the busy mark that keeps two
// checks (or a check and a relaunch) apart, the staged release, one check, and the update thread's
// schedule. Any thread unless a comment says otherwise; every lock here is held only for a copy or a swap.

#include "base/clocks.hpp"
#include "update/updater.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace updates_flow {

// Where the application stands with its next version. The kinds' order matters: Ready, Held and
// Installed are "ready or later"; Failed never is.
struct UpdateState {
    enum class Kind : uint8_t { Idle, Downloading, Ready, Held, Installed, Failed };
    Kind kind = Kind::Idle;
    std::string version;  // empty for Idle
    uint32_t tries = 0;   // Failed only

    static UpdateState idle() { return {}; }
    static UpdateState downloading(std::string version) { return {Kind::Downloading, std::move(version), 0}; }
    static UpdateState ready(std::string version) { return {Kind::Ready, std::move(version), 0}; }
    static UpdateState held(std::string version) { return {Kind::Held, std::move(version), 0}; }
    static UpdateState installed(std::string version) { return {Kind::Installed, std::move(version), 0}; }
    static UpdateState failed(std::string version, uint32_t tries) { return {Kind::Failed, std::move(version), tries}; }

    bool ready_or_later() const { return kind == Kind::Ready || kind == Kind::Held || kind == Kind::Installed; }
    bool operator==(const UpdateState&) const = default;
};

// The form log lines carry: Idle, Ready("2.0"), Failed { version: "2.0", tries: 2 }.
std::string debug_text(const UpdateState& state);

// ---- the clock ----

// Ready instants, relaunch asks and the schedule read the clock's steady time as uptime (CLOCK_MONOTONIC,
// which stands still while the machine is suspended) and its system time as the wall clock
// (CLOCK_REALTIME). The update plugin hands in the program's at setup, before anything here reads it, tests
// their own; the clock must outlive its use. A read before any clock was handed in is a panic.
void set_clock(const clocks::Clock& clock);
const clocks::Clock& clock();

// ---- the state ----

UpdateState state_snapshot();

struct SinceReady {
    std::chrono::nanoseconds elapsed{0};  // uptime since the version became ready; zero when none is
    bool asked = false;
};
SinceReady since_ready();

// Replaces the state: a ready-or-later state of the same version keeps its ready instant and adds the ask;
// a new ready-or-later version starts both anew; any other state clears them. Then refreshes the menu item
// and the title-bar button.
void set_state(UpdateState state, bool asked);

// What the menu item "check_updates" shows for a state: the text key, its text (the UI language, with the
// version filled in) and whether it can be chosen.
struct MenuItemView {
    std::string key;
    std::string text;
    bool enabled = true;
};
MenuItemView menu_item_view(const UpdateState& state);

// Whether the title-bar Update button shows: ready or later, and asked, or Held, or ready for 72,000 s.
bool update_button_wanted(const UpdateState& state, const SinceReady& since);

// The places the state is shown in. The menu's receives every refresh; the button's only a change of
// its decision (shown, the tooltip in the page's language). Both may be called on any thread and hand their
// work to the main thread. Unset sinks show nothing.
void set_menu_sink(std::function<void(const MenuItemView&)> sink);
void set_button_sink(std::function<void(bool shown, const std::string& tooltip)> sink);

// Recomputes the menu item and the title-bar button and hands them to the sinks.
void refresh_update_ui();

// The title bar changed its mode or where its controls stand: a shown button is handed over again, so that
// it is made anew for the new layout.
void button_layout_changed();

// The key's text in the page's language when the page told one, else in the UI language.
std::string tr_page_language(std::string_view key);

// Replaces every "{name}" in `text` with `value`.
std::string fill(std::string text, std::string_view name, std::string_view value);

// ---- the busy mark and the relaunch record ----

// The version and uptime instant of the last asked relaunch; a record younger than 10 s holds the busy mark.
struct RelaunchRecord {
    std::string version;
    std::chrono::steady_clock::time_point at;
};
void set_relaunch_record(std::optional<RelaunchRecord> record);
std::optional<RelaunchRecord> relaunch_record();

// The uptime instant of the last asked relaunch.
void set_relaunch_asked_at(std::optional<std::chrono::steady_clock::time_point> at);
std::optional<std::chrono::steady_clock::time_point> relaunch_asked_at();

// True when the busy mark was free and is now taken. A relaunch record more than 10 s old is dropped first,
// and the mark with it.
bool take_busy();
void release_busy();
bool busy();

// ---- the staged release ----

struct Staged {
    updater::Release release;
    std::string archive;  // the verified archive's bytes
};
void put_staged(updater::Release release, std::string archive);
// Empties the slot and answers its content when its version is exactly `version`; else leaves it.
std::optional<Staged> take_staged(std::string_view version);
std::optional<std::string> staged_version();
// The staged release's description without its archive.
std::optional<updater::Release> staged_release();
void clear_staged();

struct InstalledInfo {
    std::string version;
    std::optional<std::string> notes;
};
void set_installed_info(std::optional<InstalledInfo> info);
std::optional<InstalledInfo> installed_info();

// ---- panels and the offer ----

// One message to the person: a title, a text (may be empty), button titles (the first is the default)
// and release notes.
struct PanelContent {
    std::string title;
    std::string text;
    std::vector<std::string> buttons;
    std::optional<std::string> notes;
};
struct PanelAnswer {
    bool answered = false;
    size_t index = 0;
};
// Shows a modal panel and waits for it to close. Never called on the main thread by this subsystem.
using PanelPresenter = std::function<PanelAnswer(const PanelContent&)>;
void set_panel_presenter(PanelPresenter presenter);
PanelAnswer show_panel(const PanelContent& content);
// An informational panel: the title's and text's keys in the page's language, one "OK" button.
void alert_ok(std::string_view title_key, std::string_view text = {});

// Closes an open quiet offer panel, unanswered, when the server took its release back.
void set_close_quiet_panel(std::function<void()> close);

// Offers a ready release (asked: the person asked). Until an offer is set, nothing is offered.
void set_offer(std::function<void(bool asked)> offer);
void offer(bool asked);

// The release notes an offer shows: none unless the offered version is the notes' release; control
// characters (but tab and line feed) and direction marks dropped, at most 12,000 characters kept, trimmed;
// empty gives the fallback.
std::string notes_text(std::string_view offered, std::string_view notes_version,
                       const std::optional<std::string>& notes, std::string_view fallback);

// ---- one check ----

// Where the running bundle stands, as the check and the swap at exit need it.
enum class AppPlace : uint8_t { InPlace, NeedsAdmin, ReadOnly, OtherVolume };
std::string_view place_name(AppPlace place);

// What a check needs from outside: the update plugin hands in the running program's at setup, tests their
// own. Until then no check runs.
struct CheckEnv {
    updater::Settings settings;               // where the manifest is, the key, the running version
    std::function<AppPlace()> place;          // can the running bundle be replaced
    std::function<std::string()> executable;  // the running executable's path, for the log
};
void set_check_env(std::function<CheckEnv()> make);
// The running program's: its configuration's endpoint and key, its bundle and executable.
CheckEnv program_check_env();

// One check, asked or quiet; blocks until it ends.
void check_and_fetch(bool asked);

// ---- the update thread ----

// The wait after a check: 600 s doubled for each further failure of the same version, at most 3600 s.
std::chrono::seconds wait_span(const UpdateState& state);

// Whether the update thread checks again now: the awake time since the last check reached the wait, an
// hour of wall time passed, or the wall clock ran more than 60 s ahead of the awake time (the machine slept).
bool due(std::chrono::system_clock::duration wall_elapsed, std::chrono::nanoseconds uptime_elapsed,
         std::chrono::seconds wait);

struct LoopHost {
    virtual ~LoopHost() = default;
    // False ends the loop: tests, and the program's host once the program ends.
    virtual bool sleep(std::chrono::seconds span) = 0;
    virtual void sweep() = 0;
    virtual bool auto_update_disabled() = 0;
    virtual void quiet_check() = 0;
    virtual void offer_and_refresh() = 0;
};

// The update thread's body: 60 s, the sweep of old copies, then a quiet check, and offers every 600 s until
// the next check is due.
void run_update_loop(LoopHost& host, std::chrono::seconds first_delay = std::chrono::seconds(60));

// The program's host: real sleeps that the update thread's stop cuts short, the sweep beside the running bundle, the
// preference "AutoUpdateDisabled" of the person's preferences, the real check.
std::unique_ptr<LoopHost> program_loop_host();

// The plugin "murmurly-updates": its setup starts the update thread, named "update-loop"; its exit stops
// it and waits at most `limit` for it, true when it ended. A check then running goes on to its end; one
// that outlasts the limit is let go with the process.
void start_update_thread();
bool stop_update_thread(std::chrono::nanoseconds limit);

}  // namespace updates_flow
