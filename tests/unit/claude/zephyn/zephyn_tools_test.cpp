/*
 * Runs the tools by name and argument list through run_call, then checks the text answer, the
 * error flag and what changed on disk. The fixture places one read-only grant in the state behind
 * lock_state, which the whole process shares, and clears it afterwards. Seams stand in for the
 * outside: a scripted asker answers the dialogs, save records the grants it is given, and
 * still_wanted can end a call midway. A write therefore goes from run_call to the asker, into the
 * state and to save, then runs again. The catalogue and the argument readers are tested without
 * the fixture.
 */
#include "claude/zephyn/zephyn_tools.hpp"

#include "support/temp_home.hpp"

#include <fstream>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
using test_support::read_file;
using zephyn_tools::Arg;

constexpr std::string_view grant_id = "grt_0123456789abcdef";

std::string only_text(const zephyn_tools::Content& content) {
    EXPECT_EQ(content.items.size(), 1u);
    // The size check above does not end the test, so an empty answer has to leave before items[0]
    // is read.
    if (content.items.empty()) return {};
    return std::get<std::string>(content.items[0]);
}

// The person at the dialogs, answering as the test says and counting the questions.
class ScriptedAsker : public zephyn_tools::ConsentAsker {
public:
    std::optional<zephyn_scope::KeptGrant> attach_folder() override {
        ++folders_asked;
        return chosen;
    }
    // Takes the state's lock itself and expects a grant there, so a test that reaches this
    // question needs at least one grant in the state.
    bool ask_write_consent(const std::string& grant_name, const std::string& display_path) override {
        ++consents_asked;
        asked_name = grant_name;
        asked_path = display_path;
        // No lock may be held while the person decides.
        EXPECT_FALSE(zephyn_scope::lock_state()->grants.empty());
        return allow;
    }

    // Empty unless a test fills it, which stands for a cancelled picker.
    std::optional<zephyn_scope::KeptGrant> chosen;
    // Refusal is the default; a test that wants the write to go through has to set this first.
    bool allow = false;
    int folders_asked = 0;
    int consents_asked = 0;
    std::string asked_name;
    std::string asked_path;
};

class ZephynToolsTest : public ::testing::Test {
protected:
    ZephynToolsTest() {
        // Resolved first, so the root contains no symbolic link; the load tests show that a root
        // given through a link is dropped.
        m_root = fs::canonical(m_home.path()) / "Проект";
        fs::create_directories(m_root);
        // The temporary stream closes at the end of this statement, so the six bytes are on disk
        // before a tool reads them; the list_dir case expects exactly size 6.
        std::ofstream(m_root / "a.txt") << "alpha\n";
        // This handle keeps the state locked until the constructor ends, so nothing below it may
        // ask for the lock again.
        auto state = zephyn_scope::lock_state();
        *state = zephyn_scope::ZephynState{};
        state->files = true;
        // The grant starts with writable false, so a write has to go through consent unless the
        // test sets the flag itself.
        state->grants = {{std::string(grant_id), m_root.string(), "Проект", false, 7}};
        m_seams.asker = &m_asker;
        // Stores a copy of the grants as they were at the moment of saving; later changes to the
        // state do not alter the record.
        m_seams.save = [this](const zephyn_scope::ZephynState& saved) { m_saves.push_back(saved.grants); };
        m_seams.trash = zephyn_files::home_trash();
    }
    // The state outlives the fixture, so without this reset the grant would leak into the next
    // test of the same process, pointing at a removed folder.
    ~ZephynToolsTest() override { *zephyn_scope::lock_state() = zephyn_scope::ZephynState{}; }

    // The seams are read as they stand at each call, so a test may swap the asker, the trash or
    // still_wanted between two calls.
    zephyn_tools::Content call(std::string_view name, std::vector<Arg> args) {
        return zephyn_tools::run_call(name, args, m_seams);
    }
    static Arg text_arg(std::string name, std::string value) { return Arg{std::move(name), std::move(value)}; }
    static Arg grant_arg() { return text_arg("grant_id", std::string(grant_id)); }

    test_support::TempHome m_home;
    fs::path m_root;
    ScriptedAsker m_asker;
    // Holds a plain pointer to m_asker and a lambda that writes m_saves, so it must not be used
    // after the fixture is gone.
    zephyn_tools::CallSeams m_seams;
    // One entry per save, so the size counts the saves and m_saves[0][0] is the first grant of the
    // first one.
    std::vector<zephyn_files::Grants> m_saves;
};

