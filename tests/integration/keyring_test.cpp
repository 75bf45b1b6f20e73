// Runs under integration/with_keyring.sh: a private D-Bus session with a fresh, unlocked gnome-keyring.

#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_pair.hpp"
#include "contract/keychain_contract.hpp"

#include "support/http_server.hpp"
#include "support/pairing_routes.hpp"
#include "support/temp_home.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::KeychainContract;

// Runs the shared keychain contract against the system keychain, then takes one device through its
// whole life there: pair, pair again, unlink. A scripted loopback server issues the codes and
// keeps the set of live tokens, so each step can be compared between the service, the keyring item
// and the ids in claude.json. The host state is shared by the process behind a lock, so the test
// resets it and loads it from a temporary folder before setup receives the keychain.
INSTANTIATE_TEST_SUITE_P(SecretService, KeychainContract,
                         ::testing::Values(test_support::KeychainFactory(platform::keychain::system_keychain)));

TEST(PairingWithGnomeKeyring, TokenInTheKeyringIdsInClaudeJson) {
    test_support::TempHome home;
    test_support::HttpServer server;
    auto script = std::make_shared<test_support::PairingScript>();
    test_support::add_pairing_routes(server, script);
    *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    fs::path data = home.path() / "data";
    claude_host_state::load_host_state(data);
    claude_pair::setup(platform::keychain::system_keychain());
    claude_pair::LinkHooks hooks;

    auto begun = claude_pair::make_pairing_secret();
    ASSERT_TRUE(begun);
    auto finished = claude_pair::finish_pairing(server.origin(), script->issue_code(begun->challenge), hooks);
    ASSERT_TRUE(finished) << finished.error();

    // Read back from the keyring itself, not the cache.
    auto item = platform::keychain::system_keychain()->copy(claude_pair::device_token_keychain_query(server.origin()));
    ASSERT_TRUE(item);
    EXPECT_EQ(script->live_tokens(), std::set<std::string>{*item});
    // With the cached token dropped, device_token has to go back to the keychain; a warm cache
    // could satisfy the next check without reading it.
    claude_host_state::host_state_lock()->token_cache.reset();
    EXPECT_EQ(claude_pair::device_token(server.origin()), *item);

    fs::path file = data / "claude.json";
    auto saved = claude_host_state::read_kept(test_support::read_file(file));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->device_id, script->last_device_id());
    EXPECT_EQ(saved->org_id, 7u);
    EXPECT_EQ(saved->user_id, 1001u);
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(data / "claude.json.tmp"));

    // A second pairing updates the item in place.
    begun = claude_pair::make_pairing_secret();
    ASSERT_TRUE(claude_pair::finish_pairing(server.origin(), script->issue_code(begun->challenge), hooks));
    auto second =
        platform::keychain::system_keychain()->copy(claude_pair::device_token_keychain_query(server.origin()));
    ASSERT_TRUE(second);
    EXPECT_NE(*second, *item);

    // Unpairing tells the service and removes the item.
    claude_pair::unlink(server.origin(), false, hooks);
    // Pairing twice left two live tokens at the service. Unlinking revokes the current one, so the
    // one that remains is the token of the first pairing.
    EXPECT_TRUE(script->live_tokens().size() == 1 && !script->live_tokens().contains(*second));
    EXPECT_FALSE(
        platform::keychain::system_keychain()->copy(claude_pair::device_token_keychain_query(server.origin())));
    // The file outlives the unpairing and can still be read; only its device id has gone back to
    // 0.
    EXPECT_EQ(claude_host_state::read_kept(test_support::read_file(file))->device_id, 0u);
}

}  // namespace
