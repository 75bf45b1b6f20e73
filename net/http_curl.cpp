/*
 * Runs each request as a libcurl easy handle driven by a private multi handle on the calling
 * thread. The callbacks collect the answer in a Received that request owns, and perform returns
 * the code that request turns into an error text. A process-wide list under a mutex holds the
 * multi handles in flight, so that abort_requests can wake their waits from another thread. While
 * the aborted flag is set, enter refuses new exchanges.
 */
#include "net/http.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <mutex>
#include <vector>

namespace net {
namespace {

// Lives on the stack of request, which outlasts the transfer, and reaches both callbacks as their
// user pointer. too_large tells an exceeded limit apart from any other write error.
struct Received {
    HttpResponse response;
    size_t limit = 0;
    bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    size_t bytes = size * count;
    // Tested before appending, so the kept body stays within the limit: with a limit of 10 and 8
    // bytes held, 2 more are kept, while 3 more stop the transfer.
    if (received->response.body.size() + bytes > received->limit) {
        received->too_large = true;
        return 0;  // makes libcurl stop with a write error
    }
    received->response.body.append(data, bytes);
    return bytes;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* received = static_cast<Received*>(user);
    std::string_view line(data, size * count);
    // Each response (also an interim 100 Continue) begins with its status line; keep the last one's headers.
    if (line.starts_with("HTTP/")) received->response.headers.clear();
    size_t colon = line.find(':');
    // Status lines and the blank line that ends the headers normally have no colon. They still
    // count as consumed, since returning a smaller size would make libcurl fail the transfer.
    if (colon == std::string_view::npos) return size * count;
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    // The line arrives with its line ending: "Content-Type: text/html\r\n" is stored as
    // "content-type" and "text/html".
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
    received->response.headers.emplace_back(std::move(name), std::string(value));
    return size * count;
}

// The exchanges in flight, each waiting in its own multi handle, which an abort wakes.
struct InFlight {
    std::mutex mutex;
    std::vector<CURLM*> multis;
    bool aborted = false;
};

InFlight& in_flight() {
    static auto* instance = new InFlight;  // requests may run on threads the exit lets go
    return *instance;
}

// Registers a multi handle for the abort; false when requests are aborted already.
bool enter(CURLM* multi) {
    InFlight& flight = in_flight();
    std::lock_guard lock(flight.mutex);
    // The test and the registration share one lock, so an abort either finds the handle in the
    // list and wakes it, or has set the flag first and the handle is refused.
    if (flight.aborted) return false;
    flight.multis.push_back(multi);
    return true;
}

// Must run before the multi handle is cleaned up: abort_requests wakes handles under the same
// mutex, so none is woken after this returns.
void leave(CURLM* multi) {
    InFlight& flight = in_flight();
    std::lock_guard lock(flight.mutex);
    std::erase(flight.multis, multi);
}

bool aborted() {
    InFlight& flight = in_flight();
    std::lock_guard lock(flight.mutex);
    return flight.aborted;
}

// Drives one easy handle to its end through a multi handle, so that an abort can wake its wait.
CURLcode perform(CURL* handle) {
    CURLM* multi = curl_multi_init();
    if (multi == nullptr) return CURLE_OUT_OF_MEMORY;
    if (curl_multi_add_handle(multi, handle) != CURLM_OK) {
        curl_multi_cleanup(multi);
        return CURLE_OUT_OF_MEMORY;
    }
    // Stays in place when enter refuses or when the loop ends because of the flag; request reports
    // it as "aborted".
    CURLcode result = CURLE_ABORTED_BY_CALLBACK;
    if (enter(multi)) {
        bool done = false;
        // An abort between this test and the poll is not lost, because libcurl remembers a wakeup
        // and makes the next poll return at once. A transfer that finishes during a pass keeps its
        // own result.
        while (!done && !aborted()) {
            int running = 0;
            if (curl_multi_perform(multi, &running) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
            int left = 0;
            // Read before running is tested: the count is already 0 in the pass that finishes the
            // transfer, and only the message carries its result.
            while (CURLMsg* message = curl_multi_info_read(multi, &left))
                if (message->msg == CURLMSG_DONE && message->easy_handle == handle) {
                    result = message->data.result;
                    done = true;
                }
            if (done) break;
            if (running == 0) {
                result = CURLE_RECV_ERROR;
                break;
            }
            // libcurl's own timers (the request's timeout among them) bound this wait; an abort wakes it.
            if (curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK) {
                result = CURLE_OUT_OF_MEMORY;
                break;
            }
        }
        leave(multi);
    }
    // The easy handle is detached before the multi handle goes. It still belongs to request, which
    // reads the status code from it afterwards.
    curl_multi_remove_handle(multi, handle);
    curl_multi_cleanup(multi);
    return result;
}

struct EasyDeleter {
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::expected<HttpResponse, std::string> request(const HttpRequest& request) {
    static std::once_flag global_init;
    // Concurrent first callers wait here until the global setup is complete.
    std::call_once(global_init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return std::unexpected(std::string("no http client"));
    CURL* handle = easy.get();

    Received received;
    received.limit = request.max_response_bytes;
    std::unique_ptr<curl_slist, ListDeleter> headers;
    for (const auto& [name, value] : request.headers) {
        std::string line = name + ": " + value;
        // Returns the list's head, or null with the old list untouched, which headers then still
        // frees. On success the head is usually the pointer already held, so it is released before
        // the reset, which would otherwise free the list just extended.
        curl_slist* appended = curl_slist_append(headers.get(), line.c_str());
        if (appended == nullptr) return std::unexpected(std::string("no http client"));
        (void)headers.release();
        headers.reset(appended);
    }
    // libcurl adds "Expect: 100-continue" to larger bodies; the services answer at once.
    curl_slist* no_expect = curl_slist_append(headers.get(), "Expect:");
    if (no_expect == nullptr) return std::unexpected(std::string("no http client"));
    (void)headers.release();
    headers.reset(no_expect);

    curl_easy_setopt(handle, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.count()));
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    if (request.refuse_declared_excess)
        curl_easy_setopt(handle, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_response_bytes));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &received);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &received);
    if (request.method == "GET") {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    } else {
        // Replaces only the method word; the POST fields below make libcurl send a body. POST and
        // PUT set them even when empty, so a body of length 0 is announced.
        curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, request.method.c_str());
        if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
            // libcurl keeps this pointer without copying, so the caller's request must stay
            // unchanged until perform returns. The explicit size lets the body contain zero bytes.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        }
    }

    CURLcode code = perform(handle);
    if (code == CURLE_ABORTED_BY_CALLBACK) return std::unexpected(std::string("aborted"));
    // Tested before the general case, because a stop by on_body comes back as a plain write error.
    if (received.too_large) return std::unexpected(std::string("too large"));
    if (code == CURLE_FILESIZE_EXCEEDED) return std::unexpected(std::string("declared too large"));
    if (code == CURLE_OPERATION_TIMEDOUT) return std::unexpected(std::string("timeout"));
    if (code != CURLE_OK) return std::unexpected(std::string(curl_easy_strerror(code)));
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &received.response.status);
    return std::move(received.response);
}

void abort_requests() {
    InFlight& flight = in_flight();
    std::lock_guard lock(flight.mutex);
    flight.aborted = true;
    for (CURLM* multi : flight.multis) curl_multi_wakeup(multi);
}

void resume_requests() {
    InFlight& flight = in_flight();
    std::lock_guard lock(flight.mutex);
    flight.aborted = false;
}

}  // namespace net
