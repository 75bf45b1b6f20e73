#include "claude/link/claude_link_awake.hpp"
#include "base/process.hpp"
#include "platform/fake/keep_awake_fake.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/fake_claude.hpp"
#include "support/temp_home.hpp"
#include "support/waits.hpp"

namespace {

namespace fs = std::filesystem;

// Both layers: an inhibitor starts for a living process and a kill ends and reaps it at once.
TEST(KeepAwakeContract, StartsForAProcessAndEndsOnKill) {
    std::vector<std::pair<const char*, std::shared_ptr<platform::keep_awake::KeepAwake>>> layers = {
        {"fake", std::make_shared<platform::keep_awake::FakeKeepAwake>()},
        {"systemd-inhibit", claude_link_awake::system_keep_awake()}};
    for (auto& [name, layer] : layers) {
        SCOPED_TRACE(name);
        pid_t watched = fork();
        ASSERT_GE(watched, 0);
        if (watched == 0) {
            pause();
            _exit(0);
        }
        auto inhibitor = layer->start(static_cast<uint32_t>(watched));
        ASSERT_TRUE(inhibitor) << inhibitor.error();
        (*inhibitor)->kill_and_wait();
        (*inhibitor)->kill_and_wait();  // a second kill does nothing
        kill(watched, SIGKILL);
        waitpid(watched, nullptr, 0);
    }
}

TEST(KeepAwakeContract, TheFakeRecordsAFailedStart) {
    platform::keep_awake::FakeKeepAwake layer;
    layer.fail = true;
    EXPECT_FALSE(layer.start(1));
    EXPECT_TRUE(layer.records().empty());
}

// The program's end, in a process of its own (nothing starts after it): a stand-in systemd-inhibit that never
// ends by itself is ended by the end's last step, held or dropped without a kill. Each failed check is an
// exit status of its own.
int inhibitors_at_the_end() {
    test_support::TempHome home;
    const fs::path bin = home.path() / "bin";
    fs::create_directories(bin);
    std::ofstream(bin / "systemd-inhibit") << "#!/bin/sh\necho $$ >> \"$HOME/inhibitors\"\nexec sleep 600\n";
    fs::permissions(bin / "systemd-inhibit", fs::perms::owner_all);
    home.set_env("PATH", bin.string() + ":/usr/bin:/bin");
    auto layer = claude_link_awake::system_keep_awake();
    auto held = layer->start(static_cast<uint32_t>(::getpid()));
    auto dropped = layer->start(static_cast<uint32_t>(::getpid()));
    if (!held || !dropped) return 2;
    dropped->reset();
    std::vector<pid_t> started;
    if (!test_support::eventually([&] {
            started.clear();
            std::ifstream in(home.path() / "inhibitors");
            for (pid_t pid; in >> pid;) started.push_back(pid);
            return started.size() == 2;
        }))
        return 3;
    for (pid_t pid : started)
        if (!test_support::process_alive(pid)) return 4;
    process::end_all_started();
    for (pid_t pid : started)
        if (!test_support::eventually([&] { return !test_support::process_alive(pid); })) {
            for (pid_t left : started) ::kill(left, SIGKILL);
            return 5;
        }
    return 0;
}

TEST(KeepAwakeEndDeathTest, TheProgramsEndEndsEveryInhibitor) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::_Exit(inhibitors_at_the_end()), testing::ExitedWithCode(0), "");
}

}  // namespace
