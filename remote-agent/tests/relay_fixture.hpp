#pragma once
// Shared helpers of the relay protocol tests: a service key, pins and
// envelopes made with it, hex and time conversions, and temp folders.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "hex.hpp"
#include "vyr/common/base64.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/envelope.hpp"
#include "vyr/relay/error.hpp"
#include "vyr/relay/keys.hpp"
#include "vyr/relay/trust_pin.hpp"
#include "vyr/test_support/source_tree.hpp"

namespace vyr::relay::testing {

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline SigningKey key_from_seed_byte(std::uint8_t fill) {
  std::array<std::uint8_t, kEd25519SeedSize> seed{};
  seed.fill(fill);
  auto key = SigningKey::from_seed(seed);
  EXPECT_TRUE(key.ok());
  return std::move(key).value();
}

inline const SigningKey& service_key() {
  static const SigningKey key = key_from_seed_byte(0x5a);
  return key;
}

inline constexpr std::string_view kServiceKeyId = "svc-2026-01";

inline TrustPin service_pin() {
  return TrustPin{"vyr.service-trust.v1", "Ed25519", std::string(kServiceKeyId),
                  base64url::encode(service_key().public_key())};
}

inline SignedEnvelope sign_envelope(std::string_view payload, const SigningKey& key = service_key(),
                                    std::string_view key_id = kServiceKeyId) {
  auto signature = key.sign(bytes_of(payload));
  EXPECT_TRUE(signature.ok());
  return SignedEnvelope{"vyr.signed-envelope.v1", "Ed25519", std::string(key_id), base64url::encode(payload),
                        base64url::encode(*signature)};
}

inline time::TimePoint at(std::string_view rfc3339) {
  auto t = time::parse_rfc3339(rfc3339);
  EXPECT_TRUE(t.ok()) << rfc3339;
  return t.ok() ? time::to_time_point(*t) : time::TimePoint{};
}

// A fresh folder under the system's temp dir, removed at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vyr-relay-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::filesystem::path source_dir() { return vyr::test_support::source_root(); }

// Success when `sentence` is null, else a Protocol failure with that sentence.
inline void expect_result(const AgentResult<void>& result, const char* sentence) {
  if (sentence == nullptr) {
    EXPECT_TRUE(result.ok()) << result.error();
  } else {
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().sentence(), std::string_view(sentence));
    EXPECT_EQ(result.error().kind(), AgentError::Protocol);
  }
}

}  // namespace vyr::relay::testing
