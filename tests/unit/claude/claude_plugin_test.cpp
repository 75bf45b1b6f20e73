// The agent plugin's composition root: the environment it builds is complete, and the link it gives the
// running program pairs, greets and keeps its heartbeat with what pairing kept.
#include "unit/claude/link/link_fixture.hpp"

#include "claude/claude_plugin.hpp"
#include "claude/zephyn/zephyn_scope.hpp"
#include "claude/zephyn/zephyn_grants.hpp"
#include "claude/link/claude_pair.hpp"
#include "claude/state/claude_host_state.hpp"
#include "lib/menu_commands.hpp"
#include "lib/texts.hpp"
#include "platform/keychain.hpp"

using claude_proto::AgentUp;
using test_support::FakeAgentService;

namespace {

TEST(AgentEnv, EveryOperationOfTheProgramsEnvironmentIsFilled) {
    shell::App app({"app.murmurly.mac", "Murmurly", "1.0.46"}, shell::Composition{});
    lib::AppContext context;
    context.frontend_url = "https://app.murmurly.chat/";
    claude_plugin::AgentEnv env = claude_plugin::agent_env(app, context, {});
    EXPECT_EQ(claude_plugin::missing_operations(env), std::vector<std::string>{});
    // The asks this build answers have their jobs.
    EXPECT_TRUE(env.dispatch.asks.contains(claude_proto::AgentDown::kSessionsAsk));
    EXPECT_TRUE(env.dispatch.asks.contains(claude_proto::AgentDown::kSessionAsk));

    // An emptied operation is named.
    env.link.conn.agent_state = nullptr;
    env.cli_facts = nullptr;
    EXPECT_EQ(claude_plugin::missing_operations(env), (std::vector<std::string>{"conn.agent_state", "cli_facts"}));
}

// The local-tools switch sits third in the application menu while the machine is paired, once, ticked as
// the host state says; unpaired it goes.
TEST(AgentMenu, LocalToolsSwitchFollowsPairingAndTheHostState) {
    // Lives on: the bar's changes reach the application on later turns of its loop.
    static shell::App app({"app.murmurly.mac", "Murmurly", "1.0.46"}, shell::Composition{});
    lib::install_menu_bar(app);
    claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.local_tools = false; });
    auto place = [] { return lib::menu_bar_snapshot().find(claude_plugin::local_tools_item); };

    claude_plugin::sync_local_tools_menu(app, false);
    EXPECT_FALSE(place());
    claude_plugin::sync_local_tools_menu(app, true);
    claude_plugin::sync_local_tools_menu(app, true);
    ASSERT_EQ(place(), (lib::MenuBar::Place{lib::application_menu, 2}));
    lib::MenuBar bar = lib::menu_bar_snapshot();
    EXPECT_EQ(bar.menus()[0].items.size(), 9u);
    const shell::MenuItem* item = bar.item(claude_plugin::local_tools_item);
    EXPECT_TRUE(item->check);
    EXPECT_FALSE(item->checked);
    EXPECT_EQ(item->text, lib::tr("claude.tools"));
    EXPECT_TRUE(bar.handler(claude_plugin::local_tools_item));

    claude_host_state::change_kept([](claude_host_state::Kept& kept) { kept.local_tools = true; });
    claude_plugin::sync_local_tools_menu(app, true);
    EXPECT_TRUE(lib::menu_bar_snapshot().item(claude_plugin::local_tools_item)->checked);
    // A click while allowed turns it off at once, without asking.
    lib::on_menu_event(app, std::string(claude_plugin::local_tools_item));
    EXPECT_FALSE(claude_host_state::local_tools_allowed());
    EXPECT_FALSE(lib::menu_bar_snapshot().item(claude_plugin::local_tools_item)->checked);

    claude_plugin::sync_local_tools_menu(app, false);
    EXPECT_FALSE(place());
    EXPECT_EQ(lib::menu_bar_snapshot().menus()[0].items.size(), 8u);
}

