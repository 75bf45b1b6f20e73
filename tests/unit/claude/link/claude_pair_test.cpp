/*
 * Drives the pairing of this computer with the service from start to finish: a secret is made and
 * its challenge handed out, the service issues a code for that challenge, finish_pairing trades
 * the code for a device token, and unlink gives the token back. A local HTTP server with scripted
 * routes plays the service, and a keychain in memory replaces the real one. Pairing and link state
 * outlive a single test, so SetUp and TearDown reset it. The tests then compare the store,
 * claude.json, the log, the requests sent and the order of hook calls.
 */
#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/link/claude_pair.hpp"
#include "lib/log.hpp"

#include "support/app_log.hpp"
#include "support/fake_clock.hpp"
#include "support/http_server.hpp"
#include "support/owner_permissions.hpp"
#include "support/pairing_routes.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <atomic>
#include <future>

#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace kc = platform::keychain;

// Success maps to an empty string, so one comparison covers both the outcome and its reason.
std::string error_of(const std::expected<void, std::string>& result) { return result ? "" : result.error(); }

// Counts the store's reads and can refuse to keep anything.
class ProbeKeychain final : public kc::Keychain {
public:
    int add(const kc::Query& query, const std::string& secret) override {
        // Refusing covers add and update alone; reads and removals still reach the inner store.
        if (refuse) return kc::not_available;
        return inner->add(query, secret);
    }
    int update(const kc::Query& query, const std::string& secret) override {
        if (refuse) return kc::not_available;
        return inner->update(query, secret);
    }
    std::expected<std::string, int> copy(const kc::Query& query) override {
        ++copies;
        auto found = inner->copy(query);
        // The value is already in found here, so a hook that blocks leaves the caller with an
        // answer that can grow stale meanwhile.
        if (after_copy) after_copy();
        return found;
    }
    int remove(const kc::Query& query) override { return inner->remove(query); }

    std::shared_ptr<kc::Keychain> inner = kc::memory_keychain();
    std::atomic<int> copies{0};
    bool refuse = false;
    std::function<void()> after_copy;  // runs between the read and its answer
};

class PairingTest : public ::testing::Test {
protected:
    void SetUp() override {
        *claude_host_state::host_state_lock() = claude_host_state::HostState{};
        claude_host_state::load_host_state(m_home.path() / "data");
        claude_pair::setup(m_keychain);
        claude_pair::stamp_pairing_begun(0);
        claude_link::set_unlinked(false);
        // Takes a kick left by an earlier test, so that a later try_take returning true proves the
        // tested call raised it.
        claude_link::link_kick().try_take();
        (void)test_support::open_app_log(m_home.path());
        test_support::add_pairing_routes(m_server, m_script);
        // Each hook appends its name, which lets a test check both which hooks ran and in what
        // order.
        m_hooks.post_status = [this] { m_calls += "status;"; };
        m_hooks.reset_link_state = [this] { m_calls += "reset;"; };
        m_hooks.clear_primary = [this] { m_calls += "primary;"; };
        m_hooks.stop_all_turns = [this] { m_calls += "stop;"; };
    }
    void TearDown() override {
        claude_pair::setup(nullptr);
        *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    }

    std::string origin() const { return m_server.origin(); }
    fs::path file() const { return m_home.path() / "data" / "claude.json"; }
    std::string log() const {
        return fs::exists(test_support::app_log(m_home.path())) ? test_support::read_file(test_support::app_log(m_home.path()))
                                                          : "";
    }
    std::optional<std::string> stored() const {
        // Reads past the probe, straight from the inner store, so that checking does not raise
        // copies or run after_copy.
        auto found = m_keychain->inner->copy(claude_pair::device_token_keychain_query(origin()));
        return found ? std::optional(*found) : std::nullopt;
    }

    // Begins a pairing and has the page fetch its code, as the page would.
    std::string begin(const clocks::Clock& clock = clocks::real()) {
        // The secret is not passed on to finish: claude_pair keeps it as the pending pairing, and
        // a new begin replaces it.
        auto begun = claude_pair::make_pairing_secret(clock);
        EXPECT_TRUE(begun);
        return m_script->issue_code(begun->challenge);
    }

