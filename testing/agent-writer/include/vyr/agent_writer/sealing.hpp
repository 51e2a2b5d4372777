#pragma once
// The agent side of protected objects, for tests: key derivation, content
// identifiers and sealing of object files, written as the agent program
// writes them, with hooks to write them wrong on purpose.
//
// Test library: failures of OpenSSL or zstd throw std::runtime_error.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vyr::agent_writer {

using Bytes32 = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 12>;

struct AgentKeys {
  Bytes32 identifier{};
  Bytes32 chunk{};
  Bytes32 manifest{};

  // Move-only like every holder of a secret; a moved-from holder still
  // wipes its bytes when dropped.
  AgentKeys() = default;
  AgentKeys(const AgentKeys&) = delete;
  AgentKeys& operator=(const AgentKeys&) = delete;
  AgentKeys(AgentKeys&&) = default;
  AgentKeys& operator=(AgentKeys&&) = default;
  ~AgentKeys();
};

AgentKeys derive_keys(std::span<const std::uint8_t, 32> root_secret);

enum class IdLabel { Chunk, Manifest, ManifestIndex };

Bytes32 content_id(const AgentKeys& keys, IdLabel label, std::string_view content);

// Ends the writer with an error when the digest cannot be computed.
std::string sha256_hex(std::string_view bytes);

inline constexpr std::uint8_t kChunk = 1;
inline constexpr std::uint8_t kManifest = 2;

struct SealOptions {
  std::uint8_t kind = kChunk;
  IdLabel label = IdLabel::Chunk;
  bool compress = false;
  int zstd_level = 3;
  bool zstd_frame_size = true;  // false: the frame does not announce its size
  std::optional<Nonce> nonce;  // fresh random bytes when absent

  // Faults sealed into an otherwise well-formed object (the header written
  // is the one authenticated, so only the reader's own checks catch them).
  std::optional<std::uint64_t> plaintext_length;  // header value instead of the content's length
  std::optional<Bytes32> content_id;              // header identifier instead of the computed one
  std::optional<std::string> payload;             // encrypted instead of the (compressed) content
  bool swap_keys = false;                         // encrypt with the key of the other kind
};

// One whole object file: the 72-byte header, then ciphertext and tag.
std::string seal_object(const AgentKeys& keys, std::string_view content, const SealOptions& options = {});

// zstd single-shot compression, as the agent does it.
std::string zstd_compress(std::string_view content, int level, bool frame_size = true);

// Damage to a finished file (fails authentication or decoding).
std::string flip_byte(std::string file, std::size_t offset, std::uint8_t mask = 0x01);
std::string set_byte(std::string file, std::size_t offset, std::uint8_t value);
std::string set_be64(std::string file, std::size_t offset, std::uint64_t value);

}  // namespace vyr::agent_writer