TEST(ZephynCatalogueTest, NamesFlagsArgumentsAndTexts) {
    const auto& tools = zephyn_tools::catalogue();
    std::vector<std::string> names;
    std::string flags;
    for (const auto& tool : tools) {
        names.emplace_back(tool.name);
        flags += tool.read_only ? 'r' : 'w';
        for (const auto& arg : tool.args) {
            SCOPED_TRACE(std::string(tool.name) + "." + std::string(arg.name));
            if (arg.name == "grant_id") {
                EXPECT_EQ(arg.description, "id гранта из list_grants");
                EXPECT_TRUE(arg.required);
            }
            // An argument with a default is never required.
            if (!std::holds_alternative<std::monostate>(arg.default_value)) {
                EXPECT_FALSE(arg.required);
            }
        }
    }
    // The order is part of the check: the lines below pick tools by position, so a tool added in
    // the middle shifts their indexes.
    EXPECT_EQ(names, (std::vector<std::string>{"attach_folder", "list_grants", "list_dir", "read_file", "stat", "tree",
                                               "search", "revoke_grant", "create_dir", "write_file", "append_file",
                                               "copy", "move", "delete"}));
    // One letter per tool in the order above: attach_folder is w, the six from list_grants to
    // search are r, the seven from revoke_grant on are w.
    EXPECT_EQ(flags, "wrrrrrrwwwwwww");
    EXPECT_EQ(tools[0].description,
              "Открыть на компьютере пользователя системный выбор папки и выдать доступ к выбранной папке. Используй, "
              "когда пользователь просит прикрепить/подключить папку или дать доступ к директории.");
    EXPECT_EQ(tools[12].description,
              "Переместить/переименовать файл или папку внутри гранта. `to` — конечный путь с именем ЛИБО существующая "
              "папка-назначение (тогда внутрь под тем же именем; родители создаются). Существующее назначение не "
              "перезаписывается.");

    const auto& tree = tools[5];
    ASSERT_EQ(tree.args.size(), 4u);
    EXPECT_EQ(tree.args[1].name, "path");
    EXPECT_EQ(tree.args[1].description, "относительный путь внутри гранта");
    EXPECT_EQ(std::get<std::string_view>(tree.args[1].default_value), ".");
    EXPECT_EQ(std::get<int64_t>(tree.args[2].default_value), 6);
    EXPECT_EQ(std::get<int64_t>(tree.args[3].default_value), 2000);
    EXPECT_EQ(zephyn_tools::type_word(tree.args[2].type), "integer");
    const auto& read = tools[3];
    EXPECT_TRUE(read.args[1].required);
    EXPECT_FALSE(read.args[2].required);
    // Optional without a default is allowed; the rule in the loop only goes from having a default
    // to not being required.
    EXPECT_TRUE(std::holds_alternative<std::monostate>(read.args[2].default_value));
    EXPECT_EQ(read.args[3].description, "сколько строк вернуть; опционально");
    EXPECT_EQ(std::get<int64_t>(tools[6].args[2].default_value), 50);
    const auto& remove = tools[13];
    EXPECT_EQ(remove.args[2].name, "permanent");
    EXPECT_EQ(zephyn_tools::type_word(remove.args[2].type), "boolean");
    EXPECT_EQ(std::get<bool>(remove.args[2].default_value), false);
    EXPECT_EQ(remove.args[2].description, "true → стереть навсегда; иначе в Корзину");
}

TEST(ZephynArgsTest, TypedReads) {
    // Each value spells out its type because the readers go by the type held, not by what the text
    // looks like.
    auto args = zephyn_tools::arg_map({{"s", std::string("first")},
                                       {"s", std::string("second")},
                                       {"i", int64_t{5}},
                                       {"b", true},
                                       {"none", std::monostate{}},
                                       {"text_b", std::string("true")}});
    // Of two arguments with the same name the last one wins.
    EXPECT_EQ(zephyn_tools::string_arg(args, "s"), "second");
    EXPECT_EQ(zephyn_tools::string_arg(args, "i"), "");
    EXPECT_EQ(zephyn_tools::string_arg(args, "missing"), "");
    EXPECT_EQ(zephyn_tools::integer_arg(args, "i", 9), 5);
    // A value of the wrong type falls back just like a missing one: here the text gives 9, while
    // string_arg above gives an empty string for the integer.
    EXPECT_EQ(zephyn_tools::integer_arg(args, "s", 9), 9);
    EXPECT_EQ(zephyn_tools::integer_arg(args, "none", 9), 9);
    EXPECT_TRUE(zephyn_tools::boolean_arg(args, "b"));
    EXPECT_FALSE(zephyn_tools::boolean_arg(args, "text_b"));
    EXPECT_FALSE(zephyn_tools::boolean_arg(args, "none"));
}

