/*
 * Keeps the process's update state and carries it from a check to an offered release.
 * `check_and_fetch` takes the busy mark, asks the updater, stages a verified archive and publishes
 * the new state through `set_state`, which refreshes the menu and the button. The update thread
 * runs the same check quietly at intervals and repeats the offer between checks. What reaches the
 * screen goes through sinks that the program registers, and an unset sink is skipped. Shared
 * records sit behind their own mutexes, and sinks are called with none of these held. The clock
 * must be set before states are published or the loop runs.
 */
#include "update/updates_flow.hpp"

#include "base/json_string.hpp"
#include "base/thread_group.hpp"
#include "lib/app_look.hpp"
#include "lib/config.hpp"
#include "lib/log.hpp"
#include "lib/preferences.hpp"
#include "lib/texts.hpp"
#include "platform/paths.hpp"
#include "update/updates_swap.hpp"

#include <algorithm>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace updates_flow {
namespace {

using namespace std::chrono_literals;

// How long a relaunch record may keep the busy mark before `take_busy` frees it.
constexpr auto relaunch_hold = 10s;
// 20 hours: the time a ready version that nobody asked for waits before the button appears.
constexpr auto button_after = std::chrono::seconds(72000);

std::atomic<const clocks::Clock*> g_clock{nullptr};

// `ready_since` and `asked` are set and cleared together by `set_state`: both hold a value while a
// version is ready or later, and neither does otherwise.
struct Status {
    std::mutex mutex;
    UpdateState state;
    std::optional<std::chrono::steady_clock::time_point> ready_since;
    std::optional<bool> asked;
};
// The records live until the process ends: the update thread is never joined and may still read them
// while the process goes down.
Status& status() {
    static auto* instance = new Status;
    return *instance;
}

// One mutex guards all the slots. Callers take a copy through `sink_copy` and call that, so a slot
// can be replaced while its old function is still running.
struct Sinks {
    std::mutex mutex;
    std::function<void(const MenuItemView&)> menu;
    std::function<void(bool, const std::string&)> button;
    PanelPresenter presenter;
    std::function<void(bool)> offer;
    std::function<void()> close_quiet;
    std::function<CheckEnv()> check_env;
};
Sinks& sinks() {
    static auto* instance = new Sinks;
    return *instance;
}

// The last decision made for the button, which lets `refresh_update_ui` pass on changes only. It
// does not prove that a button is on the screen.
std::atomic<bool> g_button_shown{false};
// Taken by `take_busy`, which leaves it set for the caller to give back.
std::atomic<bool> g_busy{false};

// Three independent records with a mutex for each, so reading one does not wait for another. The
// relaunch mutex covers both the record and the instant of the ask.
struct Slots {
    std::mutex relaunch_mutex;
    std::optional<RelaunchRecord> relaunch;
    std::optional<std::chrono::steady_clock::time_point> relaunch_asked_at;
    std::mutex staged_mutex;
    std::optional<Staged> staged;
    std::mutex installed_mutex;
    std::optional<InstalledInfo> installed;
};
Slots& slots() {
    static auto* instance = new Slots;
    return *instance;
}

std::string_view kind_name(UpdateState::Kind kind) {
    switch (kind) {
        case UpdateState::Kind::Idle: return "Idle";
        case UpdateState::Kind::Downloading: return "Downloading";
        case UpdateState::Kind::Ready: return "Ready";
        case UpdateState::Kind::Held: return "Held";
        case UpdateState::Kind::Installed: return "Installed";
        case UpdateState::Kind::Failed: return "Failed";
    }
    return "Idle";
}

// A quoted string as the log's state form writes it.
std::string quoted_text(std::string_view text) { return json_string::quoted(text, json_string::Form::braced); }

// Returns the function by value and drops the lock on return. Calling a sink under the lock would
// deadlock as soon as it registered or used another sink.
template <class Sink>
Sink sink_copy(Sink Sinks::*member) {
    std::lock_guard lock(sinks().mutex);
    return sinks().*member;
}

}  // namespace

