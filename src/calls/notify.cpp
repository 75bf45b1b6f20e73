#include "calls/notify.hpp"

#include "calls/notify_center.hpp"
#include "calls/push.hpp"
#include "lib/invoke.hpp"

#include <atomic>
#include <expected>
#include <memory>

#include <algorithm>
#include <cstdint>
#include <optional>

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

using shell::Invoke;

constexpr std::string_view not_this_pages = "not this page's";

// Freedesktop notification services ask the person nothing: with one there, notifications are allowed.
std::string permission_word() { return notify_center::available() ? "granted" : "denied"; }

lib::ArgumentsRead read_permission(const Invoke& invoke) {
    auto request = invoke.boolean("request");
    if (!request) return std::unexpected(request.error());
    return [](const lib::AppContext&, const Invoke& call) {
        call.responder.resolve(lib::is_main_window(call) ? permission_word() : "denied");
    };
}

lib::ArgumentsRead read_show(const Invoke& invoke, const std::shared_ptr<RateWindow>& window,
                             const std::function<RateWindow::Instant()>& clock) {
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
    return [id = *id, title = *title, body = *body, tag = *tag, silent = *silent, message_id, window, clock](
               const lib::AppContext&, const Invoke& call) {
        if (!token_shaped(id)) return call.responder.reject(std::string(not_this_pages));
        // A push or an earlier show has shown this message: done, with nothing posted, counted or rung.
        if (message_id && push::seen_message(*message_id)) return call.responder.resolve(nullptr);
        if (!window->admit(clock())) return call.responder.reject("too many notifications");
        notify_center::NotificationPost post{.identifier = id,
                                             .title = cut(title, title_characters),
                                             .body = cut(body, body_characters),
                                             .thread = std::nullopt,
                                             .category = std::nullopt,
                                             .silent = silent};
        // A tag that is no token only loses its grouping; the notification still shows.
        if (tag && token_shaped(*tag)) post.thread = *tag;
        auto posted = notify_center::post(post);
        if (posted && message_id) push::remember_message(*message_id);
        if (posted) call.responder.resolve(nullptr);
        else call.responder.reject(posted.error());
    };
}

lib::ArgumentsRead read_close(const Invoke& invoke) {
    auto id = invoke.text("id");
    if (!id) return std::unexpected(id.error());
    return [id = *id](const lib::AppContext&, const Invoke& call) {
        if (token_shaped(id)) notify_center::remove_notification(id);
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
        if (!tag) notify_center::clear_delivered(std::nullopt);
        else if (token_shaped(*tag)) notify_center::clear_delivered(*tag);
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

void set_dock_badge(unsigned count) { badge = count; }

unsigned dock_badge() { return badge; }

void register_page_commands(std::function<RateWindow::Instant()> clock) {
    auto window = std::make_shared<RateWindow>();
    // Only the main window's page posts notifications; other windows are told so, or for the commands
    // that never fail, answered as if done.
    lib::register_command("notify_permission", {.read = read_permission});
    lib::register_command("notify_show",
                          {.read = [window, clock](const Invoke& invoke) { return read_show(invoke, window, clock); },
                           .guard = lib::Guard::main_window,
                           .refusal = std::string(not_this_pages)});
    lib::register_command("notify_close", {.read = read_close, .guard = lib::Guard::main_window});
    lib::register_command("notify_badge", {.read = read_badge, .guard = lib::Guard::main_window});
    lib::register_command("notify_clear", {.read = read_clear, .guard = lib::Guard::main_window});
}

}  // namespace notify
