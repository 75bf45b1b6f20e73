/*
 * Keeps the one record of who controls this machine: a pending consent, then the session it turns
 * into, with its lease, its input state and its running share. Everything sits behind a single
 * non-recursive lock. Functions read the clock before taking it, change the record under it, and
 * stop a share they removed after letting go or through a call that only queues the work. Control
 * that ends, whether by request, lapse, input outcome or the share's own end, passes through one
 * helper that releases pressed inputs and raises the generation.
 */
#include "screen/remote_control_state.hpp"

#include "base/runtime.hpp"

#include <ctime>
#include <limits>
#include <mutex>

namespace remote_control_state {

namespace {

struct State {
    std::mutex lock;
    std::optional<ControlSession> session;
    std::optional<PendingConsent> pending;
    // Goes up when a consent is registered and when control ends, but not when a consent becomes a
    // session. A session granted from consent 7 therefore still runs under generation 7 until
    // something ends it.
    uint64_t generation = 0;
    // Empty means the system's monotonic clock.
    std::function<Uptime()> clock;
    std::function<void()> refresh;
    std::shared_ptr<platform::input::InputInjector> injector;
};

// Reached by the capture thread and the run time's tasks until the process ends, so never destroyed.
State& state() {
    static State* kept = new State();
    return *kept;
}

std::atomic<uint64_t> share_counter{1};

bool is_callers(const ControlSession& session, const std::string& call_label, const std::string& page_url) {
    return session.call_label == call_label && session.page_url == page_url;
}

// Nothing the controller pressed stays pressed once its session is gone.
void release_inputs(ControlSession& session) {
    // Must run before the session is reset or overwritten, since the record of what is pressed
    // lives in the session.
    if (state().injector) remote_control_input::release_all(session.input, *state().injector);
}

// Takes the share out of the session; the caller stops it after letting go of the lock.
std::shared_ptr<remote_control_share::ScreenShare> take_share(ControlSession& session) {
    if (!session.share) return nullptr;
    auto share = std::move(session.share->share);
    session.share.reset();
    return share;
}

void stop(std::shared_ptr<remote_control_share::ScreenShare> share) {
    if (share) remote_control_share::stop_share(std::move(share));
}

// The one way control ends, with the lock held: the generation goes up, the consent goes, the session
// goes. Its share is handed back to be stopped once the lock is let go.
std::shared_ptr<remote_control_share::ScreenShare> end_locked() {
    State& held = state();
    ++held.generation;
    held.pending.reset();
    std::shared_ptr<remote_control_share::ScreenShare> old;
    if (held.session) {
        release_inputs(*held.session);
        old = take_share(*held.session);
    }
    held.session.reset();
    return old;
}

Uptime system_uptime() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
}

// The stamp a grant starts with, without running over the clock's end.
Uptime add_saturating(Uptime at, Uptime step) {
    // Compares by subtraction because at + step could itself overflow. If the maximum were 100, 98
    // plus 5 would be caught by 98 > 95 and give 100. The step must not be negative.
    if (at > Uptime::max() - step) return Uptime::max();
    return at + step;
}

// Looks at these three fields only, where a pulse, an input or a consent's answer has to pass the
// binding's own equality.
bool same_members(const remote_control::Binding& a, const remote_control::Binding& b) {
    return a.call == b.call && a.host == b.host && a.session == b.session;
}

}  // namespace

uint64_t next_share_id() { return share_counter.fetch_add(1); }

void grant(ControlSession session) {
    // Read before the lock below, because now() takes the same lock and would deadlock inside it.
    session.lease_stamp = add_saturating(now(), std::chrono::seconds(5));
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        if (state().session) {
            // The session is about to be overwritten, so its pressed inputs are released and its
            // share taken out first; otherwise keys could stay down and the capture would lose its
            // owner without being stopped.
            release_inputs(*state().session);
            old = take_share(*state().session);
        }
        // A new grant starts without a share or a claim, whatever the caller's struct carried.
        session.share.reset();
        session.sharing = false;
        state().session = std::move(session);
    }
    stop(std::move(old));
}

void end_control() {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        old = end_locked();
    }
    stop(std::move(old));
}