std::string debug_text(const UpdateState& state) {
    switch (state.kind) {
        case UpdateState::Kind::Idle: return "Idle";
        case UpdateState::Kind::Failed:
            // Doubled braces print as single ones: a failed 1.4.0 on its second try reads as
            // Failed { version: …, tries: 2 } with the version quoted.
            return fmt::format("Failed {{ version: {}, tries: {} }}", quoted_text(state.version), state.tries);
        default: return fmt::format("{}({})", kind_name(state.kind), quoted_text(state.version));
    }
}

// Stores the address, not a copy, so the clock must outlive its users, the update thread among
// them.
void set_clock(const clocks::Clock& clock) { g_clock = &clock; }

const clocks::Clock& clock() {
    const clocks::Clock* chosen = g_clock.load();
    if (chosen == nullptr) lib::panic("the update clock was read before the update plugin's setup");
    return *chosen;
}

// ---- the state ----

UpdateState state_snapshot() {
    std::lock_guard lock(status().mutex);
    return status().state;
}

SinceReady since_ready() {
    std::lock_guard lock(status().mutex);
    // No ready version gives the default answer, which `update_button_wanted` does not reach
    // because it looks at the state first.
    if (!status().ready_since) return {};
    auto elapsed = clock().steady_now() - *status().ready_since;
    // Clamped so that a clock reading earlier than the stored instant counts as no time passed.
    return {std::max<std::chrono::nanoseconds>(elapsed, 0ns), status().asked.value_or(false)};
}

// Publishes a state and keeps the waiting time honest. If 1.4.0 became Ready at 9:00 and is set
// again as Held or Installed, it still counts from 9:00, and `asked` can turn true but not back to
// false. Another version starts a new count; a state that is not ready clears both records.
void set_state(UpdateState state, bool asked) {
    {
        std::lock_guard lock(status().mutex);
        Status& now = status();
        if (state.ready_or_later() && now.state.ready_or_later() && now.state.version == state.version &&
            now.ready_since) {
            now.asked = now.asked.value_or(false) || asked;
        } else if (state.ready_or_later()) {
            now.ready_since = clock().steady_now();
            now.asked = asked;
        } else {
            now.ready_since.reset();
            now.asked.reset();
        }
        now.state = std::move(state);
    }
    // Outside the block above, because the refresh locks the status mutex again and that mutex is
    // not recursive.
    refresh_update_ui();
}

std::string fill(std::string text, std::string_view name, std::string_view value) {
    std::string mark = "{" + std::string(name) + "}";
    // The search goes on behind the inserted value, so a value that itself contains the mark is
    // not expanded again and the loop ends.
    for (size_t at = text.find(mark); at != std::string::npos; at = text.find(mark, at + value.size()))
        text.replace(at, mark.size(), value);
    return text;
}

namespace {

std::string_view menu_key(const UpdateState& state) {
    switch (state.kind) {
        case UpdateState::Kind::Downloading: return "updates.downloading";
        case UpdateState::Kind::Ready:
        case UpdateState::Kind::Installed: return "updates.relaunch";
        case UpdateState::Kind::Held: return "updates.installPassword";
        default: return "updates";
    }
}

}  // namespace

MenuItemView menu_item_view(const UpdateState& state) {
    MenuItemView view;
    view.key = std::string(menu_key(state));
    // Without a ready version the mark is filled with nothing, so no raw "{version}" can reach the
    // menu.
    view.text = fill(std::string(lib::tr(view.key)), "version", state.ready_or_later() ? state.version : "");
    view.enabled = state.kind != UpdateState::Kind::Downloading;
    return view;
}

bool update_button_wanted(const UpdateState& state, const SinceReady& since) {
    if (!state.ready_or_later()) return false;
    // Three reasons suffice singly: the person asked for this version, its install is Held, or it
    // has waited the full 20 hours.
    return since.asked || state.kind == UpdateState::Kind::Held || since.elapsed >= button_after;
}

