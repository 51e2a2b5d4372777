#pragma once
// Authenticates, decrypts and decompresses an object with the key of its
// kind; the content identifier is not checked. Internal to this library: the
// callers outside open chunks and manifest roots, which add that check.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "crypto.hpp"
#include "hmac_pair.hpp"
#include "object_buffer.hpp"
#include "store_io.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/content_id.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/object_error.hpp"
#include "vyr/repository/protected_object.hpp"

struct ZSTD_DCtx_s;

namespace vyr::repository::detail {

Result<std::vector<std::uint8_t>, RemoteObjectError> open_object(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object);

// The header of an object file of `file_size` bytes, held to the decoding
// rules in their order without the ciphertext itself: `head` holds the
// file's first bytes (all of them when the file is shorter than a header).
struct ObjectHeader {
  std::uint8_t kind = 0;
  bool compressed = false;
  std::uint64_t plaintext_length = 0;
  ContentId content_id;
  std::array<std::uint8_t, 12> nonce{};
  std::uint64_t ciphertext_length = 0;

  static Result<ObjectHeader, RemoteObjectError> decode(std::span<const std::uint8_t> head,
                                                        std::uint64_t file_size);
};

// An object file decoded without copying its ciphertext, which stays in the
// caller's bytes: they must outlive the view. Same rules, same order and same
// errors as ProtectedObject::decode.
struct ObjectView : ObjectHeader {
  std::span<const std::uint8_t> ciphertext;  // tag included

  static Result<ObjectView, RemoteObjectError> decode(std::span<const std::uint8_t> file);
};

// Memory and contexts kept from one chunk to the next while a recovery
// point is read, so that opening a chunk allocates nothing, looks no
// algorithm up and faults in no fresh pages: the buffers only grow, and the
// decompression, decryption and identifier contexts serve object after
// object. An object file is read into `file()` and decrypted where it lies,
// so both buffers hold content: each is wiped when it grows, when an object
// fails and when the scratch is dropped, and otherwise overwritten by the
// next object.
struct UnnamedChunk;
struct ChunkInPlace;
struct OpenedChunkPair;
class ChunkLanes;

class ChunkScratch {
 public:
  ChunkScratch() = default;
  ChunkScratch(const ChunkScratch&) = delete;
  ChunkScratch& operator=(const ChunkScratch&) = delete;
  ~ChunkScratch();

  // The buffer an object file is read into, grown only by a wiping reader.
  ObjectBuffer& file() { return file_; }
  // The folder the object files read into it are opened in.
  ObjectsFolder& objects() { return objects_; }

 private:
  friend Result<UnnamedChunk, RemoteObjectError> open_before_identifier(const RepositoryKeys& keys,
                                                                        const ObjectHeader& object,
                                                                        std::span<std::uint8_t> ciphertext,
                                                                        ChunkScratch& scratch, bool hash_now);
  friend Result<std::span<const std::uint8_t>, RemoteObjectError> open_chunk_in_place(
      const RepositoryKeys& keys, const ObjectHeader& object, std::span<std::uint8_t> ciphertext,
      ChunkScratch& scratch);
  friend OpenedChunkPair open_chunk_pair_in_place(const RepositoryKeys& keys, const ChunkInPlace& first,
                                                  const ChunkInPlace& second);
  friend class ChunkLanes;

  ObjectBuffer file_;
  ObjectsFolder objects_;
  ObjectBuffer content_;  // the content of a compressed object
  ZSTD_DCtx_s* dctx_ = nullptr;        // made on the first compressed chunk
  crypto::Aes256GcmDecryption gcm_;
  crypto::HmacSha256 mac_;
};

// open_chunk on a decoded object whose ciphertext (tag included) lies in
// writable memory: the same checks in the same order and the same errors.
// The ciphertext is decrypted in place, so it is lost; the content lies in
// the ciphertext's memory or in the scratch and stays valid until the next
// use of either.
Result<std::span<const std::uint8_t>, RemoteObjectError> open_chunk_in_place(const RepositoryKeys& keys,
                                                                            const ObjectHeader& object,
                                                                            std::span<std::uint8_t> ciphertext,
                                                                            ChunkScratch& scratch);

// Two chunks read one after the other, each with its own scratch: the
// second object file is read while the first one's content is still held.
struct ChunkPairScratch {
  ChunkScratch first;
  ChunkScratch second;
};

struct ChunkInPlace {
  const ObjectHeader& object;
  std::span<std::uint8_t> ciphertext;  // tag included, decrypted in place
  ChunkScratch& scratch;
};

struct OpenedChunkPair {
  Result<std::span<const std::uint8_t>, RemoteObjectError> first;
  Result<std::span<const std::uint8_t>, RemoteObjectError> second;
};

// open_chunk_in_place on two chunks, each answered as that call would
// answer it alone, with the same checks in the same order and the same
// errors; the two identifiers are computed together where the processor
// allows it, which costs far less than one after the other. Each content
// stays valid until the next use of its own scratch.
OpenedChunkPair open_chunk_pair_in_place(const RepositoryKeys& keys, const ChunkInPlace& first,
                                         const ChunkInPlace& second);

// Chunks opened one after another in two lanes, the two halves of a
// ChunkPairScratch, their identifiers hashed two at a time (HmacLanes): a
// lane takes its next chunk as soon as its own is answered, so chunks of
// unequal lengths are still hashed together. Each chunk gets the checks,
// order and errors open_chunk_in_place would give it.
class ChunkLanes {
 public:
  ChunkLanes(const RepositoryKeys& keys, ChunkPairScratch& scratch);

  // The scratch a lane's object file is read into.
  ChunkScratch& scratch(int lane) { return lane == 0 ? scratch_.first : scratch_.second; }
  bool busy(int lane) const { return held_[lane].busy; }
  // Opens the chunk whose file lies in a free lane's scratch (its ciphertext,
  // tag included, decrypted in place) as far as its identifier. A failure
  // is answered here and leaves the lane free.
  Result<void, RemoteObjectError> start(int lane, const ObjectHeader& object, std::span<std::uint8_t> ciphertext);
  // Hashes until a busy lane's chunk is done and answers it: the lane, now
  // free (-1 when none was busy), with the chunk's content, valid until the
  // lane's next start.
  std::pair<int, Result<std::span<const std::uint8_t>, RemoteObjectError>> finish_one();

 private:
  struct Held {
    ObjectHeader object;
    std::span<std::uint8_t> payload;
    std::span<std::uint8_t> content;
    bool busy = false;
    bool hashed = false;  // while it was decrypted, without two lanes
    crypto::Digest id{};
  };
  const RepositoryKeys& keys_;
  ChunkPairScratch& scratch_;
  crypto::HmacLanes hashing_;
  Held held_[2];
};

}  // namespace vyr::repository::detail
