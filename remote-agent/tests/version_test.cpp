// Version texts and their order.
#include <gtest/gtest.h>

#include "vyr/relay/compatibility.hpp"
#include "vyr/relay/release_catalog.hpp"
#include "vyr/relay/version.hpp"

namespace vyr::relay {
namespace {

TEST(Version, Cores) {
  struct Case {
    std::string text;
    std::optional<VersionCore> core;
  };
  const Case cases[] = {
      {"1.2.3", VersionCore{1, 2, 3}},
      {"01.002.0003", VersionCore{1, 2, 3}},
      {"+1.+2.+3", VersionCore{1, 2, 3}},
      {"1.2.3-", VersionCore{1, 2, 3}},
      {"1.2.3-rc.1+build.5", VersionCore{1, 2, 3}},
      {"4294967295.0.0", VersionCore{4294967295u, 0, 0}},
      {"0.4.12-beta.1", VersionCore{0, 4, 12}},
      {"1.2.3-" + std::string(58, 'x'), VersionCore{1, 2, 3}},  // 64 bytes
      {"", std::nullopt},
      {"1.2.3-" + std::string(59, 'x'), std::nullopt},  // 65 bytes
      {std::string(65, '1'), std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1..3", std::nullopt},
      {"1.2.3+build.7", std::nullopt},
      {"v1.2.3", std::nullopt},
      {" 1.2.3", std::nullopt},
      {"-1.2.3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"4294967296.0.0", std::nullopt},
      {"99999999999999999999.0.0", std::nullopt},
      {"++1.2.3", std::nullopt},
      {"+.2.3", std::nullopt},
      {"1.2.x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(version_core(c.text), c.core);
  }
}

TEST(Version, ReleaseIsNewer) {
  auto release = [](const char* version, const char* minimum) {
    return ProductRelease{version, "", "", "", minimum};
  };
  const char* installed = "0.4.12-beta.1";
  EXPECT_FALSE(release_is_newer(installed, release("0.4.12", "0.4.0")));  // equal core
  EXPECT_TRUE(release_is_newer(installed, release("0.4.13", "0.4.0")));
  EXPECT_FALSE(release_is_newer(installed, release("0.4.13", "0.5.0")));
  EXPECT_TRUE(release_is_newer(installed, release("0.4.13", "0.4.12")));
  EXPECT_TRUE(release_is_newer(installed, release("1.0.0", "0.4.12-rc.9")));
  EXPECT_FALSE(release_is_newer("v0.4.12", release("0.4.13", "0.4.0")));
  EXPECT_FALSE(release_is_newer(installed, release("0.4.13", "")));
  EXPECT_FALSE(release_is_newer(installed, release("next", "0.4.0")));
  EXPECT_TRUE(release_is_newer("0.9.0", release("0.10.0", "0.0.0")));  // numbers, not text
}

TEST(Version, CompatibleRange) {
  const ProductCompatibility range{"0.4.0", "0.4.12"};
  EXPECT_TRUE(version_is_compatible("0.4.0", range));
  EXPECT_TRUE(version_is_compatible("0.4.12-beta.1", range));
  EXPECT_TRUE(version_is_compatible("0.4.5", range));
  EXPECT_FALSE(version_is_compatible("0.3.99", range));
  EXPECT_FALSE(version_is_compatible("0.4.13", range));
  EXPECT_FALSE(version_is_compatible("", range));
  const ProductCompatibility inverted{"0.5.0", "0.4.0"};
  EXPECT_FALSE(valid_product_range(inverted));
  for (const char* v : {"0.4.0", "0.4.5", "0.5.0"}) EXPECT_FALSE(version_is_compatible(v, inverted)) << v;
  EXPECT_TRUE(valid_product_range({"1.0.0", "1.0.0-rc"}));
  EXPECT_FALSE(valid_product_range({"", "1.0.0"}));
}

}  // namespace
}  // namespace vyr::relay
