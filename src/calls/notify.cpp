#include "calls/notify.hpp"

#include "calls/call_notice.hpp"
#include "calls/notify_center.hpp"
#include "calls/notify_tags.hpp"
#include "calls/push.hpp"
#include "lib/invoke.hpp"
#include "lib/navigation.hpp"

#include "base/runtime.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

namespace notify {
namespace {

bool token_byte(unsigned char byte) {
    return (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') || (byte >= '0' && byte <= '9') ||
           byte == '.' || byte == '_' || byte == ':' || byte == '-';
}

bool continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// The code point that begins `text`, or nullopt for a malformed or missing one.
std::optional<uint32_t> first_code_point(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto lead = static_cast<unsigned char>(text[0]);
    size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || text.size() < length) return std::nullopt;
    uint32_t point = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        auto byte = static_cast<unsigned char>(text[i]);
        if (!continuation(byte)) return std::nullopt;
        point = (point << 6) | (byte & 0x3F);
    }
    return point;
}

// Unicode's White_Space property.
bool white_space(uint32_t point) {
    return (point >= 0x09 && point <= 0x0D) || point == 0x20 || point == 0x85 || point == 0xA0 || point == 0x1680 ||
           (point >= 0x2000 && point <= 0x200A) || point == 0x2028 || point == 0x2029 || point == 0x202F ||
           point == 0x205F || point == 0x3000;
}

std::atomic<unsigned> badge{0};
shell::App* the_app = nullptr;

// The kept call attention, and the timer on the run time that takes it back when its span is over. Never
// destroyed: a queued closure or a timer's handler may still look at it while the process ends.
struct Attention {
    std::mutex lock;
    std::optional<std::string> id;
    uint64_t serial = 0;
    std::optional<std::chrono::steady_clock::time_point> due;
    bool stopping = false;
    // The kept attention's timer; touched only on its own strand once armed.
    std::shared_ptr<boost::asio::steady_timer> timer;
};

Attention& attention() {
    static Attention* state = new Attention;
    return *state;
}

void set_urgent(bool urgent) {
    if (the_app == nullptr) return;
    if (shell::Window* main = the_app->window("main")) main->set_urgent(urgent);
}

// On the main thread: takes the kept call attention back when it is still the one of `serial`.
void expire_attention(uint64_t serial) {
    Attention& state = attention();
    {
        std::scoped_lock hold(state.lock);
        if (!state.id || state.serial != serial) return;
        state.id.reset();
        state.due.reset();
    }
    set_urgent(false);
}

// Cancels a timer on its own strand: a timer is never touched from two threads at once.
void cancel_timer(std::shared_ptr<boost::asio::steady_timer> timer) {
    if (!timer) return;
    boost::asio::post(timer->get_executor(), [timer] { timer->cancel(); });
}

// Under the lock: a timer for the kept attention of `serial`, due at `due`.
std::shared_ptr<boost::asio::steady_timer> arm_timer(std::chrono::steady_clock::time_point due, uint64_t serial) {
    auto timer = std::make_shared<boost::asio::steady_timer>(boost::asio::make_strand(runtime::io()), due);
    timer->async_wait([timer, serial](const boost::system::error_code& error) {
        if (error) return;
        Attention& state = attention();
        {
            std::scoped_lock hold(state.lock);
            if (state.stopping || state.serial != serial || !state.due) return;
            state.due.reset();
        }
        (void)shell::run_on_main([serial] { expire_attention(serial); });
    });
    return timer;
}

// On the main thread: the attention of one id, a call's kept for `span`.
void attention_main(const std::string& id, AttentionKind kind, std::chrono::milliseconds span) {
    set_urgent(true);
    if (kind != AttentionKind::call) return;
    Attention& state = attention();
    std::shared_ptr<boost::asio::steady_timer> replaced;
    {
        std::scoped_lock hold(state.lock);
        if (state.stopping) return;
        state.id = id;
        ++state.serial;
        state.due = std::chrono::steady_clock::now() + span;
        replaced = std::exchange(state.timer, arm_timer(*state.due, state.serial));
    }
    cancel_timer(std::move(replaced));
}

// Any thread: the window is touched on the main thread.
void request_attention(std::string_view id, std::chrono::milliseconds span) {
    AttentionKind kind = attention_kind(id);
    if (kind == AttentionKind::none) return;
    (void)shell::run_on_main([id = std::string(id), kind, span] { attention_main(id, kind, span); });
}

using shell::Invoke;

constexpr std::string_view not_this_pages = "not this page's";

// Freedesktop notification services ask the person nothing: with one on the bus, notifications are allowed.
std::string permission_word() { return notify_center::service_present() ? "granted" : "denied"; }

lib::ArgumentsRead read_permission(const Invoke& invoke) {
    auto request = invoke.boolean("request");
    if (!request) return std::unexpected(request.error());
    return [](const lib::AppContext&, const Invoke& call) {
        call.responder.resolve(lib::is_main_window(call) ? permission_word() : "denied");
    };
}

lib::ArgumentsRead read_show(const Invoke& invoke, const std::shared_ptr<RateWindow>& window,
                             const std::function<RateWindow::Instant()>& clock,
                             std::chrono::milliseconds call_attention) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    auto title = invoke.text("title");
    if (!title) return std::unexpected(title.error());
    auto body = invoke.text("body");
    if (!body) return std::unexpected(body.error());
    auto tag = invoke.text_or_null("tag");
    if (!tag) return std::unexpected(tag.error());
    auto silent = invoke.boolean("silent");
    if (!silent) return std::unexpected(silent.error());
    auto message = invoke.text_or_null("message");
    if (!message) return std::unexpected(message.error());
    // Only a message id of digits is one; any other is ignored.
    std::optional<std::string> message_id;
    if (*message && !message->value().empty() &&
        std::ranges::all_of(message->value(), [](char c) { return c >= '0' && c <= '9'; }))
        message_id = message->value();
    return [id = *id, title = *title, body = *body, tag = *tag, silent = *silent, message_id, window, clock,
            call_attention](const lib::AppContext&, const Invoke& call) {
        if (!token_shaped(id)) return call.responder.reject(std::string(not_this_pages));
        // A push or an earlier show has shown this message, or is showing it: done, with nothing posted, counted
        // or rung. The message is taken here, before the post, so that a second show of it on its way at once
        // posts nothing; a show that posts nothing gives it back.
        if (message_id && !push::note_message(*message_id)) return call.responder.resolve(nullptr);
        if (!window->admit(clock())) {
            if (message_id) push::forget_message(*message_id);
            return call.responder.reject("too many notifications");
        }
        request_attention(id, call_attention);
        notify_center::NotificationPost post{.identifier = id,
                                             .title = cut(title, title_characters),
                                             .body = cut(body, body_characters),
                                             .thread = std::nullopt,
                                             .category = std::nullopt,
                                             .silent = silent,
                                             .lifetime = std::nullopt};
        // A tag that is no token only loses its grouping; the notification still shows.
        if (tag && token_shaped(*tag)) post.thread = *tag;
        // The page's promise waits for the service, the main loop does not.
        notify_center::post(post, [responder = call.responder, message_id](std::expected<void, std::string> posted) {
            if (posted) return responder.resolve(nullptr);
            if (message_id) push::forget_message(*message_id);
            responder.reject(posted.error());
        });
    };
}

