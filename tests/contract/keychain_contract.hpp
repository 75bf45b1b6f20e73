/*
 * Checks a secret store through its interface alone, by the status codes and values it returns.
 * Each test makes its store from the factory parameter and works on accounts not used before. One
 * test takes a single item through its whole life, the other shows that items differing in service
 * or account stay apart. Both remove what they added, as a store may keep items after the test.
 */
#pragma once
// What every secret store behind platform/keychain.hpp must do. A binary instantiates the suite with a
// factory of its store.

#include "platform/keychain.hpp"

#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace test_support {

using KeychainFactory = std::function<std::shared_ptr<platform::keychain::Keychain>()>;

// Folds a lookup into one status code, dropping the value, so that a found item compares equal to
// `ok`.
inline int status_of(const std::expected<std::string, int>& found) {
    return found ? platform::keychain::ok : found.error();
}

class KeychainContract : public ::testing::TestWithParam<KeychainFactory> {
protected:
    // Accounts unique to this run, so a store that outlives the test never mixes runs.
    static std::string account(std::string_view name) {
        // The process id separates runs and the counter separates calls: "a" and then "b" end in
        // a-1 and b-2.
        static std::atomic<int> counter{0};
        return fmt::format("http://127.0.0.1:{}/{}-{}", ::getpid(), name, ++counter);
    }
};

TEST_P(KeychainContract, AddCopyUpdateRemove) {
    namespace kc = platform::keychain;
    // The first call gets the factory, the second makes the store.
    auto store = GetParam()();
    kc::Query query{"app.murmurly.contract", account("a")};
    EXPECT_EQ(status_of(store->copy(query)), kc::item_not_found);
    EXPECT_EQ(store->update(query, "x"), kc::item_not_found);
    EXPECT_EQ(store->remove(query), kc::item_not_found);

    // The Cyrillic part checks that bytes beyond ASCII come back unchanged.
    ASSERT_EQ(store->add(query, "mmd-first ключ"), kc::ok);
    EXPECT_EQ(store->copy(query).value_or(""), "mmd-first ключ");
    EXPECT_EQ(store->add(query, "mmd-second"), kc::duplicate_item);
    EXPECT_EQ(store->copy(query).value_or(""), "mmd-first ключ") << "a refused add changes nothing";
    EXPECT_EQ(store->update(query, "mmd-second"), kc::ok);
    EXPECT_EQ(store->copy(query).value_or(""), "mmd-second");

    EXPECT_EQ(store->remove(query), kc::ok);
    EXPECT_EQ(status_of(store->copy(query)), kc::item_not_found);
}

TEST_P(KeychainContract, ItemsAreKeyedByServiceAndAccount) {
    namespace kc = platform::keychain;
    auto store = GetParam()();
    std::string shared_account = account("b");
    kc::Query first{"app.murmurly.contract-1", shared_account};
    kc::Query second{"app.murmurly.contract-2", shared_account};
    // Shares its service with `first` and differs by account only, so finding it would mean the
    // account is ignored.
    kc::Query other_account{"app.murmurly.contract-1", account("c")};
    ASSERT_EQ(store->add(first, "one"), kc::ok);
    ASSERT_EQ(store->add(second, "two"), kc::ok);
    EXPECT_EQ(store->copy(first).value_or(""), "one");
    EXPECT_EQ(store->copy(second).value_or(""), "two");
    EXPECT_FALSE(store->copy(other_account));
    EXPECT_EQ(store->remove(first), kc::ok);
    EXPECT_EQ(store->copy(second).value_or(""), "two");
    EXPECT_EQ(store->remove(second), kc::ok);
}

}  // namespace test_support
