#include "claude/link/claude_link.hpp"

#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_pair.hpp"
#include "platform/system.hpp"
#include "base/origin.hpp"
#include "base/utf8.hpp"
#include "claude/zephyn/zephyn_scope.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace claude_link {
namespace {

constexpr size_t max_name_chars = 80;

std::atomic<bool> unlinked_flag{false};

bool is_loopback_name(std::string_view host) {
    return host == "localhost" || host == "127.0.0.1" || host == "[::1]" ||
           (host.size() >= 10 && host.ends_with(".localhost"));
}

// The link's own origin for a backend origin: https becomes wss, plain http is trusted only on this
// machine and becomes ws; anything else carries no link and no token.
std::optional<origin::Origin> target_of(std::string_view backend) {
    std::optional<origin::Origin> target = origin::of(backend);
    if (!target) return std::nullopt;
    if (target->scheme == "https") target->scheme = "wss";
    else if (target->scheme == "http" && is_loopback_name(target->host)) target->scheme = "ws";
    else return std::nullopt;
    return target;
}

bool is_control(char32_t code) { return code <= 0x1f || (code >= 0x7f && code <= 0x9f); }

// The text without trailing white space; empty when it holds nothing else.
std::string trim_end(std::string text) {
    std::string_view trimmed = utf8::trim(text);
    if (trimmed.empty()) return {};
    size_t end = static_cast<size_t>(trimmed.data() - text.data()) + trimmed.size();
    text.resize(end);
    return text;
}

}  // namespace

std::optional<std::string> link_url(std::string_view origin) {
    auto target = target_of(origin);
    if (!target) return std::nullopt;
    return origin::text(*target) + "/api/v1/claude/device/socket";
}

bool may_carry_token(std::string_view origin) { return target_of(origin).has_value(); }

std::optional<LinkPrep> prepare_connection(const lib::AppContext& context, const PrepSources& sources) {
    if (is_unlinked() || is_off()) return std::nullopt;
    auto origin = claude_host_state::backend_origin(context);
    if (!origin) return std::nullopt;
    auto url = link_url(*origin);
    if (!url) return std::nullopt;
    auto token = claude_pair::device_token(*origin);
    if (!token) return std::nullopt;
    cli_status_changed().store(false, std::memory_order_release);

    std::vector<uint64_t> turns = sources.turn_ids ? sources.turn_ids() : std::vector<uint64_t>{};
    std::sort(turns.begin(), turns.end());
    turns.erase(std::unique(turns.begin(), turns.end()), turns.end());

    uint64_t device = device_id();
    if (device == 0) return std::nullopt;

    LinkPrep prep;
    prep.origin = *origin;
    prep.url = *url;
    prep.token = std::move(*token);
    prep.hello.set_device_id(device);
    prep.hello.set_computer_name(computer_name());
    prep.hello.set_app_version(context.version);
    prep.hello.set_os(os_label());
    *prep.hello.mutable_cli() = sources.cli_status ? sources.cli_status() : cli_status_record(false, "");
    for (uint64_t turn : turns) prep.hello.add_running(turn);
    return prep;
}

std::string computer_name_of(std::string_view raw) {
    std::string text = std::string(utf8::trim(utf8::lossy(raw)));
    std::string kept;
    size_t chars = 0;
    for (size_t at = 0; at < text.size() && chars < max_name_chars;) {
        utf8::Decoded decoded = utf8::decode_at(text, at);
        if (!is_control(decoded.code)) {
            kept.append(text, at, decoded.length);
            ++chars;
        }
        at += decoded.length;
    }
    kept = trim_end(std::move(kept));
    return kept.empty() ? std::string("Mac") : kept;
}

std::string computer_name() { return computer_name_of(platform::system::computer_name()); }

std::string os_label() {
    // Never destroyed: every connection's hello reads it, on whatever thread, until the process ends.
    static const std::string* label = new std::string([] {
        std::string text = trim_end(platform::system::system_label());
        return text.empty() ? std::string("Linux") : text;
    }());
    return *label;
}

claude_proto::AgentCliStatus cli_status_record(bool found, std::string_view version) {
    claude_proto::AgentCliStatus status;
    status.set_found(found);
    if (found) status.set_version(std::string(version));
    status.set_sign_in(claude_host_state::host_state_lock()->kept.sign_in);
    status.set_local_tools(claude_host_state::local_tools_allowed());
    status.set_files(zephyn_scope::files_allowed());
    return status;
}

bool is_off() { return claude_host_state::host_state_lock()->kept.off; }

uint64_t device_id() { return claude_host_state::host_state_lock()->kept.device_id; }

bool is_unlinked() { return unlinked_flag.load(); }
void set_unlinked(bool unlinked) { unlinked_flag.store(unlinked); }

std::atomic<bool>& cli_status_changed() {
    static std::atomic<bool> changed{false};
    return changed;
}

kick::Kick& link_kick() {
    static auto* instance = new kick::Kick;  // never destroyed: the link's life waits on it until the process ends
    return *instance;
}

}  // namespace claude_link
