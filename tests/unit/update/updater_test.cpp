/*
 * Tests an update from the manifest and the signature up to a staged release. The first tests call
 * the updater and minisign functions directly, with fixed text and with signatures made by a test
 * release server. UpdatesCheck then runs check_and_fetch whole: the server publishes a manifest,
 * an archive and a signature, and the test reads the outcome from the state, the log, the staged
 * release, the panels and the requests. The argument of check_and_fetch tells an asked check,
 * true, from a quiet one, false, which shows no panel. A release has to be published before the
 * check runs.
 */
#include "update/minisign.hpp"
#include "update/updater.hpp"
#include "update/updates_flow.hpp"
#include "unit/update/update_fixture.hpp"

#include "platform/base64.hpp"
#include "support/app_log.hpp"
#include "support/release_server.hpp"

#include <gtest/gtest.h>

namespace {

using test_support::ReleaseServer;
using update_test::UpdateTest;
using updates_flow::UpdateState;

// Replaces the line `index` (from 0) of a signature file's text.
std::string with_line(const std::string& text, size_t index, const std::string& line) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        // For a last line without a newline, end is npos; npos - at still covers the rest of the
        // text, and substr stops at its end.
        size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end == std::string::npos ? text.size() : end + 1;
    }
    lines.at(index) = line;
    std::string out;
    for (const auto& each : lines) out += each + "\n";
    return out;
}

// The explicit length 34 carries the zero byte and the 16 characters after it; without it the text
// would end after its first 17. With the 70,000 more bytes the archive has 70,034, so a copy that
// stops at the zero byte or is cut short does not compare equal.
const std::string archive_bytes = std::string("a release archive\0with a zero byte", 34) + std::string(70000, 'x');

TEST(UpdaterVersions, Order) {
    struct Case {
        const char* a;
        const char* b;
        std::optional<int> order;
    } cases[] = {
        {"2.0.0", "1.0.46", 1},
        {"1.0.46", "1.0.46", 0},
        {"1.0.9", "1.0.46", -1},
        {"2.0", "2.0.0", 0},
        {"v2.1", "2.0.9", 1},
        {"2.0.0-beta.1", "2.0.0", -1},
        {"2.0.0-rc.1", "2.0.0-beta.1", 1},
        {"1.10.0", "1.9.0", 1},
        {"2.0.0+build.5", "2.0.0", 0},
        {"two", "1.0", std::nullopt},
        {"1..2", "1.0", std::nullopt},
        {"", "1.0", std::nullopt},
        {"2.0-", "1.0", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(updater::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
}

TEST(UpdaterManifest, ReadsThePlatformEntry) {
    // The other platform's entry stands first, so code that took the first entry instead of the
    // matching one would give the wrong url and signature.
    std::string manifest = R"({"version":"2.0.0","notes":"New things.","pub_date":"2026-12-01T10:00:00Z",
        "platforms":{"darwin-aarch64":{"url":"https://x/mac","signature":"m"},
                     "linux-x86_64":{"url":"https://x/linux","signature":"s"}}})";
    // The result has two layers: the outer one holds an error for a bad manifest, the inner one is
    // empty if the release is not newer. Both have to be tested before the release is read.
    auto found = updater::read_manifest(manifest, "linux-x86_64", "1.0.46");
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->version, "2.0.0");
    EXPECT_EQ((*found)->current_version, "1.0.46");
    EXPECT_EQ((*found)->notes, "New things.");
    EXPECT_EQ((*found)->url, "https://x/linux");
    EXPECT_EQ((*found)->signature, "s");
    // The same manifest read for an app at 2.0.0 is no error and still gives no release, as an
    // equal version is not an update.
    auto same = updater::read_manifest(manifest, "linux-x86_64", "2.0.0");
    ASSERT_TRUE(same);
    EXPECT_FALSE(*same) << "nothing newer";
}

