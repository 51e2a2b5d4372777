#include "vyr/relay/random.hpp"

#include <climits>

#include <openssl/rand.h>

namespace vyr::relay {
namespace {

class OsRandom final : public RandomSource {
 public:
  bool fill(std::span<std::uint8_t> out) override {
    if (out.empty()) return true;
    if (out.size() > static_cast<std::size_t>(INT_MAX)) return false;
    return RAND_bytes(out.data(), static_cast<int>(out.size())) == 1;
  }
};

}  // namespace

RandomSource& system_random() {
  static OsRandom source;
  return source;
}

AgentResult<void> random_bytes(RandomSource& source, std::span<std::uint8_t> out) {
  if (!source.fill(out)) return err(kRandomnessUnavailable);
  return {};
}

}  // namespace vyr::relay
