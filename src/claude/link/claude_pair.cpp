/*
 * Pairs this Mac with the service, keeps the resulting device token and forgets it again.
 * make_pairing_secret leaves a secret in memory and hands out its hash; finish_pairing later
 * trades that secret and the one-time code for a token, which goes to the Keychain and to a cache
 * in the host state. device_token answers from that cache and falls back to the Keychain, while
 * unlink undoes it all. The pending secret, the store pointer and the host state each have their
 * own lock, and none of these is held here during a network request or a Keychain call.
 */
#include "claude/link/claude_pair.hpp"

#include "claude/state/claude_host_state.hpp"
#include "claude/cli/claude_install_proc.hpp"
#include "claude/link/claude_link.hpp"
#include "lib/log.hpp"
#include "base/locked.hpp"
#include "base/utf8.hpp"
#include "platform/base64.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <mutex>

namespace claude_pair {
namespace {

using platform::keychain::Keychain;

// 32 random bytes become 43 characters of unpadded base64.
constexpr size_t secret_bytes = 32;
constexpr size_t max_code_bytes = 256;
// Reaching this age already counts as expired, so a finish at exactly 120 seconds is turned down.
constexpr auto pairing_life = std::chrono::seconds(120);
// The reply is a few ids and a token; anything much larger is not the service speaking.
constexpr size_t max_reply_bytes = 64 * 1024;

// The start is a steady-clock time, so setting the computer's clock neither extends nor shortens a
// pairing.
struct Pending {
    std::string secret;
    std::chrono::steady_clock::time_point begun;
};

// Separate from the pending secret: the expiry check does not read it, and make_pairing_secret
// does not set it.
std::atomic<uint64_t> begun_stamp{0};

// The secret between the two pairing steps.
locked::Locked<std::optional<Pending>> lock_pending() {
    static auto* mutex = new std::mutex;  // never destroyed: pool threads finish pairings until the process ends
    static auto* pending = new std::optional<Pending>;
    return locked::Locked<std::optional<Pending>>(*mutex, *pending);
}

// The store handed in at setup; empty before it.
locked::Locked<std::shared_ptr<Keychain>> lock_keychain() {
    static auto* mutex = new std::mutex;  // never destroyed: pool threads read tokens until the process ends
    static auto* kept = new std::shared_ptr<Keychain>;
    return locked::Locked<std::shared_ptr<Keychain>>(*mutex, *kept);
}

// Copies the pointer under the lock and releases the lock on return. Callers can then block on the
// store without holding up others, and the store stays alive even if setup replaces it meanwhile.
std::shared_ptr<Keychain> keychain() { return *lock_keychain(); }

// URL-safe base64 without padding, as the pairing secret and its challenge travel.
std::string url_text(const unsigned char* bytes, size_t length) {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes), length),
                          base64::Alphabet::url_unpadded);
}

// getentropy hands out at most 256 bytes a call.
bool random_bytes(unsigned char* out, size_t length) {
    while (length > 0) {
        size_t piece = std::min<size_t>(length, 256);
        if (::getentropy(out, piece) != 0) return false;
        out += piece;
        length -= piece;
    }
    return true;
}

// Takes the secret out whatever its age, so each one serves a single finish attempt.
std::optional<Pending> take_pending(const clocks::Clock& clock) {
    auto pending = lock_pending();
    std::optional<Pending> taken = std::move(*pending);
    // Moving from an optional leaves it engaged with a moved-from value; without the reset a
    // second finish would find that.
    pending->reset();
    if (taken && clock.steady_now() - taken->begun >= pairing_life) taken.reset();
    return taken;
}