// The rows follow the order of the tests on a manifest: a JSON object, a version, a readable
// version, platforms, the platform's entry, its two fields. "[1]" is valid JSON but not an object,
// and gets the same error as text that is not JSON. The row with the version "soon" also lacks the
// platform, yet its error is about the version, which therefore has to be read first.
TEST(UpdaterManifest, RefusesWhatIsNotAManifest) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {"<html>", "the manifest is not JSON"},
        {"[1]", "the manifest is not JSON"},
        {R"({"platforms":{}})", "the manifest has no version"},
        {R"({"version":"soon","platforms":{}})", "the manifest's version \"soon\" is not a version"},
        {R"({"version":"2.0.0"})", "the manifest has no platforms"},
        {R"({"version":"2.0.0","platforms":{"darwin-aarch64":{"url":"u","signature":"s"}}})",
         "the manifest has no entry for the platform linux-x86_64"},
        {R"({"version":"2.0.0","platforms":{"linux-x86_64":{"url":"u"}}})",
         "the manifest's entry for linux-x86_64 lacks its url or signature"},
    };
    for (const auto& c : cases) {
        auto found = updater::read_manifest(c.text, "linux-x86_64", "1.0.46");
        ASSERT_FALSE(found) << c.text;
        EXPECT_EQ(found.error(), c.error);
    }
}

TEST(UpdaterComment, NamesTheVersionAsAWord) {
    EXPECT_TRUE(updater::comment_names_version("murmurly 2.0.0 linux-x86_64", "2.0.0"));
    EXPECT_TRUE(updater::comment_names_version("timestamp:1 version:2.0.0", "2.0.0"));
    EXPECT_FALSE(updater::comment_names_version("murmurly 2.0.0.1", "2.0.0"));
    EXPECT_FALSE(updater::comment_names_version("murmurly 12.0.0", "2.0.0"));
    EXPECT_FALSE(updater::comment_names_version("murmurly 1.9.0", "2.0.0"));
    EXPECT_FALSE(updater::comment_names_version("", ""));
}

class UpdaterSignatures : public ::testing::Test {
protected:
    // Here the server only makes the key and the signatures; these tests hand the bytes to verify
    // themselves.
    ReleaseServer m_server;
};

TEST_F(UpdaterSignatures, BothFormsVerifyWithTheKey) {
    auto key = minisign::read_public_key(m_server.pubkey());
    ASSERT_TRUE(key) << key.error();
    // In minisign the legacy form signs the data itself and the newer one a BLAKE2b hash of it.
    // Both have to verify with the same public key.
    for (bool legacy : {false, true}) {
        std::string signature = m_server.sign(archive_bytes, "murmurly 2.0.0", legacy);
        // "Ed" and "ED" begin the signature line's bytes: "RW" and "RU" in base64.
        EXPECT_EQ(signature.substr(signature.find('\n') + 1, 2), legacy ? "RW" : "RU");
        // verify takes the signature file's text as it is or wrapped once more in base64, and
        // answers with the trusted comment without its prefix.
        for (const std::string& form : {signature, base64::encode(signature)}) {
            auto comment = minisign::verify(*key, archive_bytes, form);
            ASSERT_TRUE(comment) << comment.error();
            EXPECT_EQ(*comment, "murmurly 2.0.0");
        }
    }
}

