#pragma once
// Pairing this machine with the agent service and keeping its device token in the secret store. The
// token never reaches the page and is never logged. Any thread; the finish, the unpairing and the token
// read block on the store and the network, so page commands run them off the main loop.

#include "claude/proto/claude_proto_fwd.hpp"
#include "base/clocks.hpp"
#include "net/http.hpp"
#include "platform/keychain.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace claude_pair {

// The secret-store service of the device token; the account is the backend origin.
inline constexpr std::string_view keychain_service = "app.murmurly.claude-device";
// Every device token the service issues begins with this; shared with the service.
inline constexpr std::string_view device_token_prefix = "mmd-";

// The store the token lives in, handed in by the agent plugin at setup (tests hand in theirs). Without one
// no token is read or kept.
void setup(std::shared_ptr<platform::keychain::Keychain> keychain);

// The challenge (S256 of the secret) and the computer's name, for the page to submit.
struct PairingBegin {
    std::string challenge;
    std::string name;
};
// Makes a fresh secret and keeps it as the pending pairing, replacing an earlier one; "failed" when the
// random source fails (the earlier pending pairing then stays).
std::expected<PairingBegin, std::string> make_pairing_secret(const clocks::Clock& clock = clocks::real());

// base64url without padding of the SHA-256 of the secret's text.
std::string challenge_of(std::string_view secret);

// What the pairing and the unpairing ask of the running link and of the page; each may be empty.
struct LinkHooks {
    std::function<void()> post_status;       // post the agent status to the page
    std::function<void()> reset_link_state;  // drop what the link holds for sending
    std::function<void()> clear_primary;     // clear the primary flag
    std::function<void()> stop_all_turns;    // ask every running turn to stop
};

// The page's pairing finish with the one-time code, for a backend origin the caller guard gave:
// success, or "expired", "off", "failed", or "refused" for an origin the token may not travel to.
std::expected<void, std::string> finish_pairing(const std::string& origin, std::string_view code,
                                                const LinkHooks& hooks, const clocks::Clock& clock = clocks::real());

// The unpairing: stops the link's work, asks the service to forget the device (best effort), forgets
// the token and the ids, and sets the kept `off` to `off`. Always completes; "failed" when claude.json
// could not be saved.
std::expected<void, std::string> unlink(const std::string& origin, bool off, const LinkHooks& hooks);

// The device token kept for an origin; the answer (also none) is cached until a store or a forget.
std::optional<std::string> device_token(const std::string& origin);

// Keeps the reply's token and ids; true when the store holds the token afterwards.
bool store_device_token(const std::string& origin, const claude_proto::AgentToken& reply);

// Deletes the token, zeroes the ids and sets the kept `off` to `off`; false when that change could not be
// saved.
bool forget_device(const std::string& origin, bool off);

// A token the service could have issued: at least 4 bytes, UTF-8, with the prefix.
bool is_device_token(std::string_view token);

// Requests of the pairing and the unpairing: each bounded to 20 s in all.
struct HttpClient {
    std::chrono::milliseconds timeout{20000};
    std::expected<net::HttpResponse, std::string> send(net::HttpRequest request) const;
};
std::expected<HttpClient, std::string> http_client();

platform::keychain::Query device_token_keychain_query(const std::string& origin);

// Wall-clock time in whole Unix seconds; 0 before 1970.
uint64_t unix_now_s(const clocks::Clock& clock = clocks::real());

// The pairing-begun stamp (Unix seconds of the last begin, 0 = none): set after a successful begin,
// cleared by every finish.
void stamp_pairing_begun(uint64_t unix_s);
uint64_t pairing_begun_s();

}  // namespace claude_pair