// The pending secret is consumed before anything else is checked, so after any error the page has
// to begin again with a new secret.
std::expected<void, std::string> finish_steps(const std::string& origin, std::string_view code,
                                              const clocks::Clock& clock) {
    std::optional<Pending> taken = take_pending(clock);
    if (!taken) return std::unexpected(std::string("expired"));
    if (code.empty() || code.size() > max_code_bytes) return std::unexpected(std::string("expired"));
    // The secret and, later, the token go only where the link itself would connect.
    if (!claude_link::may_carry_token(origin)) return std::unexpected(std::string("refused"));

    claude_proto::AgentTokenRequest body;
    body.set_code(std::string(code));
    body.set_secret(taken->secret);
    std::string encoded = body.SerializeAsString();
    taken.reset();

    auto client = http_client();
    if (!client) return std::unexpected(std::string("failed"));
    net::HttpRequest request;
    request.method = "POST";
    request.url = fmt::format("{}/api/v1/claude/device/token", origin);
    request.headers = {{"Content-Type", "application/x-protobuf"}, {"Accept", "application/x-protobuf"}};
    request.body = std::move(encoded);
    request.max_response_bytes = max_reply_bytes;
    auto response = client->send(std::move(request));
    if (!response) return std::unexpected(std::string("failed"));
    long status = response->status;
    // Must come before the 4xx range below, which would otherwise report "expired" for it.
    if (status == 404) return std::unexpected(std::string("off"));
    if (status >= 400 && status <= 499) return std::unexpected(std::string("expired"));
    if (status < 200 || status > 299) return std::unexpected(std::string("failed"));

    // A 2xx status alone is not enough: the body must decode, the token must have the expected
    // form, and the device id must not be 0, the value forget_device writes for no device.
    auto reply = claude_proto::decode<claude_proto::AgentToken>(response->body);
    if (!reply || !is_device_token(reply->token()) || reply->device_id() == 0)
        return std::unexpected(std::string("failed"));
    // The token is stored first and the kick comes last, so whoever the kick wakes finds the token
    // in place and the unlinked flag lowered.
    if (!store_device_token(origin, *reply)) return std::unexpected(std::string("failed"));
    claude_install_proc::clear_off();
    lib::log_line(fmt::format("claude: this Mac paired (device {})", reply->device_id()));
    claude_link::set_unlinked(false);
    claude_link::link_kick().notify();
    return {};
}

// Calling an empty std::function throws, and each hook may be empty.
void call(const std::function<void()>& hook) {
    if (hook) hook();
}

}  // namespace

// Has to run before the first device_token call: without a store that call caches "no token" for
// the origin, and setup does not touch the cache.
void setup(std::shared_ptr<Keychain> store) { *lock_keychain() = std::move(store); }

// Hashes the secret's base64 characters, the form in which finish_steps sends it, not the raw
// random bytes behind them.
std::string challenge_of(std::string_view secret) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    unsigned int length = 0;
    EVP_Digest(secret.data(), secret.size(), digest.data(), &length, EVP_sha256(), nullptr);
    return url_text(digest.data(), length);
}

std::expected<PairingBegin, std::string> make_pairing_secret(const clocks::Clock& clock) {
    std::array<unsigned char, secret_bytes> raw{};
    if (!random_bytes(raw.data(), raw.size())) return std::unexpected(std::string("failed"));
    std::string secret = url_text(raw.data(), raw.size());
    // Needs the secret's text, so it must be computed before the secret is moved into the pending
    // pairing.
    std::string challenge = challenge_of(secret);
    *lock_pending() = Pending{std::move(secret), clock.steady_now()};
    return PairingBegin{std::move(challenge), claude_link::computer_name()};
}

std::expected<void, std::string> finish_pairing(const std::string& origin, std::string_view code,
                                                const LinkHooks& hooks, const clocks::Clock& clock) {
    auto result = finish_steps(origin, code, clock);
    // Cleared on success and failure alike, and before the hook, so a status that reads
    // pairing_begun_s there sees no pairing under way.
    begun_stamp.store(0);
    call(hooks.post_status);
    return result;
}

// Local work is stopped before the request to the service, which may take until its timeout.
std::expected<void, std::string> unlink(const std::string& origin, bool off, const LinkHooks& hooks) {
    claude_link::set_unlinked(true);
    call(hooks.reset_link_state);
    call(hooks.clear_primary);
    claude_link::link_kick().notify();
    call(hooks.stop_all_turns);
    // Must be read before forget_device, after which the answer for this origin is none.
    std::optional<std::string> token = device_token(origin);
    auto client = http_client();
    if (client && token && claude_link::may_carry_token(origin)) {
        net::HttpRequest request;
        request.method = "DELETE";
        request.url = fmt::format("{}/api/v1/claude/device", origin);
        request.headers = {{"Authorization", fmt::format("Bearer {}", *token)}};
        request.max_response_bytes = max_reply_bytes;
        (void)client->send(std::move(request));  // best effort: the local forgetting happens regardless
    }
    bool saved = forget_device(origin, off);
    lib::log_line(off ? "claude: this Mac disconnected («Отключить»)" : "claude: this Mac unpaired at the sign-out");
    call(hooks.post_status);
    // Not saved, the switch would be gone after a restart: the person has to hear of it.
    if (!saved) return std::unexpected(std::string("failed"));
    return {};
}

