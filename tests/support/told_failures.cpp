/*
 * Collects failure reports by setting keep as the platform's sink, which appends each line to one
 * list for the whole process under a mutex.
 */
#include "support/told_failures.hpp"

#include "platform/failures.hpp"

#include <mutex>
#include <string_view>

namespace test_support::told_failures {
namespace {

// Built on first use, so it does not depend on the order of static initialisation.
std::mutex& guard() {
    static std::mutex mutex;
    return mutex;
}

std::vector<std::string>& kept() {
    static std::vector<std::string> lines;
    return lines;
}

void keep(std::string_view line) {
    std::lock_guard lock(guard());
    kept().emplace_back(line);
}

}  // namespace

// Clears before it sets the sink, so that no new report is wiped.
void listen() {
    {
        std::lock_guard lock(guard());
        kept().clear();
    }
    platform::failures::set_sink(&keep);
}

void stop() { platform::failures::set_sink(nullptr); }

std::vector<std::string> lines() {
    std::lock_guard lock(guard());
    return kept();
}

}  // namespace test_support::told_failures
