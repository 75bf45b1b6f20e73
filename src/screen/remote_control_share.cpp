#include "screen/remote_control_share.hpp"

#include "base/runtime.hpp"
#include "lk-client/webrtc.hpp"

#include <libpsl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace remote_control_share {

namespace asio = boost::asio;

namespace {

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

bool is_local(std::string_view host) { return host == "localhost" || host == "127.0.0.1" || host == "[::1]"; }

// A registered name of letters, digits, "-" and "." only, or a bracketed IPv6 literal: no percent
// escapes (an encoded dot would hide a label), nothing outside ASCII.
bool host_characters_only(std::string_view host) {
    if (host.starts_with('[')) {
        return host.size() > 2 && host.ends_with(']') &&
               std::all_of(host.begin() + 1, host.end() - 1,
                           [](unsigned char c) { return std::isxdigit(c) || c == ':' || c == '.'; });
    }
    return !host.empty() && std::all_of(host.begin(), host.end(),
                                        [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '.'; });
}

// The last two dot-separated labels, right to left; fewer when there are fewer.
std::vector<std::string_view> last_two_labels(std::string_view host) {
    std::vector<std::string_view> labels;
    while (labels.size() < 2) {
        const size_t dot = host.rfind('.');
        if (dot == std::string_view::npos) {
            labels.push_back(host);
            break;
        }
        labels.push_back(host.substr(dot + 1));
        host = host.substr(0, dot);
    }
    return labels;
}

bool same_site(std::string_view host, std::string_view page_host) {
    const std::string a = lower(host);
    const std::string b = lower(page_host);
    if (a.empty() || b.empty()) return false;
    if (a == b) return true;
    const auto mine = last_two_labels(a);
    const auto page = last_two_labels(b);
    if (mine.size() != 2 || mine != page) return false;
    // "co.uk" or "github.io" is shared by strangers: never a parent that two hosts may share.
    const std::string parent = std::string(mine[1]) + "." + std::string(mine[0]);
    return !psl_is_public_suffix(psl_builtin(), parent.c_str());
}

bool token_is_valid(std::string_view token) {
    return !token.empty() && std::all_of(token.begin(), token.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.';
    });
}

// The shares whose capture started, for the program's end; once it has come, no capture starts.
struct Shares {
    std::mutex lock;
    bool ended = false;
    std::vector<std::weak_ptr<ScreenShare>> started;
};

Shares& shares() {
    // Never destroyed: a share may still start or stop on a thread of the run time at the process's end.
    static auto* instance = new Shares;
    return *instance;
}

// The capture's thread joined, then the frame side closed; once per share.
void stop_frames(ScreenShare& share) {
    share.ticker_aborted->store(true);
    std::call_once(*share.frames_stopped, [&share] {
        if (share.capture) share.capture->stop();
        remote_control_capture::stop(*share.state);
    });
}

}  // namespace

std::optional<std::string> signal_url(std::string_view url, std::string_view token, std::string_view page_host) {
    if (!token_is_valid(token)) return std::nullopt;
    // Parsed once; the address is built from this parse's parts alone.
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || !parsed->has_authority()) return std::nullopt;
    const boost::urls::url_view& view = *parsed;
    const std::string_view scheme = view.scheme();
    if (view.has_userinfo()) return std::nullopt;
    const std::string_view host = view.encoded_host();
    if (!host_characters_only(host)) return std::nullopt;
    // A port is digits only; anything else after the last ":" would have been part of the host.
    const std::string_view port = view.port();
    // The authority ends at "/", "?", "#" or the end; Boost.URL ends a port at its last digit and would
    // take "wss://host:44x/" as port 44 and a path of "x/".
    const std::string_view path_start = view.encoded_path();
    if (!path_start.empty() && path_start.front() != '/') return std::nullopt;
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); })) return std::nullopt;
    if (scheme == "ws") {
        if (!is_local(host)) return std::nullopt;
    } else if (scheme == "wss") {
        if (!same_site(host, page_host)) return std::nullopt;
    } else {
        return std::nullopt;
    }
    std::string base = std::string(scheme) + "://" + std::string(view.encoded_authority());
    std::string_view path = view.encoded_path();
    while (path.ends_with('/')) path.remove_suffix(1);
    base += path;
    if (!base.ends_with("/rtc")) base += "/rtc";
    return base + "?access_token=" + std::string(token) + "&auto_subscribe=0";
}

asio::awaitable<std::expected<std::shared_ptr<ScreenShare>, std::string>> start_share(
    std::string url, uint32_t display_id, remote_control_convert::Size send_size, std::function<void()> on_ended,
    std::shared_ptr<remote_control_capture::FrameChannel> frames, std::shared_ptr<std::atomic<bool>> key_frame_wanted,
    Makers makers) {
    auto published =
        co_await remote_control_publish::publish_screen(std::move(url), send_size, frames, key_frame_wanted, on_ended);
    if (!published) co_return std::unexpected(published.error());
    auto share = std::make_shared<ScreenShare>();
    share->publish = std::move(*published);
    share->state =
        std::make_shared<remote_control_capture::CaptureState>(frames, key_frame_wanted, on_ended, makers.encoder);
    std::expected<void, std::string> started;
    {
        // Under the lock that the program's end takes: a capture starts before the end and is stopped by it,
        // or never.
        std::lock_guard hold(shares().lock);
        if (shares().ended) {
            started = std::unexpected(std::string("the program is ending"));
        } else if (auto capture = makers.capture({.display_id = display_id})) {
            share->capture = std::move(*capture);
            started = share->capture->start(
                [state = share->state](const platform::capture::Frame& frame) {
                    remote_control_capture::on_frame(*state, frame);
                },
                [on_ended](const std::string&) { on_ended(); });
            if (started) {
                std::erase_if(shares().started,
                              [](const std::weak_ptr<ScreenShare>& known) { return known.expired(); });
                shares().started.push_back(share);
            }
        } else {
            started = std::unexpected(capture.error());
        }
    }
    if (!started) {
        stop_frames(*share);
        co_await remote_control_publish::close_room(share->publish);
        co_return std::unexpected(started.error());
    }
    asio::co_spawn(runtime::io(), remote_control_capture::still_frame_ticker(share->state, share->ticker_aborted),
                   asio::detached);
    co_return share;
}

void stop_share(std::shared_ptr<ScreenShare> share, std::function<void()> done) {
    share->ticker_aborted->store(true);
    // From now on the room's end is this stop's doing, not a reason to end control.
    share->publish.aborted->store(true);
    // Joining the capture thread waits, so it happens on the blocking pool, never in the caller.
    runtime::post_blocking([share = std::move(share), done = std::move(done)]() mutable {
        stop_frames(*share);
        asio::co_spawn(
            runtime::io(),
            [share = std::move(share), done = std::move(done)]() -> asio::awaitable<void> {
                co_await remote_control_publish::close_room(share->publish);
                if (done) done();
            },
            asio::detached);
    });
}

void shut_down() {
    std::vector<std::shared_ptr<ScreenShare>> running;
    {
        std::lock_guard hold(shares().lock);
        shares().ended = true;
        for (const auto& known : shares().started)
            if (auto share = known.lock()) running.push_back(std::move(share));
        shares().started.clear();
    }
    for (const auto& share : running) {
        // The room's end that follows is this end's doing, not a reason to end control.
        share->publish.aborted->store(true);
        stop_frames(*share);
    }
    // The rooms' media pipelines, those of shares still joining too.
    lk_client::webrtc::shut_down();
}

}  // namespace remote_control_share