// Applied both to the service's reply and to what the Keychain returns, so an item of another form
// reads as no token.
bool is_device_token(std::string_view token) {
    return token.size() >= 4 && token.starts_with(device_token_prefix) && utf8::is_valid(token);
}

// The Keychain is read without the host state lock, so a store or a forget may run in between. The
// generation noted before the read shows this: if it was 3 and is now 4, the value read is not
// written over the newer cache entry.
std::optional<std::string> device_token(const std::string& origin) {
    uint64_t generation = 0;
    {
        auto state = claude_host_state::host_state_lock();
        if (state->token_cache && state->token_cache->origin == origin) return state->token_cache->token;
        generation = state->token_generation;
    }
    std::optional<std::string> token;
    if (auto store = keychain()) {
        auto found = store->copy(device_token_keychain_query(origin));
        if (found && is_device_token(*found)) token = std::move(*found);
    }
    auto state = claude_host_state::host_state_lock();
    if (state->token_generation != generation) {
        // A store or a forget ran during the read: what it left is newer than what was read.
        if (state->token_cache && state->token_cache->origin == origin) return state->token_cache->token;
        // The cache now holds nothing for this origin, so the value read is returned but not
        // cached.
        return token;
    }
    // The cache has one slot, so asking for another origin replaces the entry. A missing token is
    // cached too and spares further Keychain reads.
    state->token_cache = claude_host_state::TokenCache{origin, token};
    return token;
}

bool store_device_token(const std::string& origin, const claude_proto::AgentToken& reply) {
    auto query = device_token_keychain_query(origin);
    auto store = keychain();
    int status = store ? store->add(query, reply.token()) : platform::keychain::not_available;
    // Pairing again for the same origin finds the earlier item, whose token is then replaced.
    if (status == platform::keychain::duplicate_item) status = store->update(query, reply.token());
    if (status != platform::keychain::ok) {
        lib::log_line(fmt::format("claude: the device token not kept in the Keychain (OSStatus {})", status));
        return false;
    }
    {
        auto state = claude_host_state::host_state_lock();
        state->token_cache = claude_host_state::TokenCache{origin, reply.token()};
        // Raised under the same lock as the cache write, so a device_token read in flight sees
        // both changes or neither.
        ++state->token_generation;
    }
    claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        kept.device_id = reply.device_id();
        kept.org_id = reply.org_id();
        kept.user_id = reply.user_id();
    });
    return true;
}

// Caches an explicit "no token" for the origin, so later device_token calls answer without going
// back to the Keychain.
bool forget_device(const std::string& origin, bool off) {
    if (auto store = keychain()) (void)store->remove(device_token_keychain_query(origin));
    {
        auto state = claude_host_state::host_state_lock();
        state->token_cache = claude_host_state::TokenCache{origin, std::nullopt};
        ++state->token_generation;
    }
    return claude_host_state::change_kept([&](claude_host_state::Kept& kept) {
        kept.device_id = 0;
        kept.org_id = 0;
        kept.user_id = 0;
        kept.off = off;
    });
}

std::expected<net::HttpResponse, std::string> HttpClient::send(net::HttpRequest request) const {
    // Replaces whatever timeout the caller put into the request.
    request.timeout = timeout;
    return net::request(request);
}

std::expected<HttpClient, std::string> http_client() { return HttpClient{}; }

platform::keychain::Query device_token_keychain_query(const std::string& origin) {
    return {std::string(keychain_service), origin};
}

// Rounds down: 1999 ms after the epoch gives 1.
uint64_t unix_now_s(const clocks::Clock& clock) {
    auto since = clock.system_now().time_since_epoch();
    if (since.count() < 0) return 0;
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
}

void stamp_pairing_begun(uint64_t unix_s) { begun_stamp.store(unix_s); }
uint64_t pairing_begun_s() { return begun_stamp.load(); }

}  // namespace claude_pair
