// The device identity over the in-memory secret store: reads, the put
// table with refused items, and clear.
#include <gtest/gtest.h>

#include <array>

#include "vyr/client/constants.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/platform/memory_secret_store.hpp"

namespace vyr::client {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes filled(std::uint8_t b, std::size_t n = 32) { return Bytes(n, b); }

Bytes bytes_of(const Result<SecretBytes, TargetError>& secret) {
  EXPECT_TRUE(secret.ok());
  return secret ? Bytes(secret->bytes().begin(), secret->bytes().end()) : Bytes();
}

std::string with_store_name(const std::string& rest) {
  std::string name(platform::secret_store_name());
  if (name.rfind("the ", 0) == 0) name[0] = 'T';
  return name + rest;
}

#if defined(__APPLE__)
constexpr const char* kInvalidLength = "An VYR target Keychain item has an invalid length";
#else
constexpr const char* kInvalidLength = "An VYR target item in the system keyring has an invalid length";
#endif

const std::string kSigning(kSigningAccount);
const std::string kEncryption(kEncryptionAccount);
const std::string kRepository(kRepositoryAccount);

TEST(IdentityStore, ServiceAndReads) {
  platform::MemorySecretStore memory;
  TargetSecretStore store(memory);
  EXPECT_EQ(store.service(), identity_service());
  EXPECT_EQ(store.service().substr(store.service().size() - 12), ".identity.v1");

  EXPECT_EQ(store.signing().error().message(), "The VYR target signing identity is unavailable");
  EXPECT_EQ(store.encryption().error().message(), "The VYR target encryption identity is unavailable");
  EXPECT_EQ(store.repository().error().message(), "The VYR target repository key is unavailable");
  EXPECT_EQ(store.signing().error().kind(), TargetError::Kind::Identity);

  ASSERT_TRUE(store.put(filled(1), filled(2), filled(3)).ok());
  EXPECT_EQ(bytes_of(store.signing()), filled(1));
  EXPECT_EQ(bytes_of(store.encryption()), filled(2));
  EXPECT_EQ(bytes_of(store.repository()), filled(3));

  // A 31-byte or 33-byte item is refused whole.
  for (std::size_t n : {31u, 33u, 0u}) {
    ASSERT_TRUE(memory.update(store.service(), kRepository, filled(9, n)).ok());
    EXPECT_EQ(store.repository().error().message(), kInvalidLength);
  }
  // A failing store reads as unavailable.
  memory.refuse_reads(kEncryption);
  EXPECT_EQ(store.encryption().error().message(), "The VYR target encryption identity is unavailable");
}

TEST(IdentityStore, PutTable) {
  struct Row {
    const char* name;
    const std::string* refused;  // account whose writes fail, or none
    bool older;                  // an identity is stored beforehand
    std::string sentence;        // empty: succeeds
    std::size_t items_after;
    bool older_kept;
  };
  const std::string first = with_store_name(" rejected the VYR target signing identity");
  const std::string later = with_store_name(" rejected the VYR target identity");
  const Row rows[] = {
      {"fresh", nullptr, false, "", 3, false},
      {"replaces an older identity", nullptr, true, "", 3, false},
      {"item 1 refused, nothing before", &kSigning, false, first, 0, false},
      {"item 1 refused, older kept", &kSigning, true, first, 3, true},
      {"item 2 refused, nothing left", &kEncryption, false, later, 0, false},
      {"item 2 refused, older deleted too", &kEncryption, true, later, 0, false},
      {"item 3 refused, older deleted too", &kRepository, true, later, 0, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    platform::MemorySecretStore memory;  // answers "duplicate" like the Keychain
    TargetSecretStore store(memory);
    if (row.older) {
      ASSERT_TRUE(store.put(filled(0xa1), filled(0xa2), filled(0xa3)).ok());
    }
    if (row.refused) memory.refuse_writes(*row.refused);
    auto put = store.put(filled(0x00), filled(0xff), filled(0x5a));
    if (row.sentence.empty()) {
      ASSERT_TRUE(put.ok()) << put.error().message();
      EXPECT_EQ(*memory.peek(store.service(), kEncryption), filled(0xff));
    } else {
      ASSERT_FALSE(put.ok());
      EXPECT_EQ(put.error().message(), row.sentence);
      EXPECT_EQ(put.error().kind(), TargetError::Kind::Identity);
    }
    memory.allow(kSigning);
    memory.allow(kEncryption);
    memory.allow(kRepository);
    EXPECT_EQ(memory.size(), row.items_after);
    if (row.older_kept) {
      EXPECT_EQ(*memory.peek(store.service(), kSigning), filled(0xa1));
      EXPECT_EQ(*memory.peek(store.service(), kRepository), filled(0xa3));
    }
  }
  // The first refusal touches nothing else.
  platform::MemorySecretStore memory;
  memory.refuse_writes(kSigning);
  TargetSecretStore store(memory);
  EXPECT_FALSE(store.put(filled(1), filled(2), filled(3)).ok());
  EXPECT_EQ(memory.writes(kEncryption), 0u);
  EXPECT_EQ(memory.writes(kRepository), 0u);
}

TEST(IdentityStore, ClearIsSilent) {
  platform::MemorySecretStore memory;
  TargetSecretStore store(memory);
  store.clear();  // nothing there
  ASSERT_TRUE(store.put(filled(1), filled(2), filled(3)).ok());
  memory.refuse_removes(kEncryption);
  store.clear();  // a failed deletion is ignored, the others still go
  EXPECT_EQ(memory.size(), 1u);
  EXPECT_TRUE(memory.peek(store.service(), kEncryption).has_value());
}

}  // namespace
}  // namespace vyr::client
