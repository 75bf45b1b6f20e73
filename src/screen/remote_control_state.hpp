#pragma once
// The process-wide record of the live grant and its share, behind one lock of its own: the share's claim,
// commit, lookup and switch commit, and the share-ended callback. The lock is never held across an await
// or a stop; stopping a share happens in the background. Any thread.

#include "screen/remote_control_share.hpp"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace remote_control_state {

struct RunningShare {
    uint64_t share_id = 0;
    std::shared_ptr<remote_control_share::ScreenShare> share;
};

// One granted control. Only the allow flow makes one.
struct ControlSession {
    std::string token;
    std::string call_label;
    std::string page_url;
    uint32_t display_id = 0;
    std::optional<RunningShare> share;
    bool sharing = false;  // a share of this session is being started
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
// Ends the live grant, if any, stopping its share.
void end_control();
bool has_session();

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
// this share, once, however many times it is called. `on_ended_control` is told afterwards.
std::function<void()> on_share_ended(uint64_t share_id, std::shared_ptr<std::atomic<bool>> ended);

// Told whenever a share ends from below (its room or its capture); the page learns of it from it.
void set_share_end_listener(std::function<void(uint64_t share_id)> listener);

}  // namespace remote_control_state