TEST_F(UpdaterSignatures, BadInputIsRefused) {
    auto key = minisign::read_public_key(m_server.pubkey());
    ASSERT_TRUE(key);
    // Each row below spoils one thing and leaves the rest valid, so the error shows which test
    // caught it. The edited comment leaves the archive's signature intact, so only the second
    // signature, which covers the trusted comment, can catch it.
    std::string good = m_server.sign(archive_bytes, "murmurly 2.0.0");
    std::string flipped = archive_bytes;
    // Byte 1000 lies in the run of x, and the one changed bit makes it a y.
    flipped[1000] ^= 0x01;
    struct Case {
        const char* what;
        std::string data;
        std::string signature;
        std::string error_start;
    } cases[] = {
        {"a flipped byte", flipped, good, "the signature does not match the archive"},
        {"a flipped byte, legacy form", flipped, m_server.sign(archive_bytes, "murmurly 2.0.0", true),
         "the signature does not match the archive"},
        {"another key", archive_bytes, m_server.sign(archive_bytes, "murmurly 2.0.0", false, true),
         "the signature's key id "},
        {"an edited trusted comment", archive_bytes, with_line(good, 2, "trusted comment: murmurly 9.0.0"),
         "the trusted comment's signature does not match"},
        {"a signature of another file", archive_bytes, m_server.sign("another file", "murmurly 2.0.0"),
         "the signature does not match the archive"},
        {"no trusted comment", archive_bytes, with_line(good, 2, "comment: murmurly 2.0.0"),
         "the signature has no trusted comment"},
        {"not a signature", archive_bytes, "hello", "the signature is not a minisign signature"},
        {"a cut signature", archive_bytes, good.substr(0, good.find("\ntrusted") + 1), "the signature is incomplete"},
    };
    // The error is compared by its start only, because the message about the key id goes on after
    // the fixed words.
    for (const auto& c : cases) {
        auto verified = minisign::verify(*key, c.data, c.signature);
        ASSERT_FALSE(verified) << c.what;
        EXPECT_TRUE(verified.error().starts_with(c.error_start)) << c.what << ": " << verified.error();
    }
}

TEST(UpdaterKeys, TheBuildSettingsKeyReads) {
    auto key = minisign::read_public_key(
        "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQTkyNDc3MDlFRkM5OEYxRApSV1FkajhudkNYY2txY1FTMUJUdVBXZWJnRm"
        "1x"
        "NnV0MzIvVU1VVzJuaHJJVy9HanRHRmZ5TmpENAo=");
    ASSERT_TRUE(key) << key.error();
    // The id reads as 16 hex digits. The two refused texts below fail differently: the first has
    // no key line at all, the second has both lines, but its four base64 characters hold only
    // three bytes.
    EXPECT_EQ(minisign::key_id_text(key->key_id), "A9247709EFC98F1D");
    EXPECT_FALSE(minisign::read_public_key("not a key"));
    EXPECT_FALSE(minisign::read_public_key("untrusted comment: x\nAAAA\n"));
}

// ---- one check against the release server ----

class UpdatesCheck : public UpdateTest {
protected:
    void SetUp() override {
        // The base goes first, as it resets the records and installs the clock and the panel and
        // offer callbacks. Its TearDown also clears the check env set here, which holds a pointer
        // to this fixture.
        UpdateTest::SetUp();
        updates_flow::set_check_env([this] {
            updates_flow::CheckEnv env;
            env.settings.endpoint = m_server.endpoint();
            env.settings.pubkey = m_server.pubkey();
            env.settings.current_version = "1.0.46";
            env.settings.timeout = std::chrono::seconds(30);
            // Reads m_place at the time of the call, so a test can change it after SetUp and
            // between two checks.
            env.place = [this] { return m_place; };
            env.executable = [] { return std::string("/opt/murmurly/bin/murmurly"); };
            return env;
        });
    }
    void publish_good(const std::string& version) {
        // The trusted comment names the same version as the manifest, which the check demands
        // before it stages a release.
        m_server.publish(version, archive_bytes, m_server.sign(archive_bytes, "murmurly " + version));
    }

    ReleaseServer m_server;
    updates_flow::AppPlace m_place = updates_flow::AppPlace::InPlace;
};