    std::expected<void, std::string> finish(std::string_view code, const clocks::Clock& clock = clocks::real()) {
        return claude_pair::finish_pairing(origin(), code, m_hooks, clock);
    }

    test_support::TempHome m_home;
    test_support::HttpServer m_server;
    std::shared_ptr<test_support::PairingScript> m_script = std::make_shared<test_support::PairingScript>();
    std::shared_ptr<ProbeKeychain> m_keychain = std::make_shared<ProbeKeychain>();
    claude_pair::LinkHooks m_hooks;
    std::string m_calls;
};

TEST_F(PairingTest, BeginGivesAnS256ChallengeAndTheName) {
    auto begun = claude_pair::make_pairing_secret();
    ASSERT_TRUE(begun);
    // A SHA-256 digest has 256 bits; at 6 bits per base64 character that is 42.67, so 43
    // characters without padding.
    EXPECT_EQ(begun->challenge.size(), 43u);
    EXPECT_EQ(begun->challenge.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(begun->name, claude_link::computer_name());
    // Worked out independently (Python's hashlib and base64).
    EXPECT_EQ(claude_pair::challenge_of("dBjftJeZ4CVP-mJ92K9f-SYRhnAwpiy9t-6K8aSD9ko"),
              "OYaiRKM0V0JBhN-HkogpW_1QhTU_53iqMs4lY6sEPDg");
}

TEST_F(PairingTest, FinishStoresTheTokenAndTheIds) {
    // Off, the begun stamp and the unlinked flag are set first, so the checks below show that a
    // successful pairing clears each of them.
    claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.off = true; });
    claude_pair::stamp_pairing_begun(claude_pair::unix_now_s());
    claude_link::set_unlinked(true);

    ASSERT_TRUE(finish(begin()));

    auto tokens = m_script->live_tokens();
    ASSERT_EQ(tokens.size(), 1u);
    EXPECT_EQ(stored(), *tokens.begin());
    auto saved = claude_host_state::read_kept(test_support::read_file(file()));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->device_id, m_script->last_device_id());
    EXPECT_EQ(saved->org_id, 7u);
    EXPECT_EQ(saved->user_id, 1001u);
    EXPECT_FALSE(saved->off);
    struct stat info {};
    ASSERT_EQ(::stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(file().string() + ".tmp"));

    EXPECT_FALSE(claude_link::is_unlinked());
    EXPECT_TRUE(claude_link::link_kick().try_take());
    EXPECT_EQ(claude_pair::pairing_begun_s(), 0u);
    EXPECT_EQ(m_calls, "status;");
    EXPECT_NE(log().find(fmt::format("claude: this Mac paired (device {})", m_script->last_device_id())),
              std::string::npos);
    EXPECT_EQ(log().find(*tokens.begin()), std::string::npos) << "the token is never logged";

    auto request = m_server.requests().back();
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.path, "/api/v1/claude/device/token");
    EXPECT_EQ(request.headers["content-type"], "application/x-protobuf");
    EXPECT_EQ(request.headers["accept"], "application/x-protobuf");
    EXPECT_EQ(request.headers.count("authorization"), 0u);

    // The token read is served from the cache after the store.
    int copies = m_keychain->copies;
    EXPECT_EQ(claude_pair::device_token(origin()), stored());
    EXPECT_EQ(m_keychain->copies, copies);
}

