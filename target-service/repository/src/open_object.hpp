#pragma once
// Authenticates, decrypts and decompresses an object with the key of its
// kind; the content identifier is not checked. Internal to this library: the
// callers outside open chunks and manifest roots, which add that check.
#include <cstdint>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/object_error.hpp"
#include "vyr/repository/protected_object.hpp"

namespace vyr::repository::detail {

Result<std::vector<std::uint8_t>, RemoteObjectError> open_object(const RepositoryKeys& keys,
                                                                 const ProtectedObject& object);

// Overwrites a buffer with zeros in a way the optimiser keeps, then frees it.
void wipe(std::vector<std::uint8_t>& buffer);
void wipe(std::string& buffer);

}  // namespace vyr::repository::detail
