// Which of git's variables a turn's CLI loses: all that git itself counts as bound to one repository.
#include "claude/workspace/claude_git_env.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

namespace {

// The installed git's own list of its repository-local variables: a newer git may name more, and each must
// be one we drop.
TEST(GitEnvironment, EveryRepositoryLocalVariableOfTheInstalledGitIsDropped) {
    std::string listed;
    if (FILE* pipe = ::popen("git rev-parse --local-env-vars", "r")) {
        char chunk[256];
        while (size_t count = std::fread(chunk, 1, sizeof chunk, pipe)) listed.append(chunk, count);
        ::pclose(pipe);
    }
    ASSERT_NE(listed.find("GIT_DIR\n"), std::string::npos) << listed;
    for (size_t at = 0, end; (end = listed.find('\n', at)) != std::string::npos; at = end + 1) {
        std::string name = listed.substr(at, end - at);
        SCOPED_TRACE(name);
        EXPECT_TRUE(claude_git_env::locates_repository(name));
    }
}

TEST(GitEnvironment, WhatLocatesARepository) {
    struct Case {
        const char* name;
        bool locates;
    };
    const Case cases[] = {
        {"GIT_DIR", true},
        {"GIT_CEILING_DIRECTORIES", true},
        {"GIT_NAMESPACE", true},
        {"GIT_CONFIG_KEY_0", true},
        {"GIT_CONFIG_VALUE_12", true},
        {"GIT_CONFIG_KEY_", false},
        {"GIT_CONFIG_KEY_x", false},
        {"GIT_CONFIG_GLOBAL", false},
        {"GIT_AUTHOR_NAME", false},
        {"GIT_SSH_COMMAND", false},
        {"git_dir", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(claude_git_env::locates_repository(c.name), c.locates);
    }
    process::Environment environment = {{"GIT_DIR", "/x"}, {"GIT_AUTHOR_NAME", "Ann"}, {"PATH", "/bin"}};
    process::Environment all = environment;
    claude_git_env::drop_repository_variables(environment);
    EXPECT_EQ(environment, (process::Environment{{"GIT_AUTHOR_NAME", "Ann"}, {"PATH", "/bin"}}));
    claude_git_env::drop_git_variables(all);
    EXPECT_EQ(all, (process::Environment{{"PATH", "/bin"}}));
}

}  // namespace
