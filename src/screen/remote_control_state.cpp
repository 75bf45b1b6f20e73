#include "screen/remote_control_state.hpp"

#include "base/runtime.hpp"

#include <mutex>

namespace remote_control_state {

namespace {

struct State {
    std::mutex lock;
    std::optional<ControlSession> session;
    uint64_t generation = 0;
    std::function<void(uint64_t)> share_end_listener;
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

}  // namespace

uint64_t next_share_id() { return share_counter.fetch_add(1); }

void grant(ControlSession session) {
    std::shared_ptr<remote_control_share::ScreenShare> old;
    {
        std::lock_guard hold(state().lock);
        if (state().session) old = take_share(*state().session);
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
        if (!state().session) return;
        old = take_share(*state().session);
        state().session.reset();
        ++state().generation;
    }
    stop(std::move(old));
}

bool has_session() {
    std::lock_guard hold(state().lock);
    return state().session.has_value();
}

std::optional<ShareClaim> claim_grant_for_share(const std::string& call_label, const std::string& page_url) {
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    if (!session || !is_callers(*session, call_label, page_url) || session->share || session->sharing)
        return std::nullopt;
    session->sharing = true;
    return ShareClaim{session->token, session->display_id};
}

void release_claim(const ShareClaim& claim) {
    std::lock_guard hold(state().lock);
    auto& session = state().session;
    if (session && session->token == claim.token) session->sharing = false;
}

bool commit_share(const ShareClaim& claim, const std::string& call_label, const std::string& page_url,
                  RunningShare share, const std::atomic<bool>& ended) {
    {
        std::lock_guard hold(state().lock);
        auto& session = state().session;
        if (session && session->token == claim.token && session->display_id == claim.display_id &&
            is_callers(*session, call_label, page_url) && !ended.load()) {
            std::shared_ptr<remote_control_share::ScreenShare> replaced = take_share(*session);
            session->share = std::move(share);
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

std::function<void()> on_share_ended(uint64_t share_id, std::shared_ptr<std::atomic<bool>> ended) {
    return [share_id, ended] {
        if (ended->exchange(true)) return;
        // The capture thread or a publishing task calls this; ending control stops the share, which joins
        // the capture thread, so it happens in a task of its own.
        runtime::spawn([share_id] {
            std::shared_ptr<remote_control_share::ScreenShare> old;
            std::function<void(uint64_t)> listener;
            {
                std::lock_guard hold(state().lock);
                auto& session = state().session;
                if (!session || !session->share || session->share->share_id != share_id) return;
                old = take_share(*session);
                session.reset();
                ++state().generation;
                listener = state().share_end_listener;
            }
            stop(std::move(old));
            if (listener) listener(share_id);
        });
    };
}

void set_share_end_listener(std::function<void(uint64_t share_id)> listener) {
    std::lock_guard hold(state().lock);
    state().share_end_listener = std::move(listener);
}

}  // namespace remote_control_state
