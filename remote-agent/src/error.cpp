#include "vyr/relay/error.hpp"

#include <ostream>

namespace vyr::relay {

std::ostream& operator<<(std::ostream& out, const AgentError& error) {
  static constexpr const char* kKinds[] = {"Protocol", "Crypto", "Policy"};
  return out << kKinds[error.kind()] << ": " << error.sentence();
}

}  // namespace vyr::relay
