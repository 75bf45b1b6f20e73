/*
 * Checks the environment that UI tests give to the program they start, so that it runs on the
 * test's display and backend and not on the desktop of whoever runs the tests. Each test first
 * changes its own process's environment through TempHome, then has the list built from it, so the
 * variables must be set before that call. The result is a list of NAME=value strings in which a
 * name could appear twice, so the checks look at every value of a name. The last two tests cover
 * single entries that a caller can add to that list: the session bus and a PATH with a recording
 * xdg-open.
 */
#include "support/program_env.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The values of `name` in `env`, in order.
std::vector<std::string> values_of(const std::vector<std::string>& env, const std::string& name) {
    // Gives an empty list for a missing name and several values for a repeated one, so one
    // comparison catches both. The "=" in the prefix keeps HOME from matching a longer name.
    std::vector<std::string> values;
    for (const auto& var : env)
        if (var.starts_with(name + "=")) values.push_back(var.substr(name.size() + 1));
    return values;
}

using Values = std::vector<std::string>;

TEST(ProgramEnv, LeavesOutThePersonsDesktopAndSetsTheTestsOwn) {
    test_support::TempHome home;
    test_support::MessengerBackend frontend;
    // What the test process has: the person's desktop, settings of the program's own, and what it keeps.
    for (const char* name :
         {"DISPLAY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR", "XDG_CURRENT_DESKTOP", "DBUS_SESSION_BUS_ADDRESS",
          "GTK_THEME", "MURMURLY_E2E_FRONTEND", "MURMURLY_UPDATE_YES", "QUELLORY_BACKEND", "PROGRAM_ENV_TEST_KEPT"})
        home.set_env(name, std::string("from-outside"));
    // Has XDG_ at the end of its name, so a filter that looked for it anywhere would wrongly drop
    // this one.
    home.set_env("PROGRAM_ENV_TEST_XDG_", std::string("kept: only a leading XDG_ goes"));

    const std::vector<std::string> env = test_support::program_env(home, ":7", frontend);

    // One value means that the name is there exactly once, with the outside value gone; an empty
    // list means that it must not be passed on at all.
    const struct {
        const char* name;
        Values values;
    } cases[] = {
        {"HOME", {home.path().string()}},
        {"DISPLAY", {":7"}},
        {"GDK_BACKEND", {"x11"}},
        {"DBUS_SESSION_BUS_ADDRESS", {"disabled:"}},
        {"NO_AT_BRIDGE", {"1"}},
        {"MURMURLY_E2E_FRONTEND", {frontend.origin() + "/"}},
        {"WAYLAND_DISPLAY", {}},
        {"XDG_RUNTIME_DIR", {}},
        {"XDG_CURRENT_DESKTOP", {}},
        {"GTK_THEME", {}},
        {"MURMURLY_UPDATE_YES", {}},
        {"QUELLORY_BACKEND", {}},
        {"PROGRAM_ENV_TEST_KEPT", {"from-outside"}},
        {"PROGRAM_ENV_TEST_XDG_", {"kept: only a leading XDG_ goes"}},
    };
    for (const auto& [name, values] : cases) EXPECT_EQ(values_of(env, name), values) << name;
}

TEST(ProgramEnv, ExtraVariablesReplaceTheirNamesakesOnce) {
    test_support::TempHome home;
    test_support::MessengerBackend frontend;
    home.set_env("PROGRAM_ENV_TEST_KEPT", std::string("from-outside"));

    // The extras win over inherited variables and over the values program_env sets itself, such as
    // the disabled bus. The name ends at the first "=", so PROGRAM_ENV_TEST_NEW=a=b has the value
    // a=b, and an empty value keeps the variable set.
    const std::vector<std::string> env =
        test_support::program_env(home, ":7", frontend,
                                  {"PROGRAM_ENV_TEST_KEPT=given", "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/bus",
                                   "MURMURLY_E2E_FRONTEND=x/", "PROGRAM_ENV_TEST_NEW=a=b", "PROGRAM_ENV_TEST_EMPTY="});

    const struct {
        const char* name;
        Values values;
    } cases[] = {
        {"PROGRAM_ENV_TEST_KEPT", {"given"}},
        {"DBUS_SESSION_BUS_ADDRESS", {"unix:path=/tmp/bus"}},
        {"MURMURLY_E2E_FRONTEND", {"x/"}},
        {"PROGRAM_ENV_TEST_NEW", {"a=b"}},
        {"PROGRAM_ENV_TEST_EMPTY", {""}},
        {"HOME", {home.path().string()}},
        {"DISPLAY", {":7"}},
    };
    for (const auto& [name, values] : cases) EXPECT_EQ(values_of(env, name), values) << name;
}

TEST(ProgramEnv, TheSessionBusIsThisProcesssOnlyWhenKeptAndThere) {
    test_support::TempHome home;
    const struct {
        std::optional<std::string> own;
        bool keep;
        std::string entry;
    } cases[] = {
        {"unix:path=/tmp/private-bus", true, "DBUS_SESSION_BUS_ADDRESS=unix:path=/tmp/private-bus"},
        {"unix:path=/tmp/private-bus", false, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
        {std::nullopt, true, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
        {std::nullopt, false, "DBUS_SESSION_BUS_ADDRESS=disabled:"},
    };
    for (const auto& [own, keep, entry] : cases) {
        // A nullopt removes the variable, so the cases without a bus do not depend on the machine.
        // Even with keep set there is then nothing to pass on, and the entry falls back to
        // disabled.
        home.set_env("DBUS_SESSION_BUS_ADDRESS", own);
        EXPECT_EQ(test_support::session_bus(keep), entry) << own.value_or("no bus") << " keep " << keep;
    }
}

TEST(ProgramEnv, TheFakeOpenerComesFirstOnThePath) {
    test_support::TempHome home;
    // A fixed PATH makes the expected entry exact. The fake directory must stand before /usr/bin,
    // or a real xdg-open there would be found first.
    home.set_env("PATH", std::string("/usr/bin:/bin"));
    const std::filesystem::path bin = home.path() / "fake-bin";
    EXPECT_EQ(test_support::fake_opener(home), "PATH=" + bin.string() + ":/usr/bin:/bin");
    EXPECT_EQ(::access((bin / "xdg-open").c_str(), X_OK), 0);
    // It writes down what it is handed, one line each, in the HOME it runs with.
    for (const char* address : {"https://example.com/a", "mailto:ann@example.com"}) {
        // The shell sets HOME for this one command, and the quotes keep each path and address a
        // single word.
        const std::string open =
            "HOME='" + home.path().string() + "' '" + (bin / "xdg-open").string() + "' '" + address + "'";
        EXPECT_EQ(std::system(open.c_str()), 0) << address;
    }
    // Both addresses are there in order, so the second call appends and does not overwrite the
    // first.
    EXPECT_EQ(test_support::read_file(home.path() / "opened.txt"), "https://example.com/a\nmailto:ann@example.com\n");
}

}  // namespace
