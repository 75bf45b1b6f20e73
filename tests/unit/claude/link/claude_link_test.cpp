/*
 * Checks what the link needs before it can connect: the socket address made from an origin, the
 * origin made from the frontend address, the names the device gives itself, and the preparation
 * that joins them with the token and kept state. The pure functions are run through tables of
 * inputs and expected results. LinkPrepTest works on process-wide state, so its SetUp builds a
 * complete arrangement and its TearDown clears it again. The last test covers the kick, the
 * wake-up that holds at most one permit.
 */
#include "claude/state/claude_host_state.hpp"
#include "claude/link/claude_link.hpp"
#include "claude/link/claude_pair.hpp"
#include "base/kick.hpp"
#include "platform/system.hpp"
#include "claude/zephyn/zephyn_scope.hpp"
#include "support/waits.hpp"

#include <thread>

#include <gtest/gtest.h>

namespace {

TEST(LinkUrl, SchemeAndHostRule) {
    struct Case {
        const char* origin;
        std::optional<std::string> expected;
    } cases[] = {
        {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/api/v1/claude/device/socket"},
        {"http://[::1]", "ws://[::1]/api/v1/claude/device/socket"},
        {"http://localhost:80", "ws://localhost/api/v1/claude/device/socket"},
        {"http://app.localhost:5173", "ws://app.localhost:5173/api/v1/claude/device/socket"},
        {"https://app.murmurly.chat:443", "wss://app.murmurly.chat/api/v1/claude/device/socket"},
        {"https://app.murmurly.chat", "wss://app.murmurly.chat/api/v1/claude/device/socket"},
        {"https://app.murmurly.chat:8443", "wss://app.murmurly.chat:8443/api/v1/claude/device/socket"},
        {"http://example.com", std::nullopt},
        {"http://localhost.example", std::nullopt},
        {"http://127.0.0.2", std::nullopt},
        {"ftp://127.0.0.1", std::nullopt},
        {"not a url", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.origin);
        EXPECT_EQ(claude_link::link_url(c.origin), c.expected);
        // The token may go exactly where a link address exists; the two answers must not drift
        // apart.
        EXPECT_EQ(claude_link::may_carry_token(c.origin), c.expected.has_value());
    }
}

// The origin is also the key the device token is kept under, so spellings of one address must come
// out equal: the host goes to lower case, and path, query and default port fall away.
TEST(BackendOrigin, SchemeHostAndNonDefaultPort) {
    struct Case {
        const char* frontend;
        std::optional<std::string> expected;
    } cases[] = {
        {"https://App.Murmurly.chat/", "https://app.murmurly.chat"},
        {"https://app.murmurly.chat:443/x?y", "https://app.murmurly.chat"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080"},
        {"http://[::1]:80/", "http://[::1]"},
        {"", std::nullopt},
        {"no url", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frontend);
        lib::AppContext context;
        context.frontend_url = c.frontend;
        EXPECT_EQ(claude_host_state::backend_origin(context), c.expected);
    }
}

TEST(ComputerName, CutCleanedAndNeverEmpty) {
    std::string long_name;
    // Each é takes two bytes in UTF-8, so the 80 characters kept are 160 bytes. A limit counted in
    // bytes would cut at 40.
    for (int i = 0; i < 90; ++i) long_name += "é";
    // Control characters go first, then trailing white space, and the fallback comes last: "\x01
    // \x02" becomes a single space, then nothing, then "Mac". The control case's literal is split
    // because a hex escape swallows the hex digits after it, and b and c are such digits.
    struct Case {
        const char* name;
        std::string raw;
        std::string expected;
    } cases[] = {
        {"plain", "studio\n", "studio"},
        {"80 characters kept", long_name, long_name.substr(0, 160)},
        {"control characters dropped, not counted",
         "a\x01"
         "b\x7f"
         "c\u0085d",
         "abcd"},
        {"only control characters", "\x01\x02", "Mac"},
        {"empty", "", "Mac"},
        {"blank after the controls go", "\x01 \x02", "Mac"},
        {"inner white space stays, trailing goes", "my\x01 box \x02", "my box"},
        {"invalid bytes replaced", "a\xff", "a\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_link::computer_name_of(c.raw), c.expected);
    }
    // The real machine's name, whatever it is, must come out non-empty too.
    EXPECT_FALSE(claude_link::computer_name().empty());
}

TEST(OsLabel, TheSystemsLabelOnce) {
    std::string label = claude_link::os_label();
    EXPECT_FALSE(label.empty());
    EXPECT_EQ(claude_link::os_label(), label);
    // The third field wins when it has text. If it is empty or blank, the fourth is used with the
    // second behind it, as in "Some OS" and "3.1", or alone when there is no version.
    struct Case {
        platform::system::OsRelease release;
        const char* expected;
    } cases[] = {
        {{"debian", "12", "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux"}, "Debian GNU/Linux 12 (bookworm)"},
        {{"arch", "", "", "Arch Linux"}, "Arch Linux"},
        {{"x", "3.1", " ", "Some OS"}, "Some OS 3.1"},
        {{"linux", "", "", ""}, "Linux"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(platform::system::system_label_of(c.release), c.expected);
    }
}

// Starts each test from an arrangement that prepares successfully, so a test for a missing piece
// has to break just one thing.
class LinkPrepTest : public ::testing::Test {
protected:
    void SetUp() override {
        *claude_host_state::host_state_lock() = claude_host_state::HostState{};
        claude_pair::setup(m_keychain);
        claude_link::set_unlinked(false);
        m_context.frontend_url = "http://127.0.0.1:8080/";
        m_context.version = "1.0.46";
        // Stored under the origin, without the trailing slash of frontend_url, because the token
        // is looked up by origin. If the two differ, no token is found and nothing is prepared.
        m_keychain->add(claude_pair::device_token_keychain_query("http://127.0.0.1:8080"), "mmd-device");
        claude_host_state::change_kept([](claude_host_state::Kept& kept) {
            kept.device_id = 77;
            kept.sign_in = 2;
            kept.local_tools = true;
        });
        // Unsorted and with repeats on purpose: the hello must carry 3, 5, 9.
        m_sources.turn_ids = [] { return std::vector<uint64_t>{9, 3, 9, 5, 3}; };
    }
    void TearDown() override {
        // The keychain was set for the whole process, so it is taken back before other tests run.
        claude_pair::setup(nullptr);
        claude_link::set_unlinked(false);
        *claude_host_state::host_state_lock() = claude_host_state::HostState{};
    }

    std::shared_ptr<platform::keychain::Keychain> m_keychain = platform::keychain::memory_keychain();
    lib::AppContext m_context;
    claude_link::PrepSources m_sources;
};

TEST_F(LinkPrepTest, CompletePreparation) {
    // Raised first, so the check inside the source passes only if the preparation itself lowers
    // the flag before asking.
    claude_link::cli_status_changed().store(true);
    m_sources.cli_status = [] {
        // The flag is cleared before the snapshot, so a change after this is sent again later.
        EXPECT_FALSE(claude_link::cli_status_changed().load());
        return claude_link::cli_status_record(false, "ignored");
    };
    auto prep = claude_link::prepare_connection(m_context, m_sources);
    ASSERT_TRUE(prep);
    EXPECT_EQ(prep->origin, "http://127.0.0.1:8080");
    EXPECT_EQ(prep->url, "ws://127.0.0.1:8080/api/v1/claude/device/socket");
    EXPECT_EQ(prep->token, "mmd-device");
    EXPECT_EQ(prep->hello.device_id(), 77u);
    EXPECT_EQ(prep->hello.computer_name(), claude_link::computer_name());
    EXPECT_EQ(prep->hello.app_version(), "1.0.46");
    EXPECT_EQ(prep->hello.os(), claude_link::os_label());
    EXPECT_EQ(std::vector<uint64_t>(prep->hello.running().begin(), prep->hello.running().end()),
              (std::vector<uint64_t>{3, 5, 9}));
    ASSERT_TRUE(prep->hello.has_cli());
    EXPECT_FALSE(prep->hello.cli().found());
    // A version is reported only for a CLI that was found, so the "ignored" given above must not
    // appear.
    EXPECT_EQ(prep->hello.cli().version(), "");
    EXPECT_EQ(prep->hello.cli().sign_in(), 2);
    EXPECT_TRUE(prep->hello.cli().local_tools());
    EXPECT_FALSE(claude_link::cli_status_changed().load());
}

TEST_F(LinkPrepTest, NothingWhenAPieceIsMissing) {
    // Port 9 meets the address rule and fails only because the token is stored for port 8080. The
    // example.com case fails earlier, at the rule for plain http.
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"unlinked", [] { claude_link::set_unlinked(true); }},
        {"off", [] { claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.off = true; }); }},
        {"no frontend", [this] { m_context.frontend_url.clear(); }},
        {"plain http to another host", [this] { m_context.frontend_url = "http://example.com/"; }},
        {"no token for the origin", [this] { m_context.frontend_url = "http://127.0.0.1:9/"; }},
        {"device id 0",
         [] { claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.device_id = 0; }); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case spoils the shared state or m_context, so the arrangement is rebuilt by hand.
        // The framework calls SetUp and TearDown around the loop as well, so both must bear being
        // repeated.
        SetUp();
        c.arrange();
        EXPECT_FALSE(claude_link::prepare_connection(m_context, m_sources));
        TearDown();
    }
}

TEST_F(LinkPrepTest, StatusRecordReadsTheSwitches) {
    // The fixture does not reset this switch. It is put back right after the record is made and
    // before the checks, so a failed check cannot leave it on.
    zephyn_scope::lock_state()->files = true;
    auto status = claude_link::cli_status_record(true, "2.1.0");
    zephyn_scope::lock_state()->files = false;
    EXPECT_TRUE(status.found());
    EXPECT_EQ(status.version(), "2.1.0");
    EXPECT_EQ(status.sign_in(), 2);
    EXPECT_TRUE(status.local_tools());
    EXPECT_TRUE(status.files());
}

TEST(Kick, OnePermit) {
    kick::Kick kick;
    EXPECT_FALSE(kick.try_take());
    kick.notify();
    kick.notify();
    EXPECT_TRUE(kick.try_take());
    EXPECT_FALSE(kick.try_take()) << "several notifications count as one";
    // The permit was already taken, so this wait runs out.
    EXPECT_FALSE(kick.wait_for(std::chrono::milliseconds(1)));

    int woken = 0;
    kick.set_waker([&] { ++woken; });
    std::thread notifier([&] { kick.notify(); });
    // The notification may come before or during the wait; a kept permit ends it either way.
    EXPECT_TRUE(kick.wait_for(test_support::wait_limit));
    // Joined before `woken` is read, since the wait can end while notify is still busy on the
    // other thread. The count is 1 because the earlier notifications came before the waker was
    // set.
    notifier.join();
    EXPECT_EQ(woken, 1);
}

}  // namespace
