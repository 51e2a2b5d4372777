#pragma once
// Runs a test once per form of pair hashing, with that form forced on the
// whole process (verification, restore and their forked children): the
// hand-written form, skipped with the reason where this processor lacks it,
// and always the OpenSSL path. Each run says which form it ran on.
#include <gtest/gtest.h>

#include <iostream>
#include <sstream>
#include <string>

#include "hmac_pair.hpp"

namespace vyr::repository::crypto {

// The form's name where a test's parameter is printed (ctest's test names).
inline void PrintTo(PairLanes lanes, std::ostream* out) {
  *out << (lanes == PairLanes::none ? "openssl" : lanes == PairLanes::sha_extensions ? "sha_extensions" : "unknown");
}

}  // namespace vyr::repository::crypto

namespace vyr::repository::testing {

inline std::string pair_form_name(crypto::PairLanes lanes) {
  std::ostringstream name;
  crypto::PrintTo(lanes, &name);
  return name.str();
}

inline const char* pair_form_missing(crypto::PairLanes lanes) {
  switch (lanes) {
    case crypto::PairLanes::none: return "";
    case crypto::PairLanes::sha_extensions: return "this processor has no SHA extensions";
  }
  return "unknown form";
}

class EachPairForm : public ::testing::TestWithParam<crypto::PairLanes> {
 protected:
  void SetUp() override {
    const std::string name = pair_form_name(GetParam());
    if (!crypto::hmac_pair_lanes_supported(GetParam())) {
      std::cout << "pair hashing form " << name << ": skipped, " << pair_form_missing(GetParam()) << "\n";
      GTEST_SKIP() << pair_form_missing(GetParam());
    }
    ASSERT_TRUE(crypto::force_hmac_pair_lanes(GetParam()))
        << "pair hashing form " << name << " gave wrong known answers on this processor";
    std::cout << "pair hashing form " << name << ": ran\n";
  }
  void TearDown() override { crypto::force_hmac_pair_lanes(std::nullopt); }
};

// Every form, named in the test's name.
inline const auto kEachPairForm = ::testing::Values(crypto::PairLanes::sha_extensions, crypto::PairLanes::none);
inline std::string pair_form_test_name(const ::testing::TestParamInfo<crypto::PairLanes>& info) {
  return pair_form_name(info.param);
}

}  // namespace vyr::repository::testing
