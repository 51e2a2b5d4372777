#pragma once
// A secret store in memory, for tests: the same answers as the real stores,
// plus faults on demand and counters of what was read and written.
#include <cstddef>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "vyr/platform/secret_store.hpp"

namespace vyr::platform {

class MemorySecretStore final : public SecretStore {
 public:
  // Like the Keychain, `add` answers `duplicate` for an existing item unless
  // told to replace it as the Secret Service does.
  explicit MemorySecretStore(bool add_replaces = false) : add_replaces_(add_replaces) {}
  ~MemorySecretStore() override;

  SecretResult<SecretBytes> find(const std::string& service, const std::string& account) override;
  bool contains(const std::string& service, const std::string& account) override;
  SecretResult<void> add(const std::string& service, const std::string& account,
                         std::span<const std::uint8_t> secret) override;
  SecretResult<void> update(const std::string& service, const std::string& account,
                            std::span<const std::uint8_t> secret) override;
  SecretResult<void> remove(const std::string& service, const std::string& account) override;

  // Faults for one account (any service), each answering `unavailable` until
  // `allow` is called: reads (`find`; `contains` answers false), writes
  // (`add`, `update`) and deletions (`remove`).
  void refuse_reads(const std::string& account);
  void refuse_writes(const std::string& account);
  void refuse_removes(const std::string& account);
  void allow(const std::string& account);

  // Calls per account, successful or not: `find`, and add/update/remove.
  std::size_t reads(const std::string& account) const;
  std::size_t writes(const std::string& account) const;
  // The stored bytes, or none; for tests that look behind the interface.
  std::optional<std::vector<std::uint8_t>> peek(const std::string& service, const std::string& account) const;
  std::size_t size() const;

 private:
  using Key = std::pair<std::string, std::string>;
  void store_locked(const Key& key, std::span<const std::uint8_t> secret);

  const bool add_replaces_;
  mutable std::mutex mutex_;
  std::map<Key, std::vector<std::uint8_t>> items_;
  std::set<std::string> refused_reads_;
  std::set<std::string> refused_writes_;
  std::set<std::string> refused_removes_;
  std::map<std::string, std::size_t> reads_;
  std::map<std::string, std::size_t> writes_;
};

}  // namespace vyr::platform
