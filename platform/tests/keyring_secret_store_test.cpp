// The Secret Service store against a real gnome-keyring in a private D-Bus
// session (run through testing/keyring/with-keyring.sh).
#include <gtest/gtest.h>

#include <malloc.h>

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

  // A new item of the same pair, at a new place in the service: read from
  // there, not from the one read before.
  ASSERT_TRUE(store.add(service, "a", Bytes{0x09, 0x00}).ok());
  auto renewed = store.find(service, "a");
  ASSERT_TRUE(renewed.ok()) << renewed.error().message;
  EXPECT_EQ(Bytes(renewed->bytes().begin(), renewed->bytes().end()), (Bytes{0x09, 0x00}));
  ASSERT_TRUE(store.remove(service, "a").ok());
}

// The receiver reads its signing seed for every request: reading must not
// keep memory. (libsecret's own lookup kept some 1.4 KiB per read.) The heap
// figure is glibc's; under AddressSanitizer its allocator answers instead.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VYR_OTHER_ALLOCATOR 1
#endif
#endif
#if !defined(VYR_OTHER_ALLOCATOR) && !defined(__SANITIZE_ADDRESS__)
TEST(KeyringSecretStore, ReadingKeepsNoMemory) {
  KeyringSecretStore store;
  const std::string service = "vyr.test.keyring.reads";
  ASSERT_TRUE(store.add(service, "a", Bytes(32, 0x5a)).ok());
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(store.find(service, "a").ok());
  const std::size_t before = mallinfo2().uordblks;
  for (int i = 0; i < 400; ++i) ASSERT_TRUE(store.find(service, "a").ok());
  const std::size_t after = mallinfo2().uordblks;
  EXPECT_LT(after, before + 400 * 100) << "heap grew by " << (after - before) << " bytes over 400 reads";
  ASSERT_TRUE(store.remove(service, "a").ok());
}
#endif

}  // namespace
}  // namespace vyr::platform