TEST_F(PairingTest, AnswersOfTheService) {
    // These answers parse, yet must be rejected: one lacks the mmd- prefix, one leaves device_id
    // at protobuf's default of 0, and one is shorter than the prefix.
    claude_proto::AgentToken no_prefix;
    no_prefix.set_token("abc-0123");
    no_prefix.set_device_id(9);
    claude_proto::AgentToken no_device;
    no_device.set_token("mmd-0123");
    claude_proto::AgentToken short_token;
    short_token.set_token("mmd");
    short_token.set_device_id(9);
    // Here 404 alone reads as off, while 400, 401 and 410 read as expired and the rest as failed,
    // a 200 with an unusable body included.
    struct Case {
        const char* name;
        int status;
        std::string body;
        const char* expected;
    } cases[] = {
        {"404", 404, "", "off"},
        {"400", 400, "", "expired"},
        {"401", 401, "", "expired"},
        {"410", 410, "", "expired"},
        {"500", 500, "", "failed"},
        {"503", 503, "", "failed"},
        {"302", 302, "", "failed"},
        {"not protobuf", 200, "{\"token\": \"mmd-1\"}", "failed"},
        {"token without the prefix", 200, no_prefix.SerializeAsString(), "failed"},
        {"token too short", 200, short_token.SerializeAsString(), "failed"},
        {"device id 0", 200, no_device.SerializeAsString(), "failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_script->set_token_answer(test_support::HttpResponse{c.status, "application/x-protobuf", c.body, {}});
        // A non-zero stamp gives the later check for 0 its meaning, since a failure must clear it
        // too.
        claude_pair::stamp_pairing_begun(123);
        auto finished = finish(begin());
        ASSERT_FALSE(finished);
        EXPECT_EQ(finished.error(), c.expected);
        EXPECT_EQ(claude_pair::pairing_begun_s(), 0u);
        EXPECT_FALSE(stored());
        EXPECT_FALSE(fs::exists(file())) << "claude.json untouched";
        // The pending pairing is gone whatever the outcome.
        EXPECT_EQ(error_of(finish("code")), "expired");
    }
}

TEST_F(PairingTest, PendingPairingLifeAndCodeLimits) {
    test_support::FakeClock clock;
    std::string code = begin(clock);
    // The lifetime is 120 seconds with the end excluded: 119 still passes, 120 does not.
    clock.advance(std::chrono::seconds(119));
    EXPECT_TRUE(finish(code, clock));

    code = begin(clock);
    clock.advance(std::chrono::seconds(120));
    size_t requests = m_server.requests().size();
    EXPECT_EQ(error_of(finish(code, clock)), "expired");
    EXPECT_EQ(m_server.requests().size(), requests) << "nothing sent for an expired pairing";

    std::string good = begin();
    EXPECT_EQ(error_of(finish("")), "expired");
    EXPECT_EQ(error_of(finish(good)), "expired") << "the empty code used up the pending pairing";

    // A code of exactly 256 bytes is sent (and refused by the service as unknown); 257 is not.
    begin();
    EXPECT_EQ(error_of(finish(std::string(256, 'c'))), "expired");
    // One more request than before the empty code, so neither that attempt nor the one after it
    // reached the service.
    EXPECT_EQ(m_server.requests().size(), requests + 1);
    begin();
    EXPECT_EQ(error_of(finish(std::string(257, 'c'))), "expired");
    EXPECT_EQ(m_server.requests().size(), requests + 1);

    // The later of two begins wins.
    auto first = claude_pair::make_pairing_secret();
    std::string second_code = begin();
    // The pending secret is now the second one, so this code is sent with a secret that does not
    // match its challenge.
    std::string first_code = m_script->issue_code(first->challenge);
    EXPECT_EQ(error_of(finish(first_code)), "expired") << "the service refuses the old secret's code";
    (void)second_code;
}

TEST_F(PairingTest, SecondPairingUpdatesTheItemInPlace) {
    ASSERT_TRUE(finish(begin()));
    std::string first = *stored();
    ASSERT_TRUE(finish(begin()));
    EXPECT_NE(*stored(), first);
    // The cached token must follow the store; a cache left from the first pairing would hand out
    // the replaced token.
    EXPECT_EQ(claude_pair::device_token(origin()), stored());
}

TEST_F(PairingTest, RefusedStoreIsLoggedAndLeavesTheStateAlone) {
    m_keychain->refuse = true;
    EXPECT_EQ(error_of(finish(begin())), "failed");
    EXPECT_NE(log().find("claude: the device token not kept in the Keychain (OSStatus -25291)"), std::string::npos);
    EXPECT_FALSE(fs::exists(file()));
    // Neither the file nor the state in memory has gained a device id, so the token has to be kept
    // before the ids are recorded.
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 0u);
}