void set_menu_sink(std::function<void(const MenuItemView&)> sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().menu = std::move(sink);
}

void set_button_sink(std::function<void(bool, const std::string&)> sink) {
    std::lock_guard lock(sinks().mutex);
    sinks().button = std::move(sink);
    // A new sink has been told nothing yet. Marking the button as not shown lets the next refresh
    // that wants it count as a change and reach this sink.
    g_button_shown = false;
}

// The menu sink gets the view on each refresh, while the button sink hears only changes. The
// exchange reads and stores in one step, so two threads arriving with the same new decision send
// it once.
void refresh_update_ui() {
    UpdateState state = state_snapshot();
    SinceReady since = since_ready();
    MenuItemView view = menu_item_view(state);
    if (auto menu = sink_copy(&Sinks::menu)) menu(view);
    bool wanted = update_button_wanted(state, since);
    if (g_button_shown.exchange(wanted) != wanted) {
        std::string tooltip = fill(tr_page_language(view.key), "version", state.ready_or_later() ? state.version : "");
        if (auto button = sink_copy(&Sinks::button)) button(wanted, tooltip);
    }
}

void button_layout_changed() {
    // Clearing the flag makes the refresh see a change and send the button out again. If none was
    // shown there is nothing to rebuild.
    if (g_button_shown.exchange(false)) refresh_update_ui();
}

std::string tr_page_language(std::string_view key) {
    std::optional<std::string_view> language = app_look::page_language();
    // Follows the page's language where it is known and the interface language otherwise, so
    // panels and the button match the page.
    return std::string(lib::tr_in(key, language ? *language : lib::ui_language()));
}

// ---- the busy mark and the relaunch record ----

void set_relaunch_record(std::optional<RelaunchRecord> record) {
    std::lock_guard lock(slots().relaunch_mutex);
    slots().relaunch = std::move(record);
}

std::optional<RelaunchRecord> relaunch_record() {
    std::lock_guard lock(slots().relaunch_mutex);
    return slots().relaunch;
}

void set_relaunch_asked_at(std::optional<std::chrono::steady_clock::time_point> at) {
    std::lock_guard lock(slots().relaunch_mutex);
    slots().relaunch_asked_at = at;
}

std::optional<std::chrono::steady_clock::time_point> relaunch_asked_at() {
    std::lock_guard lock(slots().relaunch_mutex);
    return slots().relaunch_asked_at;
}

// True means the caller now holds the mark and must call `release_busy` on each way out; false
// means someone else has it. A relaunch that never came about must not block checks for good: with
// a record made at 12:00:00, a call at 12:00:05 leaves the mark alone, and one at 12:00:11 drops
// the record and frees it.
bool take_busy() {
    {
        std::lock_guard lock(slots().relaunch_mutex);
        if (slots().relaunch && clock().steady_now() - slots().relaunch->at > relaunch_hold) {
            slots().relaunch.reset();
            g_busy = false;
        }
    }
    return !g_busy.exchange(true);
}

void release_busy() { g_busy = false; }
bool busy() { return g_busy.load(); }

// ---- the staged release ----

void put_staged(updater::Release release, std::string archive) {
    std::lock_guard lock(slots().staged_mutex);
    // Replaces whatever was staged before, so one archive at most stays in memory.
    slots().staged = Staged{std::move(release), std::move(archive)};
}

// Hands the archive over once and only for the named version. A mismatch leaves the staged release
// where it is, so asking for 1.4.0 while 1.5.0 is staged loses nothing.
std::optional<Staged> take_staged(std::string_view version) {
    std::lock_guard lock(slots().staged_mutex);
    if (!slots().staged || slots().staged->release.version != version) return std::nullopt;
    std::optional<Staged> taken = std::move(slots().staged);
    // A moved-from optional still counts as holding a value, so without the reset a later call
    // would find an emptied release.
    slots().staged.reset();
    return taken;
}

std::optional<std::string> staged_version() {
    std::lock_guard lock(slots().staged_mutex);
    if (!slots().staged) return std::nullopt;
    return slots().staged->release.version;
}

