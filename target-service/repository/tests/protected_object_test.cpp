// Object files: decoding, opening and the tamper table. The objects are
// sealed by the agent-side writer, which shares no code with the reader.
#include <gtest/gtest.h>

#include <functional>

#include "open_object.hpp"
#include "support.hpp"
#include "vyr/agent_writer/sealing.hpp"
#include "vyr/repository/constants.hpp"
#include "vyr/repository/manifest_root.hpp"
#include "vyr/repository/protected_object.hpp"

namespace vyr::repository {
namespace {

namespace aw = agent_writer;
namespace c = constants;
using K = RemoteObjectError::Kind;
using testing::text_of;

std::string sample_content(std::size_t n) {
  std::string s;
  s.reserve(n);
  for (std::size_t i = 0; s.size() < n; ++i) s += "block " + std::to_string(i % 977) + " of sample content\n";
  s.resize(n);
  return s;
}

class ObjectTest : public ::testing::Test {
 protected:
  aw::AgentKeys writer = testing::writer_keys();
  RepositoryKeys keys = testing::reader_keys();

  std::string chunk(std::string_view content, bool compress = true, aw::SealOptions o = {}) {
    o.compress = compress;
    return aw::seal_object(writer, content, o);
  }

  // The kind of failure of decoding, then of opening as a chunk; nullopt
  // where the step succeeds.
  std::optional<K> decode_error(const std::string& file) {
    auto o = ProtectedObject::decode(file);
    return o ? std::nullopt : std::optional<K>(o.error().kind());
  }
  std::optional<K> chunk_error(const std::string& file) {
    auto o = ProtectedObject::decode(file);
    if (!o) return o.error().kind();
    auto content = open_chunk(keys, *o);
    return content ? std::nullopt : std::optional<K>(content.error().kind());
  }
};

TEST_F(ObjectTest, ChunksOpenToTheirContent) {
  for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{70'000}, std::size_t{c::kMaxChunkPlaintextLength}}) {
    for (const bool compress : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (compress ? " compressed" : " stored"));
      const std::string content = sample_content(n);
      const std::string file = chunk(content, compress);
      auto object = ProtectedObject::decode(file);
      ASSERT_TRUE(object.ok()) << object.error();
      EXPECT_EQ(object->kind, 1);
      EXPECT_EQ(object->compressed, compress);
      EXPECT_EQ(object->plaintext_length, n);
      EXPECT_EQ(object->ciphertext.size(), file.size() - 72);
      EXPECT_EQ(object->content_id.bytes, aw::content_id(writer, aw::IdLabel::Chunk, content));
      const auto header = object->header();
      EXPECT_EQ(std::string(header.begin(), header.end()), file.substr(0, 72));
      auto opened = open_chunk(keys, *object);
      ASSERT_TRUE(opened.ok()) << opened.error();
      EXPECT_EQ(text_of(*opened), content);
    }
  }
}

struct Tamper {
  const char* name;
  std::function<std::string(std::string)> change;
  std::optional<K> decode;  // nullopt: decoding still succeeds
  std::optional<K> open;    // the chunk opening's failure when decoding succeeds
};

TEST_F(ObjectTest, TamperTable) {
  const std::string good = chunk(sample_content(10'000));
  const std::uint64_t ct = good.size() - 72;
  const std::vector<Tamper> table = {
      {"71 bytes", [](std::string f) { return f.substr(0, 71); }, K::InvalidEnvelope, {}},
      {"empty file", [](std::string) { return std::string(); }, K::InvalidEnvelope, {}},
      {"magic", [](std::string f) { return aw::set_byte(f, 7, '2'); }, K::InvalidEnvelope, {}},
      {"version 0", [](std::string f) { return aw::set_byte(f, 8, 0); }, K::InvalidEnvelope, {}},
      {"version 2", [](std::string f) { return aw::set_byte(f, 8, 2); }, K::InvalidEnvelope, {}},
      {"kind 0", [](std::string f) { return aw::set_byte(f, 9, 0); }, K::InvalidEnvelope, {}},
      {"kind 3", [](std::string f) { return aw::set_byte(f, 9, 3); }, K::InvalidEnvelope, {}},
      {"kind 2", [](std::string f) { return aw::set_byte(f, 9, 2); }, std::nullopt, K::InvalidEnvelope},
      {"compression 2", [](std::string f) { return aw::set_byte(f, 10, 2); }, K::InvalidEnvelope, {}},
      {"compression 0", [](std::string f) { return aw::set_byte(f, 10, 0); }, std::nullopt, K::Authentication},
      {"reserved 1", [](std::string f) { return aw::set_byte(f, 11, 1); }, K::InvalidEnvelope, {}},
      {"plaintext length + 1", [](std::string f) { return aw::set_be64(f, 12, 10'001); }, std::nullopt,
       K::Authentication},
      {"plaintext length 128 MiB", [](std::string f) { return aw::set_be64(f, 12, c::kMaxPlaintextLength); },
       std::nullopt, K::InvalidEnvelope},
      {"plaintext length 128 MiB + 1",
       [](std::string f) { return aw::set_be64(f, 12, c::kMaxPlaintextLength + 1); }, K::TooLarge, {}},
      {"content id", [](std::string f) { return aw::flip_byte(f, 20 + 31); }, std::nullopt, K::Authentication},
      {"nonce", [](std::string f) { return aw::flip_byte(f, 52); }, std::nullopt, K::Authentication},
      {"ciphertext length + 1", [ct](std::string f) { return aw::set_be64(f, 64, ct + 1); }, K::InvalidEnvelope,
       {}},
      {"ciphertext length - 1", [ct](std::string f) { return aw::set_be64(f, 64, ct - 1); }, K::InvalidEnvelope,
       {}},
      {"ciphertext length 15", [](std::string f) { return aw::set_be64(f, 64, 15); }, K::InvalidEnvelope, {}},
      {"ciphertext length 128 MiB + 17",
       [](std::string f) { return aw::set_be64(f, 64, c::kMaxCiphertextLength + 1); }, K::TooLarge, {}},
      {"first ciphertext byte", [](std::string f) { return aw::flip_byte(f, 72); }, std::nullopt,
       K::Authentication},
      {"last payload byte", [ct](std::string f) { return aw::flip_byte(f, 72 + ct - 17, 0x40); }, std::nullopt,
       K::Authentication},
      {"tag byte", [](std::string f) { return aw::flip_byte(f, f.size() - 1, 0x80); }, std::nullopt,
       K::Authentication},
      {"one byte appended", [](std::string f) { return f + "x"; }, K::InvalidEnvelope, {}},
      {"last byte cut", [](std::string f) { return f.substr(0, f.size() - 1); }, K::InvalidEnvelope, {}},
  };
  ASSERT_EQ(chunk_error(good), std::nullopt);
  for (const Tamper& t : table) {
    SCOPED_TRACE(t.name);
    const std::string bad = t.change(good);
    EXPECT_EQ(decode_error(bad), t.decode);
    if (!t.decode) {
      EXPECT_EQ(chunk_error(bad), t.open);
    }
  }
}

TEST_F(ObjectTest, DecodeOrderOfTests) {
  // 72 bytes claiming a 16-byte ciphertext: the size must be 88.
  std::string header = chunk("").substr(0, 72);
  EXPECT_EQ(decode_error(header), K::InvalidEnvelope);
  EXPECT_EQ(decode_error(chunk("")), std::nullopt);
  // The length limits come before the size test.
  EXPECT_EQ(decode_error(aw::set_be64(header, 12, c::kMaxPlaintextLength + 1)), K::TooLarge);
  // A broken structure comes before the limits.
  EXPECT_EQ(decode_error(aw::set_byte(aw::set_be64(header, 12, c::kMaxPlaintextLength + 1), 11, 1)),
            K::InvalidEnvelope);
}

TEST_F(ObjectTest, LengthsThatDisagreeWithTheContent) {
  const std::string content = sample_content(5000);
  aw::SealOptions o;
  // Authenticated headers whose plaintext length lies.
  o.plaintext_length = 5001;
  EXPECT_EQ(chunk_error(chunk(content, false, o)), K::InvalidEnvelope);  // stored: ct != pt + 16
  EXPECT_EQ(chunk_error(chunk(content, true, o)), K::InvalidEnvelope);   // zstd output shorter
  o.plaintext_length = 4999;
  EXPECT_EQ(chunk_error(chunk(content, false, o)), K::InvalidEnvelope);
  EXPECT_EQ(chunk_error(chunk(content, true, o)), K::Compression);  // the frame announces more
  o.zstd_frame_size = false;
  EXPECT_EQ(chunk_error(chunk(content, true, o)), K::Compression);  // would pass the limit
  // A payload that is not zstd at all.
  aw::SealOptions garbage;
  garbage.payload = "not a zstd frame";
  EXPECT_EQ(chunk_error(chunk(content, true, garbage)), K::Compression);
  garbage.payload = "";
  EXPECT_EQ(chunk_error(chunk(content, true, garbage)), K::Compression);
}

TEST_F(ObjectTest, ForgedPlaintextLengthIsRefusedBeforeDecompression) {
  // A correctly sealed chunk that claims one byte over the chunk bound and
  // carries a payload that is no zstd frame: the bound wins, so the decoder
  // never saw the payload (it would have said "content compression failed").
  aw::SealOptions o;
  o.plaintext_length = c::kMaxChunkPlaintextLength + 1;
  o.payload = "not a zstd frame";
  EXPECT_EQ(chunk_error(chunk("x", true, o)), K::InvalidEnvelope);
  // Over the object bound the header alone is refused, with any kind.
  o.kind = aw::kManifest;
  o.label = aw::IdLabel::Manifest;
  o.plaintext_length = c::kMaxPlaintextLength + 1;
  EXPECT_EQ(decode_error(chunk("x", true, o)), K::TooLarge);
  // Within the bound, a frame announcing far more than the header is refused
  // from the frame header, before 64 MiB are produced.
  aw::SealOptions bomb;
  bomb.plaintext_length = 1 << 20;
  bomb.zstd_level = 1;
  EXPECT_EQ(chunk_error(chunk(std::string(64 << 20, '\0'), true, bomb)), K::Compression);
}

TEST_F(ObjectTest, ChunkOpeningRules) {
  aw::SealOptions big;
  big.plaintext_length = c::kMaxChunkPlaintextLength + 1;
  const std::string content = sample_content(100);
  EXPECT_EQ(chunk_error(chunk(content, false, big)), K::InvalidEnvelope);

  aw::SealOptions manifest;
  manifest.kind = aw::kManifest;
  manifest.label = aw::IdLabel::Manifest;
  EXPECT_EQ(chunk_error(chunk(content, false, manifest)), K::InvalidEnvelope);

  aw::SealOptions other_label;
  other_label.label = aw::IdLabel::Manifest;
  EXPECT_EQ(chunk_error(chunk(content, true, other_label)), K::Authentication);

  aw::SealOptions other_key;
  other_key.swap_keys = true;
  EXPECT_EQ(chunk_error(chunk(content, true, other_key)), K::Authentication);

  aw::SealOptions other_id;
  other_id.content_id = aw::content_id(writer, aw::IdLabel::Chunk, "something else");
  EXPECT_EQ(chunk_error(chunk(content, true, other_id)), K::Authentication);

  // The empty chunk still has its identifier checked.
  EXPECT_EQ(chunk_error(chunk("", false)), std::nullopt);
  EXPECT_EQ(chunk_error(chunk("", false, other_id)), K::Authentication);

  // Another repository's keys.
  auto secret = testing::test_secret();
  secret[0] ^= 1;
  const aw::AgentKeys foreign = testing::writer_keys(secret);
  auto object = ProtectedObject::decode(aw::seal_object(foreign, content));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(open_chunk(keys, *object).error().kind(), K::Authentication);
}

TEST_F(ObjectTest, ChunkWithKindChangedToManifestFailsAuthentication) {
  const std::string file = aw::set_byte(chunk(sample_content(300)), 9, 2);
  auto object = ProtectedObject::decode(file);
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->kind, 2);
  auto root = open_manifest_root(keys, *object);
  ASSERT_FALSE(root.ok());
  EXPECT_EQ(root.error().kind(), K::Authentication);
}

TEST_F(ObjectTest, KeysMatchTheAgentsDerivation) {
  // The writer derives through another OpenSSL interface (EVP_PKEY HKDF).
  EXPECT_EQ(keys.identifier_key(), writer.identifier);
  EXPECT_EQ(keys.chunk_key(), writer.chunk);
  EXPECT_EQ(keys.manifest_key(), writer.manifest);
  EXPECT_NE(keys.identifier_key(), keys.chunk_key());
  EXPECT_NE(keys.chunk_key(), keys.manifest_key());

  RepositoryKeys moved = std::move(keys);
  EXPECT_EQ(moved.chunk_key(), writer.chunk);
  EXPECT_EQ(keys.chunk_key(), Key{});  // NOLINT(bugprone-use-after-move): the source is wiped
}

TEST_F(ObjectTest, BorrowedOpeningAgreesWithTheOwnedOne) {
  // Verification and restore open chunks in place, through one scratch for a
  // whole recovery point: every object must end as open_chunk ends it, with
  // no trace of the previous one (bigger, smaller, failed or compressed).
  const std::string big = sample_content(c::kMaxChunkPlaintextLength);
  const std::string small = sample_content(3000);
  aw::SealOptions longer, shorter, unannounced, garbage, manifest, over_bound, misnamed;
  longer.plaintext_length = small.size() + 1;
  shorter.plaintext_length = small.size() - 1;
  unannounced.plaintext_length = small.size() - 1;
  unannounced.zstd_frame_size = false;
  garbage.payload = "not a zstd frame";
  manifest.kind = aw::kManifest;
  manifest.label = aw::IdLabel::Manifest;
  over_bound.plaintext_length = c::kMaxChunkPlaintextLength + 1;
  misnamed.content_id = aw::Bytes32{};  // authentic ciphertext, identifier of other content
  const std::vector<std::pair<const char*, std::string>> files = {
      {"big compressed", chunk(big)},
      {"small stored", chunk(small, false)},
      {"empty stored", chunk("", false)},
      {"big stored", chunk(big, false)},
      {"small compressed", chunk(small)},
      {"tampered payload", aw::flip_byte(chunk(small), 80)},
      {"small compressed again", chunk(small)},
      {"stated longer, stored", chunk(small, false, longer)},
      {"stated longer, compressed", chunk(small, true, longer)},
      {"stated shorter, compressed", chunk(small, true, shorter)},
      {"stated shorter, no frame size", chunk(small, true, unannounced)},
      {"not zstd", chunk(small, true, garbage)},
      {"manifest kind", chunk(small, false, manifest)},
      {"over the chunk bound", chunk(small, true, over_bound)},
      {"truncated", chunk(small).substr(0, 100)},
      {"empty compressed", chunk("")},
      {"big compressed again", chunk(big)},
      {"misnamed, stored", chunk(big, false, misnamed)},
      {"misnamed, compressed", chunk(small, true, misnamed)},
      {"big stored again", chunk(big, false)},
  };
  detail::ChunkScratch scratch;
  for (const auto& [name, file] : files) {
    SCOPED_TRACE(name);
    const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(file.data()), file.size());
    auto owned = ProtectedObject::decode(file);
    auto view = detail::ObjectView::decode(bytes);
    ASSERT_EQ(owned.ok(), view.ok());
    if (!owned) {
      EXPECT_EQ(view.error(), owned.error());
      continue;
    }
    EXPECT_EQ(view->ciphertext.data(), bytes.data() + 72);  // borrowed, not copied
    EXPECT_EQ(view->ciphertext.size(), owned->ciphertext.size());
    auto expected = open_chunk(keys, *owned);
    // Opened where it lies, as a file read into the scratch is.
    std::vector<std::uint8_t> writable(file.begin(), file.end());
    auto actual = detail::open_chunk_in_place(keys, *view, std::span(writable).subspan(72), scratch);
    ASSERT_EQ(actual.ok(), expected.ok());
    if (!expected) {
      EXPECT_EQ(actual.error(), expected.error());
    } else {
      EXPECT_EQ(std::string(actual->begin(), actual->end()), text_of(*expected));
    }
  }
}

TEST(ContentIdTest, TextAndJsonForms) {
  auto lower = ContentId::parse("00ff" + std::string(58, 'a') + "9b");
  auto upper = ContentId::parse("00FF" + std::string(58, 'A') + "9B");
  ASSERT_TRUE(lower.ok());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*lower, *upper);
  EXPECT_EQ(lower->bytes[0], 0x00);
  EXPECT_EQ(lower->bytes[1], 0xff);
  EXPECT_EQ(lower->bytes[31], 0x9b);
  EXPECT_EQ(upper->to_text(), "00ff" + std::string(58, 'a') + "9b");
  EXPECT_EQ(content_id_to_json(*upper), json::Json("00ff" + std::string(58, 'a') + "9b"));
  EXPECT_EQ(*content_id_from_json(json::Json(std::string(64, 'C'))), *ContentId::parse(std::string(64, 'c')));

  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(63, 'a') + "g",
                                std::string(63, 'a') + " ", std::string()}) {
    EXPECT_EQ(ContentId::parse(bad).error(), RemoteObjectError::invalid_content_id()) << bad;
  }
  EXPECT_FALSE(content_id_from_json(json::Json(12)).ok());
  EXPECT_FALSE(content_id_from_json(json::Json(nullptr)).ok());
  EXPECT_EQ(RemoteObjectError::invalid_content_id().message(), "the content identifier is invalid");
}

TEST(ObjectErrorTest, DisplayTexts) {
  const std::pair<RemoteObjectError, const char*> texts[] = {
      {RemoteObjectError::key_derivation(), "repository key derivation failed"},
      {RemoteObjectError::invalid_content_id(), "the content identifier is invalid"},
      {RemoteObjectError::compression(), "content compression failed"},
      {RemoteObjectError::authentication(), "content authentication failed"},
      {RemoteObjectError::invalid_envelope(), "the protected object envelope is invalid"},
      {RemoteObjectError::too_large(), "the protected object exceeds the supported size"},
      {RemoteObjectError::invalid_manifest(), "the snapshot manifest is invalid"},
      {RemoteObjectError::manifest_serialization(), "snapshot manifest serialization failed"},
  };
  for (const auto& [e, text] : texts) EXPECT_EQ(e.message(), text);
}

}  // namespace
}  // namespace vyr::repository
