#pragma once
// One blocking HTTP request over libcurl. Any thread; call it from a blocking job, never the main loop
// or the io_context. Redirects are not followed, so a credential never travels to another address.

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <utility>
#include <vector>

namespace net {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method = "GET";
    std::string url;  // http or https only
    HttpHeaders headers;
    std::string body;
    std::chrono::milliseconds timeout{20000};  // the whole exchange
    size_t max_response_bytes = 16 * 1024 * 1024;
    // Fail with "declared too large", before any body is read, when the answer announces a length above
    // max_response_bytes.
    bool refuse_declared_excess = false;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names lower-cased, in the order received
    std::string body;
};

// The answer, whatever its status, or a short text of the transport failure ("timeout",
// "too large", "aborted", or libcurl's own description).
std::expected<HttpResponse, std::string> request(const HttpRequest& request);

// The program's exit waits for no exchange: every request in flight ends at once with "aborted", and so
// does every later one. Any thread.
void abort_requests();
// Requests go out again: for a run that starts anew in the same process (tests).
void resume_requests();

}  // namespace net
