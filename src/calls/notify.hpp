#pragma once
// The rules of page notifications that need no notification service: which ids are token-shaped, which
// ids ask for the window's attention, the badge read from a page title, the title and body cuts and the
// rate window of shows. Any thread; `RateWindow` keeps its own lock.

#include "platform/shell_fwd.hpp"

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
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

// The badge the page asked for: kept as state, and announced to a dock that shows launcher counts. 0: none.
void set_dock_badge(unsigned count);
unsigned dock_badge();

// The application the notifications' windows belong to; nullptr before the setup and after the loop.
// Main thread.
void set_app(shell::App* app);
shell::App* app();

// A shown notification of kind call or message asks for the window's attention (the urgency hint of the
// main window); a call's is taken back after its span (`attention_span` in the program) unless a later
// call's replaced it.
inline constexpr std::chrono::seconds attention_span{60};
// Takes back the kept call's attention when it belongs to `tag` (notify_tags::in_tag), or in any case
// without a tag. Main thread.
void cancel_attention(std::optional<std::string_view> tag);
// cancel_attention with `id` as the tag, for a call's id only. Any thread.
void cancel_attention_for(std::string_view id);
// The id whose call attention is kept (tests).
std::optional<std::string> kept_attention();
// Ends the attention's timer for good (at the loop's end).
void stop_attention_timer();

// A click on the page notification `identifier`: the main window comes forward, and the page hears of the
// click when it still keeps that notification. Main thread.
void clicked(const std::string& identifier);
// The script that tells the page of a click, or nullopt for an id that is no token.
std::optional<std::string> click_script(std::string_view identifier);

// Puts notify_permission, notify_show, notify_close, notify_badge and notify_clear into the page-command
// table, with a rate window of their own that reads `clock`; the attention of a call they show is kept for
// `call_attention`. Main thread.
void register_page_commands(std::function<RateWindow::Instant()> clock = std::chrono::steady_clock::now,
                            std::chrono::milliseconds call_attention = attention_span);

}  // namespace notify
