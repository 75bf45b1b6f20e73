/*
 * Sets environment variables for this process while remembering, for each name it changes, the
 * value found before its first change. Both functions share one record behind a mutex, and the
 * reader gets a copy of it.
 */
#include "platform/environment.hpp"

#include <cstdlib>
#include <mutex>

namespace platform::environment {
namespace {

struct Record {
    std::mutex mutex;
    std::vector<std::pair<std::string, std::optional<std::string>>> persons;
};

// Never destroyed: children may be started while the process's static objects are taken apart.
Record& record() {
    static Record* kept = new Record;
    return *kept;
}

}  // namespace

void set_for_this_process_only(const std::string& name, const std::string& value) {
    Record& kept = record();
    std::scoped_lock hold(kept.mutex);
    bool noted = false;
    // Only the first call for a name notes a value: A=0 set to 1 and then 2 keeps 0.
    for (const auto& [known, persons] : kept.persons) noted = noted || known == name;
    if (!noted) {
        const char* before = std::getenv(name.c_str());
        // nullopt marks a name that was not set at all, which differs from one set to an empty
        // value.
        kept.persons.emplace_back(name, before != nullptr ? std::optional<std::string>(before) : std::nullopt);
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::pair<std::string, std::optional<std::string>>> persons_values() {
    Record& kept = record();
    std::scoped_lock hold(kept.mutex);
    return kept.persons;
}

}  // namespace platform::environment
