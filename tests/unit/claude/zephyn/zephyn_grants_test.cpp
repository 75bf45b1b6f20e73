/*
 * Checks how chosen folders become grants, how grants are listed, revoked and saved, and how the
 * consent dialogs and menu items follow the files switch. The functions under test work on one
 * shared state behind zephyn_scope::lock_state(), so the fixture replaces that state before a test
 * and blanks it afterwards. Tests act through zephyn_grants and then look for the effect in the
 * state, the saved JSON file or the app log. Answers to dialogs are given to a fake consent before
 * the call that asks for them.
 */
#include "claude/zephyn/zephyn_grants.hpp"

#include "claude/proto/claude_proto.hpp"
#include "claude/state/claude_host_state.hpp"
#include "lib/log.hpp"
#include "platform/fake/consent_fake.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <regex>

namespace {

namespace fs = std::filesystem;
using zephyn_scope::KeptGrant;

// A test starts with files off, no grants and a save path inside its own temporary home, so grants
// from one test can't count towards another's limit or ids.
class ZephynGrants : public ::testing::Test {
protected:
    ZephynGrants() {
        (void)test_support::open_app_log(m_home.path());
        *zephyn_scope::lock_state() = zephyn_scope::ZephynState{false, {}, m_home.path() / "data/zephyn.json"};
        zephyn_grants::set_consent(m_consent);
    }
    // The menu hook goes before sync_menu_items(false) runs: the menu test installs a lambda
    // holding a reference to its local counter, which no longer exists when the fixture is torn
    // down.
    ~ZephynGrants() override {
        zephyn_grants::set_consent(nullptr);
        zephyn_grants::set_menu_sync(nullptr);
        zephyn_grants::sync_menu_items(false);
        *zephyn_scope::lock_state() = zephyn_scope::ZephynState{};
    }

    // The home is made canonical first because roots are compared as exact strings. Where the
    // temporary directory is reached through a link, as /var is on macOS, the plain path would
    // differ from the stored root.
    fs::path folder(const std::string& name) {
        fs::path path = fs::canonical(m_home.path()) / name;
        fs::create_directories(path);
        return path;
    }
    std::string log() const { return test_support::read_file(test_support::app_log(m_home.path())); }
    std::string file() const { return test_support::read_file(m_home.path() / "data/zephyn.json"); }
    // Returns a copy, so the state's lock is released when the call ends and the test can go on
    // calling code that takes it.
    static std::vector<KeptGrant> grants() { return zephyn_scope::lock_state()->grants; }

    test_support::TempHome m_home;
    std::shared_ptr<platform::consent::FakeConsent> m_consent = std::make_shared<platform::consent::FakeConsent>();
};

TEST_F(ZephynGrants, AChosenFolderBecomesOneGrant) {
    fs::path a = folder("work/a");
    fs::create_directory_symlink(a, m_home.path() / "link");
    auto granted = zephyn_grants::grant_path(a);
    ASSERT_TRUE(granted) << granted.error();
    EXPECT_TRUE(std::regex_match(granted->id, std::regex("grt_[0-9a-f]{16}"))) << granted->id;
    EXPECT_EQ(granted->root, a.string());
    EXPECT_EQ(granted->name, "a");
    EXPECT_FALSE(granted->writable);
    EXPECT_GT(granted->added_ms, 0);
    // The same folder again, also through a link, is the same grant, and nothing is saved again.
    fs::remove(m_home.path() / "data/zephyn.json");
    // Three spellings of one folder: its plain path, a link to it and a path ending in a dot.
    // Comparing the paths as given would make three more grants of it.
    for (fs::path again : {a, m_home.path() / "link", a / "."}) {
        SCOPED_TRACE(again);
        auto same = zephyn_grants::grant_path(again);
        ASSERT_TRUE(same);
        EXPECT_EQ(same->id, granted->id);
    }
    EXPECT_EQ(grants().size(), 1u);
    // The file was deleted before the loop, so its absence shows that none of the three calls
    // wrote it.
    EXPECT_FALSE(fs::exists(m_home.path() / "data/zephyn.json"));
}

// A refusal comes back as a short code in error(), and the codes are pinned exactly. The last
// check makes sure that neither refusal left a grant behind.
TEST_F(ZephynGrants, FoldersThatCannotBeGrantedSayWhy) {
    m_home.write("file.txt", "x");
    struct Case {
        const char* name;
        fs::path chosen;
        std::string code;
    };
    const Case cases[] = {
        {"missing", m_home.path() / "missing", "not_found"},
        {"a file", m_home.path() / "file.txt", "not_a_folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto granted = zephyn_grants::grant_path(c.chosen);
        ASSERT_FALSE(granted);
        EXPECT_EQ(granted.error(), c.code);
    }
    EXPECT_TRUE(grants().empty());
}

// g0 to g99 fill the limit of 100, so one-more gets "full". Granting g7 still succeeds after that,
// so a folder that is already granted has to be looked up before the limit is applied.
TEST_F(ZephynGrants, TheHundredAndFirstFolderIsRefusedWhileAGrantedOneIsStillFound) {
    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        auto granted = zephyn_grants::grant_path(folder(fmt::format("g{}", i)));
        ASSERT_TRUE(granted);
        ids.insert(granted->id);
    }
    EXPECT_EQ(ids.size(), 100u) << "ids never repeat";
    auto full = zephyn_grants::grant_path(folder("one-more"));
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "full");
    EXPECT_TRUE(zephyn_grants::grant_path(folder("g7")));
}

