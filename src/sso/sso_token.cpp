/*
 * Trades the sign-in code for a token over HTTP and builds the script that puts the token, or an
 * error word, into the page's address. exchange_code sends the request and leaves a 2xx body to
 * read_token_answer; hand_to_page takes the outcome and runs hand_off_script's text only if the
 * page is still on the flow's origin. Failures travel as error words in Outcome.
 */
#include "sso/sso_token.hpp"

#include "base/json_strict.hpp"
#include "base/origin.hpp"
#include "lib/log.hpp"
#include "net/http.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace sso_token {

Outcome read_token_answer(std::string_view body) {
    auto fail = std::unexpected(std::string("failed"));
    // With exceptions off, malformed JSON comes back as a discarded value instead of throwing.
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return fail;
    auto token = parsed.find("access_token");
    auto expiry = parsed.find("expires_at");
    if (token == parsed.end() || !token->is_string() || expiry == parsed.end()) return fail;
    // A fraction, or a whole number past the signed 64-bit range, is not an expiry.
    if (expiry->is_number_unsigned()) {
        // The parser stores whole numbers from 0 up as unsigned, so the range is checked before
        // the signed read: 9223372036854775808 is refused. Negative ones take the other branch and
        // pass.
        if (expiry->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) return fail;
    } else if (!expiry->is_number_integer()) {
        return fail;
    }
    return Token{token->get<std::string>(), expiry->get<int64_t>()};
}

Outcome exchange_code(const sso_session::Flow& flow, std::string_view verifier, const sso_session::Result& result,
                      std::chrono::milliseconds limit) {
    if (!result.error.empty()) return std::unexpected(result.error);
    net::HttpRequest request;
    request.method = "POST";
    request.url = flow.origin + "/api/v1/sso/app/token";
    request.headers = {{"Content-Type", "application/json"}};
    request.body = nlohmann::json{{"code", result.code}, {"code_verifier", verifier}}.dump();
    request.timeout = limit;
    auto answer = net::request(request);
    if (!answer) return std::unexpected("failed");
    if (answer->status >= 400 && answer->status <= 499) return std::unexpected("expired");
    if (answer->status < 200 || answer->status > 299) return std::unexpected("failed");
    return read_token_answer(answer->body);
}

std::string hand_off_script(std::string_view next, const Outcome& outcome) {
    std::string address = outcome ? fmt::format("{}#access_token={}&token_type=Bearer&expires_at={}", next,
                                                outcome->access_token, outcome->expires_at)
                                  : fmt::format("{}#sso_error={}", next, outcome.error());
    std::string literal;
    try {
        // dump quotes and escapes the address, so a quote in it cannot end the script's string. It
        // throws on text that is not UTF-8.
        literal = nlohmann::json(address).dump();
    } catch (const nlohmann::json::exception&) {
        literal = "\"/\"";  // a token that is not UTF-8
    }
    // replaceState changes the address without loading it, so the reload is what makes the page
    // start again and see the fragment.
    return fmt::format("history.replaceState(null, \"\", {}); location.reload();", literal);
}

void hand_to_page(const sso_session::Flow& flow, const std::optional<std::string>& current, Outcome outcome,
                  const std::function<void(std::string)>& evaluate) {
    // Cleared first, so that a new sign-in is possible whichever way the rest goes.
    sso_session::end_flow();
    auto now = current ? origin::of(*current) : std::nullopt;
    bool same_page = now && origin::text(*now) == flow.origin;
    // Replaced before the log line, so the log shows the real ending. Without a current address
    // there is no origin to match and `evaluate` is not called; hand_over relies on this, as its
    // main window is null then.
    if (!same_page) outcome = std::unexpected("failed");
    if (!outcome) lib::log_line(fmt::format("sign-in through the system window: {}", outcome.error()));
    if (same_page) evaluate(hand_off_script(flow.next, outcome));
}

}  // namespace sso_token
