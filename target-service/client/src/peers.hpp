#pragma once
// What the operations on peers and their sealed messages share.
#include <cstdint>
#include <span>
#include <string_view>

#include "vyr/client/config.hpp"
#include "vyr/relay/devices.hpp"

namespace vyr::client::detail {

// An agent of the configuration's tenant and repository.
inline bool is_agent_of(const relay::DeviceCredential& credential, const TargetConfig& config) {
  return credential.role == "agent" && credential.tenant_id == config.tenant_id &&
         credential.repository_id == config.repository_id;
}

// A text's bytes, for sealing.
inline std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

inline constexpr const char* kExceedsAuthority = "VYR peer credential exceeds target authority";

}  // namespace vyr::client::detail