TEST_F(UpdatesCheck, NewerReleaseIsFetchedVerifiedStagedAndOffered) {
    publish_good("2.0.0");
    std::vector<UpdateState> during;
    // The callback runs as the archive is asked for, so it sees the state in the middle of the
    // check: Downloading, before a verified archive makes it Ready.
    m_server.on_archive([&] { during.push_back(updates_flow::state_snapshot()); });
    updates_flow::check_and_fetch(false);
    EXPECT_EQ(during, std::vector<UpdateState>{UpdateState::downloading("2.0.0")});
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::ready("2.0.0"));
    EXPECT_NE(log().find("update 1.0.46 → 2.0.0 verified: swapped in as the app ends\n"), std::string::npos) << log();
    auto staged = updates_flow::take_staged("2.0.0");
    ASSERT_TRUE(staged);
    EXPECT_EQ(staged->archive, archive_bytes);
    EXPECT_EQ(staged->release.notes, "Fixes.");
    // The offer is made after a quiet check too; false passes on that nobody asked for it.
    EXPECT_EQ(offers(), std::vector<bool>{false});
    EXPECT_TRUE(panel_titles().empty()) << "a quiet check shows no panel";
    EXPECT_FALSE(updates_flow::busy());
    // The manifest is request 0 and the archive request 1.
    auto seen = m_server.http().requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].headers["accept"], "application/octet-stream");
}

TEST_F(UpdatesCheck, NeedsAdminIsHeldAndTheSameVersionIsNotFetchedAgain) {
    m_place = updates_flow::AppPlace::NeedsAdmin;
    publish_good("2.0.0");
    updates_flow::check_and_fetch(true);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::held("2.0.0"));
    EXPECT_NE(log().find("verified: held, its install needs an administrator\n"), std::string::npos) << log();
    // This check finds 2.0.0 already held: the archive stays at one request, while the offer is
    // made again with this check's own asked value.
    updates_flow::check_and_fetch(false);
    EXPECT_EQ(m_server.archive_requests(), 1);
    EXPECT_EQ(offers(), (std::vector<bool>{true, false}));
}

TEST_F(UpdatesCheck, BundleThatCannotBeReplacedIsNotFetched) {
    // Both places stop the check after the version is known and before the archive is asked for.
    // The state stays Idle, as no download was tried. The log is not emptied between the rounds,
    // so the place's name in the line tells them apart, and the two panels at the end are one from
    // each round.
    for (auto place : {updates_flow::AppPlace::ReadOnly, updates_flow::AppPlace::OtherVolume}) {
        m_place = place;
        publish_good("2.0.0");
        updates_flow::check_and_fetch(true);
        EXPECT_NE(log().find(std::string("update 2.0.0 not fetched: the app is ") +
                             std::string(updates_flow::place_name(place)) + " (/opt/murmurly/bin/murmurly)\n"),
                  std::string::npos)
            << log();
    }
    EXPECT_EQ(m_server.archive_requests(), 0);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::idle());
    EXPECT_EQ(panel_titles(), (std::vector<std::string>(2, updates_flow::tr_page_language("updates.move"))));
}

TEST_F(UpdatesCheck, NothingNewerAnswersUpToDateAndLetsAWithdrawnReleaseGo) {
    m_server.publish("1.0.46", archive_bytes, m_server.sign(archive_bytes, "murmurly 1.0.46"));
    // Sets up what an earlier check would have left: 2.0.0 staged and Ready, while the server now
    // has nothing above the running 1.0.46.
    updater::Release withdrawn;
    withdrawn.version = "2.0.0";
    updates_flow::put_staged(withdrawn, "old");
    updates_flow::set_state(UpdateState::ready("2.0.0"), false);
    int closed = 0;
    updates_flow::set_close_quiet_panel([&] { ++closed; });
    updates_flow::check_and_fetch(true);
    // The callback writes to a local of this test and the fixture's reset does not clear it, so it
    // is taken out here.
    updates_flow::set_close_quiet_panel({});
    EXPECT_EQ(closed, 1) << "an open quiet offer closes";
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::idle());
    EXPECT_FALSE(updates_flow::staged_version());
    EXPECT_NE(log().find("update taken back by the server: let go\n"), std::string::npos);
    auto shown = panels();
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].title, updates_flow::tr_page_language("updates.upToDate"));
    EXPECT_NE(shown[0].text.find("1.0.46"), std::string::npos);
    // Installed is never withdrawn.
    updates_flow::set_state(UpdateState::installed("2.0.0"), true);
    updates_flow::check_and_fetch(false);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::installed("2.0.0"));
}

