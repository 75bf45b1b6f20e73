/*
 * Carries one allow request from registration to reply: the state hands out a serial, the
 * permission ask and the dialog run under it, and finish_consent has the last word on the grant.
 * Once a serial exists, each return goes through end_session_if_generation or finish_consent. The
 * page and the main display are read before the dialog, and both can be read again after it,
 * because the person may take long to answer. Concurrent calls share only ask_open in this code;
 * everything else lives in the coroutine or in the state.
 */
#include "screen/remote_control_consent.hpp"

#include "base/utf8.hpp"
#include "lib/texts.hpp"
#include "screen/remote_control_panel.hpp"
#include "screen/remote_control_state.hpp"
#include "screen/screen_control.hpp"

#include <atomic>
#include <sys/random.h>
#include <unicode/uchar.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace remote_control_consent {

namespace {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

constexpr std::string_view not_call_page = "not this page's call";
constexpr std::string_view cannot_control = "this Mac cannot be controlled now";

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// One ask is open across all windows; a failed ask never leaves it set.
std::atomic<bool> ask_open{false};

// Clears the flag on every way out of ask_permission, an exception from the ask included.
struct AskFlag {
    ~AskFlag() { ask_open.store(false); }
};

class NoPrompts final : public PermissionUi {
public:
    explicit NoPrompts(std::shared_ptr<platform::screen::Platform> platform) : m_platform(std::move(platform)) {}
    // The serial goes unused, since this ask opens nothing that would have to be tied to a
    // consent.
    std::expected<remote_control::Availability, std::string> ask(uint64_t) override {
        return screen_control::availability(*m_platform);
    }

private:
    std::shared_ptr<platform::screen::Platform> m_platform;
};

using MainDisplay = std::pair<uint32_t, remote_control_state::Bounds>;

// The main display when the machine is available and the display has a size.
std::optional<MainDisplay> main_display(platform::screen::Platform& platform) {
    if (!screen_control::availability(platform).available) return std::nullopt;
    const std::vector<platform::screen::ActiveDisplay> displays = platform.displays();
    // The first entry counts as the main display. A side of zero is refused because the
    // controller's positions are fractions of the display.
    if (displays.empty() || displays.front().width == 0 || displays.front().height == 0) return std::nullopt;
    const platform::screen::ActiveDisplay& main = displays.front();
    return MainDisplay{main.id, {main.x, main.y, main.width, main.height}};
}

using AnswerChannel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code, bool)>;

// The dialog's answer: sent once; a dialog that drops it without answering counts as not allowed.
struct Answer {
    std::shared_ptr<AnswerChannel> channel;
    std::atomic<bool> sent{false};
    void send(bool allowed) {
        // The exchange lets the first answer through and turns later ones into nothing: after a
        // yes, the destructor's no is not sent.
        if (!sent.exchange(true)) channel->try_send(boost::system::error_code{}, allowed);
    }
    // Runs when the last callback holding this object is gone, so the waiting coroutine wakes even
    // if nobody chose.
    ~Answer() { send(false); }
};

}  // namespace

std::string replace_name(std::string_view text, std::string_view name) {
    std::string out;
    for (size_t at = 0; at < text.size();) {
        if (text.substr(at).starts_with("{name}")) {
            out += name;
            // Skips the 6 bytes of "{name}". The inserted name is not scanned again, so a name
            // that itself contains "{name}" stays as it is.
            at += 6;
        } else {
            out += text[at++];
        }
    }
    return out;
}

std::string clean_name(std::string_view name) {
    std::string out;
    size_t kept = 0;
    // The limit counts kept code points, not bytes: 100 characters of four bytes each give 400
    // bytes, and dropped ones do not count.
    for (size_t at = 0; at < name.size() && kept < 100;) {
        const utf8::Decoded decoded = utf8::decode_at(name, at);
        at += decoded.length;
        if (!decoded.ok) continue;
        const char32_t code = decoded.code;
        if (code < 32 || (code >= 127 && code <= 159)) continue;
        // This class also holds the zero-width joiner, so an emoji built with it falls apart into
        // its single signs.
        if (u_charType(static_cast<UChar32>(code)) == U_FORMAT_CHAR) continue;
        utf8::append(out, code);
        ++kept;
    }
    return out;
}

std::string pick_lang(std::string_view lang) {
    // Only the first two bytes decide: "de-AT" and "DE" both give "de". The boundary check keeps
    // half a character out of the comparison.
    if (lang.size() >= 2 && utf8::is_char_boundary(lang, 2)) {
        const std::string code = {utf8::ascii_lower(lang[0]), utf8::ascii_lower(lang[1])};
        if (code == "ru" || code == "en" || code == "fr" || code == "de") return code;
    }
    return std::string(lib::ui_language());
}

std::shared_ptr<PermissionUi> no_prompts(std::shared_ptr<platform::screen::Platform> platform) {
    return std::make_shared<NoPrompts>(std::move(platform));
}

