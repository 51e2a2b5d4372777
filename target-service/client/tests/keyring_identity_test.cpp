// The device identity in a real Secret Service (gnome-keyring in a private
// D-Bus session, through testing/keyring/with-keyring.sh): three raw secrets
// round trip, another process reads them, and Python's secretstorage sees
// exactly the three items with the same bytes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <fstream>

#include "vyr/client/identity_store.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/process.hpp"
#include "vyr/platform/keyring_secret_store.hpp"

namespace vyr::client {
namespace {

std::string hex(std::span<const std::uint8_t> bytes) { return vyr::hex::encode(bytes); }

std::array<std::uint8_t, 32> secret(std::uint8_t salt) {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(i * 37 + salt);
  s[0] = 0x00;  // a NUL first and inside, 0xff at the end
  s[7] = 0x00;
  s[31] = 0xff;
  return s;
}

// The child half: run by the parent test in a second process.
TEST(KeyringChild, ReadsTheIdentity) {
  const char* expected = std::getenv("VYR_KEYRING_EXPECTED");
  if (expected == nullptr) GTEST_SKIP() << "run by KeyringIdentity.RoundTripsAcrossProcesses";
  platform::KeyringSecretStore keyring;
  TargetSecretStore store(keyring);
  auto s = store.signing();
  auto e = store.encryption();
  auto r = store.repository();
  ASSERT_TRUE(s.ok() && e.ok() && r.ok());
  EXPECT_EQ(hex(s->bytes()) + hex(e->bytes()) + hex(r->bytes()), expected);
}

TEST(KeyringIdentity, RoundTripsAcrossProcesses) {
  platform::KeyringSecretStore keyring;
  TargetSecretStore store(keyring);
  const auto s = secret(1), e = secret(2), r = secret(3);
  store.clear();
  ASSERT_TRUE(store.put(s, e, r).ok());
  ASSERT_TRUE(store.put(s, e, r).ok());  // storing again replaces, never duplicates
  auto read = store.repository();
  ASSERT_TRUE(read.ok()) << read.error().message();
  EXPECT_EQ(hex(read->bytes()), hex(r));

  // A second process.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = '\0';
  auto child = process::run_capture({self,
                                     {"--gtest_filter=KeyringChild.ReadsTheIdentity"},
                                     {{"VYR_KEYRING_EXPECTED", hex(s) + hex(e) + hex(r)}},
                                     {}});
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE(child->exit.success()) << child->out;
  EXPECT_NE(child->out.find("[  PASSED  ] 1 test"), std::string::npos) << child->out;

  // Python's own Secret Service client.
  auto python = process::run_capture(
      {"/usr/bin/python3",
       {"-c",
        "import json,sys,secretstorage\n"
        "c=secretstorage.dbus_init()\n"
        "items=secretstorage.get_default_collection(c).search_items({'service':sys.argv[1]})\n"
        "print(json.dumps(sorted([i.get_attributes()['username'], i.get_secret().hex()] for i in items)))",
        store.service()},
       {},
       {}});
  ASSERT_TRUE(python.ok());
  ASSERT_TRUE(python->exit.success()) << python->err;
  const auto items = json::parse_strict(python->out);
  ASSERT_TRUE(items.ok());
  const json::Json expected = json::Json::array({json::Json::array({"device-encryption-secret", hex(e)}),
                                                 json::Json::array({"device-signing-seed", hex(s)}),
                                                 json::Json::array({"repository-root-secret", hex(r)})});
  EXPECT_EQ(*items, expected);

  store.clear();
  EXPECT_EQ(store.signing().error().message(), "The VYR target signing identity is unavailable");
  store.clear();  // nothing left: still silent
}

}  // namespace
}  // namespace vyr::client
