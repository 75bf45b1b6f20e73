#include "lib/menu_commands.hpp"

#include "lib/lifecycle.hpp"
#include "lib/navigation.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(MenuCommands, HistoryStepsStayOnTheSite) {
    struct Case {
        std::string entry;
        std::string main;
        bool allowed;
    };
    const Case cases[] = {
        {"http://localhost:5173/chat/1", "http://localhost:5173/", true},
        {"http://localhost:5173/", "http://localhost:5173/", true},
        {"https://app.murmurly.example/x", "https://murmurly.example/", true},
        // Off the site, under "/api/", another port or scheme, or no address at all: no step.
        {"https://elsewhere.example/", "http://localhost:5173/", false},
        {"http://localhost:5173/api/v1/sso/init", "http://localhost:5173/", false},
        {"http://localhost:5174/", "http://localhost:5173/", false},
        {"https://localhost:5173/", "http://localhost:5173/", false},
        {"about:blank", "http://localhost:5173/", false},
        {"", "http://localhost:5173/", false},
        {"not a url", "http://localhost:5173/", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.entry);
        auto main = lib::parse_url(c.main);
        ASSERT_TRUE(main);
        EXPECT_EQ(lib::history_step_allowed(c.entry, *main), c.allowed);
    }
}

}  // namespace

namespace {

// Quit from the menu is the lifecycle's quit: with nothing to ask about, the notifications go at once.
TEST(MenuCommands, QuitIsTheLifecyclesQuit) {
    shell::Composition composition;
    composition.plugins.push_back(lib::lifecycle_plugin({}));
    // Lives on: the lifecycle keeps it for the process.
    static shell::App app({"app.murmurly.mac", "Murmurly", "1.0.46"}, composition);
    ASSERT_TRUE(app.run_setup_hooks());
    int cleared = 0;
    lib::set_notification_clearer([&cleared] { ++cleared; });
    // Ids of no command do nothing.
    lib::on_menu_event(app, "no_such_item");
    EXPECT_EQ(cleared, 0);
    lib::on_menu_event(app, "quit");
    EXPECT_EQ(cleared, 1);
    lib::set_notification_clearer({});
}

}  // namespace