std::expected<remote_control::Availability, std::string> ask_permission(PermissionUi& ui, uint64_t serial) {
    if (ask_open.exchange(true)) return fail("a macOS permission request is already open");
    // Must come after the exchange has succeeded; built earlier, it would clear the flag of the
    // ask that is already open.
    AskFlag clear;
    // The consent may have ended since it was registered, and then no prompt should appear.
    if (!remote_control_state::consent_pending(serial)) return fail("control request cancelled");
    return ui.ask(serial);
}

// The parameters are taken by value because the coroutine still uses them after it has been
// suspended at the dialog.
boost::asio::awaitable<Reply> allow(Deps deps, std::string label, std::optional<std::string> page,
                                    remote_control::Request::Allow request) {
    if (!page) co_return fail(not_call_page);
    if (!remote_control::binding_is_valid(request.binding)) co_return fail("invalid binding");
    // Registered before anything is shown, so a competing request is refused without a prompt or a
    // dialog.
    const std::optional<uint64_t> serial = remote_control_state::register_consent(request.binding, label, *page);
    if (!serial) co_return fail("another grant or consent is active");

    const auto asked = ask_permission(*deps.permissions, *serial);
    if (!asked) {
        remote_control_state::end_session_if_generation(*serial);
        co_return std::unexpected(asked.error());
    }
    if (!asked->available) {
        remote_control_state::end_session_if_generation(*serial);
        // A missing permission is a normal reply that names it; other obstacles come back as an
        // error text.
        if (asked->permission) co_return remote_control::allow_permission_reply(*asked->permission);
        co_return fail(cannot_control);
    }
    std::array<unsigned char, 32> random{};
    // A short read counts as failure, so a token is never made from the array's initial zeros.
    const bool drawn = getrandom(random.data(), random.size(), 0) == static_cast<ssize_t>(random.size());
    const std::optional<MainDisplay> remembered = main_display(*deps.platform);
    if (!drawn || !remembered) {
        remote_control_state::end_session_if_generation(*serial);
        co_return fail(cannot_control);
    }
    const std::string token = screen_control::hex_lower(random);
    const std::string name = clean_name(request.name);
    const std::string lang = pick_lang(request.lang);

    bool allowed = false;
    const std::optional<std::string> asking = deps.dialogs->page_url(label);
    // The window may have navigated during the permission ask. In that case no dialog opens, and
    // the flow goes on to finish_consent with a refusal.
    if (asking && screen_control::call_page(deps.frontend_url, label, *asking) == page) {
        // Room for one answer lets the dialog reply before async_receive has started; the value
        // waits in the channel.
        auto channel = std::make_shared<AnswerChannel>(co_await boost::asio::this_coro::executor, 1);
        auto answer = std::make_shared<Answer>();
        answer->channel = channel;
        platform::control_consent::Ask ask{label,
                                           *serial,
                                           std::string(lib::tr_in("screen.consent.title", lang)),
                                           replace_name(lib::tr_in("screen.consent.text", lang), name),
                                           std::string(lib::tr_in("screen.consent.deny", lang)),
                                           std::string(lib::tr_in("screen.consent.allow", lang)),
                                           std::string(lib::tr_in("screen.consent.waits", lang)),
                                           std::string(lib::tr_in("screen.consent.how", lang)),
                                           std::string(lib::tr_in("screen.consent.refused", lang))};
        const uint64_t asked_serial = *serial;
        // Both callbacks own what they need, a copied serial and a share of the answer, so neither
        // refers to this coroutine's frame.
        deps.dialogs->present(
            std::move(ask), [asked_serial] { return remote_control_state::consent_pending(asked_serial); },
            [answer](bool yes) { answer->send(yes); });
        // Gives up this coroutine's share before waiting. If it were kept, a dialog that dropped
        // its callback would not trigger the destructor, and the receive below would wait forever.
        answer.reset();
        auto [error, yes] = co_await channel->async_receive(boost::asio::as_tuple(boost::asio::use_awaitable));
        allowed = !error && yes;
    }

    const std::optional<std::string> now_at = deps.dialogs->page_url(label);
    // Stricter than the check before the dialog: the window's address must also equal the page
    // exactly.
    const bool changed =
        !now_at || screen_control::call_page(deps.frontend_url, label, *now_at) != page || *now_at != *page;
    remote_control_state::ConsentOutcome outcome{
        *serial, request.binding, label, *page, allowed && !changed, token, remembered->first, remembered->second};
    auto platform = deps.platform;
    // Called for a refusal too, so the state hears of either result. The function passed along
    // reads the main display afresh, for comparison with the one remembered before the dialog.
    if (!remote_control_state::finish_consent(outcome, [platform] { return main_display(*platform); })) {
        remote_control_state::refresh_ui();
        co_return remote_control::allow_declined_reply();
    }
    // Reached only once the state has accepted the grant, so a declined request shows no panel.
    if (deps.panels)
        remote_control_panel::show_panel(*deps.panels, remote_control_panel::request_for(token, name, lang));
    co_return remote_control::allow_granted_reply(token);
}

}  // namespace remote_control_consent
