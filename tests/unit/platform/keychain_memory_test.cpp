/*
 * Runs the shared keychain contract suite against the factory for the memory keychain.
 */
#include "contract/keychain_contract.hpp"

namespace {

using test_support::KeychainContract;
INSTANTIATE_TEST_SUITE_P(Memory, KeychainContract,
                         ::testing::Values(test_support::KeychainFactory(platform::keychain::memory_keychain)));

}  // namespace
