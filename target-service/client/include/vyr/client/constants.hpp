#pragma once
// Fixed values of the relay client: limits, timeouts, the user agent and the
// identity items. Tests include this header rather than copy a value.
#include <array>
#include <chrono>
#include <cstddef>
#include <string_view>

namespace vyr::client {

inline constexpr std::string_view kUserAgent = "VYR-Target/0.4.12-beta.1";
static_assert(kUserAgent.size() == 24);

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};

inline constexpr std::size_t kMaxTrustPinBytes = 16'384;
inline constexpr std::size_t kMaxJsonAnswerBytes = 524'288;
inline constexpr std::size_t kMaxObjectDownloadBytes = 4'198'400;
inline constexpr std::size_t kMaxConfigBytes = 32'768;

inline constexpr int kRetryAttempts = 5;
inline constexpr std::chrono::milliseconds kFirstRetryPause{250};

// The identity items: service = receiver identifier + this suffix.
inline constexpr std::string_view kIdentityServiceSuffix = ".identity.v1";
inline constexpr std::string_view kSigningAccount = "device-signing-seed";
inline constexpr std::string_view kEncryptionAccount = "device-encryption-secret";
inline constexpr std::string_view kRepositoryAccount = "repository-root-secret";
inline constexpr std::size_t kIdentitySecretBytes = 32;

inline constexpr std::string_view kTargetConfigSchema = "vyr.target-config.v1";
inline constexpr std::size_t kMinDeviceIdBytes = 24;
inline constexpr std::size_t kMaxDeviceIdBytes = 96;

}  // namespace vyr::client