std::optional<updater::Release> staged_release() {
    std::lock_guard lock(slots().staged_mutex);
    if (!slots().staged) return std::nullopt;
    // Copies the description alone; the archive's bytes stay in the slot.
    return slots().staged->release;
}

void clear_staged() {
    std::lock_guard lock(slots().staged_mutex);
    slots().staged.reset();
}

void set_installed_info(std::optional<InstalledInfo> info) {
    std::lock_guard lock(slots().installed_mutex);
    slots().installed = std::move(info);
}

std::optional<InstalledInfo> installed_info() {
    std::lock_guard lock(slots().installed_mutex);
    return slots().installed;
}

// ---- panels and the offer ----

void set_panel_presenter(PanelPresenter presenter) {
    std::lock_guard lock(sinks().mutex);
    sinks().presenter = std::move(presenter);
}

PanelAnswer show_panel(const PanelContent& content) {
    auto presenter = sink_copy(&Sinks::presenter);
    // Without a presenter the caller gets a default answer instead of waiting for a panel.
    if (!presenter) return {};
    return presenter(content);
}

// The title is a key and is translated here, but the text is shown as given, so callers translate
// it themselves.
void alert_ok(std::string_view title_key, std::string_view text) {
    PanelContent content;
    content.title = tr_page_language(title_key);
    content.text = std::string(text);
    content.buttons = {tr_page_language("updates.ok")};
    show_panel(content);
}

void set_close_quiet_panel(std::function<void()> close) {
    std::lock_guard lock(sinks().mutex);
    sinks().close_quiet = std::move(close);
}

void set_offer(std::function<void(bool)> offer) {
    std::lock_guard lock(sinks().mutex);
    sinks().offer = std::move(offer);
}

void offer(bool asked) {
    if (auto chosen = sink_copy(&Sinks::offer)) chosen(asked);
}

// Prepares the notes for display. They are used only if they belong to the offered version;
// otherwise, or when nothing but blanks is left, the fallback stands in. The limit of 12000 counts
// characters that are kept, not bytes and not dropped characters.
std::string notes_text(std::string_view offered, std::string_view notes_version,
                       const std::optional<std::string>& notes, std::string_view fallback) {
    if (offered.empty() || offered != notes_version || !notes) return std::string(fallback);
    std::string kept;
    size_t count = 0;
    std::string_view rest = *notes;
    while (!rest.empty() && count < 12000) {
        // One UTF-8 character; a stray byte stands for itself.
        unsigned char lead = static_cast<unsigned char>(rest[0]);
        size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
        // A character cut off at the end of the text must not read past it.
        length = std::min(length, rest.size());
        uint32_t code = lead;
        if (length > 1) {
            // The mask strips the length bits from the lead byte, and each further byte adds six
            // bits. For E2 80 AE the length is 3 and the mask 0x0F: 2, then 0x80, then 0x202E, a
            // direction override that is dropped below.
            code = lead & (0xFF >> (length + 1));
            for (size_t at = 1; at < length; ++at) code = (code << 6) | (static_cast<unsigned char>(rest[at]) & 0x3F);
        }
        std::string_view character = rest.substr(0, length);
        rest.remove_prefix(length);
        // Tab and newline stay. A carriage return goes, so CRLF line ends become plain newlines.
        bool control = (code < 0x20 && code != '\t' && code != '\n') || (code >= 0x7F && code <= 0x9F);
        // Direction marks, overrides and isolates could make the text around them show in another
        // order than it is written; U+FEFF is invisible.
        bool direction = code == 0x200E || code == 0x200F || code == 0x061C || (code >= 0x202A && code <= 0x202E) ||
                         (code >= 0x2066 && code <= 0x2069) || code == 0xFEFF;
        if (control || direction) continue;
        kept += character;
        ++count;
    }
    // Trimmed after the filter, since dropping characters can leave blanks at either end.
    size_t first = kept.find_first_not_of(" \t\n\r\f\v");
    if (first == std::string::npos) return std::string(fallback);
    size_t last = kept.find_last_not_of(" \t\n\r\f\v");
    return kept.substr(first, last - first + 1);
}

