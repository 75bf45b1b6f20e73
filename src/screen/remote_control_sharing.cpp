/*
 * Carries out the page's requests to list displays, share one and switch the shared one. Sharing
 * checks the caller and the room's address, claims the grant so that it holds while the room and
 * the capture start, then commits the running share to the control state. Switching looks up that
 * committed share, redirects its capture and records the new display. The control state owns the
 * session, and it may end during a start or a switch, so both operations finish with a commit that
 * checks it again. Success answers with a fresh display list.
 */
#include "screen/remote_control_sharing.hpp"

#include "screen/remote_control_state.hpp"

#include <boost/url/parse.hpp>

#include <charconv>

namespace remote_control_sharing {

namespace {

using Reply = std::expected<nlohmann::ordered_json, std::string>;

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

std::optional<platform::screen::ActiveDisplay> find_display(platform::screen::Platform& platform, uint32_t id) {
    for (const auto& display : platform.displays())
        if (display.id == id) return display;
    return std::nullopt;
}

// A display id as the page writes it: decimal digits, after at most one "+", within 32 bits.
std::optional<uint32_t> display_id_of(std::string_view text) {
    // from_chars takes no plus sign itself, so one is dropped here: "+7" gives 7, while "++7",
    // "-7", "7 " and "4294967296" are refused.
    if (text.starts_with('+')) text.remove_prefix(1);
    uint32_t id = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), id);
    if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return id;
}

// The claim is released when the operation ends, whatever its outcome.
struct ClaimHold {
    // The destructor takes the state's lock, so a hold must not go out of scope while that lock is
    // held.
    remote_control_state::ShareClaim claim;
    ~ClaimHold() { remote_control_state::release_claim(claim); }
};

}  // namespace

nlohmann::ordered_json displays(platform::screen::Platform& platform) {
    std::vector<remote_control::DisplayEntry> entries;
    const std::vector<platform::screen::ActiveDisplay> found = platform.displays();
    // The limit of 16 counts accepted entries, not examined ones: with 20 displays of which the
    // first 3 have no size, displays 4 to 19 are listed.
    for (size_t at = 0; at < found.size() && entries.size() < 16; ++at) {
        if (found[at].width == 0 || found[at].height == 0) continue;
        entries.push_back({std::to_string(found[at].id), found[at].name, found[at].width, found[at].height});
    }
    std::optional<std::string> current;
    if (auto shared = remote_control_state::current_display()) current = std::to_string(*shared);
    return remote_control::displays_reply(entries, current);
}

boost::asio::awaitable<Reply> share(std::shared_ptr<platform::screen::Platform> platform,
                                    remote_control_share::Makers makers, Caller caller, std::string url,
                                    std::string token) {
    if (!caller.page) co_return fail("not this page's call");
    auto page = boost::urls::parse_uri(*caller.page);
    if (!page || !page->has_authority() || page->encoded_host().empty()) co_return fail("not this call's room");
    // The address is checked before the grant is claimed, so a refused room leaves the grant and
    // its lease untouched.
    const std::optional<std::string> room = remote_control_share::signal_url(url, token, page->encoded_host());
    if (!room) co_return fail("not this call's room");
    const std::optional<remote_control_state::ShareClaim> claim =
        remote_control_state::claim_grant_for_share(caller.label, *caller.page);
    if (!claim) co_return fail("no grant without a share");
    ClaimHold hold{*claim};
    // The grant names the display by id alone; it may have gone or lost its size since, so its
    // current entry is looked up.
    const std::optional<platform::screen::ActiveDisplay> display = find_display(*platform, claim->display_id);
    if (!display || display->width == 0 || display->height == 0) co_return fail("display unavailable");

    const uint64_t share_id = remote_control_state::next_share_id();
    // Shared between the end callback and the commit below: a share that ends before it is
    // committed leaves its mark here, and the commit then refuses it.
    auto ended = std::make_shared<std::atomic<bool>>(false);
    std::function<void()> on_ended = remote_control_state::on_share_ended(share_id, ended, makers.ended);
    auto frames = remote_control_capture::make_frame_channel();
    auto key_frame_wanted = std::make_shared<std::atomic<bool>>(true);
    const remote_control_convert::Size send_size = remote_control_convert::send_size(display->width, display->height);

    auto started = co_await remote_control_share::start_share(*room, display->id, send_size, on_ended, frames,
                                                              key_frame_wanted, std::move(makers));
    if (!started) co_return fail(started.error());
    // A refused commit also stops the share that was just started, so nothing is left to undo
    // here.
    if (!remote_control_state::commit_share(*claim, caller.label, *caller.page, {share_id, *started}, *ended))
        co_return fail("the grant ended while its share started");
    co_return displays(*platform);
}

boost::asio::awaitable<Reply> switch_display(std::shared_ptr<platform::screen::Platform> platform, Caller caller,
                                             std::string display) {
    if (!caller.page) co_return fail("not this page's call");
    const std::optional<uint32_t> parsed = display_id_of(display);
    if (!parsed) co_return fail("no such display");
    const uint32_t id = *parsed;
    const std::optional<platform::screen::ActiveDisplay> found = find_display(*platform, id);
    if (!found) co_return fail("no such display");
    if (found->width == 0 || found->height == 0) co_return fail("display unavailable");
    const std::optional<remote_control_state::RunningShare> running =
        remote_control_state::share_of_grant(caller.label, *caller.page);
    if (!running) co_return fail("no share to switch");
    {
        // One switch of a share at a time, in order.
        std::lock_guard switching(*running->share->switch_lock);
        if (!running->share->capture->switch_display(id)) co_return fail("display switch refused");
        // The share id is compared again, because control may have ended or another share may have
        // taken over since the lookup.
        if (!remote_control_state::commit_switch(caller.label, *caller.page, running->share_id, id))
            co_return fail("the grant ended while its share switched");
    }
    co_return displays(*platform);
}

}  // namespace remote_control_sharing
