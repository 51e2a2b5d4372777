#pragma once
// Whether this build is a signed, notarized release with the updater on. The
// dashboard's security status reports them and the page enables its update
// check only when all three hold. A private build has none; the test host
// sets them for the update tests.
#include <mutex>

namespace vyr::shell {

class ReleaseFlags {
 public:
  struct Values {
    bool signed_build = false;
    bool notarized_build = false;
    bool updater_enabled = false;
  };
  Values get() const {
    std::lock_guard<std::mutex> lk(mu_);
    return v_;
  }
  void set(Values v) {
    std::lock_guard<std::mutex> lk(mu_);
    v_ = v;
  }

 private:
  mutable std::mutex mu_;
  Values v_;
};

// The process's flags.
ReleaseFlags& release_flags();

}  // namespace vyr::shell
