#pragma once
// Native sign-in, its first half: which navigations of the main view start a sign-in, the one-flow flag,
// the PKCE values and the state, the init address the sign-in window opens and the reading of its
// callback. The window itself belongs to the shell. Any thread unless a comment says otherwise.

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace sso_session {

// The address the page navigates its main view to when it wants a sign-in, and the callback the
// sign-in window is sent back to.
inline constexpr std::string_view init_path = "/api/v1/sso/init";
inline constexpr std::string_view callback_scheme = "murmurly";
inline constexpr std::string_view callback_address = "murmurly://sso";

// What one sign-in carries from the interception to the hand-over.
struct Flow {
    std::string origin;  // serialised: scheme://host[:port]
    std::string next;    // where the page returns to; "/" when not given or not acceptable
    std::optional<std::string> org;
    std::optional<std::string> workspace;
    bool operator==(const Flow&) const = default;
};

// The value of the first query pair with that key, decoded as application/x-www-form-urlencoded.
std::optional<std::string> query_value(std::string_view address, std::string_view key);

// A path on the same origin: it begins with one "/" and is UTF-8 text without a backslash or a control
// character. A "#" and what follows are cut, since the hand-over puts its own fragment after it. None given
// is "/"; one refused gives why, and the page returns to "/" as with none.
std::expected<std::string, std::string> accepted_next(const std::optional<std::string>& next);

// The flow a navigation of `label`'s view from `current` to `target` starts, or nothing when it goes on
// as the page asked: only the main view's https navigations to `init_path` on its own origin, and not a
// re-authentication ("reauth" = "1"), which stays in the page. `loopback_http` also takes plain http on a
// loopback host (a test build's backend). A refused "next" is logged with the reason.
std::optional<Flow> flow_of(std::string_view label, std::string_view current, std::string_view target,
                            bool loopback_http = false);

// The one-flow flag: `begin_flow` sets it and answers false when a flow already runs; `end_flow` clears it.
bool begin_flow();
void end_flow();
bool flow_running();

// A verifier (32 random bytes), its S256 challenge and a state (16 random bytes), all base64url without
// padding; "failed" when the random source fails.
struct Secrets {
    std::string verifier;
    std::string challenge;
    std::string state;
};
std::expected<Secrets, std::string> make_secrets();
std::string challenge_of(std::string_view verifier);

// origin + "/api/v1/sso/app/init" with redirect_uri, code_challenge, code_challenge_method, state, then
// org and workspace when present.
std::string init_address(const Flow& flow, const Secrets& secrets);

// What the sign-in window ended with: the callback address it was sent to, or nothing when the person
// closed it (`cancelled`) or it failed otherwise. The answer is the code, or an error word in `error`.
struct Result {
    std::string code;
    std::string error;  // "cancelled", "provider", "expired", "denied" or "failed"; empty with a code
};
Result read_callback(const std::optional<std::string>& callback, bool cancelled, std::string_view expected_state);

}  // namespace sso_session