Uptime now() {
    std::function<Uptime()> clock;
    {
        std::lock_guard hold(state().lock);
        clock = state().clock;
    }
    // The clock is copied out and called without the lock, so a clock that is set from outside may
    // use this module itself.
    return clock ? clock() : system_uptime();
}

void set_clock(std::function<Uptime()> clock) {
    std::lock_guard hold(state().lock);
    state().clock = std::move(clock);
}

// A claim in progress keeps the lease alive regardless of time. Otherwise it lasts until two
// seconds after the stamp. A grant given at 100 s is stamped 105 s and so lives until just before
// 107 s without a pulse; a pulse at 101 s sets the stamp to 101 s, and the next one is due before
// 103 s.
bool lease_alive(const ControlSession& session, Uptime at) {
    if (session.sharing) return true;
    // Returns early for a stamp in the future, as a fresh grant has, so the difference below is
    // never negative.
    if (session.lease_stamp > at) return true;
    return at - session.lease_stamp < std::chrono::seconds(2);
}

std::optional<uint64_t> register_consent(const remote_control::Binding& binding, const std::string& call_label,
                                         const std::string& page_url) {
    std::lock_guard hold(state().lock);
    // One consent or session at a time: a second request is turned away and leaves the first as it
    // was.
    if (state().session || state().pending) return std::nullopt;
    const uint64_t serial = ++state().generation;
    state().pending = PendingConsent{binding, call_label, page_url, serial};
    return serial;
}

void end_session_if_generation(uint64_t generation) {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        // Compared under the same lock that ends control, so a late timer or task holding an old
        // number cannot end a newer session. The current number ends a pending consent as well as
        // a session.
        if (state().generation != generation) return;
        old = end_locked();
    }
    stop(std::move(old));
}

bool consent_pending(uint64_t serial) {
    std::lock_guard hold(state().lock);
    return state().pending && state().pending->serial == serial;
}

std::optional<uint64_t> pending_serial() {
    std::lock_guard hold(state().lock);
    if (!state().pending) return std::nullopt;
    return state().pending->serial;
}

// Turns the answer to a consent into a session. An answer that does not match the pending consent
// in full leaves that consent waiting; a matching one uses it up, whether it allowed control or
// not. The callback runs with the lock held and must not call back into functions here that take
// it.
bool finish_consent(const ConsentOutcome& outcome,
                    const std::function<std::optional<std::pair<uint32_t, Bounds>>()>& display_now) {
    const Uptime at = now();
    std::lock_guard hold(state().lock);
    auto& pending = state().pending;
    if (!pending || pending->serial != outcome.serial || !(pending->binding == outcome.binding) ||
        pending->call_label != outcome.call_label || pending->page_url != outcome.page_url)
        return false;
    // Cleared before the answer is looked at, so the same answer cannot be used twice, and a
    // refusal or a changed display needs a new consent.
    pending.reset();
    if (!outcome.allowed) return false;
    const std::optional<std::pair<uint32_t, Bounds>> display = display_now();
    // The consent was for one display at one place and size. If its id or bounds differ by now, no
    // session starts.
    if (!display || display->first != outcome.display_id || !(display->second == outcome.display_bounds)) return false;
    ControlSession session;
    session.binding = outcome.binding;
    session.token = outcome.token;
    session.call_label = outcome.call_label;
    session.page_url = outcome.page_url;
    // Five seconds ahead of now, which leaves the page time to begin its pulses.
    session.lease_stamp = add_saturating(at, std::chrono::seconds(5));
    session.display_id = outcome.display_id;
    session.display_bounds = outcome.display_bounds;
    session.input = remote_control_input::start(
        {static_cast<double>(outcome.display_bounds.x), static_cast<double>(outcome.display_bounds.y),
         static_cast<double>(outcome.display_bounds.width), static_cast<double>(outcome.display_bounds.height)},
        at);
    state().session = std::move(session);
    return true;
}

bool grant_live(const ControlSession& session, const std::string& call_label, const std::string& page_url, Uptime at) {
    return is_callers(session, call_label, page_url) && lease_alive(session, at);
}

