#include "platform/fake/keep_awake_fake.hpp"
#include "platform/keep_awake.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

// Both layers: an inhibitor starts for a living process and a kill ends and reaps it at once.
TEST(KeepAwakeContract, StartsForAProcessAndEndsOnKill) {
    std::vector<std::pair<const char*, std::shared_ptr<platform::keep_awake::KeepAwake>>> layers = {
        {"fake", std::make_shared<platform::keep_awake::FakeKeepAwake>()},
        {"systemd-inhibit", platform::keep_awake::system_keep_awake()}};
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

}  // namespace
