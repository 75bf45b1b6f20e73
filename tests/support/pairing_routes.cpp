/*
 * Plays the backend's side of device pairing: a page trades a challenge for a one-time code, a
 * device trades that code and its secret for a token, and later gives the token up. The codes,
 * tokens and scripted replies sit in one PairingScript behind one mutex, because the server's
 * thread answers requests while the test changes and reads them.
 */
#include "support/pairing_routes.hpp"

#include "claude/link/claude_pair.hpp"
#include "claude/proto/claude_proto.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace test_support {

std::string PairingScript::issue_code(const std::string& challenge) {
    std::lock_guard lock(m_mutex);
    std::string code = fmt::format("code-{}", ++m_counter);
    m_codes[code] = challenge;
    return code;
}

// A set answer is returned for each token request, before the request is looked at, so no code is
// spent and no token made; nullopt brings the real exchange back.
void PairingScript::set_token_answer(std::optional<HttpResponse> answer) {
    std::lock_guard lock(m_mutex);
    m_token_answer = std::move(answer);
}

void PairingScript::set_unpair_status(int status) {
    std::lock_guard lock(m_mutex);
    m_unpair_status = status;
}

std::set<std::string> PairingScript::live_tokens() const {
    std::lock_guard lock(m_mutex);
    return m_tokens;
}

uint64_t PairingScript::last_device_id() const {
    std::lock_guard lock(m_mutex);
    return m_device_id;
}

HttpResponse PairingScript::answer_token(const HttpRequest& request) {
    std::lock_guard lock(m_mutex);
    if (m_token_answer) return *m_token_answer;
    auto asked = claude_proto::decode<claude_proto::AgentTokenRequest>(request.body);
    // The content type has to match exactly, without parameters. This check comes before the code
    // is looked up, so a malformed request does not use it up.
    if (!asked || request.headers.count("content-type") == 0 ||
        request.headers.at("content-type") != "application/x-protobuf")
        return {400, "text/plain", "bad request", {}};
    auto found = m_codes.find(asked->code());
    // A code serves once, and only with the secret whose challenge it was issued for.
    if (found == m_codes.end()) return {410, "text/plain", "unknown code", {}};
    std::string challenge = found->second;
    // Erased before the secret is checked, so a wrong secret costs the code: the first try gets
    // 403 and a second one 410.
    m_codes.erase(found);
    if (claude_pair::challenge_of(asked->secret()) != challenge) return {403, "text/plain", "wrong secret", {}};
    claude_proto::AgentToken reply;
    // The counter is shared with issue_code, which keeps tokens distinct: if it stands at 1 after
    // a code, the token's digits are 000000005eed0002.
    reply.set_token(fmt::format("{}{:016x}", claude_pair::device_token_prefix, 0x5eed0000u + ++m_counter));
    reply.set_device_id(++m_device_id);
    reply.set_org_id(7);
    reply.set_user_id(1001);
    m_tokens.insert(reply.token());
    return {200, "application/x-protobuf", reply.SerializeAsString(), {}};
}

// The token is erased inside the condition, so it is gone even when the scripted status reports a
// failure, and repeating the request gets 401.
HttpResponse PairingScript::answer_unpair(const HttpRequest& request) {
    std::lock_guard lock(m_mutex);
    auto header = request.headers.find("authorization");
    if (header == request.headers.end() || !header->second.starts_with("Bearer ") ||
        m_tokens.erase(header->second.substr(7)) == 0)
        return {401, "text/plain", "unknown token", {}};
    return {m_unpair_status, "text/plain", "", {}};
}

// Each handler holds a share of the script, which therefore lives as long as the routes do.
void add_pairing_routes(HttpServer& server, std::shared_ptr<PairingScript> script) {
    server.route("POST", "/api/v1/claude/device/token",
                 [script](const HttpRequest& request) { return script->answer_token(request); });
    server.route("DELETE", "/api/v1/claude/device",
                 [script](const HttpRequest& request) { return script->answer_unpair(request); });
    // The page's own request for a one-time code: {"challenge": ...} in, {"code": ...} out.
    server.route("POST", "/api/v1/claude/device/pair", [script](const HttpRequest& request) {
        // With exceptions off, bad JSON gives a discarded value, which is not an object and so
        // ends in the 400 below.
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        HttpResponse response;
        if (!body.is_object() || !body.contains("challenge") || !body["challenge"].is_string()) {
            response.status = 400;
            response.body = "no challenge";
            return response;
        }
        response.content_type = "application/json";
        response.body = nlohmann::json({{"code", script->issue_code(body["challenge"].get<std::string>())}}).dump();
        return response;
    });
}

}  // namespace test_support
