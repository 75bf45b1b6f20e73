/*
 * Turns a page's navigation into a sign-in flow, and the callback address back into a code or an
 * error word. flow_of decides whether a navigation counts and begin_flow claims the single flow;
 * make_secrets and init_address then build the address to open. read_callback accepts an answer
 * only with the state that was sent out. The flow flag is the only state kept between calls here.
 */
#include "sso/sso_session.hpp"

#include "base/origin.hpp"
#include "base/utf8.hpp"
#include "lib/log.hpp"
#include "platform/base64.hpp"

#include <fmt/format.h>

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <boost/url/parse.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <span>

namespace sso_session {
namespace {

std::atomic<bool> flow_flag{false};

// URL-safe base64 without padding: the PKCE verifier, its challenge and the state.
std::string url_text(std::span<const unsigned char> bytes) {
    return base64::encode(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()),
                          base64::Alphabet::url_unpadded);
}

// N random bytes become text a third longer, rounded up: 32 bytes give 43 characters, 16 give 22.
template <size_t N>
std::optional<std::string> random_text() {
    std::array<unsigned char, N> bytes{};
    // RAND_bytes returns 1 only on success; on any other result the buffer must not be used as a
    // secret.
    if (RAND_bytes(bytes.data(), static_cast<int>(N)) != 1) return std::nullopt;
    return url_text(bytes);
}

// application/x-www-form-urlencoded: letters, digits and "*-._" stay, a space is "+", the rest %XX.
std::string form_encoded(std::string_view text) {
    std::string out;
    // Unsigned, because a negative char would be undefined for isalnum and a wrong index into hex.
    // "/" is 0x2F, so the digits are hex[2] and hex[15]: "%2F".
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace

// The first match decides, even when its value is empty. An address that does not parse looks the
// same as one without the key.
std::optional<std::string> query_value(std::string_view address, std::string_view key) {
    auto parsed = boost::urls::parse_uri_reference(address);
    if (!parsed) return std::nullopt;
    for (auto param : parsed->params()) {
        // params() decodes percent escapes; a "+" of the form encoding is a space.
        std::string name = param.key;
        std::ranges::replace(name, '+', ' ');
        if (name != key) continue;
        // "?org" without "=" counts as present and empty, unlike a missing key.
        if (!param.has_value) return std::string();
        std::string value = param.value;
        std::ranges::replace(value, '+', ' ');
        return value;
    }
    return std::nullopt;
}

std::expected<std::string, std::string> accepted_next(const std::optional<std::string>& next) {
    if (!next) return "/";
    // A browser reads "//host/x" as another host's address, not as a path.
    if (!next->starts_with('/') || next->starts_with("//")) return std::unexpected("not a path of this site");
    // The hand-over writes the address into a script as a JSON string, which only UTF-8 text can be.
    if (!utf8::is_valid(*next)) return std::unexpected("not UTF-8");
    // Browsers treat "\" like "/", so "/\host" would leave the site as "//host" does. The
    // parameter is unsigned so that UTF-8 bytes from 0x80 up are not negative and caught by the
    // test below 0x20.
    auto refused = [](unsigned char c) { return c == '\\' || c < 0x20 || c == 0x7f; };
    if (std::ranges::any_of(*next, refused)) return std::unexpected("a backslash or a control character");
    // "/a?b=1#c" becomes "/a?b=1"; without a "#", find gives npos and substr keeps the whole text.
    return next->substr(0, next->find('#'));
}

std::optional<Flow> flow_of(std::string_view label, std::string_view current, std::string_view target,
                            bool loopback_http) {
    if (label != "main") return std::nullopt;
    auto parsed = boost::urls::parse_uri(target);
    if (!parsed || parsed->path() != init_path) return std::nullopt;
    auto target_origin = origin::of(target);
    auto current_origin = origin::of(current);
    if (!target_origin || !current_origin || *target_origin != *current_origin) return std::nullopt;
    bool loopback =
        target_origin->host == "127.0.0.1" || target_origin->host == "localhost" || target_origin->host == "[::1]";
    bool secure = target_origin->scheme == "https" || (loopback_http && loopback && target_origin->scheme == "http");
    if (!secure) return std::nullopt;
    if (query_value(target, "reauth") == "1") return std::nullopt;
    auto next = accepted_next(query_value(target, "next"));
    // A refused "next" costs only the return path: the sign-in still starts, with "/".
    if (!next) lib::log_line(fmt::format("sign-in: the page's next refused ({}); the page returns to /", next.error()));
    return Flow{origin::text(*target_origin), next.value_or("/"), query_value(target, "org"),
                query_value(target, "workspace")};
}

// exchange returns the old value and sets the flag in one step, so of two threads calling together
// only one gets true. Each true needs an end_flow on every way out, or later sign-ins are ignored.
bool begin_flow() { return !flow_flag.exchange(true); }
void end_flow() { flow_flag.store(false); }
bool flow_running() { return flow_flag.load(); }

std::string challenge_of(std::string_view verifier) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    // The hash covers the verifier's base64url text, not the random bytes behind it, because that
    // text is what the exchange later sends for comparison.
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest.data());
    return url_text(digest);
}

std::expected<Secrets, std::string> make_secrets() {
    auto verifier = random_text<32>();
    auto state = random_text<16>();
    if (!verifier || !state) return std::unexpected("failed");
    return Secrets{*verifier, challenge_of(*verifier), *state};
}

std::string init_address(const Flow& flow, const Secrets& secrets) {
    std::string address = flow.origin + "/api/v1/sso/app/init";
    char separator = '?';
    auto add = [&](std::string_view key, std::string_view value) {
        address += separator;
        address += form_encoded(key) + "=" + form_encoded(value);
        // The first pair follows "?" and later ones "&". The encoded callback address reads
        // "murmurly%3A%2F%2Fsso".
        separator = '&';
    };
    add("redirect_uri", callback_address);
    add("code_challenge", secrets.challenge);
    add("code_challenge_method", "S256");
    add("state", secrets.state);
    if (flow.org) add("org", *flow.org);
    if (flow.workspace) add("workspace", *flow.workspace);
    return address;
}

// The state is checked before the error and the code, so neither is believed from a callback that
// does not belong to this flow.
Result read_callback(const std::optional<std::string>& callback, bool cancelled, std::string_view expected_state) {
    if (cancelled) return {"", "cancelled"};
    if (!callback) return {"", "failed"};
    auto parsed = boost::urls::parse_uri(*callback);
    if (!parsed || parsed->scheme() != callback_scheme || parsed->encoded_host() != "sso") return {"", "failed"};
    // One state, equal to this flow's: a second one could be a forged pair riding on the first.
    int states = 0;
    // query_value sees only the first match, so "?state=A&state=B" would pass for A; the count of
    // 2 refuses it.
    for (auto param : parsed->params())
        if (param.key == "state") ++states;
    if (states != 1 || query_value(*callback, "state") != expected_state) return {"", "failed"};
    if (auto error = query_value(*callback, "error")) {
        static constexpr std::array<std::string_view, 5> words{"cancelled", "provider", "expired", "denied", "failed"};
        bool known = std::ranges::find(words, *error) != words.end();
        // Only the listed words go on, since the word later ends up in the page's address; an
        // unlisted one becomes "failed".
        return {"", known ? *error : "failed"};
    }
    auto code = query_value(*callback, "code");
    // An error wins over a code in the same callback, and an empty code is a failure, so an empty
    // error always comes with a usable code.
    if (!code || code->empty()) return {"", "failed"};
    return {*code, ""};
}

}  // namespace sso_session