lib::ArgumentsRead read_close(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    return [id = *id](const lib::AppContext&, const Invoke& call) {
        if (token_shaped(id)) {
            notify_center::remove_notification(id);
            cancel_attention_for(id);
        }
        call.responder.resolve(nullptr);
    };
}

lib::ArgumentsRead read_badge(const Invoke& invoke) {
    auto title = invoke.text_or_null("title");
    if (!title) return std::unexpected(title.error());
    auto count = invoke.whole_or_null("count");
    if (!count) return std::unexpected(count.error());
    return [title = *title, count = *count](const lib::AppContext&, const Invoke& call) {
        unsigned shown = count   ? static_cast<unsigned>(std::min<uint64_t>(*count, max_badge))
                         : title ? badge_from_title(*title)
                                 : 0;
        set_dock_badge(shown);
        call.responder.resolve(nullptr);
    };
}

lib::ArgumentsRead read_clear(const Invoke& invoke) {
    auto tag = invoke.text_or_null("tag");
    if (!tag) return std::unexpected(tag.error());
    return [tag = *tag](const lib::AppContext&, const Invoke& call) {
        if (!tag) {
            // At logout: a ringing call ends too.
            call_notice::stop(std::nullopt, std::nullopt);
            notify_center::clear_delivered(std::nullopt);
        } else if (token_shaped(*tag)) {
            cancel_attention_for(*tag);
            notify_center::clear_delivered(*tag);
        }
        call.responder.resolve(nullptr);
    };
}

}  // namespace

