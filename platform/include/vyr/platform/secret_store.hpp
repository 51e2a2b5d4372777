#pragma once
// The system's secret store: items named by a service and an account, each
// holding raw bytes. On macOS the Keychain's generic passwords; on Linux the
// Secret Service (the system keyring) through libsecret; in tests an
// in-memory store.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/common/secret.hpp"

namespace vyr::platform {

// The store's name as the sentences shown to the user say it: "macOS
// Keychain" on macOS, "the system keyring" elsewhere.
std::string_view secret_store_name();
// The same name at the start of a sentence: "The system keyring"; "macOS
// Keychain" keeps its small letter.
std::string secret_store_name_first();

struct SecretStoreError {
  enum class Kind {
    not_found,    // no item with that service and account
    duplicate,    // `add` found an item already there
    unavailable,  // the store refused, is locked or cannot be reached
  };
  Kind kind;
  // The store's own description, for developers; never holds secret bytes.
  std::string message;
};

template <class T>
using SecretResult = Result<T, SecretStoreError>;

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The item's bytes, in a buffer that is wiped when dropped.
  virtual SecretResult<SecretBytes> find(const std::string& service, const std::string& account) = 0;
  // Whether the item exists; never unlocks the store or prompts the user, and
  // answers false when the store cannot tell.
  virtual bool contains(const std::string& service, const std::string& account) = 0;
  // Stores a new item. A store that replaces an item of the same service and
  // account in the same call (the Secret Service) does so; one that cannot
  // (the Keychain) answers `duplicate`, and the caller updates instead.
  virtual SecretResult<void> add(const std::string& service, const std::string& account,
                                 std::span<const std::uint8_t> secret) = 0;
  // Replaces the bytes of an existing item; `not_found` when there is none.
  virtual SecretResult<void> update(const std::string& service, const std::string& account,
                                    std::span<const std::uint8_t> secret) = 0;
  // Deletes the item; `not_found` when there is none.
  virtual SecretResult<void> remove(const std::string& service, const std::string& account) = 0;
};

}  // namespace vyr::platform