// The assistant's items follow the local-tools item while paired: the files switch, then the folder item
// while files are allowed; unpaired both go.
TEST(AgentMenu, AssistantItemsStandAfterTheLocalToolsItem) {
    static shell::App app({"app.murmurly.mac", "Murmurly", "1.0.46"}, shell::Composition{});
    lib::install_menu_bar(app);
    zephyn_grants::set_menu_sync([] { claude_plugin::sync_assistant_menu(app); });
    auto place = [](std::string_view id) { return lib::menu_bar_snapshot().find(id); };

    zephyn_grants::set_files_allowed(false);
    zephyn_grants::sync_menu_items(true);
    claude_plugin::sync_local_tools_menu(app, true);
    EXPECT_EQ(place(claude_plugin::local_tools_item), (lib::MenuBar::Place{lib::application_menu, 2}));
    EXPECT_EQ(place("zephyn_files"), (lib::MenuBar::Place{lib::application_menu, 3}));
    EXPECT_FALSE(place("zephyn_folder"));
    EXPECT_FALSE(lib::menu_bar_snapshot().item("zephyn_files")->checked);

    zephyn_grants::set_files_allowed(true);
    zephyn_grants::sync_menu_items(true);
    EXPECT_EQ(place("zephyn_files"), (lib::MenuBar::Place{lib::application_menu, 3}));
    EXPECT_EQ(place("zephyn_folder"), (lib::MenuBar::Place{lib::application_menu, 4}));
    EXPECT_TRUE(lib::menu_bar_snapshot().item("zephyn_files")->checked);
    // A click on the ticked switch turns files off at once and takes the folder item away.
    lib::on_menu_event(app, "zephyn_files");
    EXPECT_FALSE(zephyn_scope::files_allowed());
    EXPECT_FALSE(place("zephyn_folder"));

    zephyn_grants::sync_menu_items(false);
    claude_plugin::sync_local_tools_menu(app, false);
    EXPECT_FALSE(place("zephyn_files"));
    EXPECT_FALSE(place(claude_plugin::local_tools_item));
    zephyn_grants::set_menu_sync({});
}

class ProgramLink : public link_test::LinkFixture {
protected:
    std::shared_ptr<std::atomic<bool>> m_stop = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(ProgramLink, APairedMachineConnectsGreetsAndKeepsItsHeartbeat) {
    FakeAgentService service(FakeAgentService::welcoming(FakeAgentService::welcome(5)));
    claude_pair::setup(platform::keychain::memory_keychain());
    claude_link::set_unlinked(false);
    // What a pairing finish keeps: the token in the secret store, the ids in the host state.
    claude_proto::AgentToken token;
    token.set_token("mmd-paired-token");
    token.set_device_id(1234);
    token.set_user_id(5);
    ASSERT_TRUE(claude_pair::store_device_token(service.origin(), token));

    lib::AppContext context;
    context.version = "1.0.46";
    context.frontend_url = service.origin() + "/";
    auto env = claude_plugin::link_env(context, claude_plugin::dispatch_env(nullptr));
    env.conn.timing.second = std::chrono::milliseconds(10);
    env.conn.post_status = [] {};
    env.stop = m_stop;
    auto life = start_life(env);
    ASSERT_TRUE(service.wait_for_count(AgentUp::kHeartbeat, 3));
    EXPECT_TRUE(claude_link_state::on_the_line().load());
    m_stop->store(true);
    claude_link::link_kick().notify();
    link_test::await(life);

    EXPECT_EQ(service.authorizations().front(), "Bearer mmd-paired-token");
    auto hello = service.received_of(AgentUp::kHello).front().hello();
    EXPECT_EQ(hello.device_id(), 1234u);
    EXPECT_EQ(hello.app_version(), "1.0.46");
    EXPECT_TRUE(hello.has_cli());
    claude_pair::forget_device(service.origin(), false);
    claude_pair::setup(nullptr);
}

}  // namespace