bool token(std::string_view text) {
    return std::ranges::any_of(text, [](char byte) { return !token_byte(static_cast<unsigned char>(byte)); });
}

bool token_shaped(std::string_view text) { return !text.empty() && text.size() <= max_token_bytes && !token(text); }

AttentionKind attention_kind(std::string_view id) {
    if (id.size() >= 5 && id.starts_with("call-")) return AttentionKind::call;
    if (id.starts_with("msg-")) return AttentionKind::message;
    return AttentionKind::none;
}

unsigned badge_from_title(std::string_view title) {
    if (!title.starts_with('(')) return 0;
    size_t digits = 0;
    unsigned long long count = 0;
    while (1 + digits < title.size() && title[1 + digits] >= '0' && title[1 + digits] <= '9') {
        count = count * 10 + static_cast<unsigned>(title[1 + digits] - '0');
        if (++digits > 9) return 0;
    }
    if (digits == 0 || 1 + digits >= title.size() || title[1 + digits] != ')') return 0;
    auto after = first_code_point(title.substr(2 + digits));
    if (!after || !white_space(*after)) return 0;
    return static_cast<unsigned>(std::min<unsigned long long>(count, max_badge));
}

std::string cut(std::string_view text, size_t characters) {
    size_t seen = 0;
    for (size_t at = 0; at < text.size(); ++at) {
        if (continuation(static_cast<unsigned char>(text[at]))) continue;
        if (seen == characters) return std::string(text.substr(0, at));
        ++seen;
    }
    return std::string(text);
}

bool RateWindow::admit(Instant now) {
    std::scoped_lock hold(m_lock);
    while (!m_admitted.empty() && m_admitted.front() < now && now - m_admitted.front() >= span) m_admitted.pop_front();
    if (m_admitted.size() >= max_shows) return false;
    m_admitted.push_back(now);
    return true;
}

void set_dock_badge(unsigned count) {
    badge = count;
    if (auto center = notify_center::center()) center->set_launcher_count(count);
}

void set_app(shell::App* app) { the_app = app; }

shell::App* app() { return the_app; }

void cancel_attention(std::optional<std::string_view> tag) {
    Attention& state = attention();
    {
        std::scoped_lock hold(state.lock);
        if (!state.id || (tag && !notify_tags::in_tag(*state.id, *tag))) return;
        state.id.reset();
        state.due.reset();
    }
    set_urgent(false);
}

void cancel_attention_for(std::string_view id) {
    if (attention_kind(id) != AttentionKind::call) return;
    (void)shell::run_on_main([tag = std::string(id)] { cancel_attention(tag); });
}

std::optional<std::string> kept_attention() {
    Attention& state = attention();
    std::scoped_lock hold(state.lock);
    return state.id;
}

void stop_attention_timer() {
    Attention& state = attention();
    std::shared_ptr<boost::asio::steady_timer> timer;
    {
        std::scoped_lock hold(state.lock);
        state.stopping = true;
        timer = std::move(state.timer);
    }
    cancel_timer(std::move(timer));
}

std::optional<std::string> click_script(std::string_view identifier) {
    if (!token_shaped(identifier)) return std::nullopt;
    return "window.__murmurlyNotify && window.__murmurlyNotify.click(" + nlohmann::json(identifier).dump() + ")";
}

void clicked(const std::string& identifier) {
    if (the_app == nullptr) return;
    lib::show_main_window(*the_app);
    shell::Window* main = the_app->window("main");
    std::optional<std::string> script = click_script(identifier);
    if (main != nullptr && script) main->evaluate_script(*script);
}

unsigned dock_badge() { return badge; }

void register_page_commands(std::function<RateWindow::Instant()> clock, std::chrono::milliseconds call_attention) {
    auto window = std::make_shared<RateWindow>();
    // Only the main window's page posts notifications; other windows are told so, or for the commands
    // that never fail, answered as if done.
    lib::register_command("notify_permission", {.read = read_permission});
    lib::register_command(
        "notify_show", {.read = [window, clock, call_attention](
                                    const Invoke& invoke) { return read_show(invoke, window, clock, call_attention); },
                        .guard = lib::Guard::main_window,
                        .refusal = std::string(not_this_pages)});
    lib::register_command("notify_close", {.read = read_close, .guard = lib::Guard::main_window});
    lib::register_command("notify_badge", {.read = read_badge, .guard = lib::Guard::main_window});
    lib::register_command("notify_clear", {.read = read_clear, .guard = lib::Guard::main_window});
}

}  // namespace notify