TEST_F(PairingTest, TokenReadAsksTheStoreOncePerOrigin) {
    EXPECT_FALSE(claude_pair::device_token(origin()));
    EXPECT_FALSE(claude_pair::device_token(origin()));
    // A miss is remembered as well: two reads that find nothing cost one lookup.
    EXPECT_EQ(m_keychain->copies, 1);
    // A kept value that is not a device token is never handed out.
    *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    m_keychain->inner->add(claude_pair::device_token_keychain_query("https://other.example"), "not-a-token");
    EXPECT_FALSE(claude_pair::device_token("https://other.example"));
}

TEST_F(PairingTest, UnlinkTellsTheServiceAndForgets) {
    ASSERT_TRUE(finish(begin()));
    std::string token = *stored();
    // The pairing above made its own hook call and raised its own kick; both are cleared so that
    // what follows belongs to unlink.
    m_calls.clear();
    claude_link::link_kick().try_take();

    EXPECT_TRUE(claude_pair::unlink(origin(), true, m_hooks));

    // The order matters: link state, primary and turns are dealt with first, and status is posted
    // last, after the others have run.
    EXPECT_EQ(m_calls, "reset;primary;stop;status;");
    EXPECT_TRUE(claude_link::is_unlinked());
    EXPECT_TRUE(claude_link::link_kick().try_take());
    auto request = m_server.requests().back();
    EXPECT_EQ(request.method, "DELETE");
    EXPECT_EQ(request.path, "/api/v1/claude/device");
    EXPECT_EQ(request.headers["authorization"], "Bearer " + token);
    EXPECT_TRUE(m_script->live_tokens().empty());
    EXPECT_FALSE(stored());
    EXPECT_FALSE(claude_pair::device_token(origin()));
    auto saved = claude_host_state::read_kept(test_support::read_file(file()));
    EXPECT_EQ(saved->device_id, 0u);
    EXPECT_EQ(saved->user_id, 0u);
    // The flag passed to unlink decides this: true records off for a deliberate disconnect, false
    // leaves it clear, as at a sign-out.
    EXPECT_TRUE(saved->off);
    EXPECT_NE(log().find("claude: this Mac disconnected («Отключить»)"), std::string::npos);
    EXPECT_EQ(log().find(token), std::string::npos);
}

TEST_F(PairingTest, ATokenReadThatOverlapsAForgetDoesNotBringTheTokenBack) {
    m_keychain->inner->add(claude_pair::device_token_keychain_query(origin()), "mmd-old");
    // The first promise tells the test that the old token has been fetched, the second holds the
    // reader there until the forget is done, which fixes the order without sleeping.
    std::promise<void> read, forgotten;
    auto forgotten_done = forgotten.get_future().share();
    m_keychain->after_copy = [&read, forgotten_done] {
        read.set_value();
        forgotten_done.wait();
    };
    auto reading = std::async(std::launch::async, [this] { return claude_pair::device_token(origin()); });
    ASSERT_EQ(read.get_future().wait_for(test_support::wait_limit), std::future_status::ready);
    // Runs while the reader is held inside its keychain read, so device_token must not keep a lock
    // there that forget_device needs, or both would wait forever.
    claude_pair::forget_device(origin(), false);
    forgotten.set_value();
    reading.wait();
    // Cleared before the next read, because a second set_value on the same promise throws.
    m_keychain->after_copy = nullptr;
    EXPECT_EQ(claude_pair::device_token(origin()), std::nullopt);
    EXPECT_FALSE(stored());
}