// Each bad answer of the server: the log line, the state, and nothing staged.
TEST_F(UpdatesCheck, BadAnswersEndWithTheirLogLineAndNothingStaged) {
    struct Case {
        const char* what;
        std::function<void()> serve;
        std::string line;  // what the log gets
        bool fetched;      // a download was tried: the state is Failed
    };
    std::string flipped = archive_bytes;
    // Turns the e at index 5 into E: the length stays the same and only the content differs.
    flipped[5] ^= 0x20;
    // The rows share one server and one fixture, so serve is a function: it runs in the loop,
    // after the last row's changes are undone, and not while the table is built.
    std::vector<Case> cases = {
        {"a flipped byte", [&] { m_server.publish("2.0.0", flipped, m_server.sign(archive_bytes, "murmurly 2.0.0")); },
         "download: the signature does not match the archive", true},
        {"a wrong key id",
         [&] { m_server.publish("2.0.0", archive_bytes, m_server.sign(archive_bytes, "murmurly 2.0.0", false, true)); },
         "download: the signature's key id", true},
        {"an edited trusted comment",
         [&] {
             // The signed comment names 1.0.0 and is edited to name 2.0.0. The search for the
             // version would accept that, so the comment's own signature has to stop it.
             std::string signature = m_server.sign(archive_bytes, "murmurly 1.0.0");
             m_server.publish("2.0.0", archive_bytes, with_line(signature, 2, "trusted comment: murmurly 2.0.0"));
         },
         "download: the trusted comment's signature does not match", true},
        {"a signature for another file",
         [&] { m_server.publish("2.0.0", archive_bytes, m_server.sign("another", "murmurly 2.0.0")); },
         "download: the signature does not match the archive", true},
        {"an old signed archive served as newer",
         [&] { m_server.publish("2.0.0", archive_bytes, m_server.sign(archive_bytes, "murmurly 1.0.40")); },
         "download: the signed comment does not name version 2.0.0", true},
        {"a 404 for the archive",
         [&] {
             publish_good("2.0.0");
             m_server.set_archive_status(404);
         },
         "download: Download request failed with status: 404", true},
        {"a download cut in the middle",
         [&] {
             // This row expects only the prefix "download: ", whatever the transport says about
             // the broken transfer.
             m_server.cut_archive(true);
             publish_good("2.0.0");
         },
         "download: ", true},
        {"a manifest that is not JSON", [&] { m_server.set_manifest("<html>not json</html>"); },
         "update check failed: the manifest is not JSON", false},
        {"a manifest without this platform",
         [&] { m_server.publish("2.0.0", archive_bytes, "sig", "", "darwin-aarch64"); },
         "update check failed: the manifest has no entry for the platform linux-x86_64", false},
        {"a 404 for the manifest", [&] { m_server.set_manifest("no", 404); }, "update check failed: ", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the last row did. Without the reset the failures of 2.0.0 would add up, and
        // the second row would end with 2 tries instead of 1.
        reset();
        m_server.set_archive_status(200);
        m_server.cut_archive(false);
        m_panels.clear();
        c.serve();
        (void)test_support::open_app_log(m_home.path());
        // The old log goes before the check, so that written holds only this row's lines. Several
        // rows expect the same text and would otherwise match the line of an earlier one.
        std::filesystem::remove(test_support::app_log(m_home.path()));
        updates_flow::check_and_fetch(true);
        std::string written = log();
        EXPECT_NE(written.find(c.line), std::string::npos) << written;
        // A failed download leaves Failed with its version and a first try; a failure at the
        // manifest leaves Idle, as no release was begun. The asked check shows the same panel for
        // both.
        if (c.fetched) {
            EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::failed("2.0.0", 1));
            EXPECT_NE(written.find("update 2.0.0 failed (Failed { version: \"2.0.0\", tries: 1 }): download: "),
                      std::string::npos)
                << written;
        } else {
            EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::idle());
        }
        EXPECT_FALSE(updates_flow::staged_version());
        EXPECT_FALSE(updates_flow::busy());
        EXPECT_EQ(panel_titles(), std::vector<std::string>{updates_flow::tr_page_language("updates.failed.title")});
    }
}

