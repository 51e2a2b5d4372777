// The in-memory secret store answers as the Keychain does (add refuses an
// existing item, update and remove need one) and injects faults on demand.
#include <gtest/gtest.h>

#include <vector>

#include "vyr/platform/memory_secret_store.hpp"

namespace vyr::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = SecretStoreError::Kind;

TEST(MemorySecretStore, KeychainAnswersFaultsAndCounters) {
  MemorySecretStore store;
  const Bytes a{0x00, 0xff, 0x00}, b{0x01};
  EXPECT_EQ(store.find("s", "u").error().kind, Kind::not_found);
  EXPECT_FALSE(store.contains("s", "u"));
  EXPECT_EQ(store.update("s", "u", a).error().kind, Kind::not_found);
  EXPECT_EQ(store.remove("s", "u").error().kind, Kind::not_found);

  ASSERT_TRUE(store.add("s", "u", a).ok());
  EXPECT_EQ(store.add("s", "u", b).error().kind, Kind::duplicate);
  auto found = store.find("s", "u");
  ASSERT_TRUE(found.ok());
  EXPECT_EQ(Bytes(found->bytes().begin(), found->bytes().end()), a);  // NUL bytes kept
  ASSERT_TRUE(store.update("s", "u", b).ok());
  EXPECT_EQ(*store.peek("s", "u"), b);
  EXPECT_FALSE(store.contains("other", "u"));  // service and account both count

  store.refuse_reads("u");
  EXPECT_EQ(store.find("s", "u").error().kind, Kind::unavailable);
  EXPECT_FALSE(store.contains("s", "u"));
  store.refuse_writes("u");
  EXPECT_EQ(store.update("s", "u", a).error().kind, Kind::unavailable);
  EXPECT_TRUE(store.remove("s", "u").ok());  // writes refused, deletions not
  store.refuse_removes("u");
  ASSERT_TRUE(store.add("s", "x", a).ok());
  store.allow("u");
  EXPECT_EQ(store.reads("u"), 3u);  // find only
  EXPECT_EQ(store.writes("u"), 7u);

  MemorySecretStore replacing(true);  // as the Secret Service does
  ASSERT_TRUE(replacing.add("s", "u", a).ok());
  ASSERT_TRUE(replacing.add("s", "u", b).ok());
  EXPECT_EQ(*replacing.peek("s", "u"), b);
}

}  // namespace
}  // namespace vyr::platform
