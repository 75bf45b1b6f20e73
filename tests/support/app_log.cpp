/*
 * Finds and opens the program's log for a test; a HOME other than `home` fails the test but, as
 * EXPECT_TRUE does not return, still lets lib::open_log run.
 */
#include "support/app_log.hpp"

#include "lib/log.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace test_support {

std::filesystem::path app_log(const std::filesystem::path& home) {
    return home / ".local/state/app.murmurly.mac/murmurly.log";
}

std::filesystem::path open_app_log(const std::filesystem::path& home) {
    const char* set = std::getenv("HOME");
    EXPECT_TRUE(set != nullptr && std::filesystem::path(set) == home) << "the log opens under HOME only";
    lib::open_log();
    return app_log(home);
}

}  // namespace test_support
