#pragma once
// The backend's native sign-in, as the stand-in answers it on the page's own origin: the app-init page,
// whose script sends the sign-in window on to the callback with a code (or stays, or sends a wrong
// state), and the token address, which checks the code and its PKCE verifier against what init saw.
// Any thread.

#include "support/http_server.hpp"

#include <deque>
#include <memory>
#include <string>
#include <vector>

namespace test_support {

class SsoServer {
public:
    enum class Init { callback, wrong_state, stay };
    enum class Token { ok, expired, broken };  // 200, 401, 500

    // The token handed out, and its expiry.
    static constexpr const char* token = "sso-token-1";
    static constexpr long long expires_at = 1900000000;

    // Routes GET /api/v1/sso/app/init and POST /api/v1/sso/app/token on `server`, which must outlive it.
    explicit SsoServer(HttpServer& server);

    // What each sign-in gets, in order; the sign-ins past the plan get a code and a token.
    struct Round {
        Init init = Init::callback;
        Token token = Token::ok;
    };
    void plan(std::vector<Round> rounds);

    // The init addresses' targets as asked, and the token requests' bodies.
    std::vector<std::string> inits() const;
    std::vector<std::string> token_bodies() const;

private:
    struct State;
    std::shared_ptr<State> m_state;
};

}  // namespace test_support
