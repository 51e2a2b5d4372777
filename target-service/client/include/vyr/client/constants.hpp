#pragma once
// Fixed values of the relay client: limits, timeouts, the user agent and the
// identity items. Tests include this header rather than copy a value.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vyr::client {

// The one version text of both programs; the user agent and the last
// presence tag are made from it.
#define VYR_TARGET_VERSION "0.4.12-beta.1"
inline constexpr std::string_view kTargetVersion = VYR_TARGET_VERSION;
inline constexpr std::string_view kUserAgent = "VYR-Target/" VYR_TARGET_VERSION;
static_assert(kUserAgent.size() == 24);

inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{60'000};
// The relay's data plane (objects, inventories, the pending lists, receipts,
// acknowledgements and rejections) is bounded by progress instead: a
// transfer fails once no byte has moved either way for this long, however
// long it has run, so a slow link still delivers a 4 MiB object.
inline constexpr std::chrono::milliseconds kStallTimeout{30'000};
inline constexpr std::string_view kStallTimedPathPrefix = "/v1/relay/";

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

// Enrolment: the invitation's length in bytes, both ends included.
inline constexpr std::size_t kMinInvitationBytes = 40;
inline constexpr std::size_t kMaxInvitationBytes = 80;

// The presence a target announces, in this order.
inline constexpr std::array<std::string_view, 10> kTargetPresenceCapabilities = {
    "rendezvous-v1",
    "relay-receive-v1",
    "atomic-commit-v1",
    "paged-commit-inventory-v1",
    "repository-key-provision-v1",
    "verification-receipt-v1",
    "verification-heartbeat-v1",
    "fleet-controller-v1",
    "segmented-manifest-v1",
    "vyr-target-version-" VYR_TARGET_VERSION,
};

// Agent presence tags read by the agent list and by provisioning.
inline constexpr std::string_view kAwaitingRepositoryKeyTag = "awaiting-repository-key-v1";
inline constexpr std::string_view kFleetControlTag = "fleet-control-v1";
inline constexpr std::string_view kAgentVersionPrefix = "vyr-agent-version-";
static_assert(kAgentVersionPrefix.size() == 18);

inline constexpr std::string_view kRepositoryKeyOfferSchema = "vyr.repository-key-offer.v1";
// The agent invitation's lifetime, as the request body states it.
inline constexpr std::string_view kInvitationRequestBody = "{\"ttlSeconds\":3600}";
static_assert(kInvitationRequestBody.size() == 19);

// Fleet commands live 300 seconds; a poll waits at most 25.
inline constexpr std::int64_t kFleetCommandLifetimeSeconds = 300;
inline constexpr std::size_t kFleetCommandIdRandomBytes = 18;
inline constexpr unsigned kMaxPollWaitSeconds = 25;

}  // namespace vyr::client