// Renews the lease only while it is still alive: a late pulse cannot revive a lapsed session,
// though it does not end it either. The usability callback runs under the lock.
bool pulse(const remote_control::Grant& grant, const std::string& call_label, const std::string& page_url,
           const std::function<bool(uint32_t, const Bounds&)>& still_usable) {
    const Uptime at = now();
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    if (!session || !(session->binding == grant.binding) || session->token != grant.grant ||
        !grant_live(*session, call_label, page_url, at) || !still_usable(session->display_id, session->display_bounds))
        return false;
    // This can move the stamp backwards, from the grant's five-second head start to the present.
    session->lease_stamp = at;
    return true;
}

bool stop(const remote_control::Binding& binding, const std::string& call_label, const std::string& page_url) {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        const auto& session = state().session;
        const auto& pending = state().pending;
        // Both matches are worked out before control ends, because these references point into the
        // record that gets cleared.
        const bool session_matches =
            session && is_callers(*session, call_label, page_url) && same_members(session->binding, binding);
        const bool consent_matches = pending && pending->call_label == call_label && pending->page_url == page_url &&
                                     same_members(pending->binding, binding);
        if (!session_matches && !consent_matches) return false;
        // Either match ends everything, the pending consent and the session alike.
        old = end_locked();
    }
    stop(std::move(old));
    return true;
}

bool stop_if_matching(const std::string& label) {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        const bool matches = (state().session && state().session->call_label == label) ||
                             (state().pending && state().pending->call_label == label);
        if (!matches) return false;
        old = end_locked();
    }
    stop(std::move(old));
    return true;
}

void stop_control() { end_control(); }

// Ends a session whose lease has run out at the given time or whose display is no longer usable. A
// pending consent without a session is left alone. The result tells the caller whether control
// ended in this call.
bool end_if_lapsed(Uptime at, const std::function<bool(uint32_t, const Bounds&)>& usable) {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        const auto& session = state().session;
        if (!session) return false;
        if (lease_alive(*session, at) && usable(session->display_id, session->display_bounds)) return false;
        old = end_locked();
    }
    stop(std::move(old));
    return true;
}

void set_injector(std::shared_ptr<platform::input::InputInjector> injector) {
    std::lock_guard hold(state().lock);
    state().injector = std::move(injector);
}

std::expected<void, std::string> inject(const remote_control::Grant& grant, const std::string& call_label,
                                        const std::optional<std::string>& page, uint64_t seq,
                                        const remote_control::Input& input,
                                        const std::function<bool(uint32_t, const Bounds&)>& still_usable) {
    // One reading serves both the lease check and the input's own timing, and it must come before
    // the lock.
    const Uptime at = now();
    std::shared_ptr<remote_control_share::ScreenShare> old;
    remote_control_input::Outcome outcome;
    {
        std::lock_guard hold(state().lock);
        auto& session = state().session;
        remote_control_input::Checks checks;
        checks.call_page = page.has_value();
        checks.session = session.has_value();
        // The order matters: the page and the session are tested first, because the later terms
        // dereference them.
        checks.grant_matches = page && session && session->binding == grant.binding && session->token == grant.grant &&
                               grant_live(*session, call_label, *page, at) &&
                               still_usable(session->display_id, session->display_bounds);
        // Without an injector the session still counts and checks; nothing reaches the system.
        struct Nowhere final : platform::input::InputInjector {
            std::optional<std::string> post(const platform::input::Event&) override { return std::nullopt; }
            double double_click_interval() override { return 0.5; }
        } nowhere;
        platform::input::InputInjector& injector = state().injector ? *state().injector : nowhere;
        // Called even without a session, with a null input state and the failed checks, so that
        // the refusal and its text come from one place. The lock is held throughout, which keeps
        // inputs in sequence and keeps the session from vanishing midway.
        outcome = remote_control_input::inject(session ? &session->input : nullptr, checks, seq, input, at, injector);
        if (outcome.end_control) old = end_locked();
    }
    if (outcome.end_control) {
        // Both calls need the lock released: the refresh takes it again to read its callback.
        stop(std::move(old));
        refresh_ui();
    }
    return outcome.result;
}

void set_refresh(std::function<void()> refresh) {
    std::lock_guard hold(state().lock);
    state().refresh = std::move(refresh);
}

void refresh_ui() {
    std::function<void()> refresh;
    {
        std::lock_guard hold(state().lock);
        refresh = state().refresh;
    }
    if (refresh) refresh();
}

