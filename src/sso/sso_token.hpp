#pragma once
// Native sign-in, its second half: the code's exchange for an access token at the page's own origin and
// the hand-over of the token (or the error word) to the page through its address fragment.

#include "sso/sso_session.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace sso_token {

struct Token {
    std::string access_token;
    int64_t expires_at = 0;
    bool operator==(const Token&) const = default;
};

// The token or an error word.
using Outcome = std::expected<Token, std::string>;

// Reads a 2xx body: "access_token" a string and "expires_at" an integer of 64 bits; else "failed".
Outcome read_token_answer(std::string_view body);

// POSTs {"code", "code_verifier"} to origin + "/api/v1/sso/app/token" within `limit`: no answer or a
// status outside 2xx and 4xx gives "failed", a 4xx "expired". An error word in `result` is the outcome
// without a request. Blocking: run it off the main loop and the io_context.
Outcome exchange_code(const sso_session::Flow& flow, std::string_view verifier, const sso_session::Result& result,
                      std::chrono::milliseconds limit = std::chrono::seconds(20));

// history.replaceState(null, "", <next + fragment>); location.reload(); with the address as a JSON
// string literal.
std::string hand_off_script(std::string_view next, const Outcome& outcome);

// The last step of every flow: clears the flow flag, logs an error word (never a token) and gives the
// script to `evaluate`, which runs it in the main view. `current` is the main view's address now: when
// it has left the flow's origin, nothing is handed over (a token never reaches another site's page) and
// the flow ends with "failed".
void hand_to_page(const sso_session::Flow& flow, const std::optional<std::string>& current, Outcome outcome,
                  const std::function<void(std::string)>& evaluate);

}  // namespace sso_token