// ---- one check ----

std::string_view place_name(AppPlace place) {
    switch (place) {
        case AppPlace::InPlace: return "InPlace";
        case AppPlace::NeedsAdmin: return "NeedsAdmin";
        case AppPlace::ReadOnly: return "ReadOnly";
        case AppPlace::OtherVolume: return "OtherVolume";
    }
    return "ReadOnly";
}

void set_check_env(std::function<CheckEnv()> make) {
    std::lock_guard lock(sinks().mutex);
    sinks().check_env = std::move(make);
}

CheckEnv program_check_env() {
    const lib::AppContext& context = lib::app_context();
    CheckEnv env;
    // Only the first endpoint is used. With none configured the address is empty and
    // `updater::check` answers with an error.
    env.settings.endpoint = context.updater.endpoints.empty() ? std::string() : context.updater.endpoints.front();
    env.settings.pubkey = context.updater.pubkey;
    env.settings.current_version = context.version;
    // Place and path are functions, so they are looked up when a check needs them, not when the
    // environment is made.
    env.place = [] { return updates_swap::can_replace_in_place(); };
    env.executable = [] {
        auto path = updates_swap::executable_path();
        return path ? path->string() : std::string();
    };
    return env;
}

namespace {

void failed_panel(bool asked) {
    // A quiet check's failure shows no panel; it is left to the log.
    if (asked) alert_ok("updates.failed.title", tr_page_language("updates.failed.text"));
}

}  // namespace

// One whole check on the calling thread, which blocks for the network. `asked` decides whether
// outcomes are shown in panels. Each return after the mark is taken gives it back, and a new path
// must do the same, or later checks would be turned away as busy. Where an offer follows, the mark
// is released first, so that something started from the offer can take it.
void check_and_fetch(bool asked) {
    if (!take_busy()) {
        if (asked) alert_ok("updates.checking");
        return;
    }
    auto make_env = sink_copy(&Sinks::check_env);
    CheckEnv env = make_env ? make_env() : CheckEnv{};
    const updater::Settings& settings = env.settings;

    // A missing environment becomes an ordinary check error, so it runs through the same logging,
    // panel and release as a network failure.
    auto found = make_env ? updater::check(settings)
                          : decltype(updater::check(settings))(std::unexpected(std::string("no check environment")));
    if (!found) {
        lib::log_line(fmt::format("update check failed: {}", found.error()));
        failed_panel(asked);
        release_busy();
        return;
    }
    if (!*found) {
        UpdateState now = state_snapshot();
        // The server no longer offers anything newer, so a release waiting to be installed is
        // withdrawn together with its archive, its install record and the quiet panel. Installed
        // is left alone.
        if (now.kind == UpdateState::Kind::Ready || now.kind == UpdateState::Kind::Held) {
            lib::log_line("update taken back by the server: let go");
            clear_staged();
            set_installed_info(std::nullopt);
            if (auto close = sink_copy(&Sinks::close_quiet)) close();
            set_state(UpdateState::idle(), false);
        }
        if (asked)
            alert_ok("updates.upToDate", fill(tr_page_language("updates.newest"), "current", settings.current_version));
        release_busy();
        return;
    }
    updater::Release release = std::move(**found);
    const std::string version = release.version;
    // Taken before Downloading overwrites the state: the failure branch needs the earlier kind,
    // version and number of tries.
    UpdateState before = state_snapshot();
    // Nothing to fetch: with 1.4.0 already Ready and 1.4.0 in the manifest, the check ends in the
    // offer.
    if (before.kind == UpdateState::Kind::Downloading || (before.ready_or_later() && before.version == version)) {
        release_busy();
        offer(asked);
        return;
    }
    // Asked before the download, so no archive is fetched that could not be put in place. An
    // environment without this function counts as read-only.
    AppPlace place = env.place ? env.place() : AppPlace::ReadOnly;
    if (place == AppPlace::ReadOnly || place == AppPlace::OtherVolume) {
        lib::log_line(fmt::format("update {} not fetched: the app is {} ({})", version, place_name(place),
                                  env.executable ? env.executable() : std::string()));
        if (asked) alert_ok("updates.move");
        release_busy();
        return;
    }
    // A verified release stays the state until a newer one verifies: the menu and the relaunch keep
    // offering it while the newer archive comes.
    if (!before.ready_or_later()) set_state(UpdateState::downloading(version), asked);

    auto archive = updater::download_and_verify(settings, release);
    if (archive) {
        bool held = place == AppPlace::NeedsAdmin;
        lib::log_line(fmt::format("update {} → {} verified: {}", release.current_version, version,
                                  held ? "held, its install needs an administrator" : "swapped in as the app ends"));
        // Staged before the state is published, so whoever sees Ready or Held can already find the
        // archive.
        put_staged(std::move(release), std::move(*archive));
        set_state(held ? UpdateState::held(version) : UpdateState::ready(version), asked);
        release_busy();
        offer(asked);
        return;
    }
    std::string failure = fmt::format("download: {}", archive.error());
    // Picks the state after a failed download. The same version failing again counts up, so Failed
    // with 2 tries becomes 3, and the count stops at the type's maximum instead of wrapping to 0.
    // Another version starts at 1. A version that was ready before stays offered.
    UpdateState next;
    if (before.kind == UpdateState::Kind::Failed && before.version == version) {
        uint32_t tries = before.tries == std::numeric_limits<uint32_t>::max() ? before.tries : before.tries + 1;
        next = UpdateState::failed(version, tries);
    } else if (before.ready_or_later()) {
        next = before;
    } else {
        next = UpdateState::failed(version, 1);
    }
    lib::log_line(fmt::format("update {} failed ({}): {}", version, debug_text(next), failure));
    // A ready release that stays ready keeps its instant and its ask (the same version's rule).
    set_state(next, false);
    failed_panel(asked);
    release_busy();
}