bool has_session() {
    std::lock_guard hold(state().lock);
    return state().session.has_value();
}

bool holds_token(const std::string& token) {
    std::lock_guard hold(state().lock);
    return state().session && state().session->token == token;
}

// Reserves the grant for one share start. It is refused when a share is running or another start
// holds the claim, so two requests cannot both start a capture. Control can still be ended while
// the claim is held; the commit finds that out.
std::optional<ShareClaim> claim_grant_for_share(const std::string& call_label, const std::string& page_url) {
    const Uptime at = now();
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    if (!session || !grant_live(*session, call_label, page_url, at) || session->share || session->sharing)
        return std::nullopt;
    // From here until the release, the lease cannot lapse.
    session->sharing = true;
    return ShareClaim{session->token, session->display_id};
}

void release_claim(const ShareClaim& claim) {
    const Uptime at = now();
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    // The token tells whether this is still the claimed grant: if a new session replaced it during
    // the start, that session's flag and lease stay as they are.
    if (session && session->token == claim.token) {
        // The page's pulses paused while the share started: the lease restarts now.
        session->sharing = false;
        session->lease_stamp = at;
    }
}

// Hands a started share to the session, or stops it when the session is gone, is another one, or
// the share has already ended. The share passes to this function either way.
bool commit_share(const ShareClaim& claim, const std::string& call_label, const std::string& page_url,
                  RunningShare share, const std::atomic<bool>& ended) {
    {
        std::lock_guard hold(state().lock);
        auto& session = state().session;
        // The ended flag is read under the lock to close the gap with the end callback. An end
        // before this point is seen here; one after it queues a task that takes the lock later and
        // finds the share in the session.
        if (session && session->token == claim.token && session->display_id == claim.display_id &&
            is_callers(*session, call_label, page_url) && !ended.load()) {
            std::shared_ptr<remote_control_share::ScreenShare> replaced = take_share(*session);
            session->share = std::move(share);
            // Allowed under the lock because stop_share only queues its work and returns.
            if (replaced) remote_control_share::stop_share(std::move(replaced));
            return true;
        }
    }
    stop(std::move(share.share));
    return false;
}

std::optional<RunningShare> share_of_grant(const std::string& call_label, const std::string& page_url) {
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    if (!session || !is_callers(*session, call_label, page_url) || !session->share) return std::nullopt;
    // The copy shares ownership, so the caller's share object stays valid even if control ends
    // meanwhile.
    return *session->share;
}

bool commit_switch(const std::string& call_label, const std::string& page_url, uint64_t share_id, uint32_t display_id) {
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    if (!session || !is_callers(*session, call_label, page_url) || !session->share ||
        session->share->share_id != share_id)
        return false;
    session->display_id = display_id;
    return true;
}

// Stops the share but keeps the session, so control goes on and the grant can be claimed for
// another share. False also when there was no share to stop.
bool unshare(const std::string& call_label, const std::string& page_url) {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        auto& session = state().session;
        if (!session || !is_callers(*session, call_label, page_url)) return false;
        old = take_share(*session);
    }
    if (!old) return false;
    stop(std::move(old));
    return true;
}

std::optional<uint32_t> current_display() {
    std::lock_guard hold(state().lock);
    if (!state().session || !state().session->share) return std::nullopt;
    return state().session->display_id;
}

std::function<void()> on_share_ended(uint64_t share_id, std::shared_ptr<std::atomic<bool>> ended,
                                     std::function<void(uint64_t share_id)> told) {
    return [share_id, ended, told = std::move(told)] {
        // The room and the capture can both report the end; only the first report goes on.
        if (ended->exchange(true)) return;
        // The capture thread or a publishing task calls this; ending control stops the share, which joins
        // the capture thread, so it happens in a task of its own.
        runtime::spawn([share_id, told] {
            std::shared_ptr<remote_control_share::ScreenShare> old;
            {
                std::lock_guard hold(state().lock);
                auto& session = state().session;
                // If the share was never committed, or was already stopped or replaced, there is
                // nothing to end, and neither the refresh nor the listener is called.
                if (!session || !session->share || session->share->share_id != share_id) return;
                old = end_locked();
            }
            stop(std::move(old));
            refresh_ui();
            if (told) told(share_id);
        });
    };
}

}  // namespace remote_control_state
