#pragma once
// Helpers shared by the repository tests: hex, keys for the agent writer and
// the reader from one secret, and reading files.
#include <array>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/agent_writer/sealing.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/repository/keys.hpp"

namespace vyr::repository::testing {

// Hex through the common codec; a test's own hex text is always well formed.
inline std::vector<std::uint8_t> unhex(std::string_view text) { return vyr::hex::decode(text).value(); }
inline std::string hex(std::span<const std::uint8_t> bytes) { return vyr::hex::encode(bytes); }

inline std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

inline std::string text_of(const std::vector<std::uint8_t>& v) { return {v.begin(), v.end()}; }

inline std::array<std::uint8_t, 32> test_secret() {
  std::array<std::uint8_t, 32> s{};
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<std::uint8_t>(0xa0 + i);
  return s;
}

inline RepositoryKeys reader_keys(const std::array<std::uint8_t, 32>& secret = test_secret()) {
  auto keys = RepositorySecret(std::span<const std::uint8_t, 32>(secret)).derive_keys();
  if (!keys) throw std::runtime_error("derive_keys failed");
  return std::move(*keys);
}

inline agent_writer::AgentKeys writer_keys(const std::array<std::uint8_t, 32>& secret = test_secret()) {
  return agent_writer::derive_keys(secret);
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vyr::repository::testing
