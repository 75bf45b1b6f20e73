/*
 * Sends protobuf asks through answer_of and checks the answers: an ask without an operation, the
 * tool catalogue, and tool calls with the consent and revocation around them. The state, the
 * consent and the registered operations are shared by the whole process, so the fixture sets up
 * the first two and resets all three afterwards. A test that wants tools must call set_operations
 * itself, since the catalogue is empty until then. Tool calls name a grant made by zephyn_grants,
 * and a write on a read-only grant goes through the fake consent before it touches the folder.
 */
#include "claude/zephyn/claude_proto_zephyn.hpp"

#include "claude/zephyn/zephyn_grants.hpp"
#include "lib/log.hpp"
#include "platform/fake/consent_fake.hpp"
#include "support/app_log.hpp"
#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

using namespace claude_proto_zephyn;
namespace fs = std::filesystem;

class ZephynAnswers : public ::testing::Test {
protected:
    // The state is replaced whole, with its file inside the temporary home, so nothing is left
    // over from an earlier test. What lock_state() returns lives only to the end of its statement
    // and is gone before set_consent runs.
    ZephynAnswers() {
        (void)test_support::open_app_log(m_home.path());
        *zephyn_scope::lock_state() = zephyn_scope::ZephynState{true, {}, m_home.path() / "data/zephyn.json"};
        zephyn_grants::set_consent(m_consent);
    }
    // This body runs before the members are destroyed, so the consent and the home still exist
    // while the shared state lets go of them. Clearing the operations matters to the catalogue
    // test, which expects none at first.
    ~ZephynAnswers() override {
        zephyn_grants::set_consent(nullptr);
        set_operations({});
        *zephyn_scope::lock_state() = zephyn_scope::ZephynState{};
    }

    // Builds a call whose arguments are all strings. With wanted false the predicate says that
    // nobody waits for the answer any more, and the tool answers "stopped".
    ZephynAnswer call(const std::string& name, std::vector<std::pair<std::string, std::string>> args,
                      bool wanted = true) {
        ZephynAsk ask;
        ask.mutable_call()->set_name(name);
        for (auto& [key, value] : args) {
            auto* arg = ask.mutable_call()->add_args();
            arg->set_name(key);
            arg->set_string_value(value);
        }
        return answer_of(ask, [wanted] { return wanted; });
    }
    // Gives "" for an answer without content, so a failed call shows up as a text mismatch and not
    // as an access out of range.
    static std::string text_of(const ZephynAnswer& answer) {
        return answer.result().content_size() ? answer.result().content(0).text() : "";
    }

    test_support::TempHome m_home;
    std::shared_ptr<platform::consent::FakeConsent> m_consent = std::make_shared<platform::consent::FakeConsent>();
};

TEST_F(ZephynAnswers, AnAskWithoutAnOpIsAnsweredUnknownOp) {
    auto answer = answer_of(ZephynAsk{}, [] { return true; });
    EXPECT_EQ(answer.error(), "unknown_op");
    // The set member is written even when empty; a result without an error omits its flag.
    ZephynAnswer empty;
    empty.mutable_result()->add_content()->set_text("");
    // The length is given because the expected bytes end in a zero byte, at which a plain C string
    // would stop.
    EXPECT_EQ(encode_answer(empty), std::string("\x12\x04\x0a\x02\x0a\x00", 6));
}

TEST_F(ZephynAnswers, TheCatalogueListsTheFourteenToolsWithTheirDefaults) {
    ZephynToolList list = tool_list();
    // The entries below are read by index, so a wrong count has to end the test here.
    ASSERT_EQ(list.tools_size(), 14);
    EXPECT_EQ(list.tools(0).name(), "attach_folder");
    EXPECT_EQ(list.tools(13).name(), "delete");
    const ZephynTool& list_dir = list.tools(2);
    EXPECT_EQ(list_dir.name(), "list_dir");
    EXPECT_TRUE(list_dir.read_only());
    ASSERT_EQ(list_dir.args_size(), 2);
    EXPECT_EQ(list_dir.args(0).name(), "grant_id");
    EXPECT_TRUE(list_dir.args(0).required());
    EXPECT_EQ(list_dir.args(1).default_string(), ".");
    const ZephynToolArg& permanent = list.tools(13).args(2);
    EXPECT_EQ(permanent.type(), "boolean");
    EXPECT_TRUE(permanent.has_default_boolean()) << "a false default is still sent";
    // Without registered operations the catalogue is empty; with them it is the tools'.
    ZephynAsk ask;
    // Touching the mutable accessor is enough to choose the operation, even with nothing inside
    // it. An ask left untouched would be answered unknown_op.
    ask.mutable_tools();
    EXPECT_EQ(answer_of(ask, [] { return true; }).tools().tools_size(), 0);
    set_operations(tool_operations());
    EXPECT_EQ(answer_of(ask, [] { return true; }).tools().tools_size(), 14);
}

TEST_F(ZephynAnswers, ToolCallsRunOnTheKeptGrants) {
    set_operations(tool_operations());
    // Resolved first, since the temporary folder may itself be reached through a link.
    fs::path folder = fs::canonical(m_home.path()) / "proj";
    m_home.write("proj/notes.txt", "hello\n");
    auto granted = zephyn_grants::grant_path(folder);
    ASSERT_TRUE(granted);

    EXPECT_EQ(text_of(call("read_file", {{"grant_id", granted->id}, {"path", "notes.txt"}})), "hello\n");
    EXPECT_EQ(text_of(call("read_file", {{"grant_id", granted->id}, {"path", "notes.txt"}}, false)), "stopped");
    EXPECT_EQ(text_of(call("Stat", {})), "Unknown tool: Stat");

    // A write asks once; no leaves the folder as it was, yes makes the grant writable and runs the call.
    m_consent->answer_confirm(false);
    // The grant is still read-only at this point, so the write needs the person's consent.
    auto refused = call("write_file", {{"grant_id", granted->id}, {"path", "new.txt"}, {"content", "x"}});
    EXPECT_TRUE(refused.result().is_error());
    EXPECT_EQ(text_of(refused), "Пользователь не разрешил менять файлы в папке «proj».");
    EXPECT_FALSE(fs::exists(folder / "new.txt"));
    m_consent->answer_confirm(true);
    auto written = call("write_file", {{"grant_id", granted->id}, {"path", "new.txt"}, {"content", "x"}});
    EXPECT_FALSE(written.result().is_error()) << text_of(written);
    EXPECT_EQ(test_support::read_file(folder / "new.txt"), "x");
    EXPECT_TRUE(zephyn_grants::list_grants().grants(0).writable());
    // One question for the refused write and one for the allowed write: a refusal is not
    // remembered, and the reads before them asked nothing.
    EXPECT_EQ(m_consent->confirms().size(), 2u);

    // The grants ask and the revoke ask.
    ZephynAsk revoke;
    revoke.mutable_revoke()->set_grant_id(granted->id);
    // The answer to a revoke is the list of grants that remain. The line after it sends the same
    // revoke again, when the grant is already gone.
    EXPECT_EQ(answer_of(revoke, [] { return true; }).grants().grants_size(), 0);
    EXPECT_FALSE(answer_of(revoke, [] { return true; }).grants().read_only());
}

}  // namespace
