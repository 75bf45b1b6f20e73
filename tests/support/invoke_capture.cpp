/*
 * Pairs a shell invoke with a shared Answer that its responder fills in. The responder writes the
 * fields and signals under the Answer's own lock, so a command may answer from another thread
 * while the test sits in wait(). Both public builders share make() and differ in the payload they
 * put in: JSON arguments, or raw bytes with headers.
 */
#include "support/invoke_capture.hpp"

#include "support/waits.hpp"

namespace test_support {
namespace {

std::pair<shell::Invoke, std::shared_ptr<Answer>> make(std::string command, std::string window_label, std::string url) {
    auto answer = std::make_shared<Answer>();
    shell::Invoke invoke;
    invoke.command = std::move(command);
    invoke.window_label = std::move(window_label);
    invoke.url = std::move(url);
    // The responder holds its own reference, so a late answer still has a place to land after the
    // test dropped its pointer.
    invoke.responder = shell::Responder([answer](bool ok, std::string payload) {
        std::scoped_lock hold(answer->arrival->lock);
        answer->given = true;
        answer->ok = ok;
        answer->payload = std::move(payload);
        // A second answer overwrites the fields above; the count is what reveals it.
        ++answer->count;
        answer->arrival->changed.notify_all();
    });
    return {std::move(invoke), answer};
}

}  // namespace

Answer& Answer::wait() {
    std::unique_lock hold(arrival->lock);
    // The predicate covers an answer that came before the wait. After a timeout `given` is still
    // false, so callers check it.
    arrival->changed.wait_for(hold, wait_limit, [this] { return given; });
    return *this;
}

std::pair<shell::Invoke, std::shared_ptr<Answer>> make_invoke(std::string command, nlohmann::json args,
                                                              std::string window_label, std::string url) {
    auto made = make(std::move(command), std::move(window_label), std::move(url));
    made.first.payload = std::move(args);
    return made;
}

std::pair<shell::Invoke, std::shared_ptr<Answer>> make_raw_invoke(std::string command, std::string bytes,
                                                                  std::map<std::string, std::string> headers,
                                                                  std::string window_label, std::string url) {
    auto made = make(std::move(command), std::move(window_label), std::move(url));
    made.first.payload = shell::RawBody{std::move(bytes), std::move(headers)};
    return made;
}

}  // namespace test_support
