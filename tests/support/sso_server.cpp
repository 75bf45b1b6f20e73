/*
 * Plays the server's side of a PKCE sign-in in two steps that share one State. The init request
 * takes the next planned Round and remembers the code challenge; its page either stays or sends
 * the window to the callback with a code. The token request then has to bring that code and the
 * verifier behind the remembered challenge, and the same Round decides its answer. Each init
 * overwrites the round and the challenge, so a token request is judged by the latest init alone.
 */
#include "support/sso_server.hpp"

#include <boost/url/parse.hpp>

#include <nlohmann/json.hpp>

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <mutex>

namespace test_support {

// Held by shared_ptr from both route handlers as well as the SsoServer, so a handler that runs
// after the SsoServer is gone still has its state. The mutex guards all the other fields.
struct SsoServer::State {
    mutable std::mutex mutex;
    std::deque<Round> planned;
    Round round;            // of the last init
    std::string challenge;  // of the last init
    std::vector<std::string> inits;
    std::vector<std::string> bodies;
};

namespace {

// The S256 challenge of a verifier: the SHA-256 digest in base64url without padding.
std::string s256(const std::string& verifier) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    // The 32-byte digest becomes 44 base64 characters, and EVP_EncodeBlock adds a zero byte, so 45
    // of the 64 are written; without the one '=' 43 remain.
    std::string out(64, '\0');
    out.resize(
        static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, sizeof digest)));
    while (!out.empty() && out.back() == '=') out.pop_back();
    std::ranges::replace(out, '+', '-');
    std::ranges::replace(out, '/', '_');
    return out;
}

// The decoded value of a query parameter; a target that does not parse and a missing key both give
// an empty string.
std::string query(const std::string& target, const std::string& key) {
    auto parsed = boost::urls::parse_origin_form(target);
    if (!parsed) return {};
    auto found = parsed->params().find(key);
    return found != parsed->params().end() ? std::string((*found).value) : std::string();
}

}  // namespace

SsoServer::SsoServer(HttpServer& server) : m_state(std::make_shared<State>()) {
    server.route("GET", "/api/v1/sso/app/init", [state = m_state](const HttpRequest& request) {
        std::lock_guard lock(state->mutex);
        state->inits.push_back(request.target);
        state->challenge = query(request.target, "code_challenge");
        // The default Round is what sign-ins past the plan get.
        state->round = Round{};
        if (!state->planned.empty()) {
            state->round = state->planned.front();
            state->planned.pop_front();
        }
        if (state->round.init == Init::stay)
            return HttpResponse{
                200, "text/html; charset=utf-8", "<!doctype html><html><body><h1>Sign in</h1></body></html>", {}};
        std::string given = state->round.init == Init::wrong_state ? "not-the-state" : query(request.target, "state");
        // The provider's page sends the window on to the callback once the person has signed in.
        std::string callback = "murmurly://sso?code=code-1&state=" + given;
        return HttpResponse{
            200,
            "text/html; charset=utf-8",
            "<!doctype html><html><body><script>location.replace(\"" + callback + "\");</script></body></html>",
            {}};
    });
    server.route("POST", "/api/v1/sso/app/token", [state = m_state](const HttpRequest& request) {
        std::lock_guard lock(state->mutex);
        state->bodies.push_back(request.body);
        // With exceptions off, malformed JSON gives a discarded value, which is_object() below
        // turns down.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        // Before the first init the challenge is empty, which no S256 result is, so no token is
        // given.
        bool proven = body.is_object() && body.value("code", "") == "code-1" &&
                      s256(body.value("code_verifier", "")) == state->challenge;
        // The proof comes first: a bad code or verifier gets 401 even in a round planned as
        // broken.
        if (!proven || state->round.token == Token::expired)
            return HttpResponse{401, "application/json", R"({"error":"invalid_grant"})", {}};
        if (state->round.token == Token::broken) return HttpResponse{500, "text/plain", "down", {}};
        nlohmann::json answer{{"access_token", token}, {"expires_at", expires_at}};
        return HttpResponse{200, "application/json", answer.dump(), {}};
    });
}

// Replaces what is left of an earlier plan; the round of the last init stays in force.
void SsoServer::plan(std::vector<Round> rounds) {
    std::lock_guard lock(m_state->mutex);
    m_state->planned.assign(rounds.begin(), rounds.end());
}

std::vector<std::string> SsoServer::inits() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->inits;
}

std::vector<std::string> SsoServer::token_bodies() const {
    std::lock_guard lock(m_state->mutex);
    return m_state->bodies;
}

}  // namespace test_support
