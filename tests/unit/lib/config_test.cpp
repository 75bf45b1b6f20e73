/*
 * Pins the values build_app_context puts together, and checks two functions beside it:
 * shell_command_allowed, which answers from the context's grants, and development_address, which
 * sets a port in an address. Each context test builds a context of its own, so none leans on
 * another. Several expectations are plain counts or sizes, so a wanted change to the grants, the
 * policy or the key can call for a new number here.
 */
#include "lib/config.hpp"

#include <gtest/gtest.h>

namespace {

TEST(AppConfig, IdentityWindowAndPolicy) {
    lib::AppContext context = lib::build_app_context();
    EXPECT_EQ(context.product_name, "Murmurly");
    EXPECT_EQ(context.version, "1.0.46");
    EXPECT_EQ(context.identifier, "app.murmurly.mac");
    // This has to stop the test when it fails, because the first window is read right after it.
    ASSERT_EQ(context.windows.size(), 1u);
    const lib::WindowConfig& main = context.windows[0];
    EXPECT_EQ(main.label, "main");
    EXPECT_EQ(main.url, context.frontend_url);
    EXPECT_EQ(std::tie(main.width, main.height, main.min_width, main.min_height), std::make_tuple(1280, 800, 720, 480));
    EXPECT_FALSE(main.create);
    EXPECT_FALSE(main.background_throttling);
    // This pins the size of the policy, not its content.
    EXPECT_EQ(context.content_security_policy.size(), 123u);
}

TEST(AppConfig, UpdateManifestSharesTheFrontendOrigin) {
    lib::AppContext context = lib::build_app_context();
    ASSERT_EQ(context.updater.endpoints.size(), 1u);
    const std::string& manifest = context.updater.endpoints[0];
    // The ending must be there before it is cut off below by its length alone; otherwise the cut
    // would leave something other than the origin.
    ASSERT_TRUE(manifest.ends_with("/desktop/latest.json"));
    std::string origin = manifest.substr(0, manifest.size() - std::string("/desktop/latest.json").size());
    EXPECT_EQ(context.frontend_url, origin + "/");
    EXPECT_EQ(context.updater.pubkey.size(), 152u);
    EXPECT_TRUE(context.updater.require_signed_version);
}

// The table starts from one allowed call and then changes the place, the window or the command, so
// each refusal has a single cause.
TEST(AppConfig, ShellCommandsReachOnlyLocalContentOfTheMainWindow) {
    lib::AppContext context = lib::build_app_context();
    EXPECT_EQ(context.grants.size(), 58u);
    for (const lib::CommandGrant& grant : context.grants) {
        SCOPED_TRACE(grant.command);
        EXPECT_FALSE(grant.command.empty());
        EXPECT_EQ(grant.window, "main");
        EXPECT_TRUE(grant.local_only);
    }
    struct Case {
        const char* name;
        const char* command;
        const char* window;
        bool local;
        bool allowed;
    } cases[] = {
        {"local main window reads its title", "title", "main", true, true},
        {"remote page gets nothing", "title", "main", false, false},
        {"other window", "title", "call-1", true, false},
        {"moving windows is never granted", "set_position", "main", true, false},
        {"page commands are not shell grants", "ping", "main", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(lib::shell_command_allowed(context, c.command, c.window, c.local), c.allowed);
    }
}

// A development build's page follows the port its stand-in backend took; anything that is no port number
// leaves the built address as it is.
TEST(AppConfig, TheDevelopmentAddressTakesThePortGivenAtRunTime) {
    // A port is plain digits from 1 to 65535 filling the whole text: a sign, a space or a trailing
    // letter keeps the built address, and so does nullptr, which stands for no port given.
    const std::string built = "http://localhost:5173/";
    struct Case {
        const char* port;
        std::string expected;
    } cases[] = {
        {nullptr, built},
        {"40123", "http://localhost:40123/"},
        {"1", "http://localhost:1/"},
        {"65535", "http://localhost:65535/"},
        {"", built},
        {"0", built},
        {"65536", built},
        {"-5", built},
        {"+5", built},
        {"12a", built},
        {" 80", built},
        {"80/evil", built},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port ? c.port : "(none)");
        EXPECT_EQ(lib::development_address(built, c.port), c.expected);
    }
    // With no port in the address there is nothing to replace, so the port is put in between host
    // and path.
    EXPECT_EQ(lib::development_address("http://127.0.0.1/", "8080"), "http://127.0.0.1:8080/");
}

}  // namespace