TEST_F(ZephynToolsTest, ReadingToolsAndErrors) {
    struct Case {
        std::string name;
        std::string tool;
        std::vector<Arg> args;
        std::string expected;
        bool is_error;
    };
    const std::string display = "~/Проект";
    // None of these cases changes the grant, so they can share one state. The plain read returns
    // the file with its newline. With an offset present, even one of the wrong type that counts as
    // 0, the answer is "alpha" without it. Going through a file as if it were a folder gives
    // not_found, but listing the file itself gives not_dir. A cancelled picker is an ordinary
    // answer, not an error.
    const std::vector<Case> cases = {
        {"list_grants",
         "list_grants",
         {},
         R"({"grants": [{"grant_id": "grt_0123456789abcdef", "name": "Проект", "display_path": ")" + display +
             R"(", "writable": false}]})",
         false},
        {"empty path is the root",
         "list_dir",
         {grant_arg(), text_arg("path", "")},
         R"({"entries": [{"name": "a.txt", "kind": "file", "size": 6}]})",
         false},
        {"missing path is the root", "tree", {grant_arg()}, R"({"entries": ["a.txt"], "truncated": false})", false},
        {"read", "read_file", {grant_arg(), text_arg("path", "a.txt")}, "alpha\n", false},
        {"offset given as text counts as 0",
         "read_file",
         {grant_arg(), text_arg("path", "a.txt"), text_arg("offset", "1")},
         "alpha",
         false},
        {"max_results as text counts as absent",
         "search",
         {grant_arg(), text_arg("query", "ALPHA"), text_arg("max_results", "x")},
         R"({"matches": [{"path": "a.txt", "line": 1, "text": "alpha"}], "truncated": false})",
         false},
        {"another case is another tool", "Stat", {grant_arg(), text_arg("path", "a.txt")}, "Unknown tool: Stat", true},
        {"unknown grant", "stat", {text_arg("grant_id", "grt_x"), text_arg("path", "a.txt")}, "unknown_grant", true},
        {"unsafe", "stat", {grant_arg(), text_arg("path", "../x")}, "unsafe", true},
        {"a path through a file", "stat", {grant_arg(), text_arg("path", "a.txt/x")}, "not_found", true},
        {"fixed code", "list_dir", {grant_arg(), text_arg("path", "a.txt")}, "not_dir", true},
        {"the picker cancelled", "attach_folder", {}, "Пользователь не выбрал папку (диалог отменён).", false},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.name);
        auto content = call(test.tool, test.args);
        EXPECT_EQ(only_text(content), test.expected);
        EXPECT_EQ(content.is_error, test.is_error);
    }
    // The grant is read-only throughout, so this shows that neither reading nor a failed lookup
    // leads to a consent question.
    EXPECT_EQ(m_asker.consents_asked, 0);
    EXPECT_TRUE(m_saves.empty());
}

TEST_F(ZephynToolsTest, AttachFolderAnswersTheNewGrant) {
    // This folder is never created, so the answer has to come from the returned grant alone. The
    // quote in the name checks JSON escaping in both name and display_path.
    m_asker.chosen = zephyn_scope::KeptGrant{"grt_00000000000000ff", (fs::canonical(m_home.path()) / "b\"q").string(),
                                             "b\"q", false, 1};
    auto content = call("attach_folder", {});
    EXPECT_EQ(only_text(content),
              R"({"attached": [{"grant_id": "grt_00000000000000ff", "name": "b\"q", "display_path": "~/b\"q"}]})");
    EXPECT_FALSE(content.is_error);
    // Having no asker at all reads the same to the caller as a cancelled dialog.
    m_seams.asker = nullptr;
    EXPECT_EQ(only_text(call("attach_folder", {})), "Пользователь не выбрал папку (диалог отменён).");
}

TEST_F(ZephynToolsTest, WriteAsksConsentOnceThenRunsAgain) {
    m_asker.allow = true;
    auto content = call("write_file", {grant_arg(), text_arg("path", "n/b.txt"), text_arg("content", "beta")});
    EXPECT_EQ(only_text(content), R"({"written": "n/b.txt"})");
    EXPECT_FALSE(content.is_error);
    EXPECT_EQ(m_asker.consents_asked, 1);
    EXPECT_EQ(m_asker.asked_name, "Проект");
    EXPECT_EQ(m_asker.asked_path, "~/Проект");
    // The folder n did not exist before, so the write also had to create the parent.
    EXPECT_EQ(read_file(m_root / "n/b.txt"), "beta");
    ASSERT_EQ(m_saves.size(), 1u);
    // The saved copy is already writable, so the flag is set before save runs.
    EXPECT_TRUE(m_saves[0][0].writable);
    EXPECT_TRUE(zephyn_scope::lock_state()->grants[0].writable);
    // Writable now: no second question.
    EXPECT_EQ(only_text(call("append_file", {grant_arg(), text_arg("path", "n/b.txt"), text_arg("content", "!")})),
              R"({"appended": "n/b.txt"})");
    EXPECT_EQ(m_asker.consents_asked, 1);
    EXPECT_EQ(m_saves.size(), 1u);
}

