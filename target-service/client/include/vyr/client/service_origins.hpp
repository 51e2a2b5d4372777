#pragma once
// The relay service's two origins that an enrolment uses when none is
// given: settings of the build, shared by the desktop and the receiver.
#include <string_view>

#ifndef VYR_RELAY_API_ORIGIN
#error "VYR_RELAY_API_ORIGIN must be set by the build"
#endif
#ifndef VYR_RELAY_CONNECT_ORIGIN
#error "VYR_RELAY_CONNECT_ORIGIN must be set by the build"
#endif

namespace vyr::client {

inline constexpr std::string_view kBuiltInApiOrigin = VYR_RELAY_API_ORIGIN;
inline constexpr std::string_view kBuiltInConnectOrigin = VYR_RELAY_CONNECT_ORIGIN;

}  // namespace vyr::client
