#pragma once
// Byte constants of the relay protocol whose values are ours to choose. Each
// peer (the relay service, the agent program, our test fixtures) must use the
// very same bytes, so every fixture includes this header rather than copying
// a value, and each length is checked here.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vyr::relay {

// ---- Request signing --------------------------------------------------------

// First line of every signed request's signing text; the relay service echoes
// it as `requestSignatureSchema` in its enrolment answer.
inline constexpr std::string_view kRequestSigningTag = "VYR-REQUEST-V1";
static_assert(kRequestSigningTag.size() == 14);

// ---- Release catalog --------------------------------------------------------

// The host every release address must name (a build setting).
#ifndef VYR_RELEASE_HOST
#define VYR_RELEASE_HOST "releases.vyr.example"
#endif
inline constexpr std::string_view kReleaseHost = VYR_RELEASE_HOST;
static_assert(!kReleaseHost.empty());

// Rendezvous sealing, fleet records and managed policy. The tags and limits
// are fixed by the protocol; the two labels are ours and must match the agent
// program byte for byte.

inline constexpr std::string_view kRendezvousSchema = "vyr.rendezvous-ciphertext.v1";
static_assert(kRendezvousSchema.size() == 28);
inline constexpr std::string_view kRendezvousAlgorithm = "X25519-AES256GCM-HKDFSHA256-v1";
static_assert(kRendezvousAlgorithm.size() == 30);
// Start of the AES-GCM additional data, before the two device identifiers.
inline constexpr std::string_view kRendezvousAadLabel = "vyr.rendezvous.v1";
static_assert(kRendezvousAadLabel.size() == 17);
// HKDF-SHA256 info when deriving the message key from the shared secret.
inline constexpr std::string_view kRendezvousKdfLabel = "vyr.rendezvous.v1.key.aes256-gcm";
static_assert(kRendezvousKdfLabel.size() == 32);
inline constexpr std::size_t kRendezvousMaxPlaintextBytes = 32752;  // sealed: at most 32,768 with the tag

inline constexpr std::string_view kFleetCommandSchema = "vyr.fleet-command.v1";
static_assert(kFleetCommandSchema.size() == 20);
inline constexpr std::string_view kFleetResultSchema = "vyr.fleet-result.v1";
static_assert(kFleetResultSchema.size() == 19);
inline constexpr std::string_view kFleetCommandIdPrefix = "cmd_";
inline constexpr std::size_t kFleetCommandIdMinBytes = 20;
inline constexpr std::size_t kFleetCommandIdMaxBytes = 128;
inline constexpr std::string_view kFleetAgentDeviceIdPrefix = "dev_";
inline constexpr std::int64_t kFleetCommandIssueLeadSeconds = 60;      // clock skew allowed ahead
inline constexpr std::int64_t kFleetCommandMaxLifetimeSeconds = 600;   // issue to expiry, and age
inline constexpr std::size_t kFleetCommandMaxSources = 32;
inline constexpr std::size_t kFleetResultMaxSources = 32;
inline constexpr std::size_t kFleetResultMaxDirectories = 256;
inline constexpr std::size_t kFleetResultTextMaxBytes = 500;  // message, last error
inline constexpr std::size_t kFleetVersionMaxBytes = 64;
inline constexpr std::size_t kRemoteEntryNameMaxBytes = 255;

inline constexpr std::string_view kManagedPolicySchema = "vyr.agent-managed-policy.v1";
static_assert(kManagedPolicySchema.size() == 27);
inline constexpr std::size_t kPolicyTextMaxBytes = 128;  // repository id, revision
inline constexpr std::uint32_t kPolicyIntervalMinMinutes = 15;
inline constexpr std::uint32_t kPolicyIntervalMaxMinutes = 10080;  // 7 days
inline constexpr std::uint32_t kPolicyBandwidthMaxKibPerSecond = 1048576;
inline constexpr std::size_t kPolicyMaxExclusions = 64;
inline constexpr std::size_t kPolicyExclusionMaxBytes = 128;
inline constexpr std::uint32_t kSafePolicyIntervalMinutes = 240;

}  // namespace vyr::relay
