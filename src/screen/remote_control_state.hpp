#pragma once
// The process-wide record of the live grant and its share, behind one lock of its own: the share's claim,
// commit, lookup and switch commit, and the share-ended callback. The lock is never held across an await
// or a stop; stopping a share happens in the background. Any thread.

#include "platform/input.hpp"
#include "screen/remote_control.hpp"
#include "screen/remote_control_input.hpp"
#include "screen/remote_control_share.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace remote_control_state {

struct RunningShare {
    uint64_t share_id = 0;
    std::shared_ptr<remote_control_share::ScreenShare> share;
};

// A reading of the monotonic clock (CLOCK_MONOTONIC), as a time since an arbitrary start.
using Uptime = std::chrono::nanoseconds;

// Where a display lies on the screen, in pixels.
struct Bounds {
    int64_t x = 0;
    int64_t y = 0;
    int64_t width = 0;
    int64_t height = 0;
    bool operator==(const Bounds&) const = default;
};

// One granted control. Only the allow flow makes one.
struct ControlSession {
    remote_control::Binding binding;
    std::string token;
    std::string call_label;
    std::string page_url;
    Uptime lease_stamp{};  // the last renewal of the lease
    uint32_t display_id = 0;
    Bounds display_bounds;
    std::optional<RunningShare> share;
    bool sharing = false;                 // a share of this session is being started
    remote_control_input::Session input;  // what its inputs hold pressed, and their rate and sequence
};

// A consent being asked. `serial` is the generation right after it was registered; the permission ask
// and the dialog carry it, so an answer for a consent that is gone finds nothing.
struct PendingConsent {
    remote_control::Binding binding;
    std::string call_label;
    std::string page_url;
    uint64_t serial = 0;
};

// What a share operation holds while it starts: the claimed session's token and display.
struct ShareClaim {
    std::string token;
    uint32_t display_id = 0;
};

// Takes a share id: 1, 2, 3, ... for the life of the process.
uint64_t next_share_id();

// Makes `session` the live grant, ending (and stopping the share of) any grant before it.
void grant(ControlSession session);
// Ends the live grant and the pending consent, if any, stopping the share; the generation goes up.
void end_control();
bool has_session();
// A session exists and its token is `token`.
bool holds_token(const std::string& token);

// The clock of leases and the watchdog; tests put a fake in its place (an empty one restores the system's).
Uptime now();
void set_clock(std::function<Uptime()> clock);

// The lease is alive while sharing, while the stamp lies ahead, and for under 2 whole seconds after it.
bool lease_alive(const ControlSession& session, Uptime at);

// Registers a consent for this caller when neither a session nor a consent exists; its serial.
std::optional<uint64_t> register_consent(const remote_control::Binding& binding, const std::string& call_label,
                                         const std::string& page_url);
// Ends control only when nothing happened since `generation` was taken.
void end_session_if_generation(uint64_t generation);
// A consent with this serial is pending.
bool consent_pending(uint64_t serial);
// The pending consent's serial, if one is pending.
std::optional<uint64_t> pending_serial();

// What the allow flow hands over once the person has answered.
struct ConsentOutcome {
    uint64_t serial = 0;
    remote_control::Binding binding;
    std::string call_label;
    std::string page_url;
    bool allowed = false;  // the person allowed, and the page is still the one asked for
    std::string token;
    uint32_t display_id = 0;
    Bounds display_bounds;
};
// Under one hold of the lock: the consent must still be this one, the person must have allowed, and
// `display_now` (asked under the lock) must still give the same main display; then the consent becomes
// the session, its lease stamped grant time + 5 s. False when any of it fails (the consent is gone then).
bool finish_consent(const ConsentOutcome& outcome,
                    const std::function<std::optional<std::pair<uint32_t, Bounds>>()>& display_now);

// The caller's session is live: its label and page, and its lease.
bool grant_live(const ControlSession& session, const std::string& call_label, const std::string& page_url, Uptime at);
// Renews the lease of the session `grant` names, when it is live for this caller and `still_usable`
// (asked under the lock) holds; false otherwise.
bool pulse(const remote_control::Grant& grant, const std::string& call_label, const std::string& page_url,
           const std::function<bool(uint32_t display_id, const Bounds&)>& still_usable);
// Ends the session or consent of this caller whose call, host and session equal the binding's; true when
// one ended.
bool stop(const remote_control::Binding& binding, const std::string& call_label, const std::string& page_url);
// Ends control when the session or the consent belongs to the web view `label`; true when it did.
bool stop_if_matching(const std::string& label);
// Ends control, whatever there is.
void stop_control();
// The watchdog's pass: ends the session when its lease ran out or `usable` (asked under the lock)
// fails; true when it did.
bool end_if_lapsed(Uptime at, const std::function<bool(uint32_t display_id, const Bounds&)>& usable);

// Where the controller's inputs go; with none, inputs and the releases at the end post nothing.
void set_injector(std::shared_ptr<platform::input::InputInjector> injector);
// The input operation under the lock: `page` is the caller's call page, `still_usable` is asked under the
// lock. An input that fails to post, or one over the rate, ends control (every held key and button
// released) and refreshes the UI.
std::expected<void, std::string> inject(const remote_control::Grant& grant, const std::string& call_label,
                                        const std::optional<std::string>& page, uint64_t seq,
                                        const remote_control::Input& input,
                                        const std::function<bool(uint32_t display_id, const Bounds&)>& still_usable);

// Told after any end of control or consent that did not come from the allow flow's own reply, so the
// dialog and panel follow the state. Runs on the ending thread, without the lock.
void set_refresh(std::function<void()> refresh);
void refresh_ui();

// A live session of this caller without a share and not already sharing becomes sharing.
std::optional<ShareClaim> claim_grant_for_share(const std::string& call_label, const std::string& page_url);
// The claim ends: the session, when it still has the token, is no longer sharing.
void release_claim(const ShareClaim& claim);
// Stores the share when the session still has the claim's token and display, is this caller's and the
// share has not ended; otherwise stops the new share and answers false.
bool commit_share(const ShareClaim& claim, const std::string& call_label, const std::string& page_url,
                  RunningShare share, const std::atomic<bool>& ended);
// The running share of this caller's session.
std::optional<RunningShare> share_of_grant(const std::string& call_label, const std::string& page_url);
// The session takes the new display when it is still this caller's with the same share.
bool commit_switch(const std::string& call_label, const std::string& page_url, uint64_t share_id, uint32_t display_id);
// Stops this caller's share, if one runs; true when one did.
bool unshare(const std::string& call_label, const std::string& page_url);
// The shared display, when a share runs.
std::optional<uint32_t> current_display();

// The share-ended callback of share `share_id`: sets `ended` and ends control of the session that holds
// this share, once, however many times it is called. `told` hears of it afterwards.
std::function<void()> on_share_ended(uint64_t share_id, std::shared_ptr<std::atomic<bool>> ended,
                                     std::function<void(uint64_t share_id)> told);

}  // namespace remote_control_state
