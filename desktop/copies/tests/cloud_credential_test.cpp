// Writing and removing the cloud credential's item, over both kinds of store:
// one that answers "duplicate" for an existing item (the Keychain) and one
// that replaces it in the same call (the Secret Service).
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "vyr/copies/cloud_credential.hpp"

namespace vyr::copies {
namespace {

using core::S3Credentials;

class CloudCredentialTest : public core::testing::CoreTest {
 protected:
  std::optional<std::string> item(const platform::MemorySecretStore& store) const {
    auto bytes = store.peek(core::cloud_credential_service(), core::kCloudCredentialAccount);
    if (!bytes) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
};

TEST_F(CloudCredentialTest, StoresReplacesAndRemovesOnEitherKindOfStore) {
  for (bool add_replaces : {false, true}) {
    SCOPED_TRACE(add_replaces);
    platform::MemorySecretStore store(add_replaces);
    core::DesktopServices services;
    services.secret_store = &store;
    core::AppState state(core::AppPaths::under(dir_ / "data", dir_ / "cache"), {}, "", time::system_clock(), keyring_,
                         services);
    ASSERT_TRUE(store_s3_credentials(state, S3Credentials{"AKIA", "secret-key", std::nullopt}).ok());
    EXPECT_EQ(item(store), R"({"accessKey":"AKIA","secretAccessKey":"secret-key","sessionToken":null})");
    ASSERT_TRUE(store_s3_credentials(state, S3Credentials{"AKIB", "other-key", std::string("t")}).ok());
    EXPECT_EQ(item(store), R"({"accessKey":"AKIB","secretAccessKey":"other-key","sessionToken":"t"})");
    EXPECT_EQ(store.size(), 1u);

    store.refuse_writes(core::kCloudCredentialAccount);
    auto refused = store_s3_credentials(state, S3Credentials{"AKIC", "third-key", std::nullopt});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "The system keyring did not accept the cloud credential.");
    EXPECT_EQ(item(store), R"({"accessKey":"AKIB","secretAccessKey":"other-key","sessionToken":"t"})");
    store.allow(core::kCloudCredentialAccount);

    const std::size_t writes = store.writes(core::kCloudCredentialAccount);
    auto unprintable = store_s3_credentials(state, S3Credentials{"AKIA", "not \xff utf-8", std::nullopt});
    ASSERT_FALSE(unprintable.ok());
    EXPECT_EQ(unprintable.error(), "Vyr could not prepare the cloud credential.");
    EXPECT_EQ(store.writes(core::kCloudCredentialAccount), writes);  // the store was not asked

    remove_s3_credentials(state);
    EXPECT_FALSE(item(store).has_value());
    remove_s3_credentials(state);  // nothing there: no error to see
  }
}

}  // namespace
}  // namespace vyr::copies