TEST_F(ZephynToolsTest, RefusedConsentAndNoAsker) {
    // The second pass has no asker, and a missing one counts as a refusal with the same text.
    for (bool with_asker : {true, false}) {
        SCOPED_TRACE(with_asker);
        m_seams.asker = with_asker ? &m_asker : nullptr;
        // A copy's destination lies in the same grant, so it asks too.
        auto content = call("copy", {grant_arg(), text_arg("from", "a.txt"), text_arg("to", "c.txt")});
        EXPECT_EQ(only_text(content), "Пользователь не разрешил менять файлы в папке «Проект».");
        EXPECT_TRUE(content.is_error);
    }
    // Counted over both passes: only the first one had somebody to ask.
    EXPECT_EQ(m_asker.consents_asked, 1);
    EXPECT_FALSE(fs::exists(m_root / "c.txt"));
    EXPECT_FALSE(zephyn_scope::lock_state()->grants[0].writable);
    EXPECT_TRUE(m_saves.empty());
}

TEST_F(ZephynToolsTest, ConsentNeededTwiceInOneCallIsReadOnly) {
    m_asker.allow = true;
    int checks = 0;
    // Between the consent and the second run the permission goes again (another call's revocation, say).
    m_seams.still_wanted = [&] {
        // The count follows the order of checks inside run_call: the fourth comes after the
        // consent has set writable and before the second run. Cleared any earlier, the flag would
        // be set again by the consent. The lambda takes the lock itself, so still_wanted must be
        // called without it held.
        if (++checks == 4) zephyn_scope::lock_state()->grants[0].writable = false;
        return true;
    };
    auto content = call("delete", {grant_arg(), text_arg("path", "a.txt"), Arg{"permanent", true}});
    // A second refusal for lack of permission is returned as it is instead of asking again, so one
    // call puts at most one question.
    EXPECT_EQ(only_text(content), "read_only");
    EXPECT_TRUE(content.is_error);
    EXPECT_EQ(m_asker.consents_asked, 1);
    EXPECT_TRUE(fs::exists(m_root / "a.txt"));
}

TEST_F(ZephynToolsTest, StoppedCalls) {
    m_asker.allow = true;
    bool wanted = false;
    m_seams.still_wanted = [&] { return wanted; };
    // Even a tool that only reads is stopped before it answers.
    EXPECT_EQ(only_text(call("list_grants", {})), "stopped");
    // Cancelled while the person was deciding: nothing runs and nothing is saved.
    int checks = 0;
    // True for checks 1 and 2, false from the third on, which comes after the answer but before
    // the grant is changed and saved.
    m_seams.still_wanted = [&] { return ++checks < 3; };
    auto content = call("create_dir", {grant_arg(), text_arg("path", "d")});
    EXPECT_EQ(only_text(content), "stopped");
    EXPECT_TRUE(content.is_error);
    EXPECT_FALSE(fs::exists(m_root / "d"));
    EXPECT_TRUE(m_saves.empty());
}

TEST_F(ZephynToolsTest, DeleteWantsABooleanToBePermanent) {
    {
        // The block releases the lock before the call below, which needs the state itself.
        auto state = zephyn_scope::lock_state();
        state->grants[0].writable = true;
    }
    m_seams.trash = m_home.path() / "trash";
    // The text "true" is not a boolean, so it counts as false and the file goes to the trash, the
    // choice that can be undone.
    auto content = call("delete", {grant_arg(), text_arg("path", "a.txt"), text_arg("permanent", "true")});
    EXPECT_EQ(only_text(content), R"({"deleted": "a.txt", "to_trash": true})");
    EXPECT_EQ(read_file(m_home.path() / "trash/files/a.txt"), "alpha\n");
}

TEST_F(ZephynToolsTest, RevokeGrant) {
    auto content = call("revoke_grant", {text_arg("grant_id", "grt_ffffffffffffffff")});
    // An unknown id is answered with false rather than an error code, and as nothing changed,
    // nothing is saved.
    EXPECT_EQ(only_text(content), R"({"revoked": false})");
    EXPECT_TRUE(m_saves.empty());
    content = call("revoke_grant", {grant_arg()});
    EXPECT_EQ(only_text(content), R"({"revoked": true})");
    ASSERT_EQ(m_saves.size(), 1u);
    // Saved after the removal, so the recorded list is already empty.
    EXPECT_TRUE(m_saves[0].empty());
    EXPECT_TRUE(zephyn_scope::lock_state()->grants.empty());
    // Giving up access needs no write consent, although the grant is read-only and the catalogue
    // does not list revoke_grant as read-only.
    EXPECT_EQ(m_asker.consents_asked, 0);
}

}  // namespace
