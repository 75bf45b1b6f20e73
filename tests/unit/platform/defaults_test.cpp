/*
 * Encodes values with a newline, a leading blank and a backslash, and a key with an equals sign,
 * then expects decoding to return an equal domain.
 */
#include "platform/defaults.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Defaults, KeyFileRoundTripsAwkwardValues) {
    platform::defaults::Domain domain = {
        {"AutoUpdateDisabled", "true"}, {"multi", "line one\nline two"}, {"k=v", " leading blank"}, {"slash", "a\\b"}};
    auto decoded = platform::defaults::decode(platform::defaults::encode(domain));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, domain);
}

}  // namespace