TEST_F(ZephynGrants, TheFileKeepsItsFormAndOrder) {
    auto a = zephyn_grants::grant_path(folder("a"));
    ASSERT_TRUE(a);
    zephyn_grants::set_files_allowed(true);
    // Compares the whole text, so a change of key order or indentation fails here. Doubled braces
    // are fmt's escape for a single brace; the plain {} pairs take the id, root and time of the
    // grant.
    EXPECT_EQ(file(), fmt::format(R"({{
  "files": true,
  "grants": [
    {{
      "id": "{}",
      "root": "{}",
      "name": "a",
      "writable": false,
      "added_ms": {}
    }}
  ]
}})",
                                  a->id, a->root, a->added_ms));
    EXPECT_TRUE(zephyn_grants::revoke_grant(a->id));
    EXPECT_EQ(file(), "{\n  \"files\": true,\n  \"grants\": []\n}");
    // What was written loads back.
    auto read = zephyn_scope::read_kept(file());
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->files);
}

TEST_F(ZephynGrants, RevokeRemovesOnlyTheGrantItNames) {
    auto a = zephyn_grants::grant_path(folder("a"));
    auto b = zephyn_grants::grant_path(folder("b"));
    ASSERT_TRUE(a && b);
    fs::remove(m_home.path() / "data/zephyn.json");
    // The id has the right form but belongs to no grant. The result is false, and the file deleted
    // just before must not come back.
    EXPECT_FALSE(zephyn_grants::revoke_grant("grt_0000000000000000"));
    EXPECT_FALSE(fs::exists(m_home.path() / "data/zephyn.json")) << "nothing changed, nothing saved";

    EXPECT_TRUE(zephyn_grants::revoke_grant(a->id));
    ASSERT_EQ(grants().size(), 1u);
    EXPECT_EQ(grants()[0].id, b->id);
    // Reads the file as well as the state, because a revoke kept only in memory would bring the
    // folder back when the file is next loaded.
    auto kept = zephyn_scope::read_kept(file());
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->grants.size(), 1u);
    EXPECT_EQ(kept->grants[0].id, b->id);
}

TEST_F(ZephynGrants, TheGrantsViewShowsFoldersAsPeopleSeeThem) {
    auto a = zephyn_grants::grant_path(folder("a"));
    ASSERT_TRUE(a);
    auto list = zephyn_grants::list_grants();
    ASSERT_EQ(list.grants_size(), 1);
    EXPECT_EQ(list.grants(0).id(), a->id);
    EXPECT_EQ(list.grants(0).name(), "a");
    EXPECT_EQ(list.grants(0).display_path(), "~/a");
    EXPECT_FALSE(list.grants(0).writable());
    // read_only belongs to the whole list and is the opposite of the files switch. It turns false
    // below without a change to the grant, whose own writable flag is separate.
    EXPECT_TRUE(list.read_only()) << "files are off";
    zephyn_grants::set_files_allowed(true);
    EXPECT_FALSE(zephyn_grants::list_grants().read_only());
}

TEST_F(ZephynGrants, TheFilesSwitchLogsEachChangeOnceAndAlwaysSaves) {
    zephyn_grants::set_files_allowed(true);
    zephyn_grants::set_files_allowed(true);
    fs::remove(m_home.path() / "data/zephyn.json");
    // The switch is already on, so this call changes nothing, yet the deleted file must reappear.
    // Across the three calls with true, the log line is still expected once.
    zephyn_grants::set_files_allowed(true);
    EXPECT_TRUE(fs::exists(m_home.path() / "data/zephyn.json"));
    zephyn_grants::set_files_allowed(false);
    std::string text = log();
    auto count = [&](const std::string& line) {
        size_t n = 0;
        // Searching again from at + 1 moves past the last hit, so the loop ends; starting from at
        // would find the same line for ever.
        for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
        return n;
    };
    EXPECT_EQ(count("zephyn: files allowed on this Mac"), 1u);
    EXPECT_EQ(count("zephyn: files off on this Mac"), 1u);
}