TEST_F(UpdatesCheck, FailuresCountPerVersion) {
    // The signature covers other bytes, so each check downloads the archive and then fails. The
    // same version counts on from 1 to 2; a different one starts at 1 again.
    m_server.publish("2.0.0", archive_bytes, m_server.sign("other", "murmurly 2.0.0"));
    updates_flow::check_and_fetch(false);
    updates_flow::check_and_fetch(false);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::failed("2.0.0", 2));
    EXPECT_NE(log().find("update 2.0.0 failed (Failed { version: \"2.0.0\", tries: 2 })"), std::string::npos);
    m_server.publish("2.1.0", archive_bytes, m_server.sign("other", "murmurly 2.1.0"));
    updates_flow::check_and_fetch(false);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::failed("2.1.0", 1));
    // At the largest value the count stays where it is. A wrap to 0 would make the many failures
    // look like none and bring back the shortest wait.
    updates_flow::set_state(UpdateState::failed("2.1.0", UINT32_MAX), false);
    updates_flow::check_and_fetch(false);
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::failed("2.1.0", UINT32_MAX));
    EXPECT_TRUE(panel_titles().empty());
}

// A verified release stays offered while a newer one downloads, and stays staged when the newer one fails.
TEST_F(UpdatesCheck, ReadyStaysUntilTheNewerArchiveVerifies) {
    publish_good("2.0.0");
    updates_flow::check_and_fetch(false);
    // These 500 s must still be there after 2.1.0 fails: a failed newer release neither clears nor
    // restarts the instant at which 2.0.0 became ready.
    m_clock.awake(std::chrono::seconds(500));
    std::vector<UpdateState> during;
    m_server.on_archive([&] { during.push_back(updates_flow::state_snapshot()); });
    m_server.publish("2.1.0", archive_bytes, m_server.sign("other", "murmurly 2.1.0"));
    updates_flow::check_and_fetch(false);
    // No Downloading appears while a verified release waits, so 2.0.0 can still be offered during
    // the fetch.
    EXPECT_EQ(during, std::vector<UpdateState>{UpdateState::ready("2.0.0")});
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::ready("2.0.0"));
    EXPECT_EQ(updates_flow::since_ready().elapsed, std::chrono::seconds(500));
    // The log line carries the state that stays, Ready("2.0.0"), and not a Failed one.
    EXPECT_NE(log().find("update 2.1.0 failed (Ready(\"2.0.0\")): download: "), std::string::npos) << log();
    EXPECT_EQ(updates_flow::staged_version(), "2.0.0");

    publish_good("2.1.0");
    updates_flow::check_and_fetch(false);
    // The callback is still set, so the second fetch adds to during as well; its last entry is the
    // state just before 2.1.0 takes over.
    EXPECT_EQ(during.back(), UpdateState::ready("2.0.0"));
    EXPECT_EQ(updates_flow::state_snapshot(), UpdateState::ready("2.1.0"));
    EXPECT_EQ(updates_flow::staged_version(), "2.1.0");
}

TEST_F(UpdatesCheck, BusyCheckAnswersAlreadyCheckingAndTouchesNothing) {
    publish_good("2.0.0");
    // The test takes the mark itself and so plays a check in progress. Both calls below end before
    // they ask the server, and only the asked one shows a panel. Neither may release the mark, as
    // it is not theirs; the fixture's reset does.
    ASSERT_TRUE(updates_flow::take_busy());
    updates_flow::check_and_fetch(true);
    updates_flow::check_and_fetch(false);
    EXPECT_TRUE(updates_flow::busy());
    EXPECT_EQ(m_server.http().requests().size(), 0u);
    EXPECT_EQ(panel_titles(), std::vector<std::string>{updates_flow::tr_page_language("updates.checking")});
}

}  // namespace
