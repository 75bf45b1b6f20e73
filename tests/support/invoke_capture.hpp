#pragma once
// Builds shell invokes for tests and captures their answers.

#include "platform/shell.hpp"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

// The messenger page's own address, which the bridge trusts.
inline constexpr const char* frontend = "https://app.murmurly.chat/";

struct Answer {
    bool given = false;
    bool ok = false;
    std::string payload;  // the value's JSON text, or the refusal text
    int count = 0;

    // The resolved value, parsed with its key order.
    nlohmann::ordered_json value() const { return nlohmann::ordered_json::parse(payload); }

    // For a command that answers from another thread: waits (up to the wait limit) until the answer came,
    // after which the fields above are safe to read.
    Answer& wait();

    struct Arrival {
        std::mutex lock;
        std::condition_variable changed;
    };
    std::shared_ptr<Arrival> arrival = std::make_shared<Arrival>();
};

// An invoke from `window_label` at `url` whose answer lands in the returned Answer.
std::pair<shell::Invoke, std::shared_ptr<Answer>> make_invoke(std::string command, nlohmann::json args,
                                                              std::string window_label = "main",
                                                              std::string url = "https://app.murmurly.chat/");

std::pair<shell::Invoke, std::shared_ptr<Answer>> make_raw_invoke(std::string command, std::string bytes,
                                                                  std::map<std::string, std::string> headers,
                                                                  std::string window_label = "main",
                                                                  std::string url = "https://app.murmurly.chat/");

}  // namespace test_support
