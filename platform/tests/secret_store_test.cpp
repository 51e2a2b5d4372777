#include "vyr/platform/secret_store.hpp"

#include <gtest/gtest.h>

namespace vyr::platform {
namespace {

TEST(SecretStoreName, TheNameSentencesUse) {
#if defined(__APPLE__)
  EXPECT_EQ(secret_store_name(), "macOS Keychain");
#else
  EXPECT_EQ(secret_store_name(), "the system keyring");
#endif
}

}  // namespace
}  // namespace vyr::platform
