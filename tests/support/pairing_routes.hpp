#pragma once
// The agent service's pairing and unpairing requests, as the stand-in backend answers them: a device
// token for a one-time code and its secret, and forgetting a device by its token. Answers can be
// scripted per test. Any thread.

#include "support/http_server.hpp"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace test_support {

class PairingScript {
public:
    // What the page's own pairing request gets: a one-time code for the challenge.
    std::string issue_code(const std::string& challenge);

    // Answers every token request with this instead of the service's behaviour (nullopt restores it).
    void set_token_answer(std::optional<HttpResponse> answer);
    // Answers every unpairing request with this status (the device is still forgotten).
    void set_unpair_status(int status);

    // The device tokens issued and not forgotten.
    std::set<std::string> live_tokens() const;
    uint64_t last_device_id() const;

    HttpResponse answer_token(const HttpRequest& request);
    HttpResponse answer_unpair(const HttpRequest& request);

private:
    mutable std::mutex m_mutex;
    std::map<std::string, std::string> m_codes;  // code -> challenge
    std::set<std::string> m_tokens;
    std::optional<HttpResponse> m_token_answer;
    int m_unpair_status = 204;
    uint64_t m_device_id = 40;
    uint64_t m_counter = 0;
};

// Adds POST "/api/v1/claude/device/token", DELETE "/api/v1/claude/device" and the page's own
// POST "/api/v1/claude/device/pair" to the server.
void add_pairing_routes(HttpServer& server, std::shared_ptr<PairingScript> script);

}  // namespace test_support