// ---- the update thread ----

std::chrono::seconds wait_span(const UpdateState& state) {
    // After anything but a failure the next check comes in an hour.
    if (state.kind != UpdateState::Kind::Failed) return 3600s;
    // The wait doubles with each failed try up to an hour: 600, 1200 and 2400 seconds for tries 1
    // to 3, then 4800 cut to 3600. Raising 0 to 1 keeps the subtraction from wrapping, and the
    // limit of 16 doublings keeps the shift within 64 bits.
    uint32_t tries = std::max<uint32_t>(state.tries, 1);
    uint32_t doublings = std::min<uint32_t>(tries - 1, 16);
    int64_t span = 600LL << doublings;
    return std::chrono::seconds(std::min<int64_t>(3600, span));
}

// Any of three signs ends the wait: enough uptime, an hour of wall time, or wall time running more
// than 60 seconds ahead of uptime, as after a suspend or a clock set forward. With 120 seconds of
// uptime and 200 of wall time the gap is 80, so a check is due at once.
bool due(std::chrono::system_clock::duration wall_elapsed, std::chrono::nanoseconds uptime_elapsed,
         std::chrono::seconds wait) {
    if (std::chrono::duration_cast<std::chrono::seconds>(uptime_elapsed) >= wait) return true;
    // A clock set back gives a negative span; as zero it cannot make a check due, and uptime alone
    // decides.
    auto wall = std::max<std::chrono::nanoseconds>(wall_elapsed, 0ns);
    if (std::chrono::duration_cast<std::chrono::seconds>(wall) >= 3600s) return true;
    return wall - uptime_elapsed > 60s;
}