TEST_F(PairingTest, AnUnlinkThatCannotSaveAnswersFailedAndSaysWhyOnStderr) {
    // As on a full or read-only disk: neither claude.json nor the log can be written.
    ASSERT_TRUE(claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.device_id = 3; }));
    const fs::path data = file().parent_path();
    // Without write permission on the folder no file can be created or renamed in it, though
    // claude.json stays readable.
    fs::permissions(data, fs::perms::owner_read | fs::perms::owner_exec);
    // A file where the log's folder was.
    const fs::path logs = test_support::app_log(m_home.path()).parent_path();
    fs::remove_all(logs);
    std::ofstream(logs) << "";
    testing::internal::CaptureStderr();
    std::expected<void, std::string> unlinked;
    {
        // Root ignores permission bits, so the folder blocks the write only for an ordinary user;
        // the scope ends before the clean-up.
        test_support::OwnerPermissionsOnly as_a_user;
        unlinked = claude_pair::unlink(origin(), true, m_hooks);
    }
    std::string stderr_text = testing::internal::GetCapturedStderr();
    fs::permissions(data, fs::perms::owner_all);
    fs::remove(logs);
    EXPECT_EQ(error_of(unlinked), "failed");
    EXPECT_NE(stderr_text.find("claude: claude.json not written: "), std::string::npos) << stderr_text;
    // With no log file to write to, the line that normally goes there must come out on stderr.
    EXPECT_NE(stderr_text.find("claude: this Mac disconnected"), std::string::npos);
    auto saved = claude_host_state::read_kept(test_support::read_file(file()));
    ASSERT_TRUE(saved);
    EXPECT_FALSE(saved->off) << "the file was not changed";
}

TEST_F(PairingTest, UnlinkWithoutATokenSendsNothingAndClearsOff) {
    claude_host_state::change_kept([](claude_host_state::Kept& kept) {
        kept.off = true;
        kept.device_id = 3;
    });
    // This status would matter only if a request went out; with no token stored, none does.
    m_script->set_unpair_status(500);
    claude_pair::unlink(origin(), false, m_hooks);
    EXPECT_TRUE(m_server.requests().empty());
    EXPECT_FALSE(claude_host_state::host_state_lock()->kept.off);
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 0u);
    EXPECT_NE(log().find("claude: this Mac unpaired at the sign-out"), std::string::npos);
}

TEST_F(PairingTest, UnlinkCompletesWhenTheServiceIsGone) {
    ASSERT_TRUE(finish(begin()));
    m_server.stop();
    // The result is not checked: forgetting the device locally must go through even when the
    // service cannot be told.
    claude_pair::unlink(origin(), false, m_hooks);
    EXPECT_FALSE(stored());
    EXPECT_EQ(claude_host_state::host_state_lock()->kept.device_id, 0u);
}

TEST_F(PairingTest, TokenTravelsOnlyOverHttpsOrToLoopback) {
    // Plain http is refused for a public name and for a private network address, and ftp even to
    // loopback, so scheme and host both count.
    for (std::string other : {"http://example.com", "http://192.168.1.9:8080", "ftp://127.0.0.1"}) {
        SCOPED_TRACE(other);
        // A pending pairing makes sure that refused comes from the origin and not from a missing
        // secret, which would give expired.
        begin();
        EXPECT_EQ(error_of(claude_pair::finish_pairing(other, "code", m_hooks)), "refused");
        m_keychain->inner->add(claude_pair::device_token_keychain_query(other), "mmd-kept");
        claude_pair::unlink(other, false, m_hooks);
        // Refusing to send does not stop the local removal: the kept token is gone.
        EXPECT_FALSE(m_keychain->inner->copy(claude_pair::device_token_keychain_query(other)));
    }
    EXPECT_TRUE(m_server.requests().empty());
}

TEST_F(PairingTest, TransportFailureIsFailed) {
    std::string code = begin();
    m_server.stop();
    // The code was valid and the pairing pending, so a server that cannot be reached must read as
    // failed, not expired.
    EXPECT_EQ(error_of(finish(code)), "failed");
}

}  // namespace