TEST_F(ZephynGrants, ThePickerGrantsOnlyWhileFilesAreAllowed) {
    fs::path a = folder("a");
    // With files off the call returns before the picker opens. That is why four calls to
    // grant_folder() before the final checks leave just three titles.
    EXPECT_FALSE(zephyn_grants::grant_folder());
    EXPECT_TRUE(m_consent->folder_titles().empty()) << "no picker while files are off";

    zephyn_grants::set_files_allowed(true);
    m_consent->answer_folder(std::nullopt);  // cancelled
    EXPECT_FALSE(zephyn_grants::grant_folder());
    // A folder that the picker returns can still be refused by the same checks as in grant_path;
    // the reason goes to the log as not_found and the caller just gets no grant.
    m_consent->answer_folder(m_home.path() / "missing");
    EXPECT_FALSE(zephyn_grants::grant_folder());
    m_consent->answer_folder(a);
    auto granted = zephyn_grants::grant_folder();
    ASSERT_TRUE(granted);
    EXPECT_EQ(granted->root, a.string());
    EXPECT_EQ(m_consent->folder_titles().size(), 3u);
    EXPECT_EQ(m_consent->folder_titles()[0], "A Folder for Zephyn");
    EXPECT_NE(log().find("zephyn: a folder not given: not_found"), std::string::npos);
    EXPECT_NE(log().find(fmt::format("zephyn: a folder given ({})", granted->id)), std::string::npos);
}

TEST_F(ZephynGrants, TheConsentsAskWithTheirTexts) {
    // The fake gives its answers in the order they were queued: the first ask is refused and the
    // second allowed.
    m_consent->answer_confirm(false);
    m_consent->answer_confirm(true);
    EXPECT_FALSE(zephyn_grants::ask_write_consent("proj", "~/proj"));
    EXPECT_TRUE(zephyn_grants::ask_write_consent("proj", "~/proj"));
    auto asked = m_consent->confirms();
    ASSERT_EQ(asked.size(), 2u);
    EXPECT_EQ(asked[0].title, "Allow Zephyn to change files in “proj”?");
    EXPECT_TRUE(asked[0].text.starts_with("~/proj\n\nZephyn asks to change")) << asked[0].text;
    EXPECT_EQ(asked[0].yes, "Allow");
    EXPECT_EQ(asked[0].no, "Cancel");
    EXPECT_NE(log().find("zephyn: changes not allowed in a folder"), std::string::npos);
    EXPECT_NE(log().find("zephyn: changes allowed in a folder"), std::string::npos);

    // The files consent only ever turns the switch on; without a person it stays off.
    m_consent->answer_confirm(false);
    zephyn_grants::ask_files_consent();
    EXPECT_FALSE(zephyn_scope::files_allowed());
    m_consent->answer_confirm(true);
    zephyn_grants::ask_files_consent();
    EXPECT_TRUE(zephyn_scope::files_allowed());
    // confirms() keeps the earlier dialogs too. The two write asks hold indexes 0 and 1, so the
    // first files ask is at 2.
    EXPECT_EQ(m_consent->confirms()[2].title, "Allow Zephyn to use files?");
    // With no consent set there is nobody to ask, and the answer has to be no.
    zephyn_grants::set_consent(nullptr);
    EXPECT_FALSE(zephyn_grants::ask_write_consent("proj", "~/proj"));
}

TEST_F(ZephynGrants, TheMenuItemsFollowTheSwitchAndThePairing) {
    int syncs = 0;
    zephyn_grants::set_menu_sync([&] { ++syncs; });
    using Items = std::vector<std::pair<std::string, bool>>;
    // Reduces the items to id and check state, so one comparison covers which items show, their
    // order and their marks.
    auto items = [] {
        Items shown;
        for (const auto& item : zephyn_grants::assistant_items()) shown.emplace_back(item.id, item.checked);
        return shown;
    };
    zephyn_grants::sync_menu_items(false);
    EXPECT_EQ(items(), Items{});
    zephyn_grants::sync_menu_items(true);
    EXPECT_EQ(items(), (Items{{"zephyn_files", false}}));
    zephyn_grants::set_files_allowed(true);
    EXPECT_EQ(items(), (Items{{"zephyn_files", true}, {"zephyn_folder", false}}));
    EXPECT_EQ(zephyn_grants::assistant_items()[1].text, "Give Zephyn a Folder…");
    EXPECT_FALSE(zephyn_grants::assistant_items()[1].check);

    // Choosing the checked item turns files off at once; the folder item goes.
    EXPECT_TRUE(zephyn_grants::on_menu_choice("zephyn_files"));
    EXPECT_FALSE(zephyn_scope::files_allowed());
    EXPECT_EQ(items(), (Items{{"zephyn_files", false}}));
    // The list changed three times: on pairing, on files on and on files off. The first
    // sync_menu_items(false) left it empty and isn't counted.
    EXPECT_EQ(syncs, 3);
    EXPECT_FALSE(zephyn_grants::on_menu_choice("check_updates"));
}

}  // namespace