// Runs until the host's sleep answers false, which means the program is stopping. The sweep comes
// before the AutoUpdateDisabled test, so leftovers are cleared even where quiet checks are off.
void run_update_loop(LoopHost& host, std::chrono::seconds first_delay) {
    if (!host.sleep(first_delay)) return;
    host.sweep();
    if (host.auto_update_disabled()) {
        lib::log_line("updates: AutoUpdateDisabled, no quiet checks");
        return;
    }
    for (;;) {
        host.quiet_check();
        // Read after the check, so the wait follows from the state that check left behind.
        std::chrono::seconds wait = wait_span(state_snapshot());
        auto wall_start = clock().system_now();
        auto uptime_start = clock().steady_now();
        for (;;) {
            // Repeated on each pass of up to 600 seconds, because the button can become due by
            // time alone. A wait of 3600 seconds thus takes about six sleeps, and a first retry
            // after 600 takes one.
            host.offer_and_refresh();
            if (due(clock().system_now() - wall_start, clock().steady_now() - uptime_start, wait)) break;
            if (!host.sleep(600s)) return;
        }
    }
}

namespace {

// The update thread and what wakes its sleeps when the program ends.
struct UpdateThread {
    std::mutex mutex;
    std::condition_variable wake;
    // Guarded by the mutex and tested by the sleep's predicate, so a stop set before a sleep
    // begins still ends it.
    bool stopping = false;
    thread_group::Group thread;
};

UpdateThread& update_thread() {
    static auto* instance = new UpdateThread;  // a thread let go at the end reads it until the process ends
    return *instance;
}

class ProgramLoopHost final : public LoopHost {
public:
    bool sleep(std::chrono::seconds span) override {
        UpdateThread& thread = update_thread();
        std::unique_lock lock(thread.mutex);
        // `wait_for` returns the predicate's value: true when stopping, false when the span ran
        // out. Negated, true means "slept through, carry on". The predicate also sends spurious
        // wakes back to sleep.
        return !thread.wake.wait_for(lock, span, [&thread] { return thread.stopping; });
    }
    void sweep() override {
        if (auto bundle = updates_swap::app_bundle_path()) {
            updates_swap::sweep_old_copies(*bundle);
            updates_swap::sweep_unfinished_updates(*bundle);
        }
    }
    bool auto_update_disabled() override {
        auto preferences =
            lib::read_preferences(platform::paths::home_folder(), std::string(lib::bundle_identifier));
        // Preferences that cannot be read leave quiet checks on; only the values "true" and "1"
        // turn them off.
        if (!preferences) return false;
        auto found = preferences->find("AutoUpdateDisabled");
        return found != preferences->end() && (found->second == "true" || found->second == "1");
    }
    void quiet_check() override { check_and_fetch(false); }
    void offer_and_refresh() override {
        offer(false);
        refresh_update_ui();
    }
};

}  // namespace

std::unique_ptr<LoopHost> program_loop_host() { return std::make_unique<ProgramLoopHost>(); }

void start_update_thread() {
    try {
        // A negative delay becomes 0. The value is read here, on the starting thread, and copied
        // into the new one.
        std::chrono::seconds first_delay(std::max(0, lib::app_context().updater.first_check_s));
        update_thread().thread.start("update-loop", [first_delay] {
            auto host = program_loop_host();
            run_update_loop(*host, first_delay);
        });
    } catch (const std::system_error& error) {
        // The program goes on without quiet checks; checks a person asks for do not run on this
        // thread.
        lib::log_line(fmt::format("updates: no update thread: {}", error.what()));
    }
}

// Wakes a sleeping loop at once, but a check already under way is not interrupted. The join is
// therefore limited, and false means the thread may still be running and using the shared records.
bool stop_update_thread(std::chrono::nanoseconds limit) {
    UpdateThread& thread = update_thread();
    {
        std::lock_guard lock(thread.mutex);
        // Set under the mutex so that it cannot slip in between a sleeper's test of the flag and
        // its wait, where the notification would be lost.
        thread.stopping = true;
    }
    thread.wake.notify_all();
    if (thread.thread.join_all(limit)) return true;
    lib::log_line("updates: the update thread was still checking at the end");
    return false;
}

}  // namespace updates_flow
