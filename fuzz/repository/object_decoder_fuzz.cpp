// Object files from outside: decoding, then opening as a chunk and as a
// manifest root. Input starting with 'Z' is instead sealed as the compressed
// payload of an authentic chunk, so that the zstd path sees arbitrary frames.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vyr/agent_writer/sealing.hpp"
#include "vyr/repository/manifest_root.hpp"
#include "vyr/repository/protected_object.hpp"

namespace {

constexpr std::array<std::uint8_t, 32> kSecret = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16,
                                                  17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};

const vyr::repository::RepositoryKeys& keys() {
  static const vyr::repository::RepositoryKeys k = [] {
    auto r = vyr::repository::RepositorySecret(kSecret).derive_keys();
    if (!r) std::abort();
    return std::move(*r);
  }();
  return k;
}

const vyr::agent_writer::AgentKeys& writer_keys() {
  static const vyr::agent_writer::AgentKeys k = vyr::agent_writer::derive_keys(kSecret);
  return k;
}

void open_all(std::string_view file) {
  auto object = vyr::repository::ProtectedObject::decode(file);
  if (!object) return;
  if (object->kind == 1) {
    auto content = vyr::repository::open_chunk(keys(), *object);
    if (content && content->size() != object->plaintext_length) std::abort();
  } else {
    (void)vyr::repository::open_manifest_root(keys(), *object);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (size >= 5 && input[0] == 'Z') {
    // Bytes 1-4: the header's plaintext length (up to 4 MiB + a little).
    const std::uint64_t length = (static_cast<std::uint64_t>(data[1]) << 16 | data[2] << 8 | data[3]) * 4 % 4'194'400;
    vyr::agent_writer::SealOptions o;
    o.compress = true;
    o.payload = std::string(input.substr(4));
    o.plaintext_length = length;
    o.nonce = vyr::agent_writer::Nonce{};
    open_all(vyr::agent_writer::seal_object(writer_keys(), "", o));
    return 0;
  }
  open_all(input);
  return 0;
}
