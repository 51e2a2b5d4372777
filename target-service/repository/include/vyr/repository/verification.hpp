#pragma once
// What one verification of a committed recovery point proved.
#include <cstdint>
#include <string>

namespace vyr::repository {

struct SnapshotVerification {
  std::string commit_id;
  std::uint64_t files = 0;        // file entries, empty files included
  std::uint64_t directories = 0;  // directory entries
  std::uint64_t chunks = 0;       // chunk objects read and authenticated
  std::uint64_t bytes = 0;        // plaintext bytes of those chunks
  std::uint64_t errors = 0;       // always 0: a fault fails the verification instead

  bool operator==(const SnapshotVerification&) const = default;
};

}  // namespace vyr::repository
