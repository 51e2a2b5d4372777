#pragma once
// Fixed labels and limits of protected objects and manifests. The agent
// program derives the same keys and identifiers, so the labels must never
// change once recovery points exist; the agent-side test writer includes this
// header for the same reason.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vyr::repository::constants {

// Key derivation: HKDF-SHA256 extract with the salt, then three expansions.
inline constexpr std::string_view kHkdfSalt{"vyr.repository.root-secret.v1", 29};
inline constexpr std::string_view kIdentifierKeyInfo{"vyr.content-id", 14};
inline constexpr std::string_view kChunkKeyInfo{"vyr.chunk-encrypt.v1", 20};
inline constexpr std::string_view kManifestKeyInfo{"vyr.manifest-encrypt.v1", 23};

// Content-identifier labels: ASCII text and one terminating zero byte, which
// is part of the label and of the keyed digest's input.
inline constexpr std::string_view kChunkIdLabel{"vyr.chunk.identifier.v1\0", 24};
inline constexpr std::string_view kManifestIdLabel{"vyr.snapshot-manifest.id.v1\0", 28};
inline constexpr std::string_view kManifestIndexIdLabel{"vyr.snapshot-manifest-index.id.v1\0", 34};

static_assert(kHkdfSalt.size() == 29 && kHkdfSalt.find('\0') == std::string_view::npos);
static_assert(kIdentifierKeyInfo.size() == 14 && kIdentifierKeyInfo.find('\0') == std::string_view::npos);
static_assert(kChunkKeyInfo.size() == 20 && kChunkKeyInfo.find('\0') == std::string_view::npos);
static_assert(kManifestKeyInfo.size() == 23 && kManifestKeyInfo.find('\0') == std::string_view::npos);
static_assert(kChunkIdLabel.size() == 24 && kChunkIdLabel.find('\0') == 23);
static_assert(kManifestIdLabel.size() == 28 && kManifestIdLabel.find('\0') == 27);
static_assert(kManifestIndexIdLabel.size() == 34 && kManifestIndexIdLabel.find('\0') == 33);

// Object file.
inline constexpr std::string_view kObjectMagic{"VYROBJ01", 8};
static_assert(kObjectMagic.size() == 8);
inline constexpr std::uint8_t kObjectFormatVersion = 1;
inline constexpr std::uint8_t kKindChunk = 1;
inline constexpr std::uint8_t kKindManifest = 2;
inline constexpr std::size_t kObjectHeaderSize = 72;
inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kKeySize = 32;
inline constexpr std::size_t kContentIdSize = 32;
inline constexpr std::uint64_t kMaxPlaintextLength = 134'217'728;                 // 128 MiB
inline constexpr std::uint64_t kMaxCiphertextLength = kMaxPlaintextLength + kTagSize;
inline constexpr std::uint64_t kMaxChunkPlaintextLength = 4'194'304;               // 4 MiB

// Header field offsets.
inline constexpr std::size_t kOffsetVersion = 8;
inline constexpr std::size_t kOffsetKind = 9;
inline constexpr std::size_t kOffsetCompression = 10;
inline constexpr std::size_t kOffsetReserved = 11;
inline constexpr std::size_t kOffsetPlaintextLength = 12;
inline constexpr std::size_t kOffsetContentId = 20;
inline constexpr std::size_t kOffsetNonce = 52;
inline constexpr std::size_t kOffsetCiphertextLength = 64;
static_assert(kOffsetCiphertextLength + 8 == kObjectHeaderSize);
static_assert(kOffsetContentId + kContentIdSize == kOffsetNonce);
static_assert(kOffsetNonce + kNonceSize == kOffsetCiphertextLength);

// Manifests.
inline constexpr std::string_view kManifestSchema = "vyr.snapshot-manifest.v1";
inline constexpr std::string_view kManifestIndexSchema = "vyr.snapshot-manifest-index.v1";
inline constexpr std::string_view kChunkingProfile = "fastcdc-v2020-vyr-1m-v1";
static_assert(kManifestSchema.size() == 24);
static_assert(kManifestIndexSchema.size() == 30);
static_assert(kChunkingProfile.size() == 23);
inline constexpr std::size_t kMaxManifestEntries = 1'000'000;
inline constexpr std::size_t kMaxManifestSegments = 1'000'000;
inline constexpr std::uint64_t kMaxJoinedManifestLength = 1'073'741'824;  // 1 GiB
inline constexpr std::uint64_t kMinChunkBeforeLast = 262'144;
inline constexpr std::size_t kMaxRelativePathLength = 4096;
inline constexpr std::size_t kMaxIdentifierLength = 128;
inline constexpr std::size_t kMaxCreatedAtLength = 64;
inline constexpr std::uint32_t kMaxUnixMode = 07777;

}  // namespace vyr::repository::constants
