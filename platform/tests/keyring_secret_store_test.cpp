// The Secret Service store against a real gnome-keyring in a private D-Bus
// session (run through testing/keyring/with-keyring.sh).
#include <gtest/gtest.h>

#include <vector>

#include "vyr/platform/keyring_secret_store.hpp"

namespace vyr::platform {
namespace {

using Bytes = std::vector<std::uint8_t>;
using Kind = SecretStoreError::Kind;

TEST(KeyringSecretStore, RawBytesRoundTripAndReplace) {
  KeyringSecretStore store;
  const std::string service = "vyr.test.keyring";
  const Bytes raw{0x00, 0xff, 0x00, 0x41, 0x00};  // the text calls would stop at the NUL
  EXPECT_EQ(store.find(service, "a").error().kind, Kind::not_found);
  EXPECT_FALSE(store.contains(service, "a"));
  EXPECT_EQ(store.update(service, "a", raw).error().kind, Kind::not_found);
  EXPECT_EQ(store.remove(service, "a").error().kind, Kind::not_found);

  ASSERT_TRUE(store.add(service, "a", raw).ok());
  EXPECT_TRUE(store.contains(service, "a"));
  auto found = store.find(service, "a");
  ASSERT_TRUE(found.ok()) << found.error().message;
  EXPECT_EQ(Bytes(found->bytes().begin(), found->bytes().end()), raw);

  const Bytes other(32, 0xff);
  ASSERT_TRUE(store.add(service, "a", other).ok());  // replaces, no duplicate
  ASSERT_TRUE(store.update(service, "a", Bytes{0x07}).ok());
  auto again = store.find(service, "a");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Bytes(again->bytes().begin(), again->bytes().end()), Bytes{0x07});
  EXPECT_FALSE(store.contains(service, "b"));
  EXPECT_FALSE(store.contains(service + ".other", "a"));
  ASSERT_TRUE(store.remove(service, "a").ok());
  EXPECT_EQ(store.find(service, "a").error().kind, Kind::not_found);
}

}  // namespace
}  // namespace vyr::platform
