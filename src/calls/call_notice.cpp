#include "calls/call_notice.hpp"

#include "base/runtime.hpp"
#include "calls/call_sound.hpp"
#include "calls/notify.hpp"
#include "calls/notify_center.hpp"
#include "lib/invoke.hpp"
#include "lib/log.hpp"
#include "platform/shell.hpp"

#include <algorithm>
#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <fmt/format.h>

namespace call_notice {
namespace {

using shell::Invoke;
using Instant = std::chrono::steady_clock::time_point;

constexpr std::string_view card_prefix = "call-native-";

struct Current {
    std::string id;
    Instant deadline;
    uint64_t serial = 0;
};

struct CallAnswer {
    std::string id;
    bool accept = false;
};

// Never destroyed: a queued closure or the card task may still look at it while the process ends.
struct CallNotice {
    std::mutex lock;
    std::optional<Current> current;
    std::optional<CallAnswer> answer;
    uint64_t serials = 0;
    // The live notice's deadline watch; touched only on its own strand once armed.
    std::shared_ptr<boost::asio::steady_timer> watch;
    bool shutting_down = false;
    // Set with the page commands, so before any notice starts.
    std::function<Instant()> clock;
};

CallNotice& notice() {
    static CallNotice* state = new CallNotice;
    return *state;
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// Under the lock: the current notice has `serial` and its deadline has not passed.
bool is_current_locked(uint64_t serial) {
    CallNotice& state = notice();
    return state.current && state.current->serial == serial && state.clock() < state.current->deadline;
}

bool is_current(uint64_t serial) {
    std::scoped_lock hold(notice().lock);
    return is_current_locked(serial);
}

// How long the notice of `serial` still rings; none once it is not the current one.
std::optional<std::chrono::milliseconds> ring_left(uint64_t serial) {
    CallNotice& state = notice();
    std::scoped_lock hold(state.lock);
    if (!is_current_locked(serial)) return std::nullopt;
    return std::chrono::ceil<std::chrono::milliseconds>(state.current->deadline - state.clock());
}

// The clock may be the tests' own, so the watch looks at it every tick instead of sleeping to the deadline.
void watch_deadline(const std::shared_ptr<boost::asio::steady_timer>& timer, std::string id, uint64_t serial) {
    timer->expires_after(watch_tick);
    timer->async_wait([timer, id = std::move(id), serial](const boost::system::error_code& error) mutable {
        if (error) return;
        bool due = false;
        {
            CallNotice& state = notice();
            std::scoped_lock hold(state.lock);
            if (state.shutting_down || !state.current || state.current->serial != serial) return;
            due = state.clock() >= state.current->deadline;
        }
        if (due) stop(id, serial);
        else watch_deadline(timer, std::move(id), serial);
    });
}

// Cancels a watch on its own strand: a timer is never touched from two threads at once.
void cancel_watch(std::shared_ptr<boost::asio::steady_timer> timer) {
    if (!timer) return;
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

// The card of a notice, posted off the main thread: the service may be slow to answer.
void show_call_card(std::string id, std::string title, std::string body, uint64_t serial) {
    if (!notify_center::available()) return;
    std::optional<std::chrono::milliseconds> left = ring_left(serial);
    if (!left) return;
    std::string identifier = card_identifier(id);
    // The card lasts as long as the ring, also where the service gives notifications a few seconds of their
    // own and takes no urgency as a reason to keep one; the notice's end takes it away before that if need be.
    notify_center::NotificationPost card{.identifier = identifier,
                                         .title = notify::cut(title, notify::title_characters),
                                         .body = notify::cut(body, notify::body_characters),
                                         .thread = identifier,
                                         .category = "incoming-call",
                                         .silent = true,
                                         .lifetime = *left};
    notify_center::post(card, [identifier, serial](std::expected<void, std::string> posted) {
        if (!posted) {
            lib::log_line(fmt::format("call: no system card ({}); the ring goes on", posted.error()));
            return;
        }
        // Stopped or past its deadline meanwhile: the card goes again.
        if (!is_current(serial)) notify_center::remove_notification(identifier);
    });
}

void start(const Invoke& call, std::string id, std::string title, std::string body, bool audible, uint64_t remaining_ms,
           std::optional<std::string> sound) {
    if (!valid_call_id(id)) return call.responder.reject("not this page's call");
    std::optional<std::filesystem::path> kept = sound ? call_sound::kept_sound(*sound) : std::nullopt;
    stop(std::nullopt, std::nullopt);

    CallNotice& state = notice();
    uint64_t serial = 0;
    std::shared_ptr<boost::asio::steady_timer> old_watch;
    {
        std::scoped_lock hold(state.lock);
        state.answer.reset();
        serial = ++state.serials;
        auto span = std::min<uint64_t>(remaining_ms, static_cast<uint64_t>(longest.count()));
        state.current = Current{id, state.clock() + std::chrono::milliseconds(span), serial};
        old_watch = std::move(state.watch);
        if (!state.shutting_down) {
            // Armed under the lock: no other thread reaches it before its wait is queued.
            state.watch = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(runtime::io()));
            watch_deadline(state.watch, id, serial);
        }
    }
    // The earlier notice's watch would see its notice gone at its next tick; it goes now.
    cancel_watch(std::move(old_watch));
    if (audible && is_current(serial)) call_sound::play(kept, serial);
    runtime::post_blocking(
        [id, title = std::move(title), body = std::move(body), serial] { show_call_card(id, title, body, serial); });
    call.responder.resolve(nullptr);
}

lib::ArgumentsRead read_start(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = invoke.text("title");
    if (!title) return std::unexpected(title.error());
    auto body = invoke.text("body");
    if (!body) return std::unexpected(body.error());
    auto audible = invoke.boolean("audible");
    if (!audible) return std::unexpected(audible.error());
    auto remaining = invoke.whole("remainingMs");
    if (!remaining) return std::unexpected(remaining.error());
    auto sound = invoke.text_or_null("sound");
    if (!sound) return std::unexpected(sound.error());
    return [id = *id, title = *title, body = *body, audible = *audible, remaining = *remaining, sound = *sound](
               const lib::AppContext&, const Invoke& call) { start(call, id, title, body, audible, remaining, sound); };
}

lib::ArgumentsRead read_pulse(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    auto audible = invoke.boolean("audible");
    if (!audible) return std::unexpected(audible.error());
    return [id = *id, audible = *audible](const lib::AppContext&, const Invoke& call) {
        CallNotice& state = notice();
        if (!audible) {
            std::optional<uint64_t> serial;
            {
                std::scoped_lock hold(state.lock);
                if (state.current && state.current->id == id) serial = state.current->serial;
            }
            // Silenced, yet the notice and its card stay.
            if (serial) call_sound::stop(*serial);
        }
        std::optional<CallAnswer> taken;
        {
            std::scoped_lock hold(state.lock);
            if (state.answer && state.answer->id == id) {
                taken = std::move(state.answer);
                state.answer.reset();
            }
        }
        if (!taken) return call.responder.resolve(nullptr);
        nlohmann::ordered_json answer = nlohmann::ordered_json::object();
        answer["id"] = taken->id;
        answer["accept"] = taken->accept;
        call.responder.resolve(answer);
    };
}

lib::ArgumentsRead read_stop(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    return [id = *id](const lib::AppContext&, const Invoke& call) {
        stop(id.empty() ? std::nullopt : std::optional<std::string>(id), std::nullopt);
        call.responder.resolve(nullptr);
    };
}

}  // namespace

bool valid_call_id(std::string_view id) {
    size_t dot = id.find('.');
    std::string_view digits = id.substr(0, dot);
    if (digits.empty() || digits.size() > 20 || !std::ranges::all_of(digits, ascii_digit)) return false;
    if (dot == std::string_view::npos) return true;
    std::string_view suffix = id.substr(dot + 1);
    return !suffix.empty() && suffix.size() <= 64 && std::ranges::all_of(suffix, [](char c) {
        return ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    });
}

std::string card_identifier(std::string_view call_id) { return std::string(card_prefix) + std::string(call_id); }

void stop(std::optional<std::string> id, std::optional<uint64_t> serial) {
    CallNotice& state = notice();
    std::optional<Current> taken;
    {
        std::scoped_lock hold(state.lock);
        if (state.current && (!id || *id == state.current->id) && (!serial || *serial == state.current->serial)) {
            taken = std::move(state.current);
            state.current.reset();
        }
    }
    if (!taken) return;
    notify_center::remove_notification(card_identifier(taken->id));
    uint64_t ended = taken->serial;
    if (shell::is_main_thread()) call_sound::stop(ended);
    else (void)shell::run_on_main([ended] { call_sound::stop(ended); });
}

bool card_answer(const std::string& identifier, const std::string& action, const std::function<void()>& show_main) {
    if (!identifier.starts_with(card_prefix)) return false;
    bool accept = action == "call-accept";
    if (accept || action == "call-decline") {
        std::string id = identifier.substr(card_prefix.size());
        CallNotice& state = notice();
        {
            std::scoped_lock hold(state.lock);
            if (state.current && state.current->id == id && state.clock() < state.current->deadline)
                state.answer = CallAnswer{id, accept};
        }
        stop(id, std::nullopt);
        // Accepting opens no page's way to windows without a click: the call's window opens through the
        // page's own hook, which lets only the pages' window requests through.
        if (!accept) return true;
    }
    if (show_main) (void)shell::run_on_main(show_main);
    return true;
}

std::optional<std::string> live_call_id() {
    std::scoped_lock hold(notice().lock);
    if (!notice().current) return std::nullopt;
    return notice().current->id;
}

std::optional<uint64_t> live_serial() {
    std::scoped_lock hold(notice().lock);
    if (!notice().current) return std::nullopt;
    return notice().current->serial;
}

void register_page_commands(std::function<Instant()> clock) {
    {
        std::scoped_lock hold(notice().lock);
        notice().clock = std::move(clock);
        // A later run in the same process watches its notices again.
        notice().shutting_down = false;
    }
    lib::register_command("call_notice_start",
                          {.read = read_start, .guard = lib::Guard::own_page, .refusal = "not this page's call"});
    // Other windows are answered null, as if there were no answer.
    lib::register_command("call_notice_pulse",
                          {.read = read_pulse, .guard = lib::Guard::main_window, .refusal = std::nullopt});
    // A page elsewhere cannot stop the ring, and is not told so.
    lib::register_command("call_notice_stop",
                          {.read = read_stop, .guard = lib::Guard::own_page, .refusal = std::nullopt});
}

void shut_down() {
    CallNotice& state = notice();
    std::shared_ptr<boost::asio::steady_timer> watch;
    {
        std::scoped_lock hold(state.lock);
        state.shutting_down = true;
        watch = std::move(state.watch);
    }
    // A tick already past its check of `shutting_down` may still end its notice, as a stop would.
    cancel_watch(std::move(watch));
}

}  // namespace call_notice
