#pragma once
// The rules of page notifications that need no notification service: which ids are token-shaped, which
// ids ask for the window's attention, the badge read from a page title, the title and body cuts and the
// rate window of shows. Any thread; `RateWindow` keeps its own lock.

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace notify {

// The longest token-shaped text, in bytes.
inline constexpr size_t max_token_bytes = 100;

// True when a byte outside ASCII letters, digits, ".", "_", ":" and "-" occurs in `text`. The length
// bound is each caller's: see `token_shaped`.
bool token(std::string_view text);

// 1 to `max_token_bytes` bytes and no byte outside the token set.
bool token_shaped(std::string_view text);

enum class AttentionKind { none, message, call };

// A call for ids that begin with "call-", a message for ids that begin with "msg-", else none.
AttentionKind attention_kind(std::string_view id);

// The count a page title leads with: "(", 1 to 9 ASCII digits, ")", then a white-space character; capped
// at `max_badge`. Any other title gives 0.
inline constexpr unsigned max_badge = 9999;
unsigned badge_from_title(std::string_view title);

// The first `characters` Unicode scalar values of UTF-8 `text`, never splitting one.
std::string cut(std::string_view text, size_t characters);

inline constexpr size_t title_characters = 256;
inline constexpr size_t body_characters = 1024;

// At most `max_shows` admitted shows in any `span`: the page of a chatty conversation must not flood the
// desktop.
class RateWindow {
public:
    using Instant = std::chrono::steady_clock::time_point;
    static constexpr size_t max_shows = 20;
    static constexpr std::chrono::seconds span{10};

    // Admits a show at `now` (and counts it), or refuses it when `max_shows` were admitted in the last
    // `span`. A front instant that is not earlier than `now` is kept, so a clock read out of order never
    // frees a place.
    bool admit(Instant now);

private:
    std::mutex m_lock;
    std::deque<Instant> m_admitted;
};

// The badge the page asked for; no dock listens on a plain desktop, so it is kept as state. 0: none.
void set_dock_badge(unsigned count);
unsigned dock_badge();

// Puts notify_permission, notify_show, notify_close, notify_badge and notify_clear into the page-command
// table, with a rate window of their own that reads `clock`. Main thread.
void register_page_commands(std::function<RateWindow::Instant()> clock = std::chrono::steady_clock::now);

}  // namespace notify
