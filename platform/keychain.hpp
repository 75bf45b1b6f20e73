#pragma once
// Generic-password items of the person's secret store, found by service and account. Any thread; calls
// block while the store answers, so make them off the main loop. Secrets are never logged here.

#include <expected>
#include <memory>
#include <string>

namespace platform::keychain {

// Status numbers as the callers know them from the system keychain.
inline constexpr int ok = 0;
inline constexpr int duplicate_item = -25299;  // add: an item with this service and account exists
inline constexpr int item_not_found = -25300;
inline constexpr int not_available = -25291;  // the store cannot be reached

struct Query {
    std::string service;
    std::string account;
};

class Keychain {
public:
    virtual ~Keychain() = default;
    // Adds a new item; duplicate_item when one exists for the query.
    virtual int add(const Query& query, const std::string& secret) = 0;
    // Replaces the secret of the existing item in place; item_not_found when there is none.
    virtual int update(const Query& query, const std::string& secret) = 0;
    // The item's secret bytes, or the status.
    virtual std::expected<std::string, int> copy(const Query& query) = 0;
    // Deletes the item; item_not_found when there is none.
    virtual int remove(const Query& query) = 0;
};

// The system's store: the Secret Service through libsecret on this platform.
std::shared_ptr<Keychain> system_keychain();

// A store in memory, for tests.
std::shared_ptr<Keychain> memory_keychain();

}  // namespace platform::keychain
