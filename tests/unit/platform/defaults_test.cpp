#include "platform/defaults.hpp"

#include "support/temp_home.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Defaults, KeyFileRoundTripsAwkwardValues) {
    platform::defaults::Domain domain = {
        {"AutoUpdateDisabled", "true"}, {"multi", "line one\nline two"}, {"k=v", " leading blank"}, {"slash", "a\\b"}};
    auto decoded = platform::defaults::decode(platform::defaults::encode(domain));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, domain);
}

TEST(Defaults, MissingOrDamagedFileReadsAsNoDomain) {
    test_support::TempHome home;
    EXPECT_EQ(platform::defaults::persistent_domain(home.path(), "app.x"), std::nullopt);
    home.write(".config/app.x/preferences.conf", "[Preferences]\nno separator\n");
    EXPECT_EQ(platform::defaults::persistent_domain(home.path(), "app.x"), std::nullopt);
    home.write(".config/app.x/preferences.conf", "[Other]\nk=v\n");
    EXPECT_EQ(platform::defaults::persistent_domain(home.path(), "app.x"), platform::defaults::Domain{});
}

TEST(Defaults, StoredDomainIsReadBack) {
    test_support::TempHome home;
    ASSERT_TRUE(platform::defaults::set_persistent_domain(home.path(), "app.x", {{"a", "1"}}));
    EXPECT_EQ(platform::defaults::persistent_domain(home.path(), "app.x"), (platform::defaults::Domain{{"a", "1"}}));
}

}  // namespace
