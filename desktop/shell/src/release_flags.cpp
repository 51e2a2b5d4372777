/*
 * Gives the whole process one ReleaseFlags object, created on first use.
 */
#include "vyr/shell/release_flags.hpp"

namespace vyr::shell {

ReleaseFlags& release_flags() {
  static ReleaseFlags flags;
  return flags;
}

}  // namespace vyr::shell
