#include "vyr/relay/request_signing.hpp"

#include <array>
#include <chrono>

#include "vyr/common/base64.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/relay/constants.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kBindingInvalid{AgentError::Protocol, "VYR request binding is invalid"};
constexpr AgentError kClockInvalid{AgentError::Protocol, "The system clock is invalid"};
constexpr AgentError kSigningFailed{AgentError::Crypto, "VYR request signing failed"};

bool has_control_byte(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool binding_ok(std::string_view device_id, std::string_view method, std::string_view path) {
  if (path.empty() || path.front() != '/' || path.find('?') != std::string_view::npos) return false;
  if (device_id.size() > kMaxDeviceIdBytes) return false;
  // The signing text joins its fields with line feeds, so a line feed in any
  // of them would let two different requests sign the same bytes
  // ("POST\n/v1/a" + "/v1/b" against "POST" + "/v1/a\n/v1/b"), and CR/LF would
  // start a new header or request line; refuse every control character.
  return !has_control_byte(device_id) && !has_control_byte(method) && !has_control_byte(path);
}

}  // namespace

std::string signing_bytes(std::string_view device_id, std::int64_t timestamp, std::string_view nonce,
                          std::string_view method, std::string_view path, std::span<const std::uint8_t> body) {
  // A body whose digest cannot be computed has no signing text.
  auto digest = sha256_hex(body);
  if (!digest) return {};
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  std::string text;
  text.reserve(kRequestSigningTag.size() + device_id.size() + nonce.size() + upper.size() + path.size() + 100);
  text.append(kRequestSigningTag).push_back('\n');
  text.append(device_id).push_back('\n');
  text.append(std::to_string(timestamp)).push_back('\n');
  text.append(nonce).push_back('\n');
  text.append(upper).push_back('\n');
  text.append(path).push_back('\n');
  text.append(*digest);
  return text;
}

AgentResult<SignedHeaders> signed_headers(const SigningKey& key, std::string_view device_id, std::string_view method,
                                          std::string_view path, std::span<const std::uint8_t> body,
                                          time::TimePoint now, RandomSource& random) {
  if (!binding_ok(device_id, method, path)) return err(kBindingInvalid);
  if (now < time::TimePoint{}) return err(kClockInvalid);
  const std::int64_t seconds = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();

  std::array<std::uint8_t, kRequestNonceBytes> nonce_bytes{};
  if (auto drawn = random_bytes(random, nonce_bytes); !drawn) return err(drawn.error());
  std::string nonce = base64url::encode(nonce_bytes);

  const std::string text = signing_bytes(device_id, seconds, nonce, method, path, body);
  if (text.empty()) return err(kSigningFailed);
  auto signature =
      key.sign(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!signature) return err(signature.error());

  return SignedHeaders{std::string(device_id), std::to_string(seconds), std::move(nonce),
                       base64url::encode(*signature)};
}

AgentResult<SignedHeaders> signed_headers(const SigningKey& key, std::string_view device_id, std::string_view method,
                                          std::string_view path, std::string_view body, time::TimePoint now,
                                          RandomSource& random) {
  return signed_headers(key, device_id, method, path,
                        std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(body.data()), body.size()),
                        now, random);
}

}  // namespace vyr::relay
