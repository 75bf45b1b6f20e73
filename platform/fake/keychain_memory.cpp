/*
 * Holds secrets in a map keyed by service and account, with one mutex around each operation, and
 * turns the map's results into the keychain's status numbers. The items go with the object.
 */
#include "platform/keychain.hpp"

#include <map>
#include <mutex>
#include <utility>

namespace platform::keychain {
namespace {

class MemoryKeychain final : public Keychain {
public:
    int add(const Query& query, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        // emplace leaves an existing entry untouched, so after a second add for the same pair the
        // first secret stays.
        return m_items.emplace(key(query), secret).second ? ok : duplicate_item;
    }

    int update(const Query& query, const std::string& secret) override {
        std::lock_guard lock(m_mutex);
        auto found = m_items.find(key(query));
        if (found == m_items.end()) return item_not_found;
        found->second = secret;
        return ok;
    }

    std::expected<std::string, int> copy(const Query& query) override {
        std::lock_guard lock(m_mutex);
        auto found = m_items.find(key(query));
        if (found == m_items.end()) return std::unexpected(item_not_found);
        return found->second;
    }

    int remove(const Query& query) override {
        std::lock_guard lock(m_mutex);
        return m_items.erase(key(query)) ? ok : item_not_found;
    }

private:
    // A pair keeps the parts distinct: ("ab", "c") and ("a", "bc") are different items.
    static std::pair<std::string, std::string> key(const Query& query) { return {query.service, query.account}; }

    std::mutex m_mutex;
    std::map<std::pair<std::string, std::string>, std::string> m_items;
};

}  // namespace

std::shared_ptr<Keychain> memory_keychain() { return std::make_shared<MemoryKeychain>(); }

}  // namespace platform::keychain
